// The video task runner and the pick-up of unfinished tasks after a restart,
// against the fake upstream and a real database.
#include "backend/services/video/video_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "backend/models/db.h"
#include "backend/models/user.h"
#include "backend/services/core/interrupted_tasks.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_proxies.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The status and content paths contain the id "t1", so they are reached only when the create
// answer or the stored row carries that id.
constexpr const char* kCreate = "/v1/videos";
constexpr const char* kStatus = "/v1/videos/t1";
constexpr const char* kContent = "/v1/videos/t1/content";
// Pauses of milliseconds keep the runs short, but a single request may take ten seconds, so that
// replies held back by 400 ms or 1 s do not count as time-outs.
constexpr services::VideoTimings kFast{.poll_interval = 5ms,
                                       .download_not_ready_pause = 1ms,
                                       .download_pause = 1ms,
                                       .request_timeout = 10000ms};

class VideoRunnerTest : public ::testing::Test {
 protected:
  // The user has to be stored before a test calls Insert, which copies user_.ID into the task. The
  // first assertion stops the set-up before an unopened database is used.
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    user_.Username = "local";
    user_.VideoAPIKey = "sk-video";
    user_.BaseURL = upstream_.BaseURL();
    user_.Timeout = 20;
    ASSERT_TRUE(models::CreateUser(*db_, user_).ok());
  }

  // Background tasks use the database, the upstream and the temporary folder, so they must end
  // before the fixture's members go. A task still running after 30 seconds is reported as a
  // failure.
  void TearDown() override { ASSERT_TRUE(runner_.WaitIdle(30s)); }

  // Status, upstream id and submission time together decide what ResumeVideoTasks does with a row;
  // std::nullopt stands for a task that the upstream has not accepted. A failed insert is checked
  // with EXPECT, since ASSERT cannot be used in a function that returns a value.
  models::VideoTask Insert(const std::string& status, const std::string& upstreamID,
                           std::optional<models::Time> submitted) {
    models::VideoTask task;
    task.UserID = user_.ID;
    task.ModelDisplay = "happyhorse";
    task.ModelName = "happyhorse-1.1-i2v-720p";
    task.Prompt = "p";
    task.Duration = "5";
    task.GenerationMode = "首帧生成视频";
    task.Status = status;
    task.UpstreamTaskID = upstreamID;
    task.SubmittedAt = submitted;
    EXPECT_TRUE(models::Create(*db_, models::VideoTaskTable(), task).ok());
    return task;
  }

  // Reads the row afresh, because the task object a test holds does not follow the runner's
  // changes. The two value() calls unwrap the query result and then the row, so the id has to
  // exist.
  models::VideoTask Stored(int64_t id) {
    return models::First(*db_, models::VideoTaskTable(), {.where = "id = ?", .binds = {id}})
        .value()
        .value();
  }

  // The frame is a public address, so the run has nothing to upload and starts with the create
  // call. TaskID ties the run to its row and also ends up in the name of the saved file.
  services::VideoGenRequest Request(const models::VideoTask& task) const {
    services::VideoGenRequest req;
    req.Prompt = "p";
    req.BaseModel = "happyhorse-video";
    req.FirstFrameB64 = "https://cdn.example/f.png";
    req.APIKey = user_.VideoAPIKey;
    req.BaseURL = upstream_.BaseURL();
    req.OutputDir = (dir_ / "videos").string();
    req.TaskID = static_cast<uint64_t>(task.ID);
    req.Timeout = 20;
    return req;
  }

  // Rows of the output library.
  int64_t LibraryRows() const {
    const fs::path library = dir_ / "plugins/video/video_task_logs.db";
    // A missing library counts as zero rows, which is what a run that mirrored nothing leaves. The
    // check has to come first, as SQLiteCpp opens read-only by default and throws when the file is
    // absent.
    if (!fs::exists(library)) return 0;
    SQLite::Database db(library.string());
    SQLite::Statement count(db, "SELECT count(*) FROM video_task_logs");
    count.executeStep();
    return count.getColumn(0).getInt64();
  }

  // Declared first, so it is in force before the other members are built and is the last to go.
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  TempDir dir_;
  // Needs dir_ to be built already. LibraryRows looks for the library in the folder of this path,
  // so the two must change together.
  ScopedEnv plugin_{"MORVANE_VIDEO_PLUGIN", (dir_ / "plugins/video/main.py").c_str()};
  std::unique_ptr<models::Database> db_;
  // After the database, so that it goes first and its tasks end before.
  services::TaskRunner runner_;
  models::User user_;
};

