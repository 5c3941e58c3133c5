/*
 * Runs the streaming chat route for pictures against a fake server and checks the picture or
 * message returned, the progress reported and the requests sent. Replies are queued per path
 * before the run that uses them, and request counts add up within a test. A run reads chunk by
 * chunk and stops at the first picture. A stream that ends without one can lead to a single
 * further request without streaming, while refused requests and broken streams end the run with an
 * error. The text helpers are tested directly, without the server.
 */
#include "backend/services/image/chat_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeUpstream;

constexpr const char* kChat = "/v1/chat/completions";
// Used where a test needs exactly one request for each run, since this model is not asked again.
constexpr const char* kFirefly = "firefly-gpt-image-1k-1:1";

// A chunk whose first choice's delta holds `content`.
std::string deltaChunk(const std::string& content) {
  return json{{"choices", {{{"index", 0}, {"delta", {{"content", content}}}}}}}.dump();
}

class ChatStreamTest : public ::testing::Test {
 protected:
  services::ImageGenRequest Request() const {
    services::ImageGenRequest req;
    req.Prompt = "a koi pond";
    req.APIKey = "sk-chat";
    return req;
  }

  // Clears the recorded progress first, so progress_ describes only the latest run although a test
  // may start several.
  platform::Result<std::string> Run(const std::string& modelID = "gemini-image",
                                    std::chrono::milliseconds timeout = 10s,
                                    const services::ImageGenRequest* request = nullptr) {
    progress_.clear();
    services::ImageGenRequest req = request != nullptr ? *request : Request();
    return services::GenerateChatStreamImage(req, modelID, upstream_.BaseURL() + "/v1",
                                             services::ImageRequestHeaders(req.APIKey), timeout,
                                             [this](const std::string& message, int percent) {
                                               EXPECT_EQ(message, "Generating");
                                               progress_.push_back(percent);
                                             });
  }

  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  std::vector<int> progress_;
};

TEST_F(ChatStreamTest, ImageInTheThirdChunkEndsTheStream) {
  upstream_.Enqueue(kChat, FakeReply::Events({deltaChunk("Sure"), deltaChunk(", drawing"),
                                              deltaChunk("![koi](https://cdn.example.com/koi.png)"),
                                              deltaChunk("more"), "[DONE]"}));
  auto req = Request();
  // The list takes the place of this single reference, and its empty entry is skipped. The body
  // expected below therefore has two pictures, in list order and ahead of the text.
  req.RefImageB64 = "ignored";
  req.RefImagesB64 = {"data:image/png;base64,AAAA", "", "https://files.example.com/r.jpg"};
  auto image = Run("gemini-image", 10s, &req);
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(*image, "https://cdn.example.com/koi.png");
  // The first chunk reports 15 and each further one adds 5. The chunk with the picture still
  // counts, and the one after it is not reported.
  EXPECT_EQ(progress_, (std::vector<int>{15, 20, 25}));

  auto sent = upstream_.Requests(kChat);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-chat");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].json, json::parse(R"({
    "model": "gemini-image", "stream": true,
    "messages": [{"role": "user", "content": [
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}},
      {"type": "image_url", "image_url": {"url": "https://files.example.com/r.jpg"}},
      {"type": "text", "text": "a koi pond"}]}]})"));
}

TEST_F(ChatStreamTest, ImageObjectsAndLongLinesAreFound) {
  // This makes one data line of more than a mebibyte, which cannot be expected to arrive in a
  // single read. The parts must be joined without a limit on the line length.
  const std::string data = "data:image/png;base64," + std::string(1 << 20, 'A');
  json chunk = {
      {"choices",
       {{{"delta", {{"images", {{{"type", "image_url"}, {"image_url", {{"url", data}}}}}}}}}}}};
  upstream_.Enqueue(kChat, FakeReply::Events({deltaChunk("here"), chunk.dump(), "[DONE]"}));
  auto image = Run();
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(*image, data);
}

TEST_F(ChatStreamTest, OnlyDecodedDataLinesCount) {
  // Event names, comments, blank lines, CR LF endings, a line that is not
  // JSON and a padded [DONE]; the chunk after [DONE] is never read.
  const std::string body =
      "event: message\n: keep-alive\n\n"
      "data: " +
      deltaChunk("thinking") +
      "\r\n\r\n"
      "data: not json\n\n"
      "data:" +
      deltaChunk("still") +
      "\n\n"
      "data:   [DONE]  \n\n"
      "data: " +
      deltaChunk("https://cdn.example.com/late.png") + "\n\n";
  upstream_.Enqueue(kChat, FakeReply::Chunks(200, {body}, "text/event-stream"));
  auto image = Run(kFirefly);
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.message(), "未获取到有效图片 URL");
  // Only the two chunks that decode report progress; the line that is not JSON is passed over and
  // does not end the stream.
  EXPECT_EQ(progress_, (std::vector<int>{15, 20}));
  // Firefly GPT identifiers get no second, non-streaming request.
  EXPECT_EQ(upstream_.Count(kChat), 1u);

  // Progress stops growing at 90.
  std::vector<std::string> many(20, deltaChunk("..."));
  many.push_back("[DONE]");
  upstream_.Enqueue(kChat, FakeReply::Events(many));
  EXPECT_FALSE(Run(kFirefly).ok());
  // From 15 to 90 in steps of 5 makes 16 reports, so the last four of the twenty chunks add none.
  ASSERT_EQ(progress_.size(), 16u);
  EXPECT_EQ(progress_.front(), 15);
  EXPECT_EQ(progress_.back(), 90);
}

