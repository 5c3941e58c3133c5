// The demo upstream's answers, planned without a socket: the pictures it
// draws, what it refuses like the real service, and the magic words.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <fmt/format.h>
#include <vips/vips8>

#include "backend/platform/base64.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/demo/demo_picture.h"
#include "backend/services/demo/demo_upstream.h"
#include "backend/services/upstream/media_upload.h"

namespace {

using namespace std::chrono_literals;
using services::demo::DemoAnswer;
using services::demo::DemoRequest;
using services::demo::DemoUpstream;

// Both sides start at 0, so a default Size is also the value that pngSize returns for bytes that
// are no PNG.
struct Size {
  int width = 0;
  int height = 0;
};

// The size of a PNG, read back with libvips; {0, 0} when it does not decode.
Size pngSize(const std::string& png) {
  // The length test has to come first: compare with position 1 throws on an empty string. The
  // three letters sit at bytes 1 to 3 of the PNG signature. Without this test any other format
  // that libvips can load would pass as a PNG.
  if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) return {};
  try {
    auto image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    return {image.width(), image.height()};
  } catch (const vips::VError&) {
    // libvips collects error text in a buffer of its own. Clearing it keeps this failure out of
    // the message of a later libvips error.
    vips_error_clear();
    return {};
  }
}

// The mean of each band of a PNG.
std::vector<double> bandMeans(const std::string& png) {
  // Unlike pngSize this does not catch: bytes that do not decode throw and fail the calling test.
  auto image = vips::VImage::new_from_buffer(png.data(), png.size(), "");
  std::vector<double> means;
  for (int b = 0; b < image.bands(); ++b) means.push_back(image[b].avg());
  return means;
}

// An empty key stands for a request without authorization, and a nullptr body becomes JSON null
// for the calls that send none.
DemoRequest jsonRequest(nlohmann::json body, std::string key = "Bearer sk-demo") {
  DemoRequest request;
  request.authorization = std::move(key);
  request.json = std::move(body);
  return request;
}

// Takes the first picture of an inline answer. Bad base64 becomes an empty string, which pngSize
// reports as 0 by 0, so the caller's size check fails. A refusal has no such field and throws
// here, which is why most callers assert the status first.
std::string decodedPicture(const DemoAnswer& answer) {
  auto body = nlohmann::json::parse(answer.Body());
  auto png = platform::Base64Decode(body["data"][0]["b64_json"].get<std::string>());
  return png.value_or("");
}

class DemoUpstreamTest : public ::testing::Test {
 protected:
  // The two times differ so that an answer's delay field tells which of them was chosen; the tests
  // read that field and do not measure the calls. GoogleTest builds a new fixture for each test,
  // so no test sees the requests that another one made to this object.
  DemoUpstream upstream_{{.self_url = "http://127.0.0.1:4242", .latency = 700ms, .slow = 30s}};
};

// An inline picture answer is what the JSON writer gives, prompt escapes
// included, and the same prompt and size answer the same picture each time.
TEST_F(DemoUpstreamTest, InlinePictureAnswersAreTheJSONWritersBytes) {
  // The quotes, the backslash and the line break must be escaped in JSON, while the Chinese
  // characters stay as UTF-8 in what dump() writes. One prompt thus covers both paths.
  const std::string prompt = "a \"quoted\" lighthouse \\ at dusk, 灯塔\n";
  auto request = [&](std::string size) {
    return jsonRequest({{"model", "gpt-image-2"}, {"prompt", prompt}, {"size", size}});
  };
  const DemoAnswer first = upstream_.ImageGenerations(request("1024x1024"));
  ASSERT_EQ(first.status, 200) << first.Body();
  const std::string png = decodedPicture(first);
  // The comparison is on the whole text, so key order and spacing count too. nlohmann::json sorts
  // object keys and dump() without an indent adds no blanks: created comes before data, and
  // b64_json before revised_prompt. The picture is taken from the answer itself, so this checks
  // the wrapping and not the drawing.
  const nlohmann::json written = {
      {"created", 0},
      {"data", nlohmann::json::array(
                   {{{"b64_json", platform::Base64Encode(png)}, {"revised_prompt", prompt}}})}};
  EXPECT_EQ(first.Body(), written.dump());
  // A clock time or a running number anywhere in the body would break this equality, hence the
  // constant 0 for created.
  EXPECT_EQ(upstream_.ImageGenerations(request("1024x1024")).Body(), first.Body());
  const DemoAnswer other = upstream_.ImageGenerations(request("1536x1024"));
  EXPECT_EQ(pngSize(decodedPicture(other)).width, 1536);
}

