/*
 * Translates between image choices and the names and sizes sent upstream. One direction builds a
 * model identifier from base model, aspect ratio, tier and variant; the other reads tier and
 * aspect back out of an identifier. The size and payload helpers combine both: what the identifier
 * spells comes first, the request's own fields fill the gaps, and fixed defaults come last. Apart
 * from the parameter normalizer, which writes to its request, the functions only return values.
 * Aspect ratios appear with a colon in the size table and with "x" in parsed hints, so conversions
 * between the two matter.
 */
#include "backend/services/catalog/image_naming.h"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"

namespace services {

namespace {

using platform::ToLower;
using platform::TrimSpace;

// Tier, then aspect ratio in colon form, to pixel size.
const std::map<std::string, std::map<std::string, std::string>, std::less<>>& sizeTable() {
  // Each 2k size is exactly double its 1k size, but the 4k row does not double again: its long
  // side is 3840, except for the 2880 square. New entries therefore cannot be derived by scaling.
  // The outer map's std::less<> allows lookup by string_view; the inner maps need a std::string
  // key.
  static const std::map<std::string, std::map<std::string, std::string>, std::less<>> table = {
      {"1k",
       {{"1:1", "1024x1024"},
        {"16:9", "1536x864"},
        {"9:16", "864x1536"},
        {"4:3", "1365x1024"},
        {"3:4", "1024x1365"},
        {"3:2", "1536x1024"},
        {"2:3", "1024x1536"},
        {"4:5", "1024x1280"},
        {"5:4", "1280x1024"},
        {"21:9", "1792x768"},
        {"8:1", "1024x128"},
        {"1:4", "256x1024"},
        {"1:8", "128x1024"}}},
      {"2k",
       {{"1:1", "2048x2048"},
        {"16:9", "3072x1728"},
        {"9:16", "1728x3072"},
        {"4:3", "2730x2048"},
        {"3:4", "2048x2730"},
        {"3:2", "3072x2048"},
        {"2:3", "2048x3072"},
        {"4:5", "2048x2560"},
        {"5:4", "2560x2048"},
        {"21:9", "3584x1536"},
        {"8:1", "2048x256"},
        {"1:4", "512x2048"},
        {"1:8", "256x2048"}}},
      {"4k",
       {{"1:1", "2880x2880"},
        {"16:9", "3840x2160"},
        {"9:16", "2160x3840"},
        {"4:3", "3840x2880"},
        {"3:4", "2880x3840"},
        {"3:2", "3840x2560"},
        {"2:3", "2560x3840"},
        {"4:5", "3072x3840"},
        {"5:4", "3840x3072"},
        {"21:9", "3840x1646"},
        {"8:1", "3840x480"},
        {"1:4", "960x3840"},
        {"1:8", "480x3840"}}},
  };
  return table;
}

std::string replaceAll(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// An unset choice is empty or "-" once trimmed.
bool isUnset(std::string_view value) { return value.empty() || value == "-"; }

// The priced families name their model by tier; an unknown tier is priced as
// 1k.
std::string tierModel(std::string_view resolution, std::string_view prefix) {
  // Case and outer blanks are ignored, so " 2K " gives a name ending in "2k", while an empty tier
  // or "8k" ends in "1k".
  std::string tier = ToLower(TrimSpace(resolution));
  if (tier != "2k" && tier != "4k") tier = "1k";
  return fmt::format("{}{}", prefix, tier);
}

// The variant when the family lists it, else the family's first variant.
// An empty list cannot name anything, so the base model then stays as it is.
std::string listedVariant(const std::vector<std::string>& variants, std::string_view variant,
                          std::string_view baseModel) {
  if (std::find(variants.begin(), variants.end(), variant) != variants.end()) {
    return std::string(variant);
  }
  return variants.empty() ? std::string(baseModel) : variants.front();
}

}  // namespace

std::string BuildImageModelID(std::string_view baseModel, std::string_view aspectRatio,
                              std::string_view resolution, std::string_view variant) {
  // Only an empty tier is replaced here. The value is otherwise used as written, without trimming
  // or lower-casing.
  std::string tier = resolution.empty() ? "1k" : std::string(resolution);
  if (baseModel == "image2") return "gpt-image-2";
  if (baseModel == "image2-adobe") return "Adobe-gpt-image-2";
  if (baseModel == "image2-5-standard") return "gpt-image-2.5";
  // The priced families pass the raw resolution, since tierModel does its own clean-up and
  // defaulting.
  if (baseModel == "image2-benefit") return tierModel(resolution, "gpt-image-2特价");
  if (baseModel == "image2-5-benefit") return tierModel(resolution, "gpt-image-2.5特价");
  // Four spellings lead to the same upstream model; aspect ratio, tier and variant play no part.
  if (baseModel == "gpt-image-2-4k" || baseModel == "image2-4k-native" ||
      baseModel == "image2-native-4k" || baseModel == "gpt-image-2-原生4k") {
    return "gpt-image-2-4k";
  }
  // Only the exact flare variant selects flare; an empty or unknown variant falls to sunburst.
  if (baseModel == "image2-5-native-4k") {
    return variant == "gpt-image-2.5-flare-原生4k" ? "gpt-image-2.5-flare-原生4k"
                                                   : "gpt-image-2.5-sunburst-原生4k";
  }
  if (baseModel == "banana-standard") {
    return listedVariant(bananaStandardImageVariants(), variant, baseModel);
  }
  if (baseModel == "tarvik-volcano-stable") {
    return listedVariant(tarvikImageVariants(), variant, baseModel);
  }
  if (baseModel == "grok-imagine-1.0") {
    return variant == "edit" ? "grok-imagine-1.0-edit" : "grok-imagine-1.0";
  }
  // Ratio and tier become part of the name, as in "firefly-gpt-image-2k-16:9".
  // imageSizeFromModelID can read this form back, colon included.
  if (baseModel == "gpt-image-1") return fmt::format("firefly-gpt-image-{}-{}", tier, aspectRatio);
  if (baseModel == "gpt-image-1-direct") return fmt::format("gpt-image-{}-{}", tier, aspectRatio);
  if (baseModel == "firefly-nano-banana") {
    // Without this, a tier of "-" would give "firefly-nano-banana---16:9", from which no tier
    // could be read back.
    if (tier == "-") tier = "1k";
    return fmt::format("firefly-nano-banana-{}-{}", tier, aspectRatio);
  }
  if (baseModel == "firefly-nano-banana2") {
    return fmt::format("firefly-nano-banana2-{}-{}", tier, aspectRatio);
  }
  if (baseModel == "firefly-nano-banana-pro") {
    return fmt::format("firefly-nano-banana-pro-{}-{}", tier, aspectRatio);
  }
  // Names matched by no branch pass through unchanged, which is how free model names reach the
  // upstream.
  return std::string(baseModel);
}

std::string imageRequestSize(std::string_view aspectRatio, std::string_view resolution) {
  // The table is keyed with colons, so "16x9" becomes "16:9". A pixel size such as "1024x1024"
  // becomes "1024:1024" and finds nothing.
  std::string aspect = replaceAll(aspectRatio, 'x', ':');
  std::string_view tier = isUnset(resolution) ? std::string_view("1k") : resolution;
  const auto& table = sizeTable();
  auto byTier = table.find(tier);
  // An unknown tier yields no size rather than falling back to 1k. Keys are lower case, so "2K"
  // also misses.
  if (byTier == table.end()) return "";
  auto size = byTier->second.find(aspect);
  return size == byTier->second.end() ? "" : size->second;
}

ImageSizeHint imageSizeFromModelID(std::string_view modelID) {
  // The tier must be directly followed by an aspect and both must be bounded by "-", "_" or an end
  // of the text. "gpt-image-2-4k" therefore gives no hint.
  static const RE2 tierAndAspect(R"((^|[-_])(1k|2k|4k)[-_]([0-9]+x[0-9]+)([-_]|$))");
  // Three to five digits a side keep a ratio like "16x9" from being taken for a pixel size.
  static const RE2 pixelSize(R"((^|[-_])([0-9]{3,5}x[0-9]{3,5})([-_]|$))");
  std::string id = ToLower(replaceAll(TrimSpace(modelID), ':', 'x'));
  ImageSizeHint hint;
  // The tier pattern goes first, since an identifier with "2k-1024x1024" would match both and the
  // second pattern would lose the tier.
  if (RE2::PartialMatch(id, tierAndAspect, nullptr, &hint.resolution, &hint.aspect)) return hint;
  hint = {};
  if (RE2::PartialMatch(id, pixelSize, nullptr, &hint.aspect)) return hint;
  return {};
}

std::string effectiveImageSize(const ImageGenRequest& req, std::string_view modelID) {
  ImageSizeHint hint = imageSizeFromModelID(modelID);
  // Both parts are needed for a table lookup, so an identifier with only a pixel size leaves the
  // decision to the request. One ending in "2k-16:9" gives "3072x1728" whatever the request says.
  if (!hint.resolution.empty() && !hint.aspect.empty()) {
    std::string size = imageRequestSize(hint.aspect, hint.resolution);
    if (!size.empty()) return size;
  }
  return imageRequestSize(req.AspectRatio, req.Resolution);
}

ImageAspectResolution imagePayloadAspectResolution(const ImageGenRequest& req,
                                                   std::string_view modelID) {
  ImageSizeHint hint = imageSizeFromModelID(modelID);
  // Aspect and resolution are chosen separately: an identifier with only "1024x1024" supplies the
  // aspect while the tier still comes from the request. The views point into the hint and the
  // request, so both must outlive them.
  std::string_view aspect =
      TrimSpace(hint.aspect).empty() ? std::string_view(req.AspectRatio) : hint.aspect;
  std::string_view resolution =
      TrimSpace(hint.resolution).empty() ? std::string_view(req.Resolution) : hint.resolution;
  ImageAspectResolution out{ToLower(replaceAll(TrimSpace(aspect), ':', 'x')),
                            ToLower(TrimSpace(resolution))};
  // Tested after trimming, so " - " also counts as unset.
  if (isUnset(out.aspect)) out.aspect = "1x1";
  if (isUnset(out.resolution)) out.resolution = "1k";
  return out;
}

void normalizeImageParamsFromModel(ImageGenRequest* req) {
  if (req == nullptr) return;
  // Only empty or all-blank fields are filled; "-" counts as a choice and stays.
  bool resolutionBlank = TrimSpace(req->Resolution).empty();
  bool aspectBlank = TrimSpace(req->AspectRatio).empty();
  if (!resolutionBlank && !aspectBlank) return;
  // The identifier is built from the still incomplete request. For "firefly-nano-banana2" with
  // "16:9" and an empty resolution it ends in "1k-16:9", so the resolution becomes "1k". A filled
  // aspect is written with "x", which the size lookup also accepts.
  ImageSizeHint hint = imageSizeFromModelID(
      BuildImageModelID(req->BaseModel, req->AspectRatio, req->Resolution, req->Variant));
  if (!hint.resolution.empty() && resolutionBlank) req->Resolution = hint.resolution;
  if (!hint.aspect.empty() && aspectBlank) req->AspectRatio = hint.aspect;
}

bool isLocalGPTImageModel(std::string_view modelID) {
  return std::string_view(TrimSpace(modelID)).starts_with("GPT本地版");
}

std::string localGPTModelResolution(std::string_view modelID) {
  std::string id = ToLower(TrimSpace(modelID));
  // The order of this list decides, not the position in the text: an identifier mentioning "4k"
  // and later "1k" gives "1k".
  for (const char* tier : {"1k", "2k", "4k"}) {
    if (id.find(tier) != std::string::npos) return tier;
  }
  return "";
}

std::string localGPTPromptWithResolution(std::string_view prompt, std::string_view aspectRatio,
                                         std::string_view resolution) {
  std::string tier = TrimSpace(resolution);
  // Both defaults are spelled out in the text, so the appended sentence never has an empty ratio
  // or tier.
  if (isUnset(tier)) tier = "1k";
  std::string aspect = TrimSpace(aspectRatio);
  if (isUnset(aspect)) aspect = "1:1";
  return fmt::format(
      "{}\n\nOutput requirements: target aspect ratio {}, resolution tier {}. Follow the selected "
      "resolution tier and do not silently downgrade to 1K.",
      prompt, aspect, tier);
}

std::string imageAPIType(std::string_view baseModel, const nlohmann::json* cfg) {
  if (cfg != nullptr) {
    const nlohmann::json& apiType = catalogMember(*cfg, "api_type");
    // A string from the catalog wins over the name rules below, even an empty one; a value of
    // another type is ignored.
    if (apiType.is_string()) return apiType.get<std::string>();
  }
  std::string name = ToLower(TrimSpace(baseModel));
  if (name.starts_with("firefly-") || name.find("nano-banana") != std::string::npos) {
    return "openai";
  }
  return "grok";
}

bool isFireflyGPTImageModel(std::string_view modelID) {
  // This matches the names built for "gpt-image-1" but not those for "gpt-image-1-direct", which
  // lack the "firefly-" prefix.
  return std::string_view(ToLower(TrimSpace(modelID))).starts_with("firefly-gpt-image-");
}

}  // namespace services
