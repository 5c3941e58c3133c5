#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/services/image/image.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/image_requests.h"
#include "tests/support/scoped_env.h"

namespace {

using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeUpstream;

constexpr const char* kResponses = "/v1/responses";
constexpr const char* kGenerations = "/v1/images/generations";
constexpr const char* kEdits = "/v1/images/edits";
const std::string kSentence =
    "Output requirements: target aspect ratio 16:9, resolution tier 4k. Follow the selected "
    "resolution tier and do not silently downgrade to 1K.";

FakeReply errorReply(int status, const std::string& message) {
  return FakeReply::Json(status, json{{"error", {{"message", message}}}}.dump());
}

std::string b64Image() { return std::string(100, 'Q'); }

class LocalGPTTest : public ::testing::Test {
 protected:
  services::ImageGenRequest Request(std::string baseModel) const {
    return testing_support::ImageRequest({.base_model = std::move(baseModel),
                                          .prompt = "a lighthouse",
                                          .resolution = "1k",
                                          .api_key = "sk-local",
                                          .base_url = upstream_.BaseURL()});
  }

  // The ladder itself; GenerateImage sends only the plain local model this
  // way, the tiered names go to the plugin.
  platform::Result<std::string> Ladder(const services::ImageGenRequest& req) const {
    return services::generateLocalGPTImage(req, upstream_.BaseURL() + "/v1",
                                           services::ImageRequestHeaders(req.APIKey),
                                           std::chrono::seconds(10));
  }

  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
};

TEST_F(LocalGPTTest, PlainLocalModelTriesEachEndpointOnceThenImage2) {
  upstream_.Enqueue(kResponses, errorReply(503, "No available channel for GPT本地版"));
  upstream_.Enqueue(kGenerations, errorReply(503, "No available channel"));
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, json{{"data", {{{"b64_json", b64Image()}}}}}.dump()));

  auto result = services::GenerateImage(Request("GPT本地版"));
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.ImageURL, "data:image/png;base64," + b64Image());

  ASSERT_EQ(upstream_.Count(kResponses), 1u);
  EXPECT_EQ(upstream_.Requests(kResponses)[0].json["model"], "GPT本地版");
  auto generations = upstream_.Requests(kGenerations);
  ASSERT_EQ(generations.size(), 2u);
  EXPECT_EQ(generations[0].Header("Authorization"), "Bearer sk-local");
  EXPECT_EQ(generations[0].json,
            (json{{"model", "GPT本地版"},
                  {"prompt",
                   "a lighthouse\n\nOutput requirements: target aspect ratio 16:9, "
                   "resolution tier 1k. Follow the selected resolution tier and do not "
                   "silently downgrade to 1K."},
                  {"size", "1536x864"},
                  {"n", 1},
                  {"response_format", "b64_json"}}));
  // The fallback sends the user's own prompt.
  EXPECT_EQ(generations[1].json, (json{{"model", "gpt-image-2"},
                                       {"prompt", "a lighthouse"},
                                       {"size", "1536x864"},
                                       {"n", 1},
                                       {"aspect_ratio", "16x9"},
                                       {"resolution", "1k"},
                                       {"response_format", "b64_json"}}));
}

TEST_F(LocalGPTTest, NoChannelRetriesWithThePlainModelAndCombinesTheErrors) {
  upstream_.Enqueue(kResponses, errorReply(503, "No available channel for model GPT本地版-4k"));
  upstream_.Enqueue(kGenerations, errorReply(503, "model GPT本地版-4k under group default"));
  upstream_.Enqueue(kResponses, errorReply(500, "r2"));
  upstream_.Enqueue(kGenerations, errorReply(500, "g2"));
  upstream_.Enqueue(kGenerations, errorReply(500, "boom"));

  auto result = Ladder(Request("GPT本地版-4k"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "responses failed: responses failed: API error (500): r2; images/generations failed: "
            "API error (500): g2; images/generations failed: image2 fallback failed: API error "
            "(500): boom");

  auto responses = upstream_.Requests(kResponses);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].json,
            (json{{"model", "GPT本地版-4k"},
                  {"input", "a lighthouse\n\n" + kSentence},
                  {"tools", {{{"type", "image_generation"}, {"size", "3840x2160"}}}},
                  {"tool_choice", {{"type", "image_generation"}}}}));
  EXPECT_EQ(responses[1].json["model"], "GPT本地版");
  auto generations = upstream_.Requests(kGenerations);
  ASSERT_EQ(generations.size(), 3u);
  EXPECT_EQ(generations[0].json["model"], "GPT本地版-4k");
  EXPECT_EQ(generations[0].json["size"], "3840x2160");
  EXPECT_EQ(generations[1].json["model"], "GPT本地版");
  EXPECT_EQ(generations[2].json["model"], "gpt-image-2");
  EXPECT_EQ(generations[2].json["resolution"], "4k");
}