TEST(DemoPictureTest, DrawsAtTheRequestedSizeWithinBounds) {
  // Each side is limited on its own and the aspect is not kept: 99999 by 20 becomes
  // kMaxPictureSide by 20. Zero and negative sides are raised to the minimum instead of being
  // refused.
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
  // The same prompt must give the same bytes, not merely a similar picture; the inline answer test
  // relies on this as well.
  EXPECT_EQ(*cat, *again);
  auto a = bandMeans(*cat), b = bandMeans(*sea);
  // The loop below reads three bands from both vectors, so a picture with an alpha or a single
  // grey band has to stop the test here.
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  double distance = 0;
  // Adds up how far the mean colours lie apart, band by band. Means of 100, 50, 30 against 104,
  // 55, 32 give 4 + 5 + 2 = 11 and just pass. Comparing bytes would prove little, since two
  // different captions alone make the files differ.
  for (size_t i = 0; i < 3; ++i) distance += std::abs(a[i] - b[i]);
  EXPECT_GT(distance, 10) << "the two gradients are nearly the same colour";
}

TEST(DemoPictureTest, MarkupAndBrokenTextAreDrawnAsText) {
  for (std::string prompt :
       {std::string("<b>bold</b> & <span foreground='red'>"), std::string("broken \xff\xfe utf-8"),
        std::string("#busy"), std::string()}) {
    // The prompts are an unclosed tag with a bare ampersand, two bytes that can never occur in
    // UTF-8, a lone magic word and nothing at all. Each must still yield a picture of the full
    // width instead of an error.
    auto png = services::demo::RenderDemoPicture(prompt, 300, 200);
    ASSERT_TRUE(png.ok()) << prompt << ": " << png.message();
    EXPECT_EQ(pngSize(*png).width, 300) << prompt;
  }
}

TEST(DemoPictureTest, CaptionTakesTheFirstWords) {
  // Magic words are dropped before the words are counted, at most six words are kept, and a prompt
  // with nothing left gets the fixed caption. Text without blanks is one long word, so a second
  // limit applies: the last case has 35 characters and keeps 32. That limit counts characters, not
  // bytes, as 32 of these take 96 bytes.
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
  // Each row breaks one rule and leaves the rest of the request valid, so the code names its
  // cause. A bearer header with only blanks counts as no key, a prompt of blanks counts as
  // missing, and the magic word is matched in capitals too. A missing model and an unknown one
  // have different codes.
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
    // With exceptions turned off, a body that is not JSON parses to a discarded value. The
    // assertion below then fails with the name of the case, where a throw would not show which row
    // was at fault.
    auto body = nlohmann::json::parse(answer.Body(), nullptr, false);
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
  // The count starts over once the picture is given: the third call answers 200 and the fourth is
  // busy again. Sending the identical task a second time therefore goes through the same three
  // steps.
  const int expected[] = {503, 503, 200, 503, 503, 200};
  for (int status : expected) {
    DemoAnswer answer = upstream_.ImageGenerations(request);
    ASSERT_EQ(answer.status, status);
    if (status == 503) {
      auto body = nlohmann::json::parse(answer.Body());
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
  // 30s and 700ms are the slow and latency values of the fixture. The slow time replaces the
  // latency and is not added to it, or this would be 30.7 seconds.
  EXPECT_EQ(slow.delay, 30s);
  auto plain = upstream_.ImageGenerations(
      jsonRequest({{"model", "gpt-image-2"}, {"prompt", "雪"}, {"size", "32x32"}}));
  EXPECT_EQ(plain.delay, 700ms);
}

TEST_F(DemoUpstreamTest, GenerationsDrawTheSizeTheRequestNames) {
  // An exact size wins over the aspect. The aspect 16x9 is written like a size, but must be read
  // as a ratio and not drawn 16 pixels wide. With the 2k tier it gives 3072 by 1728, as 3072 * 9 /
  // 16 = 1728. A request with neither gets the 1024 square.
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
    // A body can hold a whole picture in base64, so the failure message shows just its first 200
    // bytes.
    ASSERT_EQ(answer.status, 200) << answer.Body().substr(0, 200);
    Size size = pngSize(decodedPicture(answer));
    EXPECT_EQ(size.width, c.size.width) << c.body.dump();
    EXPECT_EQ(size.height, c.size.height) << c.body.dump();
  }
}

TEST_F(DemoUpstreamTest, PicturesByAddressAreServedUnderFiles) {
  auto answer = upstream_.ImageGenerations(jsonRequest(
      {{"model", "gpt-image-2"}, {"prompt", "p"}, {"size", "40x30"}, {"response_format", "url"}}));
  ASSERT_EQ(answer.status, 200);
  std::string url = nlohmann::json::parse(answer.Body())["data"][0]["url"];
  // The address is built from the self_url given to the fixture. What follows this prefix is the
  // name that File expects as its parameter.
  const std::string prefix = "http://127.0.0.1:4242/v1/files/";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The request carries no authorization: a picture's address has to work for a plain download
  // that sends no key.
  DemoRequest fetch;
  fetch.param = url.substr(prefix.size());
  DemoAnswer file = upstream_.File(fetch);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.content_type, "image/png");
  EXPECT_EQ(pngSize(std::string(file.Body())).width, 40);
  // This test has drawn a single picture, so the name was never handed out.
  fetch.param = "demo-999.png";
  EXPECT_EQ(upstream_.File(fetch).status, 404);
}

