/*
 * Runs the reference upload calls against a scripted HTTP server and checks which URLs come back,
 * what was sent and which message a failure gives. Tests that need the server queue replies for a
 * path, call the service, then read the recorded requests. Requests add up over a whole test, so
 * later counts include earlier steps, and a reply left unused would be there for the next call.
 * The table tests at the end feed addresses and parsed JSON straight to the helpers, without a
 * server.
 */
#include "backend/services/upstream/media_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/builtin_settings.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
using services::ReferenceUpload;
using testing_support::FakeReply;
using testing_support::FakeUpstream;

// Paths in the order they are tried; the second is asked only when the first gave no usable
// address and did not refuse the key.
constexpr const char* kUploads = "/v1/uploads";
constexpr const char* kUpload = "/v1/upload";

// Points the media upload service at the fake upstream for one test.
class MediaUploadTest : public ::testing::Test {
 protected:
  static ReferenceUpload Image() { return {.kind = "image", .api_key = "sk-up", .timeout = 10s}; }

  static std::string DataURL(const std::string& type, const std::string& bytes) {
    return "data:" + type + ";base64," + platform::Base64Encode(bytes);
  }

  FakeUpstream upstream_;
  // Must stay declared after upstream_: members are built in declaration order and destroyed in
  // reverse, so the server exists whenever this callback asks for its address.
  testing_support::ScopedBuiltin builtin_{
      [this](platform::BuiltinSettings& s) { s.upload_base_url = upstream_.BaseURL(); }};
};

TEST_F(MediaUploadTest, ListUploadsEachDistinctInputOnce) {
  // One queued reply is enough for four inputs: the repeated picture reuses the first answer, the
  // public address is trimmed and passed through, and the blank entry is dropped. Three URLs
  // remain, in input order, with the duplicate kept.
  upstream_.Enqueue(kUploads, FakeReply::Json(200, R"({"url":"https://cdn.example.com/r1.png"})"));
  // The first byte, 0x89, is not valid UTF-8 on its own, so the later comparison shows that raw
  // bytes survive the trip through Base64 and the form upload.
  const std::string picture = DataURL("image/png", "\x89PNG-bytes");
  auto urls = services::uploadReferenceList(
      {picture, "  https://files.example.com/a.png ", "   ", picture}, Image());
  ASSERT_TRUE(urls.ok()) << urls.message();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://cdn.example.com/r1.png",
                                             "https://files.example.com/a.png",
                                             "https://cdn.example.com/r1.png"}));

  auto sent = upstream_.Requests(kUploads);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-up");
  ASSERT_EQ(sent[0].parts.size(), 1u);
  const auto* part = sent[0].Part("image");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->filename, "reference.png");
  EXPECT_EQ(part->content_type, "image/png");
  EXPECT_EQ(part->data, "\x89PNG-bytes");
}

