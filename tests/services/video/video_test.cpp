// One video run against the fake upstream: uploads, create, polling,
// classification, the address, the download and the saved file.
#include "backend/services/video/video.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/platform/builtin_settings.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TempDir;

constexpr const char* kCreate = "/v1/videos";
constexpr const char* kStatus = "/v1/videos/t1";
constexpr const char* kContent = "/v1/videos/t1/content";
// The length is given because the data starts with zero bytes, at which a plain C string would
// end. The literal is split after \x18 because the "f" of "ftyp" is a hex digit and would be read
// as part of the escape. The whole is 12 + 3000 = 3012 bytes.
const std::string kVideo = std::string(
                               "\0\0\0\x18"
                               "ftypmp42",
                               12) +
                           std::string(3000, 'v');

// Runs generations against the fake upstream with short pauses, recording
// the progress reports.
class GenerateVideoTest : public ::testing::Test {
 protected:
  // The base ends in "/v1/" here, while the create call is expected at "/v1/videos". Every run
  // thus also checks that neither the version nor the slash is doubled.
  services::VideoGenRequest Request() const {
    services::VideoGenRequest req;
    req.Prompt = "a fox runs";
    req.BaseModel = "happyhorse-video";
    req.FirstFrameB64 = "https://cdn.example/first.png";
    req.APIKey = "sk-video";
    req.BaseURL = upstream_.BaseURL() + "/v1/";
    req.OutputDir = (out_ / "videos").string();
    req.TaskID = 42;
    req.Timeout = 20;
    return req;
  }

  // Blocks until the run has ended. Reports pile up in progress_ and submitted_ and are not
  // cleared between calls, so tests that compare them call this once.
  services::VideoGenResult Run(const services::VideoGenRequest& req,
                               const services::VideoTimings& timings = kFast) {
    services::VideoRunHooks hooks{
        .onProgress = [this](const std::string& message,
                             int percent) { progress_.emplace_back(message, percent); },
        .onSubmitted = [this](const std::string& id) { submitted_.push_back(id); },
        .timings = timings,
    };
    return services::GenerateVideo(req, hooks);
  }