TEST_F(DemoUpstreamTest, EditsNeedAReferenceFile) {
  DemoRequest request;
  request.authorization = "Bearer k";
  // Edits arrive as form fields and files, not as JSON, so the size is read from a text field
  // here.
  request.fields = {{"model", "gpt-image-2"}, {"prompt", "make it blue"}, {"size", "50x60"}};
  EXPECT_EQ(upstream_.ImageEdits(request).status, 400);
  // The same request passes once a file is attached, which shows that the missing file caused the
  // 400. The general content type of the file is no obstacle.
  request.files.push_back({"image", "reference_1.png", "application/octet-stream", 120});
  DemoAnswer answer = upstream_.ImageEdits(request);
  ASSERT_EQ(answer.status, 200);
  Size size = pngSize(decodedPicture(answer));
  EXPECT_EQ(size.width, 50);
  EXPECT_EQ(size.height, 60);
}

TEST_F(DemoUpstreamTest, ChatStreamsProgressThenAMarkdownPicture) {
  // The reference picture comes before the text in the content list, so the prompt has to be found
  // by the type of the part and not by taking the first one. It returns below as the label of the
  // Markdown picture.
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
  // The last event is the bare word [DONE], which is not JSON and would make parse throw. Writing
  // i + 1 < size() rather than i < size() - 1 also keeps an empty list from wrapping round to a
  // huge count.
  for (size_t i = 0; i + 1 < streamed.events.size(); ++i) {
    auto chunk = nlohmann::json::parse(streamed.events[i]);
    // A delta without content adds nothing, so chunks that carry other fields do not disturb the
    // joined text.
    text += chunk["choices"][0]["delta"].value("content", "");
  }
  EXPECT_NE(text.find("![灯塔](http://127.0.0.1:4242/v1/files/"), std::string::npos) << text;

  body["stream"] = false;
  DemoAnswer plain = upstream_.ChatCompletions(jsonRequest(body));
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.streamed);
  std::string content = nlohmann::json::parse(plain.Body())["choices"][0]["message"]["content"];
  // Without streaming the content begins with the picture, while the streamed text may have
  // progress lines ahead of it. That is why this checks the start and the streamed case above just
  // searches.
  EXPECT_TRUE(content.starts_with("![灯塔](http://127.0.0.1:4242/v1/files/")) << content;
}

