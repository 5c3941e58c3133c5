#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/cancel.h"

namespace services {

// One image generation. The generator copies it on entry, so the caller's
// value never changes.
struct ImageGenRequest {
  // Cancels the multipart edits request only; absent means never cancelled.
  std::optional<platform::CancelToken> Context;
  std::string Prompt;
  std::string BaseModel;    // catalog family key or a free model name
  std::string AspectRatio;  // "W:H" or "WxH"; empty or "-" when not chosen
  std::string Resolution;   // "1k", "2k", "4k"; empty or "-" when not chosen
  std::string Variant;
  std::string APIKey;
  std::string BaseURL;
  std::string ProxyURL;
  std::string RefImageB64;  // one reference, replaced by RefImagesB64 when that has entries
  std::vector<std::string> RefImagesB64;
  std::string OutputDir;  // empty means the image is not saved
  uint64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds; not positive means 600
};

}  // namespace services
