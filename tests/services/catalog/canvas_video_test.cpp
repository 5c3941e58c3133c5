/*
 * Checks how a video generation request is filled in and validated against a catalog of families,
 * sub-models and the options each sub-model lists. Table-driven cases run a request through
 * normalization and compare either the exact error text or the resulting choices. A sweep then
 * feeds every combination the built-in catalog lists back through the same call, and a small
 * hand-written catalog reaches branches the built-in data leaves untouched. Normalization edits
 * the request in place, so the tests work on copies or fresh requests and read the outcome from
 * the request itself.
 */
#include "backend/services/catalog/canvas_video.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/services/catalog/canvas_catalog.h"

namespace services {
namespace {

using nlohmann::json;

// These mode names are compared as exact text with what normalization writes into GenerationMode,
// so they must match the catalog's spelling character for character. A near miss such as
// "参考图生成视频", which lacks the leading 多 of kMulti, is refused as an unsupported choice.
const std::string kFirst = "首帧生成视频";
const std::string kFirstLast = "首尾帧生成视频";
const std::string kMulti = "多参考图生成视频";
const std::string kOmni = "全能参考";
const std::string kEdit = "视频编辑";

// The choices that normalization fills, for comparing whole outcomes.
struct Choices {
  // The member order matters: choicesOf and the expected values in the tables fill this struct by
  // position. The first five members are all strings, so swapping two of them would still compile
  // and only show up as wrong comparisons.
  std::string family;
  std::string variant;
  std::string mode;
  std::string ratio;
  std::string resolution;
  int64_t duration = 0;
  // Memberwise equality lets one EXPECT_EQ cover all six choices, so a member added here joins
  // every comparison by itself.
  bool operator==(const Choices&) const = default;
};

Choices choicesOf(const VideoGenRequest& req) {
  return {req.BaseModel,   req.Variant,    req.GenerationMode,
          req.AspectRatio, req.Resolution, req.Duration};
}

// GoogleTest finds this operator by argument-dependent lookup and uses it to print both sides of a
// failed comparison. The sweep also streams a Choices value into its assertions to name the
// failing combination.
std::ostream& operator<<(std::ostream& out, const Choices& c) {
  return out << c.family << " / " << c.variant << " / " << c.mode << " / " << c.ratio << " / "
             << c.resolution << " / " << c.duration;
}

// Changes the caller's request and folds the status into a string, with "" standing for success.
// One EXPECT_EQ against the expected error therefore covers both accepted and refused requests.
std::string normalize(VideoGenRequest& req) {
  auto status = NormalizeCanvasVideoRequest(&req);
  return status.ok() ? "" : status.message();
}

struct Case {
  // Goes into the scoped trace, which is how a failure inside the shared loop is tied back to its
  // row.
  std::string name;
  VideoGenRequest req;
  std::string error;  // empty when the request passes
  Choices want;       // checked only when it passes
};

TEST(CanvasVideoTest, NormalizesAgainstTheCatalog) {
  const std::vector<std::string> one{"x"};
  const std::vector<std::string> three{"a", "b", "c"};
  // Designated initializers must follow the member order of VideoGenRequest, which is why Duration
  // comes before Variant in each row. Rows also pin which check wins: an unlisted mode sent
  // without any frames reports the mode, not the missing images. For durations, -3 or an omitted
  // value is replaced by the default 4 on the sd-933 sub-model, while 20 is refused instead of
  // being clamped.
  const Case cases[] = {
      {"renamed family takes its first sub-model",
       {.BaseModel = "【超分区1080p】sd2.0+sd2.5", .FirstFrameB64 = "f"},
       "",
       {"【超分区1080p】sd2.0+sd2.5+wan3.0", "【超分版】sd2.0-1080p-mini", kFirst, "16:9", "1080p",
        4}},
      {"omni defaults",
       {.BaseModel = "omni", .FirstFrameB64 = "f"},
       "",
       {"omni", "omni-fast-视频生成（无水印）", kFirst, "16:9", "720p", 10}},
      {"video edit with a video",
       {.BaseModel = "omni", .Variant = "omni-fast-视频编辑（带水印）", .RefVideos = one},
       "",
       {"omni", "omni-fast-视频编辑（带水印）", kEdit, "16:9", "720p", 10}},
      {"video edit with an image hits the image limit first",
       {.BaseModel = "omni",
        .Variant = "omni-fast-视频编辑（带水印）",
        .RefImagesB64 = one,
        .RefVideos = one},
       "当前子模型的 image 素材最多 0 个"},
      {"H3 with images and audio",
       {.BaseModel = "【官方稳定版】MiniMax-H3",
        .Variant = "官方h3-720p",
        .GenerationMode = kMulti,
        .RefImagesB64 = three,
        .RefAudios = one},
       "",
       {"【官方稳定版】MiniMax-H3", "官方h3-720p", kMulti, "16:9", "720p", 6}},
      {"H3 with a video",
       {.BaseModel = "【官方稳定版】MiniMax-H3",
        .Variant = "官方h3-720p",
        .GenerationMode = kMulti,
        .RefImagesB64 = three,
        .RefVideos = one},
       "当前子模型的 video 素材最多 0 个"},
      {"video refused in first-frame mode",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933",
        .Variant = "sd-720满血-933（稳定）",
        .GenerationMode = kFirst,
        .FirstFrameB64 = "f",
        .RefVideos = one},
       "当前生成模式不支持 video 素材"},
      {"video admitted in omni-reference mode",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933",
        .Variant = "sd-720满血-933（稳定）",
        .GenerationMode = kOmni,
        .FirstFrameB64 = "f",
        .RefVideos = one},
       "",
       {"【sd-933稳定】sd-2.0稳定-933", "sd-720满血-933（稳定）", kOmni, "21:9", "720p", 4}},
      {"duration past the list",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933",
        .Duration = 20,
        .Variant = "sd-720满血-933（稳定）",
        .FirstFrameB64 = "f"},
       "当前子模型不支持 20 秒时长"},
      {"negative duration takes the default",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933",
        .Duration = -3,
        .Variant = "sd-720满血-933（稳定）",
        .FirstFrameB64 = "f"},
       "",
       {"【sd-933稳定】sd-2.0稳定-933", "sd-720满血-933（稳定）", kFirst, "21:9", "720p", 4}},
      {"per-second grok takes any second from 6 to 15",
       {.BaseModel = "grok-imagine-video-1.5-preview",
        .Duration = 7,
        .Variant = "grok-video-1.5（按秒）",
        .GenerationMode = kMulti,
        .RefImagesB64 = three},
       "",
       {"grok-imagine-video-1.5-preview", "grok-video-1.5（按秒）", kMulti, "16:9", "720p", 7}},
      {"the preview grok lists durations per mode",
       {.BaseModel = "grok-imagine-video-1.5-preview",
        .Duration = 7,
        .GenerationMode = kMulti,
        .RefImagesB64 = three},
       "当前子模型不支持 7 秒时长"},
      {"grok images above the limit",
       {.BaseModel = "grok-imagine-video-1.5-preview",
        .GenerationMode = kMulti,
        .RefImagesB64 = std::vector<std::string>(8, "i")},
       "当前子模型的 image 素材最多 7 个"},
      {"mode the sub-model does not list",
       {.BaseModel = "grok-imagine-video-1.5-preview",
        .Variant = "grok-video-1.5（按秒）",
        .GenerationMode = kFirstLast},
       "当前子模型不支持参数 首尾帧生成视频，请重新选择"},
      {"mode name no catalog entry uses",
       {.BaseModel = "omni", .GenerationMode = "参考图生成视频", .RefImagesB64 = one},
       "当前子模型不支持参数 参考图生成视频，请重新选择"},
      {"happyhorse follows the first frame",
       {.BaseModel = "happyhorse-video", .FirstFrameB64 = "f"},
       "",
       {"happyhorse-video", "happyhorse-1.1-i2v-720p", kFirst, "跟随首帧", "720p", 5}},
      {"happyhorse refuses a fixed ratio",
       {.BaseModel = "happyhorse-video", .AspectRatio = "16:9", .FirstFrameB64 = "f"},
       "当前子模型不支持参数 16:9，请重新选择"},
      {"happyhorse refuses audio without media rules",
       {.BaseModel = "happyhorse-video", .FirstFrameB64 = "f", .RefAudios = one},
       "当前生成模式不支持 audio 素材"},
      {"unknown resolution",
       {.BaseModel = "omni", .Resolution = "4k", .FirstFrameB64 = "f"},
       "当前子模型不支持参数 4k，请重新选择"},
      {"ratio in image spelling",
       {.BaseModel = "omni", .AspectRatio = "16x9", .FirstFrameB64 = "f"},
       "当前子模型不支持参数 16x9，请重新选择"},
      {"unknown family", {.BaseModel = "sora-2"}, "视频模型已更新，请重新选择模型"},
      {"empty family", {}, "视频模型已更新，请重新选择模型"},
      {"unknown sub-model",
       {.BaseModel = "omni", .Variant = "omni-pro"},
       "视频子模型已更新，请重新选择"},
      {"sub-model of another family",
       {.BaseModel = "omni", .Variant = "官方h3-720p"},
       "视频子模型已更新，请重新选择"},
      {"first frame missing", {.BaseModel = "omni"}, "请上传首帧图片"},
      {"a blank first frame counts as present",
       {.BaseModel = "omni", .FirstFrameB64 = " "},
       "",
       {"omni", "omni-fast-视频生成（无水印）", kFirst, "16:9", "720p", 10}},
      {"last frame missing",
       {.BaseModel = "omni", .GenerationMode = kFirstLast, .FirstFrameB64 = "f"},
       "请上传首帧和尾帧图片"},
      {"reference image missing",
       {.BaseModel = "omni", .GenerationMode = kMulti, .FirstFrameB64 = "f"},
       "请上传参考图片"},
      {"frames are not reference material",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933",
        .GenerationMode = kOmni,
        .FirstFrameB64 = "f",
        .LastFrameB64 = "l"},
       "请上传参考素材"},
      {"audio alone is reference material",
       {.BaseModel = "【sd-933稳定】sd-2.0稳定-933", .GenerationMode = kOmni, .RefAudios = one},
       "",
       {"【sd-933稳定】sd-2.0稳定-933", "sd-720满血-933（稳定）", kOmni, "21:9", "720p", 4}},
      {"video to edit missing",
       {.BaseModel = "omni", .Variant = "omni-fast-视频编辑（无水印）"},
       "请上传需要编辑的视频"},
      {"blank entries are counted",
       {.BaseModel = "omni",
        .Variant = "omni-fast-视频编辑（无水印）",
        .RefVideos = std::vector<std::string>{"", "", ""}},
       "当前子模型的 video 素材最多 2 个"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and normalization writes to its argument, so each row is run on a copy.
    VideoGenRequest req = c.req;
    EXPECT_EQ(normalize(req), c.error);
    // Rows that expect an error leave want empty, so comparing choices would fail for them.
    if (!c.error.empty()) continue;
    EXPECT_EQ(choicesOf(req), c.want);
    // An accepted request is accepted again, unchanged.
    VideoGenRequest again = req;
    // Filled values must themselves be valid input. A duration of -3 that became 4, or a family
    // key that was replaced by its renamed form, has to pass as an explicit choice the second
    // time.
    EXPECT_EQ(normalize(again), "");
    EXPECT_EQ(choicesOf(again), choicesOf(req));
  }
}