TEST_F(DemoUpstreamTest, ResponsesCarryThePictureAsResult) {
  // This format keeps its values elsewhere: the size sits in the image_generation tool, the prompt
  // in an input_text part, and the picture comes back as bare base64 in the result of the first
  // output.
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
  ASSERT_EQ(answer.status, 200) << answer.Body();
  auto result = nlohmann::json::parse(answer.Body())["output"][0]["result"].get<std::string>();
  auto png = platform::Base64Decode(result);
  ASSERT_TRUE(png.has_value());
  Size size = pngSize(*png);
  EXPECT_EQ(size.width, 864);
  EXPECT_EQ(size.height, 1536);
}

TEST_F(DemoUpstreamTest, ModelListHoldsEveryCatalogIdentifier) {
  // The list needs a key as well. The second call differs from this one only by the default key.
  EXPECT_EQ(upstream_.Models(jsonRequest(nullptr, "")).status, 401);
  DemoAnswer answer = upstream_.Models(jsonRequest(nullptr));
  ASSERT_EQ(answer.status, 200);
  std::set<std::string> ids;
  // The parsed list needs a name of its own: in a range-for directly over parse(...)["data"], the
  // temporary could be gone before the first step, as that holds a reference into it.
  const auto list = nlohmann::json::parse(answer.Body());
  for (const auto& entry : list["data"]) {
    EXPECT_EQ(entry["object"], "model");
    ids.insert(entry["id"].get<std::string>());
  }
  for (const char* family : {"image2", "image2-5-standard", "image2-benefit", "image2-adobe",
                             "tarvik-volcano-stable", "banana-standard", "image2-4k-native"}) {
    // The identifier is built by the catalog's own naming function, so a change in naming that the
    // demo does not follow fails here instead of passing against an outdated literal.
    EXPECT_TRUE(ids.contains(services::BuildImageModelID(family, "1:1", "2k", ""))) << family;
  }
  EXPECT_TRUE(ids.contains("香蕉pro（标准接口）"));
  EXPECT_TRUE(ids.contains("gpt-image-2.5-flare-原生4k"));
  EXPECT_TRUE(upstream_.KnowsModel("GPT本地版-4k"));
  EXPECT_FALSE(upstream_.KnowsModel("__connection_test__"));
  // The assistant's text models and the video sub-models as requests name them.
  for (auto model : services::MultimodalModels()) {
    EXPECT_TRUE(ids.contains(std::string(model))) << model;
  }
  EXPECT_TRUE(ids.contains("happyhorse-1.1-i2v-720p"));
  EXPECT_TRUE(ids.contains("grok-video-1.5（按秒）"));
}

TEST_F(DemoUpstreamTest, UploadsGetAPublicAddress) {
  DemoRequest request;
  request.authorization = "Bearer k";
  request.files.push_back({"image", "reference.jpg", "image/jpeg", 300});
  DemoAnswer answer = upstream_.Upload(request);
  ASSERT_EQ(answer.status, 200);
  // The address is read and judged by the helpers from media_upload.h rather than by a copy of
  // their rules, so the answer must have a form that they accept.
  std::string url = services::uploadedMediaURL(nlohmann::json::parse(answer.Body()));
  EXPECT_TRUE(services::publicMediaURL(url)) << answer.Body();
  EXPECT_TRUE(url.ends_with(".jpg")) << url;

  // The ending of the sent name is not copied blindly into the address. One with a quote and an
  // angle bracket is replaced by .bin, and the upload still succeeds.
  request.files[0].filename = "x.p\"ng<";
  std::string odd = nlohmann::json::parse(upstream_.Upload(request).Body())["url"];
  EXPECT_TRUE(odd.ends_with(".bin")) << odd;

  // The file is still attached here and the key is restored before the files are cleared, so each
  // of the two refusals has a single cause.
  request.authorization.clear();
  EXPECT_EQ(upstream_.Upload(request).status, 401);
  request.authorization = "Bearer k";
  request.files.clear();
  EXPECT_EQ(upstream_.Upload(request).status, 400);
}

