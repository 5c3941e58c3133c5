// The demo upstream's answers, planned without a socket: the pictures it
// draws, what it refuses like the real service, and the magic words.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <vips/vips8>

#include "backend/platform/base64.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/demo/demo_picture.h"
#include "backend/services/demo/demo_upstream.h"
#include "backend/services/upstream/media_upload.h"

namespace {

using namespace std::chrono_literals;
using services::demo::DemoAnswer;
using services::demo::DemoRequest;
using services::demo::DemoUpstream;

struct Size {
  int width = 0;
  int height = 0;
};

// The size of a PNG, read back with libvips; {0, 0} when it does not decode.
Size pngSize(const std::string& png) {
  if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) return {};
  try {
    auto image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    return {image.width(), image.height()};
  } catch (const vips::VError&) {
    vips_error_clear();
    return {};
  }
}

// The mean of each band of a PNG.
std::vector<double> bandMeans(const std::string& png) {
  auto image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  std::vector<double> means;
  for (int b = 0; b < image.bands(); ++b) means.push_back(image[b].avg());
  return means;
}

DemoRequest jsonRequest(nlohmann::json body, std::string key = "Bearer sk-demo") {
  DemoRequest request;
  request.authorization = std::move(key);
  request.json = std::move(body);
  return request;
}

std::string decodedPicture(const DemoAnswer& answer) {
  auto body = nlohmann::json::parse(answer.body);
  auto png = platform::Base64Decode(body["data"][0]["b64_json"].get<std::string>());
  return png.value_or("");
}

class DemoUpstreamTest : public ::testing::Test {
 protected:
  DemoUpstream upstream_{{.self_url = "http://127.0.0.1:4242", .latency = 700ms, .slow = 30s}};
};

TEST(DemoPictureTest, DrawsAtTheRequestedSizeWithinBounds) {
  const struct {
    int width, height;
    Size expected;
  } cases[] = {
      {1536, 864, {1536, 864}},
      {128, 1024, {128, 1024}},
      {0, -5, {services::demo::kMinPictureSide, services::demo::kMinPictureSide}},
      {99999, 20, {services::demo::kMaxPictureSide, 20}},
  };
  for (const auto& c : cases) {
    auto png =
        services::demo::RenderDemoPicture("清晨薄雾中的江南古镇 watercolor", c.width, c.height);
    ASSERT_TRUE(png.ok()) << png.message();
    Size size = pngSize(*png);
    EXPECT_EQ(size.width, c.expected.width) << c.width << "x" << c.height;
    EXPECT_EQ(size.height, c.expected.height) << c.width << "x" << c.height;
  }
}

TEST(DemoPictureTest, TwoPromptsLookDifferentAndOnePromptTheSame) {
  auto cat = services::demo::RenderDemoPicture("a red cat", 256, 256);
  auto sea = services::demo::RenderDemoPicture("the sea at dawn", 256, 256);
  auto again = services::demo::RenderDemoPicture("a red cat", 256, 256);
  ASSERT_TRUE(cat.ok() && sea.ok() && again.ok());
  EXPECT_EQ(*cat, *again);
  auto a = bandMeans(*cat), b = bandMeans(*sea);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  double distance = 0;
  for (size_t i = 0; i < 3; ++i) distance += std::abs(a[i] - b[i]);
  EXPECT_GT(distance, 10) << "the two gradients are nearly the same colour";
}

TEST(DemoPictureTest, MarkupAndBrokenTextAreDrawnAsText) {
  for (std::string prompt :
       {std::string("<b>bold</b> & <span foreground='red'>"), std::string("broken \xff\xfe utf-8"),
        std::string("#busy"), std::string()}) {
    auto png = services::demo::RenderDemoPicture(prompt, 300, 200);
    ASSERT_TRUE(png.ok()) << prompt << ": " << png.message();
    EXPECT_EQ(pngSize(*png).width, 300) << prompt;
  }
}