TEST_F(VideoRunnerTest, ARefusedTaskEndsFailedWithoutCallingTheUpstream) {
  models::VideoTask task = Insert(models::kStatusPending, "", std::nullopt);
  // A separate runner is closed here, so that the fixture's own one stays open for TearDown.
  services::TaskRunner stopping;
  stopping.Close();
  // False tells the caller that no run was started. The row must not be left pending in that case,
  // so it is closed with an error and a completion time.
  EXPECT_FALSE(services::StartVideoTask(stopping, *db_, task, Request(task), dir_.str(), kFast));
  models::VideoTask stored = Stored(task.ID);
  EXPECT_EQ(stored.Status, models::kStatusFailed);
  EXPECT_EQ(stored.Error, services::kTaskInterrupted);
  EXPECT_TRUE(stored.CompletedAt.has_value());
  EXPECT_EQ(upstream_.AllRequests().size(), 0u);
}

TEST_F(VideoRunnerTest, SuccessKeepsTheUpstreamIDAsSoonAsItIsKnown) {
  models::VideoTask task = Insert(models::kStatusPending, "", std::nullopt);
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1","status":"queued"})"));
  // The delay holds the first status request open long enough for the test to read the row in the
  // middle of the run.
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})").After(400ms));
  upstream_.Enqueue(kContent, FakeReply::Text(200, "mp4-bytes", "video/mp4"));

  services::StartVideoTask(runner_, *db_, task, Request(task), dir_.str(), kFast);
  ASSERT_TRUE(upstream_.WaitForRequests(kStatus, 1));
  // While the first status request is still open, the record already holds
  // what a restart needs.
  models::VideoTask polling = Stored(task.ID);
  EXPECT_EQ(polling.Status, models::kStatusRunning);
  EXPECT_EQ(polling.UpstreamTaskID, "t1");
  ASSERT_TRUE(polling.SubmittedAt.has_value());
  // The submission time is the start from which a resumed task's deadline is counted, so it has to
  // be the moment of acceptance. Ten seconds is a loose bound for slow machines.
  EXPECT_LT(models::Now() - *polling.SubmittedAt, 10s);

  ASSERT_TRUE(runner_.WaitIdle(30s));
  models::VideoTask done = Stored(task.ID);
  EXPECT_EQ(done.Status, models::kStatusSuccess);
  EXPECT_EQ(done.Error, "");
  // The completed answer names no address, so the content address is built from the base and the
  // task id.
  EXPECT_EQ(done.VideoURL, upstream_.BaseURL() + kContent);
  EXPECT_TRUE(done.LocalPath.starts_with("video_" + std::to_string(task.ID) + "_"))
      << done.LocalPath;
  // LocalPath holds just the file name, which is why the output folder has to be put in front of
  // it.
  EXPECT_EQ(testing_support::ReadFile(dir_ / "videos" / done.LocalPath), "mp4-bytes");
  EXPECT_TRUE(done.CompletedAt.has_value());
  EXPECT_EQ(LibraryRows(), 1);
}