// The assistant's prompt as its turn writes it: a frame around the user's
// question, with the conversation so far.
std::string assistantPrompt(std::string_view history, std::string_view question) {
  // The question stands on one line between the marker 当前用户输入： and the settings line, and the
  // history stands before the marker. The tests below count on this layout to tell the two apart.
  return fmt::format(
      "你是本地智能助手。\n\n对话上下文：\n{}\n当前用户输入：{}\n输出设置：目标画面比例 1:1"
      "\n模式：对话。请只进行文字对话，不要生成图片。",
      history, question);
}

nlohmann::json chatBody(std::string_view model, const std::string& prompt, bool stream) {
  // In nlohmann's brace notation a list of pairs that begin with a string turns into an object.
  // The extra pair of braces around the message and around the part makes each a list with one
  // entry.
  return {{"model", model},
          {"stream", stream},
          {"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", prompt}}}}}}}};
}

// Gives the same text for both forms of answer, so that a test can compare them. For a stream it
// joins the content of each chunk and leaves out the closing [DONE], which is not JSON.
std::string chatText(const DemoAnswer& answer) {
  if (!answer.streamed) {
    return nlohmann::json::parse(answer.Body())["choices"][0]["message"]["content"];
  }
  std::string text;
  for (size_t i = 0; i + 1 < answer.events.size(); ++i) {
    text += nlohmann::json::parse(answer.events[i])["choices"][0]["delta"].value("content", "");
  }
  return text;
}

TEST_F(DemoUpstreamTest, TextModelsAnswerInChineseQuotingTheQuestion) {
  // The history holds #fail on purpose. A search for magic words in the whole prompt would answer
  // 400, so the 200 below shows that earlier turns do not count.
  const std::string prompt =
      assistantPrompt("用户：上一个问题 #fail\n助手：好的\n", "天空为什么是蓝的？");
  for (auto model : services::MultimodalModels()) {
    DemoAnswer plain = upstream_.ChatCompletions(jsonRequest(chatBody(model, prompt, false)));
    ASSERT_EQ(plain.status, 200) << model << ": " << plain.Body();
    const std::string text = chatText(plain);
    EXPECT_NE(text.find("“天空为什么是蓝的？”"), std::string::npos) << text;
    // Only the question is quoted, not the frame around it.
    EXPECT_EQ(text.find("当前用户输入"), std::string::npos) << text;
    EXPECT_EQ(text.find("上一个问题"), std::string::npos) << text;
    EXPECT_EQ(plain.delay, 700ms);

    DemoAnswer streamed = upstream_.ChatCompletions(jsonRequest(chatBody(model, prompt, true)));
    ASSERT_TRUE(streamed.streamed) << model;
    EXPECT_EQ(streamed.events.back(), "[DONE]");
    EXPECT_GT(streamed.events.size(), 4u) << "the answer comes in pieces";
    // Cutting the answer into pieces must not lose or change a character: the joined stream equals
    // the plain answer.
    EXPECT_EQ(chatText(streamed), text) << model;
  }

  // The prompt aid and the fallback call send the bare text to responses.
  DemoAnswer responses = upstream_.Responses(
      jsonRequest({{"model", "deepseek-v4.1-flash"}, {"input", "写一句海报文案"}}));
  ASSERT_EQ(responses.status, 200) << responses.Body();
  auto output = nlohmann::json::parse(responses.Body())["output"][0];
  EXPECT_EQ(output["type"], "message");
  EXPECT_NE(output["content"][0]["text"].get<std::string>().find("“写一句海报文案”"),
            std::string::npos);

  // The prompt aid gets an answer that reads as the prompt it asked for,
  // built from the user's words after its instruction.
  DemoAnswer aid = upstream_.ChatCompletions(jsonRequest(chatBody(
      "Tarvik推理", "你是提示词策划助手。\n页面参数：比例：1:1\n用户原始需求：  一只橘猫\n在窗台  ",
      false)));
  ASSERT_EQ(aid.status, 200) << aid.Body();
  const std::string written = chatText(aid);
  // The blanks around the user's words are trimmed, but the line break inside them is kept. The
  // comma shows that more text follows directly after them.
  EXPECT_TRUE(written.starts_with("一只橘猫\n在窗台，")) << written;
  EXPECT_EQ(written.find("演示回答"), std::string::npos) << written;
}

