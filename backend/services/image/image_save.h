#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/services/image/std_base64.h"

namespace services {

// Saving a generated picture into the output folder.

// The headers of one image generation, by name (see ImageRequestHeaders).
using ImageHeaders = std::map<std::string, std::string>;

// Writes the image (a data URL, or a URL that is downloaded) to
// "img_<task id>_<YYYYMMDD_HHMMSS>.png" in `outputDir` and returns that file
// name. The bytes go to a temporary file that is renamed into place, so the
// final name never holds a partial image. The Authorization header of
// `headers` only goes to the host of `apiBaseURL`.
platform::Result<std::string> saveImage(std::string_view imageURL, std::string_view outputDir,
                                        uint64_t taskID, const ImageHeaders& headers,
                                        std::string_view apiBaseURL);

}  // namespace services