TEST_F(MediaUploadTest, FileNameAndTypeFollowTheMedia) {
  struct Case {
    std::string kind;
    std::string input;
    std::string field;
    std::string filename;
    std::string content_type;
  };
  // With a data URL the extension follows the declared type, so image/webp gives reference.webp.
  // Bare Base64 declares none and takes the kind's defaults, such as reference.mp3 with
  // audio/mpeg. An empty type in a data URL differs from both: the name falls back to
  // reference.png, but the content type stays empty.
  const Case cases[] = {
      {"image", DataURL("image/jpeg", "jpeg"), "image", "reference.jpeg", "image/jpeg"},
      {"image", DataURL("image/webp", "webp"), "image", "reference.webp", "image/webp"},
      {"audio", platform::Base64Encode("mp3 bytes"), "audio", "reference.mp3", "audio/mpeg"},
      {"video", platform::Base64Encode("mp4 bytes"), "video", "reference.mp4", "video/mp4"},
      // A type without known extensions keeps the kind's extension.
      {"video", DataURL("video/x-unknown", "raw"), "video", "reference.mp4", "video/x-unknown"},
      {"image", "data:;base64," + platform::Base64Encode("raw"), "image", "reference.png", ""},
  };
  for (const auto& c : cases) {
    upstream_.Enqueue(kUploads,
                      FakeReply::Json(200, R"({"file_url":"https://cdn.example.com/x"})"));
    ReferenceUpload upload = Image();
    upload.kind = c.kind;
    auto url = services::uploadReference(platform::CancelToken(), c.input, upload);
    ASSERT_TRUE(url.ok()) << url.message();
    auto sent = upstream_.Requests(kUploads);
    // Requests from earlier rounds are still in the list, so the last one belongs to this case.
    // The form field carries the same name as the kind.
    const auto* part = sent.back().Part(c.field);
    ASSERT_NE(part, nullptr) << c.filename;
    EXPECT_EQ(part->filename, c.filename);
    EXPECT_EQ(part->content_type, c.content_type);
  }
}

TEST_F(MediaUploadTest, FallsBackToTheSecondPathUnlessRefused) {
  // A 404 is not a refusal of the key, so the second path gets its turn; its address is found
  // although it sits inside "data".
  upstream_.Enqueue(kUploads, FakeReply::Json(404, R"({"error":{"message":"no route"}})"));
  upstream_.Enqueue(
      kUpload, FakeReply::Json(200, R"({"data":{"url":"https://cdn.example.com/nested.png"}})"));
  auto url =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_TRUE(url.ok()) << url.message();
  EXPECT_EQ(*url, "https://cdn.example.com/nested.png");
  EXPECT_EQ(upstream_.Count(kUploads), 1u);
  EXPECT_EQ(upstream_.Count(kUpload), 1u);

  // 401 ends the attempts with its own message.
  upstream_.Enqueue(kUploads, FakeReply::Json(401, R"({"error":{"message":"invalid key"}})"));
  auto refused =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "参考素材上传失败: invalid key");
  // Still 1, left from the first step: after the 401 the second path was not asked, which is why
  // no reply was queued for it.
  EXPECT_EQ(upstream_.Count(kUpload), 1u);

  // Both paths fail: the second one's error is reported.
  upstream_.Enqueue(kUploads, FakeReply::Json(404, R"({"error":"first"})"));
  // The HTML body does not show up in the message; only the status does, giving "API error (500)".
  // The first path's "first" is dropped.
  upstream_.Enqueue(kUpload, FakeReply::Text(500, "<html>oops</html>", "text/html"));
  auto failed =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "参考素材上传失败: API error (500)");
}

TEST_F(MediaUploadTest, AnswersWithoutAPublicURLFail) {
  // A relative path, a loopback address and a body that is not JSON. In the second, data.name is a
  // string too, but "x.png" is no address either.
  const char* answers[] = {
      R"({"url":"/files/x.png"})",
      R"({"url":"http://127.0.0.1/x.png","data":{"name":"x.png"}})",
      "not json at all",
  };
  // Such an answer does not stop the attempts: both paths are asked.
  for (const char* answer : answers) {
    upstream_.Enqueue(kUploads, FakeReply::Json(200, answer));
    upstream_.Enqueue(kUpload, FakeReply::Json(200, answer));
    auto url =
        services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
    ASSERT_FALSE(url.ok()) << answer;
    // The service answered 200, so the message says the upload worked but brought no public
    // address, unlike the prefix used for refused uploads.
    EXPECT_EQ(url.message(), "素材上传成功但未返回公网地址") << answer;
  }
  // One request to the second path for each of the three answers.
  EXPECT_EQ(upstream_.Count(kUpload), 3u);

  // Only 4 MiB of an answer are read; a longer one is cut and does not decode.
  std::string huge =
      R"({"url":"https://cdn.example.com/big.png","pad":")" + std::string(5 << 20, 'p') + "\"}";
  // The padding alone is 5,242,880 bytes, above the limit of 4,194,304. The address stands at the
  // very front, so the failure comes from the cut JSON no longer parsing, not from the address
  // being lost.
  upstream_.Enqueue(kUploads, FakeReply::Json(200, huge));
  upstream_.Enqueue(kUpload, FakeReply::Json(200, huge));
  auto big =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.message(), "素材上传成功但未返回公网地址");
  // The same answer within the limit does carry the address.
  upstream_.Enqueue(kUploads, FakeReply::Json(200, huge.substr(0, (4 << 20) - 2) + "\"}"));
  // The kept 4,194,302 bytes end inside the padding, and the two added characters close the string
  // and the object. That makes exactly 4,194,304 bytes, so a body right at the limit must still
  // decode.
  auto fits =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_TRUE(fits.ok()) << fits.message();
  EXPECT_EQ(*fits, "https://cdn.example.com/big.png");
}

TEST_F(MediaUploadTest, BadInputsFailBeforeAnyUpload) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The first three lack the exact, case-sensitive ";base64," marker and get the format message.
  // The next three reach the decoder but hold invalid characters, nothing at all, or seven
  // characters without the padding, and get the unreadable message.
  const Case cases[] = {
      {"data:image/png,iVBORw0KGgo=", "参考素材格式不正确"},
      {"data:image/png;base64", "参考素材格式不正确"},
      {"data:image/png;BASE64,iVBORw0KGgo=", "参考素材格式不正确"},
      {"data:image/png;base64,***", "无法读取参考素材，请重新上传"},
      {"data:image/png;base64,", "无法读取参考素材，请重新上传"},
      {"aGVsbG8", "无法读取参考素材，请重新上传"},
      // Not public, so taken for Base64.
      {"http://localhost/a.png", "无法读取参考素材，请重新上传"},
      {"https://user:pw@cdn.example.com/a.png", "无法读取参考素材，请重新上传"},
  };
  for (const auto& c : cases) {
    auto urls = services::uploadReferenceList({c.input}, Image());
    ASSERT_FALSE(urls.ok()) << c.input;
    EXPECT_EQ(urls.message(), c.want) << c.input;
  }
  // Checked once after the loop, so it covers all eight cases: each input was rejected before a
  // request went out.
  EXPECT_TRUE(upstream_.AllRequests().empty());
}