TEST(DemoPictureTest, CaptionTakesTheFirstWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"one two three four five six seven", "one two three four five six"},
      {"  #busy   a cat #slow ", "a cat"},
      {"", "Nivora 演示"},
      {"#fail", "Nivora 演示"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二"},
  };
  for (const auto& [prompt, caption] : cases) {
    EXPECT_EQ(services::demo::PictureCaption(prompt), caption) << prompt;
  }
}

TEST_F(DemoUpstreamTest, RefusesLikeTheRealService) {
  const struct {
    const char* name;
    std::string key;
    nlohmann::json body;
    int status;
    std::string code;
  } cases[] = {
      {"no header", "", {{"model", "gpt-image-2"}, {"prompt", "x"}}, 401, "invalid_api_key"},
      {"empty bearer",
       "Bearer  ",
       {{"model", "gpt-image-2"}, {"prompt", "x"}},
       401,
       "invalid_api_key"},
      {"unknown model",
       "Bearer k",
       {{"model", "__connection_test__"}, {"prompt", "x"}},
       400,
       "model_not_found"},
      {"no model", "Bearer k", {{"prompt", "x"}}, 400, "missing_model"},
      {"no prompt",
       "Bearer k",
       {{"model", "gpt-image-2"}, {"prompt", "  "}},
       400,
       "missing_prompt"},
      {"fail word",
       "Bearer k",
       {{"model", "gpt-image-2"}, {"prompt", "cat #FAIL"}},
       400,
       "demo_fail"},
  };
  for (const auto& c : cases) {
    DemoAnswer answer = upstream_.ImageGenerations(jsonRequest(c.body, c.key));
    EXPECT_EQ(answer.status, c.status) << c.name;
    auto body = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << c.name;
    EXPECT_EQ(body["error"]["code"], c.code) << c.name;
    EXPECT_TRUE(body["error"]["message"].is_string()) << c.name;
    // The runner retries texts with these words; a refusal must not look passing.
    std::string message = body["error"]["message"];
    for (const char* word : {"upstream", "busy", "503", "502", "504", "temporarily", "稍后再试"}) {
      EXPECT_EQ(message.find(word), std::string::npos) << c.name << ": " << message;
    }
  }
}

TEST_F(DemoUpstreamTest, BusyAnswers503TwiceThenThePictureForEachTask) {
  auto request =
      jsonRequest({{"model", "gpt-image-2"}, {"prompt", "港口 #busy"}, {"size", "64x48"}});
  const int expected[] = {503, 503, 200, 503, 503, 200};
  for (int status : expected) {
    DemoAnswer answer = upstream_.ImageGenerations(request);
    ASSERT_EQ(answer.status, status);
    if (status == 503) {
      auto body = nlohmann::json::parse(answer.body);
      EXPECT_EQ(body["error"]["code"], "demo_busy");
    } else {
      EXPECT_EQ(pngSize(decodedPicture(answer)).width, 64);
    }
  }
  // Another prompt keeps its own count.
  EXPECT_EQ(
      upstream_.ImageGenerations(jsonRequest({{"model", "gpt-image-2"}, {"prompt", "山 #busy"}}))
          .status,
      503);
}

TEST_F(DemoUpstreamTest, SlowWaitsAndOrdinaryAnswersTakeTheLatency) {
  auto slow = upstream_.ImageGenerations(
      jsonRequest({{"model", "gpt-image-2"}, {"prompt", "#slow 雪"}, {"size", "32x32"}}));
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.delay, 30s);
  auto plain = upstream_.ImageGenerations(
      jsonRequest({{"model", "gpt-image-2"}, {"prompt", "雪"}, {"size", "32x32"}}));
  EXPECT_EQ(plain.delay, 700ms);
}