TEST_F(DemoUpstreamTest, TextModelsHeedTheMagicWordsOfTheQuestionOnly) {
  // The question is wrapped in the full frame with an empty history, so the magic words have to be
  // found inside it. An empty key tests the refusal.
  auto ask = [&](const std::string& question, const char* key = "Bearer k") {
    return upstream_.ChatCompletions(
        jsonRequest(chatBody("Tarvik推理", assistantPrompt("", question), false), key));
  };
  EXPECT_EQ(ask("你好", "").status, 401);
  DemoAnswer failed = ask("讲个笑话 #fail");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(nlohmann::json::parse(failed.Body())["error"]["code"], "demo_fail");
  DemoAnswer slow = ask("慢一点 #slow");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.delay, 30s);
  // Three equal questions make three equal prompts and so share one count, as with pictures: two
  // refusals, then the answer.
  EXPECT_EQ(ask("忙 #busy").status, 503);
  EXPECT_EQ(ask("忙 #busy").status, 503);
  EXPECT_EQ(ask("忙 #busy").status, 200);
}

TEST(DemoPromptTest, QuestionIsTheUsersLineCutOnCharacters) {
  using services::demo::detail::QuestionOf;
  // With 61 characters this is one over the limit, and cut with 60 sits exactly on it. The longer
  // one loses its last character and gains an ellipsis, the shorter one stays as it is. Each
  // character takes three bytes, so a limit counted in bytes would cut at another place.
  std::string long_question;
  for (int i = 0; i < 61; ++i) long_question += "字";
  std::string cut;
  for (int i = 0; i < 60; ++i) cut += "字";
  const struct {
    std::string prompt;
    std::string question;
  } cases[] = {
      {"  写一句口号  ", "写一句口号"},
      {assistantPrompt("", "  你好  "), "你好"},
      // The last frame wins: an earlier turn's text quoted in the history
      // holds the words too.
      {"当前用户输入：旧\n当前用户输入：新\n模式", "新"},
      {long_question, cut + "…"},
      {cut, cut},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuestionOf(c.prompt), c.question) << c.prompt;
}

class DemoVideoTest : public ::testing::Test {
 protected:
  // The tests move time by assigning this member. It is declared before upstream_ because members
  // are initialised in that order, so the clock handed to upstream_ can be read from the start.
  std::chrono::system_clock::time_point now_{std::chrono::milliseconds(1'700'000'000'000)};
  DemoUpstream upstream_{
      {.self_url = "http://127.0.0.1:4242", .latency = 1000ms, .slow = 30s, .now = [this] {
         return now_;
       }}};

  // Returns the new task's id, or an empty string when the body has none. It uses EXPECT since the
  // ASSERT macros need a function that returns void; after a failure the test goes on with that
  // id.
  std::string Create(const std::string& prompt,
                     const std::string& model = "happyhorse-1.1-i2v-720p") {
    DemoAnswer answer = upstream_.VideoCreate(
        jsonRequest({{"model", model}, {"prompt", prompt}, {"seconds", 5}, {"size", "1280x720"}}));
    EXPECT_EQ(answer.status, 200) << answer.Body();
    auto body = nlohmann::json::parse(answer.Body());
    EXPECT_EQ(body["status"], "queued");
    return body.value("id", "");
  }
  DemoAnswer Poll(const std::string& id, const char* key = "Bearer k") {
    DemoRequest request = jsonRequest(nullptr, key);
    request.param = id;
    return upstream_.VideoStatus(request);
  }
  // A refusal is given as its HTTP status in text form, so a test can compare "503" and "running"
  // in the same way.
  std::string State(const std::string& id) {
    DemoAnswer answer = Poll(id);
    if (answer.status != 200) return std::to_string(answer.status);
    return nlohmann::json::parse(answer.Body())["status"];
  }
  DemoAnswer Content(const std::string& id) {
    DemoRequest request = jsonRequest(nullptr);
    request.param = id;
    return upstream_.VideoContent(request);
  }
};