TEST_F(MediaUploadTest, ConnectionFailuresAndCancellation) {
  upstream_.Enqueue(kUploads, FakeReply::Drop());
  upstream_.Enqueue(kUpload, FakeReply::Drop());
  auto dropped =
      services::uploadReference(platform::CancelToken(), platform::Base64Encode("img"), Image());
  ASSERT_FALSE(dropped.ok());
  // A dropped connection lets the second path be tried, so the message names that URL. Only the
  // prefix is compared, because the text after it describes the connection error itself.
  EXPECT_TRUE(dropped.message().starts_with("参考素材上传连接失败: Post \"" +
                                            upstream_.URL(kUpload) + "\": "))
      << dropped.message();

  // Cancelled while the service thinks: no second path, the context's error.
  upstream_.Enqueue(kUploads, FakeReply::Json(200, "{}").After(30s));
  platform::CancelToken cancel;
  // The dropped upload above was the first request on this path, so waiting for two means the new
  // one has arrived and is held by the 30s delay. Cancelling must then end the call before the 10s
  // timeout of Image() does, or the message would differ.
  auto canceller = std::async(std::launch::async, [&] {
    upstream_.WaitForRequests(kUploads, 2);
    cancel.Cancel();
  });
  auto cancelled = services::uploadReferenceListContext(
      cancel, {platform::Base64Encode("a"), platform::Base64Encode("b")}, Image());
  canceller.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.message(), "context canceled");
  // The one request dates from the dropped connection; cancelling added none.
  EXPECT_EQ(upstream_.Count(kUpload), 1u);

  // The token stays cancelled, so a fresh call with it fails with the same message.
  auto after = services::UploadReasoningImages(cancel, {platform::Base64Encode("a")}, "k", "", 0s);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.message(), "context canceled");
}