// Pins the order of work: defaults are written before the material check, and a refusal does not
// roll them back. Here only the family is given, yet the sub-model, mode, ratio, resolution and
// duration are all set when the missing first frame is reported.
TEST(CanvasVideoTest, FilledChoicesStayFilledOnFailure) {
  VideoGenRequest req{.BaseModel = "omni"};
  EXPECT_EQ(normalize(req), "请上传首帧图片");
  EXPECT_EQ(choicesOf(req),
            (Choices{"omni", "omni-fast-视频生成（无水印）", kFirst, "16:9", "720p", 10}));
}

// Material that satisfies a mode, within the sub-model's limits.
void addMaterialFor(VideoGenRequest& req, const json& config) {
  // Binding by reference is fine because the assignments below touch only the material fields,
  // never GenerationMode.
  const std::string& mode = req.GenerationMode;
  if (mode == kFirst || mode == kFirstLast) req.FirstFrameB64 = "first";
  if (mode == kFirstLast) req.LastFrameB64 = "last";
  // A first frame would not do here, since this mode asks for entries in the reference image list.
  if (mode == kMulti) req.RefImagesB64 = {"image"};
  if (mode == kEdit) req.RefVideos = {"video"};
  if (mode == kOmni) {
    // Any one kind of reference satisfies this mode, so an image is used unless the sub-model's
    // image limit is 0, in which case a video stands in. The at() calls throw if the limits are
    // absent, so a sub-model offering this mode must declare an image limit.
    if (config.at("input_limits").at("image").get<int>() > 0) {
      req.RefImagesB64 = {"image"};
    } else {
      req.RefVideos = {"video"};
    }
  }
}

