/*
 * Turns the free text and numbers of an assistant request into values from fixed lists, so that
 * later steps can compare and copy them as they are. The normalizers report no errors: an unknown
 * value becomes a default and a count is clamped. NormalizeMultimodalSendReq runs them over one
 * request, and the size falls back on the aspect ratio and the tier. The size table is built from
 * kSizeRows on first use and only read after that.
 */
#include "backend/services/assistant/multimodal_request.h"

#include <array>

#include "backend/platform/strings.h"

namespace services {
namespace {

using platform::TrimSpace;

constexpr std::array<std::string_view, 4> kMultimodalModels = {
    "Tarvik推理", "Tarvik推理pro", "Tarvik推理mini", "deepseek-v4.1-flash"};

struct SizeRow {
  const char* aspect;
  const char* sizes[3];  // 1k, 2k, 4k
};

// Where a ratio gives no whole pixel, the side is rounded: 1024 x 4 / 3 is 1365.33, hence
// 1365x1024, and 3840 x 9 / 21 is 1645.7, hence 3840x1646.
constexpr std::array<SizeRow, 9> kSizeRows = {{
    {"1:1", {"1024x1024", "2048x2048", "2880x2880"}},
    {"16:9", {"1536x864", "3072x1728", "3840x2160"}},
    {"9:16", {"864x1536", "1728x3072", "2160x3840"}},
    {"4:3", {"1365x1024", "2730x2048", "3840x2880"}},
    {"3:4", {"1024x1365", "2048x2730", "2880x3840"}},
    {"3:2", {"1536x1024", "3072x2048", "3840x2560"}},
    {"2:3", {"1024x1536", "2048x3072", "2560x3840"}},
    {"4:5", {"1024x1280", "2048x2560", "3072x3840"}},
    {"21:9", {"1792x768", "3584x1536", "3840x1646"}},
}};

// The position here selects the column of SizeRow::sizes, so both must keep the same order.
constexpr std::array<const char*, 3> kTiers = {"1k", "2k", "4k"};

}  // namespace

const MultimodalSizeTable& officialMultimodalSizes() {
  static const MultimodalSizeTable table = [] {
    MultimodalSizeTable built;
    for (size_t tier = 0; tier < kTiers.size(); ++tier) {
      auto& row = built[kTiers[tier]];
      // Turns the rows around, from aspect first to tier first: tier 1 with "16:9" becomes
      // built["2k"]["16:9"] = "3072x1728".
      for (const auto& entry : kSizeRows) row[entry.aspect] = entry.sizes[tier];
    }
    return built;
  }();
  return table;
}

void InitMultimodalSizes() { (void)officialMultimodalSizes(); }

const std::vector<std::string_view>& MultimodalModels() {
  static const std::vector<std::string_view> models(kMultimodalModels.begin(),
                                                    kMultimodalModels.end());
  return models;
}

std::string normalizeMultimodalModel(std::string_view model) {
  std::string name = TrimSpace(model);
  for (std::string_view known : kMultimodalModels) {
    if (name == known) return name;
  }
  return kDefaultMultimodalModel;
}

std::string normalizeMultimodalMode(std::string_view mode) {
  std::string value = TrimSpace(mode);
  if (value == "chat" || value == "image" || value == "reverse") return value;
  return "auto";
}

std::string normalizeAspect(std::string_view aspect) {
  std::string value = TrimSpace(aspect);
  for (const auto& entry : kSizeRows) {
    if (value == entry.aspect) return value;
  }
  return "1:1";
}

std::string normalizeResolution(std::string_view resolution) {
  std::string value = TrimSpace(resolution);
  if (value == "2k" || value == "4k") return value;
  return "1k";
}

bool isAllowedMultimodalSize(std::string_view size) {
  for (const auto& [tier, row] : officialMultimodalSizes()) {
    for (const auto& [aspect, entry] : row) {
      if (entry == size) return true;
    }
  }
  return false;
}

std::string normalizeImageSize(std::string_view size, std::string_view aspect,
                               std::string_view resolution) {
  std::string value = TrimSpace(size);
  // A listed size wins even if it belongs to another ratio: "1024x1024" stays with "16:9". An
  // unlisted "800x600" with "16:9" and "2k" becomes "3072x1728".
  if (value == "auto" || isAllowedMultimodalSize(value)) return value;
  return officialImageSizeForAspect(aspect, resolution);
}

std::string officialImageSizeForAspect(std::string_view aspect, std::string_view resolution) {
  const auto& table = officialMultimodalSizes();
  auto tier = table.find(normalizeResolution(resolution));
  // The normalizers return only keys that the table holds, so both fallbacks matter only if the
  // lists and the table drift apart.
  if (tier == table.end()) return kFallbackMultimodalSize;
  auto entry = tier->second.find(normalizeAspect(aspect));
  if (entry == tier->second.end()) return kFallbackMultimodalSize;
  return entry->second;
}

int64_t normalizeImageCount(int64_t count) {
  if (count < 1) return 1;
  if (count > 6) return 6;
  return count;
}

MultimodalSendReq NormalizeMultimodalSendReq(MultimodalSendReq req) {
  req.Content = TrimSpace(req.Content);
  req.Mode = normalizeMultimodalMode(req.Mode);
  req.Model = normalizeMultimodalModel(req.Model);
  req.Aspect = normalizeAspect(req.Aspect);
  req.Resolution = normalizeResolution(req.Resolution);
  // Uses the aspect and resolution cleaned just above. The lookup normalizes them again, which
  // leaves clean values unchanged.
  req.Size = normalizeImageSize(req.Size, req.Aspect, req.Resolution);
  req.Count = normalizeImageCount(req.Count);
  return req;
}

}  // namespace services