TEST_F(DemoUpstreamTest, GenerationsDrawTheSizeTheRequestNames) {
  const struct {
    nlohmann::json body;
    Size size;
  } cases[] = {
      {{{"model", "gpt-image-2"}, {"prompt", "p"}, {"size", "1536x864"}, {"aspect_ratio", "16x9"}},
       {1536, 864}},
      // The upload families send an aspect and a tier, no size.
      {{{"model", services::BuildImageModelID("banana-standard", "", "", "")},
        {"prompt", "p"},
        {"aspect_ratio", "16x9"},
        {"resolution", "2k"}},
       {3072, 1728}},
      {{{"model", "gpt-image-2"}, {"prompt", "p"}}, {1024, 1024}},
  };
  for (const auto& c : cases) {
    DemoAnswer answer = upstream_.ImageGenerations(jsonRequest(c.body));
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    Size size = pngSize(decodedPicture(answer));
    EXPECT_EQ(size.width, c.size.width) << c.body.dump();
    EXPECT_EQ(size.height, c.size.height) << c.body.dump();
  }
}

TEST_F(DemoUpstreamTest, PicturesByAddressAreServedUnderFiles) {
  auto answer = upstream_.ImageGenerations(jsonRequest(
      {{"model", "gpt-image-2"}, {"prompt", "p"}, {"size", "40x30"}, {"response_format", "url"}}));
  ASSERT_EQ(answer.status, 200);
  std::string url = nlohmann::json::parse(answer.body)["data"][0]["url"];
  const std::string prefix = "http://127.0.0.1:4242/v1/files/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  DemoRequest fetch;
  fetch.param = url.substr(prefix.size());
  DemoAnswer file = upstream_.File(fetch);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "image/png");
  EXPECT_EQ(pngSize(file.body).width, 40);
  fetch.param = "demo-999.png";
  EXPECT_EQ(upstream_.File(fetch).status, 404);
}

TEST_F(DemoUpstreamTest, EditsNeedAReferenceFile) {
  DemoRequest request;
  request.authorization = "Bearer k";
  request.fields = {{"model", "gpt-image-2"}, {"prompt", "make it blue"}, {"size", "50x60"}};
  EXPECT_EQ(upstream_.ImageEdits(request).status, 400);
  request.files.push_back({"image", "reference_1.png", "application/octet-stream", 120});
  DemoAnswer answer = upstream_.ImageEdits(request);
  ASSERT_EQ(answer.status, 200);
  Size size = pngSize(decodedPicture(answer));
  EXPECT_EQ(size.width, 50);
  EXPECT_EQ(size.height, 60);
}

TEST_F(DemoUpstreamTest, ChatStreamsProgressThenAMarkdownPicture) {
  nlohmann::json body = {
      {"model", "gpt-image-2"},
      {"stream", true},
      {"messages",
       {{{"role", "user"},
         {"content",
          {{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}},
           {{"type", "text"}, {"text", "灯塔"}}}}}}}};
  DemoAnswer streamed = upstream_.ChatCompletions(jsonRequest(body));
  ASSERT_EQ(streamed.status, 200);
  ASSERT_TRUE(streamed.streamed);
  EXPECT_EQ(streamed.content_type, "text/event-stream");
  ASSERT_GE(streamed.events.size(), 3u);
  EXPECT_EQ(streamed.events.back(), "[DONE]");
  std::string text;
  for (size_t i = 0; i + 1 < streamed.events.size(); ++i) {
    auto chunk = nlohmann::json::parse(streamed.events[i]);
    text += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_NE(text.find("![灯塔](http://127.0.0.1:4242/v1/files/"), std::string::npos) << text;

  body["stream"] = false;
  DemoAnswer plain = upstream_.ChatCompletions(jsonRequest(body));
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.streamed);
  std::string content = nlohmann::json::parse(plain.body)["choices"][0]["message"]["content"];
  EXPECT_TRUE(content.starts_with("![灯塔](http://127.0.0.1:4242/v1/files/")) << content;
}

