#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace services {

// What the assistant page sends with one message.
struct MultimodalSendReq {
  std::string Content;              // trimmed before use
  std::vector<std::string> Images;  // data URLs or web addresses, at most 6
  std::string Model;
  std::string Mode;        // "chat", "image", "reverse" or "auto"
  std::string Aspect;      // such as "16:9"
  std::string Size;        // "WxH" or "auto"
  std::string Resolution;  // "1k", "2k" or "4k"
  int64_t Count = 0;       // images wanted in an image answer, 1..6
};

inline constexpr const char* kDefaultMultimodalModel = "Tarvik推理";
// The family whose reference images are uploaded before a text call.
inline constexpr const char* kReasoningModelFamily = "Tarvik推理";
inline constexpr const char* kFallbackMultimodalSize = "1024x1024";

// Canvas sizes by resolution tier, then by aspect ratio.
using MultimodalSizeTable = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The fixed table of canvas sizes (3 tiers x 9 aspect ratios). Start-up
// builds it before serving; afterwards it is only read.
const MultimodalSizeTable& officialMultimodalSizes();
void InitMultimodalSizes();

// The four accepted assistant models, default first.
const std::vector<std::string_view>& MultimodalModels();
// One of the four accepted assistant models; anything else is the default.
std::string normalizeMultimodalModel(std::string_view model);
// "chat", "image" or "reverse" as sent (trimmed, case-sensitive), else "auto".
std::string normalizeMultimodalMode(std::string_view mode);
// One of the table's nine aspect ratios, else "1:1".
std::string normalizeAspect(std::string_view aspect);
// "2k" or "4k" as sent (trimmed), else "1k".
std::string normalizeResolution(std::string_view resolution);
// Whether the size is one of the table's 27 canvas sizes.
bool isAllowedMultimodalSize(std::string_view size);
// The trimmed size when it is "auto" or in the table, else the table's size
// for the aspect ratio and tier.
std::string normalizeImageSize(std::string_view size, std::string_view aspect,
                               std::string_view resolution);
// The table entry for the normalized tier and aspect ratio, "1024x1024"
// when there is none.
std::string officialImageSizeForAspect(std::string_view aspect, std::string_view resolution);
// The count clamped to 1..6.
int64_t normalizeImageCount(int64_t count);

// Every field of the request normalized, in the order the send step uses.
MultimodalSendReq NormalizeMultimodalSendReq(MultimodalSendReq req);

}  // namespace services
