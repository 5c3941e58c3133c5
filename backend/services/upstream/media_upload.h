#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/upstream/video_api_error.h"

namespace services {

// Where and how reference media are uploaded.
struct ReferenceUpload {
  std::string kind;  // "image", "audio" or "video": the form field and the defaults
  std::string api_key;
  std::string proxy_url;
  std::chrono::milliseconds timeout{0};  // each upload request's overall limit
};

// Uploads one reference (a data URL or bare Base64) to the media upload
// service and returns the public URL it assigns. Tries "/uploads", then
// "/upload" (unless the first answered 401 or 403).
platform::Result<std::string> uploadReference(const platform::CancelToken& ctx,
                                              std::string_view input,
                                              const ReferenceUpload& upload);

// One public URL per non-blank input, in order: public URLs pass through,
// equal inputs are uploaded once. The first failure ends the list.
platform::Result<std::vector<std::string>> uploadReferenceListContext(
    const platform::CancelToken& ctx, const std::vector<std::string>& inputs,
    const ReferenceUpload& upload);

// The same with a context that is never cancelled.
platform::Result<std::vector<std::string>> uploadReferenceList(
    const std::vector<std::string>& inputs, const ReferenceUpload& upload);

// Image references of the assistant's reasoning calls; a time-out that is not
// positive counts as 600 s.
platform::Result<std::vector<std::string>> UploadReasoningImages(
    const platform::CancelToken& ctx, const std::vector<std::string>& inputs,
    const std::string& apiKey, const std::string& proxyURL, std::chrono::milliseconds timeout);

// The first public URL of an upload answer under its known keys, searched
// again inside a nested "data" object; "" when there is none.
std::string uploadedMediaURL(const nlohmann::json& result);

// An absolute http(s) URL with a host that is not a loopback name and no
// user information.
bool publicMediaURL(std::string_view value);

// The file extensions known for a media type (parameters ignored), sorted.
std::vector<std::string> ExtensionsByType(std::string_view media_type);

}  // namespace services