TEST_F(DemoUpstreamTest, ResponsesCarryThePictureAsResult) {
  nlohmann::json body = {
      {"model", "GPT本地版"},
      {"input",
       {{{"role", "user"},
         {"content",
          {{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}},
           {{"type", "input_text"}, {"text", "森林"}}}}}}},
      {"tools", {{{"type", "image_generation"}, {"size", "864x1536"}}}},
      {"tool_choice", {{"type", "image_generation"}}}};
  DemoAnswer answer = upstream_.Responses(jsonRequest(body));
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto result = nlohmann::json::parse(answer.body)["output"][0]["result"].get<std::string>();
  auto png = platform::Base64Decode(result);
  ASSERT_TRUE(png.has_value());
  Size size = pngSize(*png);
  EXPECT_EQ(size.width, 864);
  EXPECT_EQ(size.height, 1536);
}

TEST_F(DemoUpstreamTest, ModelListHoldsEveryCatalogIdentifier) {
  EXPECT_EQ(upstream_.Models(jsonRequest(nullptr, "")).status, 401);
  DemoAnswer answer = upstream_.Models(jsonRequest(nullptr));
  ASSERT_EQ(answer.status, 200);
  std::set<std::string> ids;
  const auto list = nlohmann::json::parse(answer.body);
  for (const auto& entry : list["data"]) {
    EXPECT_EQ(entry["object"], "model");
    ids.insert(entry["id"].get<std::string>());
  }
  for (const char* family : {"image2", "image2-5-standard", "image2-benefit", "image2-adobe",
                             "tarvik-volcano-stable", "banana-standard", "image2-4k-native"}) {
    EXPECT_TRUE(ids.contains(services::BuildImageModelID(family, "1:1", "2k", ""))) << family;
  }
  EXPECT_TRUE(ids.contains("香蕉pro（标准接口）"));
  EXPECT_TRUE(ids.contains("gpt-image-2.5-flare-原生4k"));
  EXPECT_TRUE(upstream_.KnowsModel("GPT本地版-4k"));
  EXPECT_FALSE(upstream_.KnowsModel("__connection_test__"));
}

TEST_F(DemoUpstreamTest, UploadsGetAPublicAddress) {
  DemoRequest request;
  request.authorization = "Bearer k";
  request.files.push_back({"image", "reference.jpg", "image/jpeg", 300});
  DemoAnswer answer = upstream_.Upload(request);
  ASSERT_EQ(answer.status, 200);
  std::string url = services::uploadedMediaURL(nlohmann::json::parse(answer.body));
  EXPECT_TRUE(services::publicMediaURL(url)) << answer.body;
  EXPECT_TRUE(url.ends_with(".jpg")) << url;

  request.files[0].filename = "x.p\"ng<";
  std::string odd = nlohmann::json::parse(upstream_.Upload(request).body)["url"];
  EXPECT_TRUE(odd.ends_with(".bin")) << odd;

  request.authorization.clear();
  EXPECT_EQ(upstream_.Upload(request).status, 401);
  request.authorization = "Bearer k";
  request.files.clear();
  EXPECT_EQ(upstream_.Upload(request).status, 400);
}

TEST(DemoPromptTest, FindsThePromptInChatAndResponsesBodies) {
  using services::demo::detail::ChatPrompt;
  using services::demo::detail::ResponsesPrompt;
  EXPECT_EQ(ChatPrompt({{"messages",
                         {{{"role", "system"}, {"content", "sys"}},
                          {{"role", "user"}, {"content", "hi"}}}}}),
            "hi");
  EXPECT_EQ(ChatPrompt({{"messages", "nope"}}), "");
  EXPECT_EQ(ChatPrompt(nlohmann::json::array()), "");
  EXPECT_EQ(ResponsesPrompt({{"input", "plain"}}), "plain");
  EXPECT_EQ(ResponsesPrompt({{"input", 3}}), "");

  using services::demo::detail::ParseSize;
  EXPECT_EQ(ParseSize("1536x864"), (std::pair{1536, 864}));
  EXPECT_EQ(ParseSize(" 20X10 "), (std::pair{20, 10}));
  for (const char* bad : {"", "x", "16:9", "0x5", "-4x4", "12x", "1x2x3", "99999999999x1"}) {
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
  }
}

}  // namespace
