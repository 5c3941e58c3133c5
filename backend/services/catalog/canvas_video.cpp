/*
 * Turns a possibly incomplete video request into one the catalog allows, and picks the model name
 * for a video task. The request is changed in place while control runs through a fixed chain:
 * family, sub-model, mode, aspect ratio, resolution, duration, then material checks. The first
 * failing step ends the chain with its message. Later steps read what earlier ones filled in,
 * above all the mode, so the order matters. Building the model name is a separate lookup in the
 * process-wide catalog and changes no request.
 */
#include "backend/services/catalog/canvas_video.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace services {

using nlohmann::json;

namespace {

// Requests may still carry this family name; it is swapped for the one below before the catalog
// lookup, so the two strings must differ and the second must match the catalog key.
constexpr std::string_view kRenamedSuperResolutionFamily = "【超分区1080p】sd2.0+sd2.5";
constexpr std::string_view kSuperResolutionFamily = "【超分区1080p】sd2.0+sd2.5+wan3.0";

// These names are compared byte for byte with modes taken from the catalog. A mode reworded there
// would still be accepted as a choice but would skip its material check here.
constexpr std::string_view kModeFirstFrame = "首帧生成视频";
constexpr std::string_view kModeFirstLastFrame = "首尾帧生成视频";
constexpr std::string_view kModeMultiReference = "多参考图生成视频";
constexpr std::string_view kModeReference = "参考图生成视频";
constexpr std::string_view kModeOmniReference = "全能参考";
constexpr std::string_view kModeVideoEdit = "视频编辑";

platform::Error fail(std::string message) { return platform::Error{std::move(message)}; }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Fills an empty choice with the sub-model's first allowed value, then
// insists that the choice is allowed.
platform::Status chooseAllowed(std::string& field, const json& config, std::string_view member) {
  // A missing or malformed list reads as empty, so nothing is filled in and the check below
  // refuses even an empty field.
  std::vector<std::string> allowed = catalogStrings(catalogMember(config, member));
  if (field.empty() && !allowed.empty()) field = allowed.front();
  if (!contains(allowed, field)) {
    return fail(fmt::format("当前子模型不支持参数 {}，请重新选择", field));
  }
  return platform::Ok();
}

platform::Status chooseDuration(VideoGenRequest& req, const json& config) {
  // A list under "durations_by_mode" for the current mode replaces the general "durations" list
  // instead of adding to it. This needs the mode to be settled already.
  const json* allowed = &catalogMember(config, "durations");
  const json& byMode = catalogMember(config, "durations_by_mode");
  if (byMode.is_object()) {
    const json& modeList = catalogMember(byMode, req.GenerationMode);
    if (!modeList.is_null()) allowed = &modeList;
  }
  // Zero and negative durations count as unset. With a list of 5 and 10, a duration of 0 becomes
  // 5, while 7 stays and is refused below.
  if (allowed->is_array() && !allowed->empty() && req.Duration <= 0) {
    if (auto first = catalogWholeNumber(allowed->front())) req.Duration = *first;
  }
  bool listed = false;
  if (allowed->is_array()) {
    listed = std::any_of(allowed->begin(), allowed->end(), [&](const json& seconds) {
      auto whole = catalogWholeNumber(seconds);
      return whole && *whole == req.Duration;
    });
  }
  if (!listed) return fail(fmt::format("当前子模型不支持 {} 秒时长", req.Duration));
  return platform::Ok();
}

// Each mode needs its own kind of material; only lengths count, so a frame
// of blanks counts as present.
platform::Status requireModeMaterial(const VideoGenRequest& req) {
  const std::string& mode = req.GenerationMode;
  if (mode == kModeFirstFrame && req.FirstFrameB64.empty()) return fail("请上传首帧图片");
  if (mode == kModeFirstLastFrame && (req.FirstFrameB64.empty() || req.LastFrameB64.empty())) {
    return fail("请上传首帧和尾帧图片");
  }
  if (mode == kModeVideoEdit && req.RefVideos.empty()) return fail("请上传需要编辑的视频");
  if ((mode == kModeMultiReference || mode == kModeReference) && req.RefImagesB64.empty()) {
    return fail("请上传参考图片");
  }
  // A substring test, unlike the exact comparisons above, so longer mode names holding this phrase
  // are covered too. One item of any kind is enough.
  if (mode.find(kModeOmniReference) != std::string::npos && req.RefImagesB64.empty() &&
      req.RefVideos.empty() && req.RefAudios.empty()) {
    return fail("请上传参考素材");
  }
  return platform::Ok();
}

// Frames count as images: three reference images plus a first and a last frame make five.
size_t imageCount(const VideoGenRequest& req) {
  return req.RefImagesB64.size() + (req.FirstFrameB64.empty() ? 0 : 1) +
         (req.LastFrameB64.empty() ? 0 : 1);
}

// Caps the number of items of each kind and refuses video and audio in modes
// that do not take them. A kind's cap is checked before its admission.
platform::Status checkMaterialLimits(const VideoGenRequest& req, const json& config) {
  // The word is both the key looked up in the catalog limits and the name shown in the message.
  struct Kind {
    std::string_view word;
    size_t count;
  };
  const Kind kinds[] = {
      {"image", imageCount(req)}, {"video", req.RefVideos.size()}, {"audio", req.RefAudios.size()}};
  const json& limits = catalogMember(config, "input_limits");
  const json& admittedInMode =
      catalogMember(catalogMember(config, "media_by_mode"), req.GenerationMode);
  for (const Kind& kind : kinds) {
    const json& limitValue = catalogMember(limits, kind.word);
    // Without a usable number there is no cap. A limit of 3 admits three items and refuses the
    // fourth.
    auto limit = limitValue.is_number() ? catalogWholeNumber(limitValue) : std::nullopt;
    if (limit && *limit < static_cast<int64_t>(kind.count)) {
      return fail(fmt::format("当前子模型的 {} 素材最多 {} 个", kind.word, *limit));
    }
    // Images are held only to their cap here, and a kind that is absent needs no admission.
    if (kind.word == "image" || kind.count == 0) continue;
    const json& admitted = catalogMember(admittedInMode, kind.word);
    // Admission must be an explicit true; a missing mode, kind or flag refuses the material.
    if (!(admitted.is_boolean() && admitted.get<bool>())) {
      return fail(fmt::format("当前生成模式不支持 {} 素材", kind.word));
    }
  }
  return platform::Ok();
}

}  // namespace

