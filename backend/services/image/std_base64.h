#pragma once

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace services {

// Decodes standard Base64 with padding (line breaks skipped); the error
// names the first byte that does not belong.
platform::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace services
