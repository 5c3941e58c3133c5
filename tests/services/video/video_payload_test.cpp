// The prompt rewriting of each style and the payload of the create call.
#include "backend/services/video/video_payload.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;

// The mode decides which notes a prompt gets: the two frame modes describe fixed frames, while the
// multi-reference and omni modes describe each image as a character reference.
constexpr const char* kFirst = "首帧生成视频";
constexpr const char* kFirstLast = "首尾帧生成视频";
constexpr const char* kMulti = "多参考图生成视频";
constexpr const char* kOmni = "全能参考";

TEST(CanvasVideoPromptTest, Styles) {
  struct Case {
    const char* prompt;
    const char* style;
    const char* mode;
    // Number of images sent along. It sets how many notes or marks are added, and 0 adds none.
    int count;
    std::string want;
  };
  // "plain" only trims. "seedance" adds marks in the multi-reference mode when the prompt has
  // none, so "a cat" with 2 images gains both, while a prompt naming @图2 stays as it is. "promo"
  // and the unknown style "other" rewrite the marks to @ImageN and append a note per image; @图10
  // and @图0 are left alone.
  const Case cases[] = {
      {"  @图1 走路 ", "plain", kFirst, 1, "@图1 走路"},
      {" x ", "promo", kFirst, 0, "x"},
      {"镜头推进", "seedance", kFirst, 1, "镜头推进 @图1\n\n@图1 当前图片为视频固定首帧"},
      {"a cat", "seedance", kMulti, 2, "a cat @图1 @图2"},
      {"@图2 的人物在跑步", "seedance", kMulti, 3, "@图2 的人物在跑步"},
      {"@IMG 1 跑", "seedance", kFirstLast, 2,
       "@IMG 1 跑\n\n@图1 当前图片为视频固定首帧\n@图2 当前图片为视频固定尾帧"},
      {"从@图一 走到@图二", "promo", kFirstLast, 2,
       "从@Image1 走到@Image2\n@Image1 当前图片为视频固定首帧\n@Image2 当前图片为视频固定尾帧"},
      {"@图 3 和 @image3 和 @IMG3 和 @图10 和 @图0", "other", kMulti, 1,
       "@Image3 和 @Image3 和 @Image3 和 @图10 和 @图0\n@Image1 "
       "当前图片为人物参考图，保持人物外貌一致"},
      {"hello", "promo", kOmni, 2,
       "hello\n@Image1 当前图片为人物参考图，保持人物外貌一致\n@Image2 "
       "当前图片为人物参考图，保持人物外貌一致"},
      {"hello", "promo", kOmni, 0, "hello"},
  };
  for (const auto& c : cases) {
    const std::string once = services::canvasVideoPrompt(c.prompt, c.style, c.mode, c.count);
    EXPECT_EQ(once, c.want) << c.prompt << " / " << c.style;
    // The notes are tested for before they are added: a second pass adds nothing.
    EXPECT_EQ(services::canvasVideoPrompt(once, c.style, c.mode, c.count), once) << c.prompt;
  }
}

TEST(CanvasVideoPayloadTest, FirstFrameRequest) {
  services::VideoGenRequest req;
  req.BaseModel = "happyhorse-video";
  req.Prompt = " 小猫跳舞 ";
  req.FirstFrameB64 = "https://cdn.example/first.png";
  // Filled on purpose without a GenerationMode: the request is then treated as a first-frame one,
  // and the exact comparison below fails if this list reaches the payload.
  req.RefImagesB64 = {"https://cdn.example/ignored.png"};
  auto payload = services::buildCanvasVideoPayload(req);
  ASSERT_TRUE(payload.ok()) << payload.message();
  // The request sets neither Duration nor Variant, so 5 seconds, 720p and the full model name are
  // defaults derived from BaseModel. No "size" is expected, as the ratio follows the frame.
  const json want = {
      {"model", "happyhorse-1.1-i2v-720p"},
      {"seconds", 5},
      {"prompt", "小猫跳舞"},
      {"extra", {{"aspect_ratio", "跟随首帧"}, {"resolution", "720p"}, {"watermark", false}}},
      {"input_reference", {{"url", "https://cdn.example/first.png"}}},
  };
  EXPECT_EQ(*payload, want);
  // Written with the keys in ascending byte order.
  EXPECT_EQ(payload->dump().rfind(R"({"extra":{"aspect_ratio")", 0), 0u) << payload->dump();
  // The caller's request stays as it was.
  EXPECT_TRUE(req.Variant.empty());
}

TEST(CanvasVideoPayloadTest, ReferenceRequest) {
  services::VideoGenRequest req;
  req.BaseModel = "【官方不卡脸】sd2.5（可高并发）";
  req.Variant = "【官方稳定版】2.5-480p";
  req.GenerationMode = kMulti;
  req.AspectRatio = "16:9";
  req.Duration = 5;
  req.Prompt = "跳舞";
  req.RefImagesB64 = {"https://u.example/a.png", "https://u.example/b.png"};
  req.RefAudios = {"https://u.example/a.mp3"};
  auto payload = services::buildCanvasVideoPayload(req);
  ASSERT_TRUE(payload.ok()) << payload.message();
  // The chosen Variant becomes the model and supplies the resolution; 16:9 at 480p then gives the
  // size 854x480. The prompt has no marks, so one is appended for each of the two images.
  const json want = {
      {"model", "【官方稳定版】2.5-480p"},
      {"seconds", 5},
      {"prompt", "跳舞 @图1 @图2"},
      {"size", "854x480"},
      {"extra",
       {{"aspect_ratio", "16:9"},
        {"resolution", "480p"},
        {"watermark", false},
        {"reference_images",
         {{{"role", "reference_image"}, {"url", "https://u.example/a.png"}},
          {{"role", "reference_image"}, {"url", "https://u.example/b.png"}}}},
        {"reference_audios", {{{"url", "https://u.example/a.mp3"}}}}}},
  };
  EXPECT_EQ(*payload, want);
  // Without a reference video the key is absent, not an empty list.
  EXPECT_FALSE(payload->at("extra").contains("reference_videos"));
}

TEST(CanvasVideoPayloadTest, FirstAndLastFramesAndFailures) {
  services::VideoGenRequest req;
  req.BaseModel = "omni";
  req.GenerationMode = kFirstLast;
  req.FirstFrameB64 = "https://u.example/1.png";
  req.LastFrameB64 = "https://u.example/2.png";
  auto payload = services::buildCanvasVideoPayload(req);
  ASSERT_TRUE(payload.ok()) << payload.message();
  // Arrays compare in order, so the first frame must precede the last one as well as carry its own
  // role.
  EXPECT_EQ(payload->at("extra").at("reference_images"),
            json::parse(R"([{"role":"first_frame","url":"https://u.example/1.png"},
                            {"role":"last_frame","url":"https://u.example/2.png"}])"));
  // With two frames both travel in "reference_images", and the single-frame field must not appear
  // beside it.
  EXPECT_FALSE(payload->contains("input_reference"));
  EXPECT_FALSE(payload->contains("size"));

  // Normalization's message comes back as it is.
  req.LastFrameB64.clear();
  // The same request has just passed, so the cleared last frame is the sole reason for this
  // refusal.
  auto refused = services::buildCanvasVideoPayload(req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "请上传首帧和尾帧图片");
}

}  // namespace