  // The names in the output folder, temporary ones included.
  std::vector<std::string> SavedFiles() const {
    std::vector<std::string> names;
    // Iterating over a missing folder would throw, and a run that fails early may not have created
    // it.
    if (!fs::exists(out_ / "videos")) return names;
    for (const auto& entry : fs::directory_iterator(out_ / "videos")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Can serve as the default argument of Run further up, since default arguments in a class are
  // resolved once the whole class is known.
  static constexpr services::VideoTimings kFast{.poll_interval = 5ms,
                                                .download_not_ready_pause = 1ms,
                                                .download_pause = 1ms,
                                                .request_timeout = 10000ms};
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  // Has to follow upstream_, whose address it reads, and sends the uploads to the fake upstream as
  // well.
  testing_support::ScopedBuiltin builtin_{
      [this](platform::BuiltinSettings& s) { s.upload_base_url = upstream_.BaseURL(); }};
  TempDir out_;
  std::vector<std::pair<std::string, int>> progress_;
  std::vector<std::string> submitted_;
};

TEST_F(GenerateVideoTest, AddressInTheCreateAnswerIsSavedWithoutPolling) {
  upstream_.Enqueue(
      kCreate,
      FakeReply::Json(200, json{{"data", {{"video_url", upstream_.URL("/files/v.mp4")}}}}.dump()));
  upstream_.Enqueue("/files/v.mp4", FakeReply::Text(200, kVideo, "video/mp4"));

  auto result = Run(Request());
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.VideoURL, upstream_.URL("/files/v.mp4"));
  // 42 is the TaskID of the request; eight and six digits follow it. LocalPath is the bare name
  // without the folder.
  ASSERT_TRUE(RE2::FullMatch(result.LocalPath, R"(video_42_\d{8}_\d{6}\.mp4)")) << result.LocalPath;
  EXPECT_EQ(testing_support::ReadFile(out_ / "videos" / result.LocalPath), kVideo);
  // Comparing the whole listing also shows that no temporary file is left beside the video.
  EXPECT_EQ(SavedFiles(), std::vector<std::string>{result.LocalPath});
  // The file must end up as 0644, readable by group and others, whatever mode it had while it was
  // being written.
  EXPECT_EQ(fs::status(out_ / "videos" / result.LocalPath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  auto created = upstream_.Requests(kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].method, "POST");
  EXPECT_EQ(created[0].Header("Authorization"), "Bearer sk-video");
  EXPECT_EQ(created[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(created[0].json["model"], "happyhorse-1.1-i2v-720p");
  EXPECT_EQ(created[0].json["input_reference"], json({{"url", "https://cdn.example/first.png"}}));
  EXPECT_EQ(upstream_.Count(kStatus), 0u);
  // The create answer holds an address but no task id, so there is nothing to report as submitted,
  // and the progress stops at the upload step.
  EXPECT_TRUE(submitted_.empty());
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, int>>{{"上传参考素材", 5}}));
  // The same server as the API base gets the key back.
  EXPECT_EQ(upstream_.Requests("/files/v.mp4")[0].Header("Authorization"), "Bearer sk-video");
}

TEST_F(GenerateVideoTest, PolledUntilCompletedThenTheContentAddressIsDownloaded) {
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1","status":"queued"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"queued"})"));
  // A dropped connection, a 503 and a 429 each lead to another poll instead of ending the run.
  upstream_.Enqueue(kStatus, FakeReply::Drop());
  upstream_.Enqueue(kStatus, FakeReply::Json(503, R"({"error":"busy"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(429, R"({"error":"slow down"})"));
  // A relative address in a pending answer is not taken yet.
  upstream_.Enqueue(
      kStatus,
      FakeReply::Json(200, R"j({"status":"running","content":"![video](/v1/videos/t1/early)"})j"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})"));
  upstream_.Enqueue(kContent, FakeReply::Text(200, kVideo, "video/mp4"));

  auto result = Run(Request());
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.VideoURL, upstream_.BaseURL() + kContent);
  EXPECT_EQ(testing_support::ReadFile(out_ / "videos" / result.LocalPath), kVideo);
  EXPECT_EQ(submitted_, std::vector<std::string>{"t1"});
  // One request for each queued reply: queued, dropped, 503, 429, running and completed.
  EXPECT_EQ(upstream_.Count(kStatus), 6u);
  EXPECT_EQ(upstream_.Count("/v1/videos/t1/early"), 0u);
  // Six polls give just two "generating" reports, 18 and 21. They match the queued and the running
  // answer; the three failed polls and the completed one do not move the progress.
  EXPECT_EQ(progress_,
            (std::vector<std::pair<std::string, int>>{
                {"上传参考素材", 5}, {"submitted", 12}, {"generating", 18}, {"generating", 21}}));
  for (const auto& poll : upstream_.Requests(kStatus)) {
    EXPECT_EQ(poll.Header("Authorization"), "Bearer sk-video");
    // A poll is a request without a body, so it must not claim a content type.
    EXPECT_FALSE(poll.HasHeader("Content-Type"));
  }
  auto content = upstream_.Requests(kContent);
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].Header("Authorization"), "Bearer sk-video");
  EXPECT_EQ(content[0].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  // The first download attempt sends the key as a bearer token alone. The extra header belongs to
  // the second variant, which is not needed when the first one succeeds.
  EXPECT_FALSE(content[0].HasHeader("X-API-Key"));
}