TEST_F(VideoRunnerTest, ADownloadFailureEndsFailedWithTheAddressAndIsNotMirrored) {
  models::VideoTask task = Insert(models::kStatusPending, "", std::nullopt);
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
  // Nothing is expected to listen on this port, so the upstream reports success and only the
  // download fails.
  upstream_.Enqueue(
      kStatus, FakeReply::Json(
                   200, R"({"status":"completed","url":"http://127.0.0.1:1/aliyuncs.com/v.mp4"})"));
  services::StartVideoTask(runner_, *db_, task, Request(task), dir_.str(), kFast);
  ASSERT_TRUE(runner_.WaitIdle(30s));
  models::VideoTask done = Stored(task.ID);
  // The row ends failed but keeps the address, so the generated video can still be found. With no
  // local file there is nothing to enter in the library.
  EXPECT_EQ(done.Status, models::kStatusFailed);
  EXPECT_TRUE(done.Error.starts_with("视频已生成，保存失败: ")) << done.Error;
  EXPECT_EQ(done.VideoURL, "http://127.0.0.1:1/aliyuncs.com/v.mp4");
  EXPECT_EQ(done.LocalPath, "");
  EXPECT_TRUE(done.CompletedAt.has_value());
  EXPECT_EQ(LibraryRows(), 0);
}

TEST_F(VideoRunnerTest, ATaskDeletedWhileItRunsLeavesNothingBehind) {
  models::VideoTask task = Insert(models::kStatusPending, "", std::nullopt);
  upstream_.Enqueue(kCreate, FakeReply::Json(200, R"({"id":"t1"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})"));
  // Holding the video back for a second leaves time to delete the row after the request has
  // arrived and before its bytes do.
  upstream_.Enqueue(kContent, FakeReply::Text(200, "mp4-bytes", "video/mp4").After(1s));
  services::StartVideoTask(runner_, *db_, task, Request(task), dir_.str(), kFast);
  // The user deletes the task while its video is being downloaded.
  ASSERT_TRUE(upstream_.WaitForRequests(kContent, 1));
  // One changed row proves that the task was still there to delete, so the empty folder below is
  // not the result of a run that had already gone wrong.
  ASSERT_EQ(
      models::SoftDelete(*db_, models::VideoTaskTable(), {.where = "id = ?", .binds = {task.ID}})
          .value(),
      1);
  ASSERT_TRUE(runner_.WaitIdle(30s));
  const fs::path videos = dir_ / "videos";
  // Both outcomes are fine: the folder was not created, or whatever was written into it has been
  // removed.
  EXPECT_TRUE(!fs::exists(videos) || fs::is_empty(videos));
  EXPECT_EQ(LibraryRows(), 0);
  // The deletion must not look like a failed download that is worth another attempt.
  EXPECT_EQ(upstream_.Count(kContent), 1u);
}

TEST_F(VideoRunnerTest, AfterARestartAcceptedTasksArePolledAgainAndOthersEnd) {
  // Accepted longer ago than the time-out the run started with allowed.
  models::VideoTask accepted = Insert(models::kStatusRunning, "t1", models::Now() - 5min);
  // Without an upstream id there is nothing to ask about, so this task can only be ended as
  // interrupted.
  models::VideoTask unsent = Insert(models::kStatusPending, "", std::nullopt);
  models::VideoTask finished = Insert(models::kStatusSuccess, "t9", models::Now() - 5s);
  // The key, proxy and time-out the user has now are the ones used.
  testing_support::HttpProxy proxy;
  // Only the stored user changes, and user_ keeps the old key. The new key in the request below
  // can therefore have come only from the database. The new time-out of 3600 seconds leaves the
  // task accepted five minutes ago about 55 minutes.
  ASSERT_TRUE(models::UpdateUser(*db_, user_.ID,
                                 {{"video_api_key", std::string("sk-new")},
                                  {"proxy_url", proxy.URL()},
                                  {"timeout", int64_t{3600}}})
                  .ok());
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"running"})"));
  upstream_.Enqueue(kStatus, FakeReply::Json(200, R"({"status":"completed"})"));
  upstream_.Enqueue(kContent, FakeReply::Text(200, "paid-for", "video/mp4"));

  // The result counts the tasks that are polled again: the accepted one. The unsent task is ended
  // and the finished one is left alone, so neither adds to it.
  EXPECT_EQ(
      services::ResumeVideoTasks(runner_, *db_, (dir_ / "videos").string(), dir_.str(), kFast), 1);
  ASSERT_TRUE(runner_.WaitIdle(30s));

  models::VideoTask resumed = Stored(accepted.ID);
  EXPECT_EQ(resumed.Status, models::kStatusSuccess) << resumed.Error;
  EXPECT_EQ(testing_support::ReadFile(dir_ / "videos" / resumed.LocalPath), "paid-for");
  // The upstream already holds this task, and a second create call would order the video again.
  EXPECT_EQ(upstream_.Count(kCreate), 0u);
  EXPECT_EQ(upstream_.Requests(kStatus).at(0).Header("Authorization"), "Bearer sk-new");
  ASSERT_FALSE(proxy.Targets().empty());
  // A client that talks to an HTTP proxy sends the full address as its target, so this shows that
  // the poll went through the user's current proxy.
  EXPECT_EQ(proxy.Targets()[0], "GET " + upstream_.URL(kStatus));

  models::VideoTask interrupted = Stored(unsent.ID);
  EXPECT_EQ(interrupted.Status, models::kStatusFailed);
  EXPECT_EQ(interrupted.Error, "服务重启，任务已中断，请重新提交");
  EXPECT_TRUE(interrupted.CompletedAt.has_value());
  EXPECT_EQ(Stored(finished.ID).Status, models::kStatusSuccess);
  EXPECT_EQ(upstream_.Count("/v1/videos/t9"), 0u);
}