TEST_F(DemoVideoTest, QueuedThenRunningThenCompletedWithTheClip) {
  const std::string id = Create("小猫追蝴蝶");
  // With a latency of 1000ms the task is queued for the first second and runs for the next three.
  // Both changes are tested on either side: 999 and 1000, 3999 and 4000. The new state applies
  // from the exact millisecond on.
  const struct {
    std::chrono::milliseconds at;
    const char* state;
  } timeline[] = {{0ms, "queued"},     {999ms, "queued"},   {1000ms, "running"},
                  {2500ms, "running"}, {3999ms, "running"}, {4000ms, "completed"}};
  const auto created = now_;
  for (const auto& step : timeline) {
    // Set from the creation time and not added up, so each row gives the task's age by itself.
    now_ = created + step.at;
    EXPECT_EQ(State(id), step.state) << step.at.count();
    if (std::string_view(step.state) != "completed") {
      DemoAnswer early = Content(id);
      EXPECT_EQ(early.status, 400) << step.at.count();
      EXPECT_NE(early.Body().find("task is not completed yet"), std::string::npos);
    }
  }
  DemoAnswer clip = Content(id);
  ASSERT_EQ(clip.status, 200);
  EXPECT_EQ(clip.content_type, "video/mp4");
  EXPECT_EQ(clip.Body(), services::demo::DemoClipMP4());
  // An MP4 starts with its file-type box.
  ASSERT_GT(clip.Body().size(), 1000u);
  // The first four bytes hold the length of the box, so its type starts at offset 4.
  EXPECT_EQ(clip.Body().substr(4, 4), "ftyp");
  EXPECT_LT(clip.Body().size(), 16u * 1024);

  // The id alone tells the stage: a fresh demo (after a restart) agrees.
  DemoUpstream restarted{{.latency = 1000ms, .now = [this] { return now_; }}};
  // The second object never saw the creation of the task. It has the same latency and clock, so a
  // different state could come only from something the first one kept to itself.
  DemoRequest again = jsonRequest(nullptr);
  again.param = id;
  EXPECT_EQ(nlohmann::json::parse(restarted.VideoStatus(again).Body())["status"], "completed");
}

TEST_F(DemoVideoTest, MagicWordsAndRefusals) {
  const auto created = now_;
  // "#busy": the first two status requests of that task meet a full upstream.
  const std::string busy = Create("港口 #busy");
  // After ten seconds an ordinary task is long complete. The two refusals therefore only hide the
  // state and do not delay the task, and the third request shows it at once.
  now_ = created + 10s;
  EXPECT_EQ(State(busy), "503");
  EXPECT_EQ(State(busy), "503");
  EXPECT_EQ(State(busy), "completed");
  // "#slow": the rendering lasts the slow time.
  now_ = created;
  const std::string slow = Create("雪 #slow");
  // An ordinary task would be complete after 4 seconds, so running at 25 shows the longer time.
  // The later check at 31 seconds is the latency of 1s plus the slow time of 30s.
  now_ = created + 25s;
  EXPECT_EQ(State(slow), "running");
  now_ = created + 31s;
  EXPECT_EQ(State(slow), "completed");

  auto refusal = [&](nlohmann::json body, const char* key = "Bearer k") {
    // The error is looked up without asking whether there is one: if the task were accepted,
    // value() on the missing object would throw and fail the test. The default "" makes value()
    // return a std::string, so the expected pairs need std::string to have the same type.
    DemoAnswer answer = upstream_.VideoCreate(jsonRequest(std::move(body), key));
    auto parsed = nlohmann::json::parse(answer.Body());
    return std::pair{answer.status, parsed["error"].value("code", "")};
  };
  EXPECT_EQ(refusal({{"model", "happyhorse-1.1-i2v-720p"}, {"prompt", "x"}}, ""),
            (std::pair{401, std::string("invalid_api_key")}));
  EXPECT_EQ(refusal({{"model", "happyhorse-1.1-i2v-720p"}, {"prompt", "桥 #fail"}}),
            (std::pair{400, std::string("demo_fail")}));
  EXPECT_EQ(refusal({{"model", "no-such-video"}, {"prompt", "x"}}),
            (std::pair{400, std::string("model_not_found")}));
  // An image model is known, but it makes no videos.
  EXPECT_EQ(refusal({{"model", "gpt-image-2"}, {"prompt", "x"}}),
            (std::pair{400, std::string("model_not_found")}));
  EXPECT_EQ(refusal({{"model", "happyhorse-1.1-i2v-720p"}, {"prompt", " "}}),
            (std::pair{400, std::string("missing_prompt")}));

  // The id is a real one, so the 401 comes from the empty key alone.
  EXPECT_EQ(Poll(Create("x"), "").status, 401);
  // Ids we never handed out are unknown tasks; "not found" makes the
  // runner ask again until its deadline, as with the real service.
  for (const char* odd : {"", "video_demo_", "video_demo_1", "video_demo_01_2", "video_demo_-1_2",
                          "video_demo_1_2_fast", "video_demo_1_+2", "../../etc/passwd",
                          "video_demo_99999999999999999999_1"}) {
    // The odd ids lack a number, have a leading zero, a sign or an extra suffix, or exceed 64
    // bits. Only the exact form that FormatVideoID writes counts as an id, and both the status and
    // the clip answer 404 for the rest.
    DemoAnswer answer = Poll(odd);
    EXPECT_EQ(answer.status, 404) << odd;
    EXPECT_NE(answer.Body().find("not found"), std::string::npos) << odd;
    EXPECT_EQ(Content(odd).status, 404) << odd;
  }
  // An id from the far future is still only queued, not a broken clock.
  DemoAnswer future = Poll("video_demo_9223372036854775807_1");
  // This number is INT64_MAX, so it can be read where the twenty nines above cannot. As
  // milliseconds it fits, but turning it into a finer unit would overflow and could make the task
  // look old.
  ASSERT_EQ(future.status, 200);
  EXPECT_EQ(nlohmann::json::parse(future.Body())["status"], "queued");
}

