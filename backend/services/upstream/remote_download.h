#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"

namespace services {

// Receives a download's bytes as they arrive; a failure stops it.
using ByteSink = std::function<platform::Status(std::string_view data)>;

// Fetches `url` through `proxyURL` within `timeout` and hands its body to
// `sink` as it arrives. A status outside 2xx is the error
// "下载失败 HTTP <status>"; the sink's own failure comes back as it is.
platform::Status DownloadToSink(const std::string& url, std::chrono::milliseconds timeout,
                                const std::string& proxyURL, const ByteSink& sink,
                                platform::CancelToken cancel = {});

}  // namespace services