TEST_F(GenerateVideoTest, FailuresOfTheRun) {
  struct Case {
    const char* name;
    std::vector<FakeReply> create;
    std::vector<FakeReply> status;
    std::string error;
    // Number of status requests the run may make, which shows whether it ended at the failure or
    // went on polling.
    size_t polls;
  };
  std::vector<Case> cases;
  // The nested failure beats the "SUCCESS" above it. The error carries a code but no message, so
  // the text falls back to the HTTP status, here 200.
  cases.push_back(
      {"failure nested under data",
       {FakeReply::Json(200, R"({"id":"t1"})")},
       {FakeReply::Json(200,
                        R"({"status":"SUCCESS","data":{"status":"failed","error":{"code":"x"}}})")},
       "API error (200)",
       1});
  // The body is plain text, not JSON, and its words decide: this message is not transient, so the
  // first poll is also the last.
  cases.push_back({"invalid key ends at once",
                   {FakeReply::Json(200, R"({"id":"t1"})")},
                   {FakeReply::Text(401, "invalid api key")},
                   "invalid api key",
                   1});
  cases.push_back(
      {"failed state with a message",
       {FakeReply::Json(200, R"({"id":"t1"})")},
       {FakeReply::Json(200, R"({"status":"running"})"),
        FakeReply::Json(200, R"({"status":"failed","error":{"message":"content policy"}})")},
       "content policy",
       2});
  cases.push_back({"create refused",
                   {FakeReply::Json(400, R"({"error":{"message":"bad model"}})")},
                   {},
                   "bad model",
                   0});
  // The HTTP status is 200, so the failure has to be read from the body before a task id is looked
  // for.
  cases.push_back({"create failed outright",
                   {FakeReply::Json(200, R"({"status":"error","message":"no quota"})")},
                   {},
                   "no quota",
                   0});
  // With neither an address nor an id there is nothing to download or to poll, so the run ends
  // here.
  cases.push_back({"create without id",
                   {FakeReply::Json(200, R"({"status":"queued"})")},
                   {},
                   "video task id missing",
                   0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& reply : c.create) upstream_.Enqueue(kCreate, std::move(reply));
    for (auto& reply : c.status) upstream_.Enqueue(kStatus, std::move(reply));
    // The upstream is shared by all cases and its count keeps growing, so each case is measured
    // from this value.
    const size_t before = upstream_.Count(kStatus);
    auto result = Run(Request());
    EXPECT_EQ(result.Error, c.error);
    EXPECT_EQ(result.VideoURL, "");
    EXPECT_EQ(upstream_.Count(kStatus) - before, c.polls);
    // A reply left in the queue would be served to the next case and distort it.
    EXPECT_EQ(upstream_.Queued(kStatus), 0u);
  }
  EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(GenerateVideoTest, TransientAnswersAreRepeatedUntilTheDeadline) {
  // A run ends at most one status request past its time-out, however the
  // status requests fail: it does not pause beyond it.
  struct Case {
    const char* name;
    FakeReply status;
    // The second case needs its own timings: the pause and the request time-out are large enough
    // there to show up in the measured length of the run.
    services::VideoTimings timings;
    size_t min_requests;
    std::chrono::milliseconds limit;
  };
  // The second limit is the 1 s time-out plus one request of 500 ms plus 150 ms of slack, 1650 ms
  // in all. That leaves no room for a full 400 ms pause followed by a request once the deadline
  // has passed. The first case answers at once, so its limit is loose and the request count
  // matters more.
  const Case cases[] = {
      {"not found at once", FakeReply::Json(404, R"({"error":{"message":"task not found"}})"),
       kFast, 4, 5s},
      {"no answer within the request time-out",
       FakeReply::Json(200, R"({"status":"running"})").After(2s),
       {.poll_interval = 400ms, .request_timeout = 500ms},
       2,
       1s + 500ms + 150ms},
  };
  for (const auto& c : cases) {
    upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
    // A default reply does not run out, so only the deadline can end the run. The second case
    // replaces the default of the first.
    upstream_.SetDefault(kStatus, c.status);
    const size_t before = upstream_.Count(kStatus);
    auto req = Request();
    req.Timeout = 1;
    const auto started = std::chrono::steady_clock::now();
    auto result = Run(req, c.timings);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.Error, "video generation timed out") << c.name;
    EXPECT_GE(upstream_.Count(kStatus) - before, c.min_requests) << c.name;
    // Giving up early would be wrong as well: transient answers have to be repeated for the whole
    // second.
    EXPECT_GE(took, 1s) << c.name;
    EXPECT_LT(took, c.limit) << c.name;
  }
}

TEST_F(GenerateVideoTest, ContentNotReadyIsAskedAgainWithBothHeaderVariants) {
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"done"})"));
  for (int i = 0; i < 3; ++i) {
    // The status already says "done", yet the content address answers 400. The words in the body
    // mark this as "not ready yet", which is worth another attempt.
    upstream_.Enqueue(kContent, FakeReply::Json(400, R"({"error":"Task is not completed yet"})"));
  }
  upstream_.Enqueue(kContent, FakeReply::Text(200, kVideo, "video/mp4"));
  auto result = Run(Request());
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(testing_support::ReadFile(out_ / "videos" / result.LocalPath), kVideo);
  auto content = upstream_.Requests(kContent);
  // Three refusals and the video make four requests. The header sets take turns: the first request
  // has the bearer token alone, the second adds X-API-Key with the same key.
  ASSERT_EQ(content.size(), 4u);
  EXPECT_FALSE(content[0].HasHeader("X-API-Key"));
  EXPECT_EQ(content[1].Header("X-API-Key"), "sk-video");
  EXPECT_EQ(content[1].Header("Authorization"), "Bearer sk-video");
}