TEST_F(ChatStreamTest, AStreamWithoutAnImageIsAskedOnceMoreWithoutStreaming) {
  upstream_.Enqueue(kChat, FakeReply::Events({deltaChunk("I cannot draw that"), "[DONE]"}));
  // The js delimiter is needed because the text itself contains a closing parenthesis followed by
  // a quote, which would end a plain raw string.
  upstream_.Enqueue(kChat, FakeReply::Json(200, R"js({"choices":[{"message":{"content":
      "Here: ![x](https://cdn.example.com/second.png)"}}]})js"));
  auto image = Run();
  ASSERT_TRUE(image.ok()) << image.message();
  EXPECT_EQ(*image, "https://cdn.example.com/second.png");
  auto sent = upstream_.Requests(kChat);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json["stream"], false);
  EXPECT_EQ(sent[1].json["messages"], sent[0].json["messages"]);

  // The second request's own failure is not reported.
  upstream_.Enqueue(kChat, FakeReply::Events({"[DONE]"}));
  upstream_.Enqueue(kChat, FakeReply::Json(500, R"({"error":{"message":"overloaded"}})"));
  auto none = Run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.message(), "未获取到有效图片 URL");
  // Two requests for each of the two runs: the second one is not repeated when it fails.
  EXPECT_EQ(upstream_.Count(kChat), 4u);
}

TEST_F(ChatStreamTest, FailuresBeforeAndDuringTheStream) {
  upstream_.Enqueue(kChat, FakeReply::Json(429, R"({"error":{"message":"slow down"}})"));
  auto limited = Run();
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.message(), "slow down");

  upstream_.Enqueue(kChat, FakeReply::Text(502, "<html>Bad Gateway</html>", "text/html"));
  auto gateway = Run();
  ASSERT_FALSE(gateway.ok());
  // A body that is not JSON offers no message, so the status goes into a general text and the HTML
  // is not shown.
  EXPECT_EQ(gateway.message(), "API 请求失败 (502)");

  upstream_.Enqueue(kChat, FakeReply::BreakOff(200, {"data: " + deltaChunk("half") + "\n\n"}));
  auto broken = Run();
  ASSERT_FALSE(broken.ok());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // rest is the transport's own wording.
  EXPECT_EQ(broken.message().rfind("读取流式响应失败: ", 0), 0u) << broken.message();

  // The overall time-out ends a stream that stalls.
  upstream_.Enqueue(kChat, FakeReply::Events({deltaChunk("slow"), deltaChunk("slower")}, 5s));
  auto start = std::chrono::steady_clock::now();
  // The events come 5s apart and the limit is 1s. Ending in under 4s shows that the run did not
  // wait for the second event.
  auto stalled = Run("gemini-image", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.message().rfind("读取流式响应失败: ", 0), 0u) << stalled.message();
  // Four runs, four requests: this model is asked again after a stream without a picture, but not
  // after an error.
  EXPECT_EQ(upstream_.Count(kChat), 4u);

  upstream_.Enqueue(kChat, FakeReply::Drop());
  auto dropped = Run();
  ASSERT_FALSE(dropped.ok());
  // The connection ends before any response, which has a different prefix from a stream that
  // breaks later.
  EXPECT_EQ(dropped.message().rfind("请求失败: ", 0), 0u) << dropped.message();
}

TEST(ChatStreamHelpersTest, DataLinesAndText) {
  EXPECT_EQ(services::sseDataFromLine("  data:  {\"a\":1}  "),
            std::optional<std::string>("{\"a\":1}"));
  // An empty data line is still data and differs from a line that is none. The field name must be
  // in lower case.
  EXPECT_EQ(services::sseDataFromLine("data:"), std::optional<std::string>(""));
  EXPECT_EQ(services::sseDataFromLine("Data: x"), std::nullopt);
  EXPECT_EQ(services::sseDataFromLine(": comment"), std::nullopt);

  json chunk = json::parse(R"({"choices":[{"delta":{"content":" A "}},
                                         {"message":{"content":[{"text":"B"},{"type":"x"}]}}],
                              "content":"C","other":"ignored"})");
  // The top-level content comes before the choices, although the chunk writes it after them.
  // Pieces are trimmed and joined by one blank, and a part without text adds nothing.
  EXPECT_EQ(services::extractGeneratedText(chunk), "C A B");
}

}  // namespace