platform::Status NormalizeCanvasVideoRequest(VideoGenRequest* req) {
  return NormalizeCanvasVideoRequest(req, VideoModelConfig());
}

platform::Status NormalizeCanvasVideoRequest(VideoGenRequest* req, const CatalogFamilies& videos) {
  // The new name is written back, so the caller keeps it even when a later check fails.
  if (req->BaseModel == kRenamedSuperResolutionFamily) req->BaseModel = kSuperResolutionFamily;

  auto family = videos.find(req->BaseModel);
  if (family == videos.end()) return fail("视频模型已更新，请重新选择模型");

  std::vector<std::string> variants = catalogStrings(catalogMember(family->second, "variants"));
  if (req->Variant.empty() && !variants.empty()) req->Variant = variants.front();
  if (!contains(variants, req->Variant)) return fail("视频子模型已更新，请重新选择");

  // A sub-model without a config allows nothing, so the first choice below
  // refuses the request.
  static const json kNoConfig;
  // The lookup uses both family and sub-model, so it has to follow the defaulting above.
  const json* found = videoVariantConfig(videos, *req);
  const json& config = found != nullptr ? *found : kNoConfig;

  // The mode comes first because the duration list, the required material and the admitted media
  // all depend on it.
  if (auto status = chooseAllowed(req->GenerationMode, config, "modes"); !status.ok()) {
    return status;
  }
  if (auto status = chooseAllowed(req->AspectRatio, config, "aspect_ratios"); !status.ok()) {
    return status;
  }
  if (auto status = chooseAllowed(req->Resolution, config, "resolutions"); !status.ok()) {
    return status;
  }
  if (auto status = chooseDuration(*req, config); !status.ok()) return status;
  if (auto status = requireModeMaterial(*req); !status.ok()) return status;
  if (auto status = checkMaterialLimits(*req, config); !status.ok()) return status;

  // Applies even when the image cap would allow images; a first or last frame is enough to be
  // refused.
  if (req->GenerationMode == kModeVideoEdit && imageCount(*req) >= 1) {
    return fail("当前视频编辑子模型仅支持视频参考");
  }
  return platform::Ok();
}

std::string BuildVideoModelID(std::string_view baseModel, std::string_view /*aspectRatio*/,
                              int64_t /*duration*/, std::string_view /*resolution*/,
                              std::string_view variant) {
  const json* family = FindVideoModelConfig(baseModel);
  if (family == nullptr) return std::string(variant);
  std::vector<std::string> variants = catalogStrings(catalogMember(*family, "variants"));
  // An empty list is tested here so that front() below has an element to return.
  if (contains(variants, variant) || variants.empty()) return std::string(variant);
  return variants.front();
}

}  // namespace services