TEST_F(GenerateVideoTest, ContentNeverReadyFailsAfterTwentyAttemptsAndKeepsTheAddress) {
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})"));
  // The blanks around the body are there to show that the text is trimmed before it goes into the
  // error message.
  upstream_.SetDefault(kContent,
                       FakeReply::Json(400, R"( {"error":"task is not completed yet"} )"));
  auto result = Run(Request());
  EXPECT_EQ(
      result.Error,
      R"(视频已生成，保存失败: download video failed: HTTP 400 {"error":"task is not completed yet"})");
  // The video exists upstream even though it could not be saved, so the caller still gets its
  // address, with an empty LocalPath.
  EXPECT_EQ(result.VideoURL, upstream_.BaseURL() + kContent);
  EXPECT_EQ(result.LocalPath, "");
  // Twenty attempts with two header variants each make 20 * 2 = 40 requests.
  EXPECT_EQ(upstream_.Count(kContent), 40u);
  EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(GenerateVideoTest, SignedStorageGetsNoKeyAndA403EndsAtOnce) {
  // The address is on the API base's own server, which would otherwise get the key. The signature
  // in the query is what makes the difference here.
  const std::string signed_url = upstream_.URL("/bucket/v.mp4") + "?X-Amz-Signature=abc";
  upstream_.Enqueue(
      kCreate, FakeReply::Json(200, json{{"status", "succeeded"}, {"url", signed_url}}.dump()));
  upstream_.Enqueue("/bucket/v.mp4", FakeReply::Text(403, " AccessDenied \n"));
  auto result = Run(Request());
  EXPECT_EQ(result.Error, "视频已生成，保存失败: HTTP 403 AccessDenied");
  EXPECT_EQ(result.VideoURL, signed_url);
  auto fetched = upstream_.Requests("/bucket/v.mp4");
  // A single request: neither the second header variant nor a later attempt follows the 403.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].HasHeader("Authorization"));
  // The HTTP client may send an agent of its own, so the header may be present; it just must not
  // be the one used for ordinary downloads.
  EXPECT_FALSE(fetched[0].HasHeader("User-Agent") &&
               fetched[0].Header("User-Agent") == "Mozilla/5.0 Nivora-Workbench/1.0");
  EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(GenerateVideoTest, OtherHostsNeverGetTheKey) {
  // Same machine, other host name: not the API base's server.
  const std::string elsewhere =
      "http://localhost:" + std::to_string(upstream_.Port()) + "/elsewhere/v.mp4";
  upstream_.Enqueue(kCreate, FakeReply::Json(200, json{{"video_url", elsewhere}}.dump()));
  // The 500 forces a second try, so that the headers of both variants can be checked for the key.
  upstream_.Enqueue("/elsewhere/v.mp4", FakeReply::Text(500, "oops"));
  upstream_.Enqueue("/elsewhere/v.mp4", FakeReply::Text(200, kVideo, "video/mp4"));
  auto result = Run(Request());
  ASSERT_EQ(result.Error, "");
  auto fetched = upstream_.Requests("/elsewhere/v.mp4");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(fetched[0].HasHeader("Authorization"));
  EXPECT_EQ(fetched[0].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  // The second try goes out bare.
  EXPECT_NE(fetched[1].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  EXPECT_FALSE(fetched[1].HasHeader("Authorization"));
}

TEST_F(GenerateVideoTest, ADownloadCutShortLeavesNoFileOrStartsAfresh) {
  // A plain address cut off: the run fails and nothing is left behind.
  upstream_.Enqueue(
      kCreate, FakeReply::Json(200, json{{"video_url", upstream_.URL("/files/cut.mp4")}}.dump()));
  // The reply ends after 2000 bytes without being complete, so some data has arrived by the time
  // the download fails.
  upstream_.Enqueue("/files/cut.mp4", FakeReply::BreakOff(200, {std::string(2000, 'x')}));
  auto cut = Run(Request());
  // rfind with position 0 tests for a prefix. The rest of the message depends on how the
  // connection broke, so it is not compared.
  EXPECT_EQ(cut.Error.rfind("视频已生成，保存失败: ", 0), 0u) << cut.Error;
  EXPECT_EQ(cut.LocalPath, "");
  EXPECT_TRUE(SavedFiles().empty());

  // A content address cut off is fetched again, and the file holds only the
  // complete copy.
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})"));
  upstream_.Enqueue(kContent, FakeReply::BreakOff(200, {std::string(2000, 'x')}));
  upstream_.Enqueue(kContent, FakeReply::Text(200, kVideo, "video/mp4"));
  auto again = Run(Request());
  ASSERT_EQ(again.Error, "");
  EXPECT_EQ(testing_support::ReadFile(out_ / "videos" / again.LocalPath), kVideo);
  // A single name in the folder shows that neither the broken first attempt nor the failed run
  // before it left anything behind.
  EXPECT_EQ(SavedFiles(), std::vector<std::string>{again.LocalPath});
}

TEST_F(GenerateVideoTest, ReferencesAreUploadedAndSentAsAddresses) {
  // Replies are served in the order of the uploads, the image before the audio. The two answers
  // place the address differently, at the top and under "data", and both have to be understood.
  upstream_.Enqueue("/v1/uploads", FakeReply::Json(200, R"({"url":"https://cdn.example/u1.png"})"));
  upstream_.Enqueue("/v1/uploads",
                    FakeReply::Json(200, R"({"data":{"url":"https://cdn.example/u2.mp3"}})"));
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1","status":"queued"})"));
  upstream_.Enqueue(
      kStatus, FakeReply::Json(
                   200, R"({"status":"completed","video_url":"https://cdn.example/never.mp4"})"));
  auto req = Request();
  req.BaseModel = "【官方稳定版】MiniMax-H3";
  req.Variant = "官方h3-720p";
  req.GenerationMode = "多参考图生成视频";
  req.FirstFrameB64.clear();
  // Three kinds of entry: inline data is uploaded, blanks are dropped, and a public address is
  // passed on as it is. Together with the audio that makes two uploads.
  req.RefImagesB64 = {"data:image/png;base64," + platform::Base64Encode("png-bytes"), "  ",
                      "https://cdn.example/public.png"};
  req.RefAudios = {"data:audio/mpeg;base64," + platform::Base64Encode("mp3-bytes")};
  // Without an output folder the run ends at the address: nothing is fetched, VideoURL is filled
  // and LocalPath stays empty.
  req.OutputDir.clear();

  auto result = Run(req);
  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.VideoURL, "https://cdn.example/never.mp4");
  EXPECT_EQ(result.LocalPath, "");
  auto uploads = upstream_.Requests("/v1/uploads");
  ASSERT_EQ(uploads.size(), 2u);
  // Part gives a pointer that is null when the upload has no such field, so it is checked before
  // it is followed. The field name tells the kind of media.
  ASSERT_NE(uploads[0].Part("image"), nullptr);
  EXPECT_EQ(uploads[0].Part("image")->data, "png-bytes");
  ASSERT_NE(uploads[1].Part("audio"), nullptr);
  auto payload = upstream_.Requests(kCreate).at(0).json;
  EXPECT_EQ(payload["model"], "官方h3-720p");
  // The request names no aspect ratio. The 720p of the variant and the default ratio lead to
  // 1280x720.
  EXPECT_EQ(payload["size"], "1280x720");
  // The dropped blank leaves no gap, and the two remaining images keep the order of the request.
  EXPECT_EQ(payload["extra"]["reference_images"],
            json::parse(R"([{"role":"reference_image","url":"https://cdn.example/u1.png"},
                            {"role":"reference_image","url":"https://cdn.example/public.png"}])"));
  EXPECT_EQ(payload["extra"]["reference_audios"],
            json::parse(R"([{"url":"https://cdn.example/u2.mp3"}])"));
  EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(GenerateVideoTest, RefusedBeforeAnythingIsSent) {
  auto req = Request();
  // Blanks, unlike an empty string, look like a value at first, so this also checks that they are
  // trimmed before the frame is required.
  req.FirstFrameB64 = "   ";
  // A frame of blanks uploads nothing and then counts as missing.
  auto result = Run(req);
  EXPECT_EQ(result.Error, "请上传首帧图片");
  // The frame is still blank here, so getting the model's message shows that the model is checked
  // before the frame.
  req.BaseModel = "gone";
  EXPECT_EQ(Run(req).Error, "视频模型已更新，请重新选择模型");
  // Both refusals have to come before any network call, so that a request that cannot succeed
  // costs nothing.
  EXPECT_EQ(upstream_.Count(kCreate), 0u);
  EXPECT_EQ(upstream_.Count("/v1/uploads"), 0u);
}

}  // namespace