TEST_F(MediaUploadTest, ReasoningImagesUploadAsImages) {
  // The list is searched for its first usable entry: 7 is not a string and "/rel" is not public,
  // so the third one is returned.
  upstream_.Enqueue(
      kUploads,
      FakeReply::Json(200, R"({"image_urls":[7,"/rel","https://cdn.example.com/1.png"]})"));
  // A timeout of 0s must not mean an immediate deadline, since this upload is expected to succeed.
  auto urls = services::UploadReasoningImages(platform::CancelToken(),
                                              {DataURL("image/gif", "gif")}, "sk-r", "", 0s);
  ASSERT_TRUE(urls.ok()) << urls.message();
  EXPECT_EQ(*urls, std::vector<std::string>{"https://cdn.example.com/1.png"});
  auto sent = upstream_.Requests(kUploads);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-r");
  ASSERT_NE(sent[0].Part("image"), nullptr);
  EXPECT_EQ(sent[0].Part("image")->filename, "reference.gif");
}

TEST(PublicMediaURLTest, AcceptsOnlyReachableWebAddresses) {
  struct Case {
    const char* value;
    bool want;
  };
  // Blanks around the value and the case of scheme and host do not matter. Loopback hosts are
  // refused with or without a port, and so are user info, an empty host and anything lacking an
  // http or https scheme.
  const Case cases[] = {
      {"https://cdn.example.com/a.png", true},
      {"  HTTP://CDN.example.com:8080/a.png?x=1 ", true},
      {"https://10.0.0.5/a.png", true},
      {"ftp://cdn.example.com/a.png", false},
      {"https://localhost/a.png", false},
      {"https://LOCALHOST:9000/a.png", false},
      {"http://127.0.0.1:3101/a.png", false},
      {"http://[::1]:3101/a.png", false},
      {"https://user@cdn.example.com/a.png", false},
      {"https:///a.png", false},
      {"/uploads/a.png", false},
      {"cdn.example.com/a.png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(services::publicMediaURL(c.value), c.want) << c.value;
}

TEST(UploadedMediaURLTest, SearchesTheKnownKeysInOrder) {
  struct Case {
    const char* answer;
    const char* want;
  };
  // file_url is looked at before url, whatever their order in the answer, and a value that is not
  // a public address is passed over rather than ending the search. Nested "data" objects are
  // followed, here two deep, but a list under "data", an unknown key or a list at the top yields
  // an empty string.
  const Case cases[] = {
      {R"({"url":"https://b.example.com/u","file_url":"https://a.example.com/f"})",
       "https://a.example.com/f"},
      {R"({"file_url":"/relative","url":" https://b.example.com/u "})", "https://b.example.com/u"},
      {R"({"urls":[null,"nope","https://c.example.com/2"]})", "https://c.example.com/2"},
      {R"({"name":"https://d.example.com/n"})", "https://d.example.com/n"},
      {R"({"url":5,"data":{"data":{"video_url":"https://e.example.com/v"}}})",
       "https://e.example.com/v"},
      {R"({"data":[{"url":"https://f.example.com/x"}]})", ""},
      {R"({"link":"https://g.example.com/x"})", ""},
      {R"(["https://h.example.com/x"])", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::uploadedMediaURL(nlohmann::json::parse(c.answer)), c.want) << c.answer;
  }
}

TEST(VideoAPIErrorTest, PicksTheMostSpecificText) {
  struct Case {
    const char* answer;
    int status;
    const char* want;
  };
  // Blank texts are skipped, yet a chosen text keeps its own blanks, as " quota used up " shows.
  // With no text left the status is reported, and 0 or -1 is left out of the message. A JSON null
  // is handled like an empty object.
  const Case cases[] = {
      {R"({"error":{"message":" quota used up "},"message":"other"})", 429, " quota used up "},
      {R"({"error":{"message":"  "},"message":"fallback"})", 400, "fallback"},
      {R"({"error":"plain error","error_message":"second"})", 400, "plain error"},
      {R"({"error_message":"second","raw":"r"})", 400, "second"},
      {R"({"raw":"<html>"})", 502, "<html>"},
      {R"({"message":" "})", 503, "API error (503)"},
      {R"({})", 0, "API error"},
      {"null", -1, "API error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::videoAPIError(nlohmann::json::parse(c.answer), c.status), c.want)
        << c.answer;
  }
  // A read error outranks both the answer's text and the status.
  EXPECT_EQ(services::videoAPIError(nlohmann::json::parse(R"({"error":"x"})"), 500,
                                    platform::Error{"read failed"}),
            "read failed");
}

}  // namespace
