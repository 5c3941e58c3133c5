#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace services {

// One video generation as the pages ask for it. Empty choices mean the
// sub-model's defaults; media fields hold data URLs, Base64 text or public
// URLs until the upload step replaces them with URLs.
struct VideoGenRequest {
  std::string Prompt;
  std::string BaseModel;       // video family key
  std::string AspectRatio;     // "16:9", "跟随首帧", or empty
  int64_t Duration = 0;        // seconds; zero or less means the default
  std::string Resolution;      // "720p", ..., or empty
  std::string Variant;         // sub-model name, or empty for the family's first
  std::string GenerationMode;  // one of the generation modes, or empty
  std::string APIKey;
  std::string BaseURL;
  std::string ProxyURL;
  std::string FirstFrameB64;
  std::string LastFrameB64;
  std::vector<std::string> RefImagesB64;
  std::vector<std::string> RefVideos;
  std::vector<std::string> RefAudios;
  std::string OutputDir;
  uint64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds
};

}  // namespace services