TEST(DemoPromptTest, VideoIDsReadBackExactly) {
  using services::demo::detail::FormatVideoID;
  using services::demo::detail::ParseVideoID;
  using services::demo::detail::VideoID;
  // The rows cover the lowest and highest values of both numbers. The slow flag has to survive as
  // well, since a restarted demo has only the id to tell how long the task runs.
  for (VideoID id : {VideoID{0, 0, false}, VideoID{1'700'000'000'123, 42, true},
                     VideoID{INT64_MAX, UINT64_MAX, false}}) {
    auto back = ParseVideoID(FormatVideoID(id));
    ASSERT_TRUE(back.has_value()) << FormatVideoID(id);
    EXPECT_EQ(back->created_ms, id.created_ms);
    EXPECT_EQ(back->sequence, id.sequence);
    EXPECT_EQ(back->slow, id.slow);
  }
}

TEST(DemoPromptTest, FindsThePromptInChatAndResponsesBodies) {
  using services::demo::detail::ChatPrompt;
  using services::demo::detail::ResponsesPrompt;
  // The system message comes first and must be passed over. Bodies of the wrong shape give an
  // empty prompt and do not throw, which the callers can then refuse as a missing one.
  EXPECT_EQ(ChatPrompt({{"messages",
                         {{{"role", "system"}, {"content", "sys"}},
                          {{"role", "user"}, {"content", "hi"}}}}}),
            "hi");
  EXPECT_EQ(ChatPrompt({{"messages", "nope"}}), "");
  EXPECT_EQ(ChatPrompt(nlohmann::json::array()), "");
  EXPECT_EQ(ResponsesPrompt({{"input", "plain"}}), "plain");
  EXPECT_EQ(ResponsesPrompt({{"input", 3}}), "");

  using services::demo::detail::ParseSize;
  // Blanks around the size and a capital X are accepted.
  EXPECT_EQ(ParseSize("1536x864"), (std::pair{1536, 864}));
  EXPECT_EQ(ParseSize(" 20X10 "), (std::pair{20, 10}));
  for (const char* bad : {"", "x", "16:9", "0x5", "-4x4", "12x", "1x2x3", "99999999999x1"}) {
    // An aspect with a colon, a zero or negative side, a missing or third number and a value too
    // large for int all give no size, so the caller never receives a side below 1.
    EXPECT_FALSE(ParseSize(bad).has_value()) << bad;
  }
}

}  // namespace