TEST_F(LocalGPTTest, OtherErrorsGoStraightToTheFallback) {
  upstream_.Enqueue(kResponses, errorReply(400, "invalid size"));
  // A successful answer without an image drops the responses error.
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, R"({"data":[]})"));
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, R"({"data":[]})"));

  auto result = Ladder(Request("GPT本地版-2k"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "responses failed: no image data in response; images/generations failed: image2 "
            "fallback failed: no image data in fallback response");
  EXPECT_EQ(upstream_.Count(kResponses), 1u);
  EXPECT_EQ(upstream_.Count(kGenerations), 2u);
}

TEST_F(LocalGPTTest, ReferencesGoIntoTheResponsesMessageAndTheEditsFallback) {
  const std::string png = "data:image/png;base64," + platform::Base64Encode("png-bytes");
  const std::string jpeg = "data:image/jpeg;base64," + platform::Base64Encode("jpeg-bytes");
  upstream_.Enqueue(kResponses, FakeReply::Drop());
  upstream_.Enqueue(kGenerations, errorReply(500, "down"));
  upstream_.Enqueue(kEdits, FakeReply::Json(200, R"({"data":[{"url":"/v1/files/out.png"}]})"));

  auto req = Request("GPT本地版");
  req.RefImagesB64 = {png, jpeg};
  auto result = services::GenerateImage(req);
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.ImageURL, upstream_.BaseURL() + "/v1/files/out.png");

  auto input = upstream_.Requests(kResponses)[0].json["input"];
  ASSERT_TRUE(input.is_array());
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0]["role"], "user");
  const auto& parts = input[0]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (json{{"type", "input_image"}, {"image_url", png}}));
  EXPECT_EQ(parts[1], (json{{"type", "input_image"}, {"image_url", jpeg}}));
  EXPECT_EQ(parts[2]["type"], "input_text");

  auto edits = upstream_.Requests(kEdits);
  ASSERT_EQ(edits.size(), 1u);
  ASSERT_NE(edits[0].Part("model"), nullptr);
  EXPECT_EQ(edits[0].Part("model")->data, "gpt-image-2");
  EXPECT_EQ(edits[0].Part("prompt")->data, "a lighthouse");
  std::vector<std::string> names;
  for (const auto& part : edits[0].parts) {
    if (part.IsFile()) names.push_back(part.filename);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"reference_1.png", "reference_2.jpg"}));
}

TEST_F(LocalGPTTest, ResponsesImageWinsAtOnce) {
  upstream_.Enqueue(
      kResponses,
      FakeReply::Json(
          200,
          json{{"output", {{{"type", "image_generation_call"}, {"result", b64Image()}}}}}.dump()));
  auto result = Ladder(Request("GPT本地版-1k"));
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(*result, "data:image/png;base64," + b64Image());
  EXPECT_EQ(upstream_.Count(kGenerations), 0u);
}

TEST(LocalGPTHelpersTest, ModelsRetriesAndErrors) {
  EXPECT_EQ(services::localGPTUpstreamModels("  "), std::vector<std::string>{"GPT本地版"});
  EXPECT_EQ(services::localGPTUpstreamModels("GPT本地版"), std::vector<std::string>{"GPT本地版"});
  EXPECT_EQ(services::localGPTUpstreamModels(" GPT本地版-2k "),
            (std::vector<std::string>{"GPT本地版-2k", "GPT本地版"}));

  EXPECT_TRUE(services::shouldRetryLocalGPTWithBase("GPT本地版-2k", "x: No Available Channel"));
  EXPECT_TRUE(services::shouldRetryLocalGPTWithBase("GPT本地版-2k", "Distributor error"));
  EXPECT_FALSE(services::shouldRetryLocalGPTWithBase("GPT本地版", "no available channel"));
  EXPECT_FALSE(services::shouldRetryLocalGPTWithBase("GPT本地版-2k", "timeout"));

  EXPECT_EQ(services::combineLocalGPTImageErrors("", "b"), "b");
  EXPECT_EQ(services::combineLocalGPTImageErrors("a", ""), "a");
  EXPECT_EQ(services::combineLocalGPTImageErrors("a", "b"),
            "responses failed: a; images/generations failed: b");

  EXPECT_EQ(services::buildLocalGPTResponsesInput("p", {}), "p");
  EXPECT_EQ(services::buildLocalGPTResponsesInput("p", {" ", " u "}),
            json::parse(R"([{"role":"user","content":[{"type":"input_image","image_url":" u "},
                                                       {"type":"input_text","text":"p"}]}])"));
}

}  // namespace