// Every sub-model accepts every combination its config lists, once and
// again, and each accepted combination has the request profile that the
// payload builder looks up.
TEST(CanvasVideoTest, EveryListedCombinationIsAcceptedAndHasAProfile) {
  // Counts the combinations that got through, so that empty or shrunken lists cannot let the
  // nested loops pass without testing much.
  size_t accepted = 0;
  for (const auto& [familyKey, family] : VideoModelConfig()) {
    for (const auto& variant : catalogStrings(family.at("variants"))) {
      const json& config = family.at("variant_configs").at(variant);
      for (const auto& mode : catalogStrings(config.at("modes"))) {
        const json& byMode = catalogMember(catalogMember(config, "durations_by_mode"), mode);
        // A per-mode list takes precedence over the general one. Without this, a sub-model that
        // lists durations per mode would be tried with seconds that its current mode does not
        // allow.
        const json& durations = byMode.is_array() ? byMode : config.at("durations");
        for (const auto& ratio : catalogStrings(config.at("aspect_ratios"))) {
          for (const auto& resolution : catalogStrings(config.at("resolutions"))) {
            for (const auto& seconds : durations) {
              VideoGenRequest req{.BaseModel = familyKey,
                                  .AspectRatio = ratio,
                                  .Duration = seconds.get<int64_t>(),
                                  .Resolution = resolution,
                                  .Variant = variant,
                                  .GenerationMode = mode};
              addMaterialFor(req, config);
              // Every choice is already explicit at this point, so normalization has nothing to
              // fill and must leave all six values as they are.
              Choices before = choicesOf(req);
              // ASSERT ends the test at the first bad combination, which keeps one broken catalog
              // entry from producing a long run of failures.
              ASSERT_EQ(normalize(req), "") << before;
              ASSERT_EQ(choicesOf(req), before);
              ASSERT_EQ(normalize(req), "") << before;
              ASSERT_EQ(choicesOf(req), before);
              // Profiles are keyed by sub-model and then mode, without the family. A missing key
              // makes at() throw, which also fails the test.
              const auto& profile = canvasCatalog().Profiles.at(variant).at(mode);
              // The key joins ratio and resolution, for example "16:9|720p". Duration is not part
              // of it, so all durations of a mode share the same selection entry.
              ASSERT_TRUE(profile.Selections.contains(ratio + "|" + resolution)) << before;
              ++accepted;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(accepted, 900u);
}

// A catalog shaped to reach the checks that the built-in one never trips.
CatalogFamilies oddFamilies() {
  // Each sub-model bends one or more rules: "bare" is listed but has no config, "strdur" gives its
  // durations as a string, and "edit" mixes a null per-mode entry, a fractional duration and
  // non-boolean media flags. The mode of "omnilike" merely contains the text of kOmni, which shows
  // that the name is matched by substring.
  return {{"fam", json::parse(R"({
    "variants": ["edit", "bare", "strdur", "omnilike"],
    "variant_configs": {
      "edit": {"modes": ["视频编辑"], "aspect_ratios": ["16:9"], "resolutions": ["720p"],
               "durations": [10.9], "durations_by_mode": {"视频编辑": null},
               "input_limits": {"image": 1, "video": 2, "audio": "3"},
               "media_by_mode": {"视频编辑": {"video": true, "audio": "yes"}}},
      "strdur": {"modes": ["首帧生成视频"], "aspect_ratios": ["16:9"], "resolutions": ["720p"],
                 "durations": "10"},
      "omnilike": {"modes": ["我的全能参考"], "aspect_ratios": ["1:1"], "resolutions": ["480p"],
                   "durations": [5], "input_limits": {"image": -1}}
    }})")}};
}

TEST(CanvasVideoTest, ChecksThatNeedAnUnusualCatalog) {
  struct OddCase {
    std::string name;
    VideoGenRequest req;
    std::string error;
  };
  const std::vector<std::string> one{"x"};
  // The two "omnilike" rows depend on check order. With no material the request stops at the
  // missing reference message, so the limit row supplies a video to get past it. It carries no
  // image at all, yet its count of 0 already exceeds -1. In the "bare" row no mode can be filled
  // in, which leaves the gap in the message where the name would stand.
  const OddCase cases[] = {
      {"video edit with an image within the limit",
       {.Variant = "edit", .FirstFrameB64 = "f", .RefVideos = one},
       "当前视频编辑子模型仅支持视频参考"},
      {"audio admitted only by a true boolean",
       {.Variant = "edit", .RefVideos = one, .RefAudios = one},
       "当前生成模式不支持 audio 素材"},
      {"a sub-model without a config allows no mode",
       {.Variant = "bare"},
       "当前子模型不支持参数 ，请重新选择"},
      {"durations that are not a list",
       {.Variant = "strdur", .FirstFrameB64 = "f"},
       "当前子模型不支持 0 秒时长"},
      {"a mode containing the omni-reference words needs material",
       {.Variant = "omnilike"},
       "请上传参考素材"},
      {"a negative limit refuses even one item",
       {.Variant = "omnilike", .RefVideos = one},
       "当前子模型的 image 素材最多 -1 个"},
  };
  const CatalogFamilies families = oddFamilies();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VideoGenRequest req = c.req;
    // All rows share the catalog's single family, so it is set here and not repeated in the table.
    req.BaseModel = "fam";
    auto status = NormalizeCanvasVideoRequest(&req, families);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), c.error);
  }

  // A null per-mode entry falls back to "durations", truncated to seconds.
  VideoGenRequest edit{.BaseModel = "fam", .Variant = "edit", .RefVideos = one};
  ASSERT_TRUE(NormalizeCanvasVideoRequest(&edit, families).ok());
  // The fraction is dropped, not rounded: 10.9 gives 10, where rounding would give 11.
  EXPECT_EQ(edit.Duration, 10);
}

TEST(CanvasVideoTest, ModelIDIsTheNormalizedSubModel) {
  struct IDCase {
    const char* family;
    const char* variant;
    const char* want;
  };
  // A sub-model that belongs to the family is returned as given, while an empty, unknown or
  // foreign one is replaced by the family's default. For an unknown family there is nothing to
  // check against, so the given name comes back unchanged.
  const IDCase cases[] = {
      {"【官方稳定版】MiniMax-H3", "官方h3-1080p", "官方h3-1080p"},
      {"happyhorse-video", "", "happyhorse-1.1-i2v-720p"},
      {"omni", "omni-pro", "omni-fast-视频生成（无水印）"},
      {"omni", "官方h3-720p", "omni-fast-视频生成（无水印）"},
      {"unknown", "mine", "mine"},
  };
  for (const auto& c : cases) {
    // The std::string conversion is required, because two plain character pointers cannot be
    // joined with +.
    SCOPED_TRACE(std::string(c.family) + " / " + c.variant);
    EXPECT_EQ(BuildVideoModelID(c.family, "16:9", 10, "720p", c.variant), c.want);
    // Repeating the call with blank ratio, duration and resolution shows that the ID depends on
    // family and sub-model alone.
    EXPECT_EQ(BuildVideoModelID(c.family, "", 0, "", c.variant), c.want);
  }
}

}  // namespace
}  // namespace services
