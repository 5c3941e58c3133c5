/*
 * Streams one GET into the caller's sink. The hooks record a sink failure in a local while the
 * request runs, and the outcome is sorted out after the client returns.
 */
#include "backend/services/upstream/remote_download.h"

#include <optional>

#include <fmt/format.h>

#include "backend/services/upstream/http_client.h"

namespace services {

platform::Status DownloadToSink(const std::string& url, std::chrono::milliseconds timeout,
                                const std::string& proxyURL, const ByteSink& sink,
                                platform::CancelToken cancel) {
  HTTPClient client = NewHTTPClient(timeout, proxyURL);
  std::optional<platform::Error> write_error;
  HTTPRequest request;
  request.url = url;
  request.cancel = std::move(cancel);
  request.on_head = [](const HTTPResponse& head) {
    return head.status >= 200 && head.status <= 299;
  };
  request.on_body = [&](std::string_view chunk) {
    auto status = sink(chunk);
    // The error is kept here because the hook can only hand the client a yes or no.
    if (!status.ok()) write_error = status.error();
    return status.ok();
  };
  auto response = client.Do(request);
  if (!response.ok()) return response.error();
  if (response->status < 200 || response->status > 299) {
    return platform::Error{fmt::format("下载失败 HTTP {}", response->status)};
  }
  // The sink's own failure is looked at before the body error, so it is what the caller sees when
  // both are set.
  if (write_error) return *write_error;
  if (response->body_error) return *response->body_error;
  return platform::Ok();
}

}  // namespace services