TEST_F(VideoRunnerTest, ATaskPastItsDeadlineIsAskedOnceMore) {
  // An hour is far beyond the user's 20 seconds, so no time remains. One request is still due,
  // because the video may have been finished while the program was down.
  models::VideoTask late = Insert(models::kStatusRunning, "t1", models::Now() - 1h);
  // A default reply answers any number of polls, so the count of 1 below comes from the runner
  // stopping, not from replies running out.
  upstream_.SetDefault(kStatus, FakeReply::Json(200, R"({"status":"running"})"));
  EXPECT_EQ(
      services::ResumeVideoTasks(runner_, *db_, (dir_ / "videos").string(), dir_.str(), kFast), 1);
  ASSERT_TRUE(runner_.WaitIdle(30s));
  models::VideoTask done = Stored(late.ID);
  EXPECT_EQ(done.Status, models::kStatusFailed);
  EXPECT_EQ(done.Error, "video generation timed out");
  EXPECT_EQ(upstream_.Count(kStatus), 1u);
}

TEST_F(VideoRunnerTest, ExtremeTimeOutsAndStoredTimesStillResume) {
  // No upper limit on the user's time-out, and stored times edited to
  // centuries away: the remaining time must neither overflow nor vanish.
  ASSERT_TRUE(
      models::UpdateUser(*db_, user_.ID, {{"timeout", std::numeric_limits<int64_t>::max()}}).ok());
  // 200 years are about 6.3e18 nanoseconds. That still fits a signed 64-bit count, which ends near
  // 9.2e18, but leaves little room for adding a huge time-out.
  constexpr auto kCenturies = std::chrono::hours(24 * 365 * 200);
  models::VideoTask past = Insert(models::kStatusRunning, "t1", models::Now() - kCenturies);
  models::VideoTask future = Insert(models::kStatusRunning, "t2", models::Now() + kCenturies);
  for (const char* id : {"t1", "t2"}) {
    upstream_.SetDefault(fmt::format("/v1/videos/{}", id),
                         FakeReply::Json(200, R"({"status":"completed"})"));
    // Each content address returns its own task id as the video, so the file check at the end also
    // catches two runs that mix up their results.
    upstream_.SetDefault(fmt::format("/v1/videos/{}/content", id),
                         FakeReply::Text(200, id, "video/mp4"));
  }
  EXPECT_EQ(
      services::ResumeVideoTasks(runner_, *db_, (dir_ / "videos").string(), dir_.str(), kFast), 2);
  ASSERT_TRUE(runner_.WaitIdle(30s));
  for (const auto& task : {past, future}) {
    models::VideoTask done = Stored(task.ID);
    EXPECT_EQ(done.Status, models::kStatusSuccess) << done.Error;
    EXPECT_EQ(testing_support::ReadFile(dir_ / "videos" / done.LocalPath), task.UpstreamTaskID);
  }
}

}  // namespace
