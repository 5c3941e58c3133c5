// The image task runner: attempts, waits, retry notices and the final write.
#include "backend/services/image/image_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "backend/models/db.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/library/generation_cache.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

TEST(ImageRetryPolicyTest, TransientKeywords) {
  // The match ignores letter case, as "server is BUSY" shows, and covers both English and Chinese
  // upstream messages. An invalid key is permanent, since the same request would be refused again,
  // and an empty message does not count as transient.
  const std::pair<std::string, bool> cases[] = {
      {"API error (503): Service Unavailable", true},
      {"upstream connect error", true},
      {"系统繁忙，请稍后", true},
      {"当前分组上游负载已饱和", true},
      {"Rate Limit exceeded", true},
      {"server is BUSY", true},
      {"model overloaded", true},
      {"temporarily unavailable", true},
      {"bad gateway 502", true},
      {"timeout 504", true},
      {"API error (401): invalid api key", false},
      {"", false},
  };
  for (const auto& [message, transient] : cases) {
    EXPECT_EQ(services::isTransientImageError(message), transient) << message;
  }
}

TEST(ImageRetryPolicyTest, AttemptsAndFireflyModels) {
  services::ImageGenRequest req;
  req.BaseModel = "image2";
  req.AspectRatio = "1x1";
  req.Resolution = "1k";
  // The last argument is the number of the attempt that has just failed. After 1 and 2 another one
  // may follow; 3 was the last. An empty error is not retried even after the first attempt.
  EXPECT_TRUE(services::ShouldRetryImageGeneration(req, "busy", 1));
  EXPECT_TRUE(services::ShouldRetryImageGeneration(req, "busy", 2));
  EXPECT_FALSE(services::ShouldRetryImageGeneration(req, "busy", 3));
  EXPECT_FALSE(services::ShouldRetryImageGeneration(req, "", 1));
  services::ImageGenRequest firefly;
  firefly.BaseModel = "firefly-gpt-image-2";
  // A 503 counts as transient and this was only the first attempt, yet the request is not tried
  // again.
  EXPECT_FALSE(services::ShouldRetryImageGeneration(firefly, "API error (503)", 1));
}

// Drives the runner against a real database file, with the picture maker and the waiting replaced
// by hooks, so no test sleeps or needs an upstream. db_ is declared after dir_ and is therefore
// destroyed before the directory that holds its file.
class ImageRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    task_.UserID = 1;
    task_.Prompt = "p";
    // The row has to be created before its number is copied into req_; the lookups in Stored use
    // the same number.
    ASSERT_TRUE(models::Create(*db_, models::ImageTaskTable(), task_).ok());
    req_.BaseModel = "image2";
    req_.AspectRatio = "1x1";
    req_.Resolution = "1k";
    req_.TaskID = static_cast<uint64_t>(task_.ID);
  }

  // Reads the row from the database each time, so the tests judge what was written there and not
  // what an object in memory holds. The two value() calls unwrap first the query result and then
  // the row.
  models::ImageTask Stored() {
    return models::First(*db_, models::ImageTaskTable(), {.where = "id = ?", .binds = {task_.ID}})
        .value()
        .value();
  }

  // Runs the task against scripted results; records each error column seen
  // while the runner waits.
  // A result with the error "throw" makes that attempt throw instead.
  void Run(std::vector<services::ImageGenResult> results) {
    size_t call = 0;
    services::ImageRunnerHooks hooks{
        .generate =
            [&](const services::ImageGenRequest&, const services::ImageProgress& progress) {
              progress("working", 50);
              // Checked from inside the attempt: the row must already say "running" while the
              // picture is being made, on a retry as well as on the first try.
              EXPECT_EQ(Stored().Status, "running");
              // The counter moves before at() checks the range, so an attempt beyond the script
              // throws but is still counted, and calls_ gives it away.
              const services::ImageGenResult& result = results.at(call++);
              if (result.Error == "throw") throw std::runtime_error("decoder gave up");
              return result;
            },
        .wait =
            [&](std::chrono::seconds duration) {
              // The length of the wait is noted instead of slept. The error column is read at this
              // moment because a later success clears the notice.
              waits_.push_back(duration.count());
              notices_.push_back(Stored().Error);
            },
        .plugin_root = dir_.str(),
    };
    // The call returns only after the final write, so the row can be checked right after it, and
    // the hooks may refer to local variables.
    services::AsyncGenerateImage(*db_, task_, req_, hooks);
    calls_ = call;
  }

  TempDir dir_;
  std::unique_ptr<models::Database> db_;
  // The library lies below the plugin root the runner is given.
  ScopedEnv image_plugin_{"MORVANE_IMAGE_PLUGIN", nullptr};
  models::ImageTask task_;
  services::ImageGenRequest req_;
  std::vector<int64_t> waits_;
  std::vector<std::string> notices_;
  size_t calls_ = 0;
};

TEST_F(ImageRunnerTest, TransientFailuresExhaustThreeAttempts) {
  Run({{.Error = "busy one"}, {.Error = "busy two"}, {.Error = "busy three"}});
  EXPECT_EQ(calls_, 3u);
  // Three attempts have two gaps, 4 and then 8 seconds, with no wait after the last failure. Each
  // notice names the attempt about to start, so the first failure gives 2/3, and it quotes the
  // error that caused the retry.
  EXPECT_EQ(waits_, (std::vector<int64_t>{4, 8}));
  EXPECT_EQ(notices_, (std::vector<std::string>{"上游临时不可用，正在重试 2/3: busy one",
                                                "上游临时不可用，正在重试 3/3: busy two"}));
  auto stored = Stored();
  EXPECT_EQ(stored.Status, "failed");
  // The final error is the bare message of the last attempt, without the retry wording.
  EXPECT_EQ(stored.Error, "busy three");
  EXPECT_TRUE(stored.CompletedAt.has_value());
}

TEST_F(ImageRunnerTest, SuccessAfterARetryClearsTheNotice) {
  // The first result is transient and the second has no error, so one retry notice is written
  // before the success and has to be gone afterwards.
  Run({{.Error = "API error (503)"}, {.LocalPath = "img_1_x.png", .ImageURL = "https://u/x.png"}});
  EXPECT_EQ(calls_, 2u);
  auto stored = Stored();
  EXPECT_EQ(stored.Status, "success");
  EXPECT_EQ(stored.Error, "");
  EXPECT_EQ(stored.ImageURL, "https://u/x.png");
  EXPECT_EQ(stored.LocalPath, "img_1_x.png");
  EXPECT_TRUE(stored.CompletedAt.has_value());

  // Mirrored into the output library below the plugin root, once, as a success.
  const std::string path = services::GenerationCachePath("image", dir_.str());
  EXPECT_TRUE(path.starts_with((dir_ / "_internal/plugins/image_plugins/").string())) << path;
  // Opened read-only, SQLite does not create a missing file, so a library that was never written
  // fails the test here.
  SQLite::Database library(path, SQLite::OPEN_READONLY);
  SQLite::Statement row(library, "SELECT host_task_id, status FROM image_task_logs");
  ASSERT_TRUE(row.executeStep());
  EXPECT_EQ(row.getColumn(0).getInt64(), task_.ID);
  EXPECT_EQ(row.getColumn(1).getString(), "success");
  // No second row: the failed first attempt must not leave an entry of its own.
  EXPECT_FALSE(row.executeStep());
}

TEST_F(ImageRunnerTest, AThrownExceptionFailsTheTask) {
  // The exception must not leave the runner. It becomes the task's error behind a fixed prefix,
  // and the single call shows that it was not retried.
  Run({{.Error = "throw"}});
  EXPECT_EQ(calls_, 1u);
  auto stored = Stored();
  EXPECT_EQ(stored.Status, "failed");
  EXPECT_EQ(stored.Error, "image generation failed: decoder gave up");
  EXPECT_TRUE(stored.CompletedAt.has_value());
}

TEST_F(ImageRunnerTest, PermanentFailureStopsAfterOneAttempt) {
  // The failed result also carries a path and an address; neither of these values may reach the
  // row.
  Run({{.LocalPath = "ignored", .ImageURL = "ignored", .Error = "API error (401): invalid key"}});
  EXPECT_EQ(calls_, 1u);
  EXPECT_TRUE(waits_.empty());
  auto stored = Stored();
  EXPECT_EQ(stored.Status, "failed");
  EXPECT_EQ(stored.ImageURL, "");
  EXPECT_EQ(stored.LocalPath, "");
}

TEST_F(ImageRunnerTest, ATaskTheRunnerRefusesEndsFailedAtOnce) {
  struct Case {
    const char* what;
    bool close;
    const char* error;
  };
  for (const Case& c : {Case{"no thread to be had", false, services::kTaskNotStarted},
                        Case{"stopping", true, services::kTaskInterrupted}}) {
    // Both cases use the same row, so its status and error are set back first. Otherwise the
    // second case would start from the failure written by the first.
    ASSERT_TRUE(models::Update(*db_, models::ImageTaskTable(),
                               {.where = "id = ?", .binds = {task_.ID}},
                               {{"status", std::string("pending")}, {"error", std::string()}})
                    .ok());
    // The replacement throws the error that std::thread itself throws when the system has no
    // thread to give.
    services::TaskRunner runner(
        services::TaskRunner::Options{.start_thread = [](std::function<void()>) -> std::thread {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }});
    // In the second case the runner is closed and its thread start would fail as well. The
    // expected text is the one for an interruption, so being closed counts first.
    if (c.close) runner.Close();
    bool generated = false;
    services::ImageRunnerHooks hooks{
        .generate =
            [&](const services::ImageGenRequest&, const services::ImageProgress&) {
              generated = true;
              return services::ImageGenResult{};
            },
        .wait = [](std::chrono::seconds) {},
        .plugin_root = dir_.str(),
    };
    // A refused start returns false with the failure already in the row, so the task does not stay
    // pending with nothing to run it.
    EXPECT_FALSE(services::StartImageTask(runner, *db_, task_, req_, hooks)) << c.what;
    EXPECT_FALSE(generated) << c.what;
    auto stored = Stored();
    EXPECT_EQ(stored.Status, "failed") << c.what;
    EXPECT_EQ(stored.Error, c.error) << c.what;
    EXPECT_TRUE(stored.CompletedAt.has_value()) << c.what;
  }
}

// A picture produced but not saved fails the task; its web address stays so
// the user can still fetch it, a data address never goes into the row.
TEST_F(ImageRunnerTest, AnUnsavedPictureKeepsOnlyItsWebAddress) {
  // The web address comes first on purpose. The second round reuses the row, so its empty address
  // also shows that the one kept before does not linger.
  const std::pair<std::string, std::string> cases[] = {
      {"https://u/x.png", "https://u/x.png"},
      {"data:image/png;base64,AAAA", ""},
  };
  for (const auto& [address, kept] : cases) {
    // The script holds one result, so this error must not be retried; a second attempt would run
    // past the script and change the stored error.
    Run({{.ImageURL = address, .Error = "图片已生成，保存失败: disk full"}});
    auto stored = Stored();
    EXPECT_EQ(stored.Status, "failed") << address;
    EXPECT_EQ(stored.Error, "图片已生成，保存失败: disk full") << address;
    EXPECT_EQ(stored.ImageURL, kept) << address;
    EXPECT_EQ(stored.LocalPath, "") << address;
  }
}

// The runner of a task deleted meanwhile removes the file it saved and
// mirrors nothing; a path outside the output folder (a plugin may report
// the user's own picture) is never its to remove.
TEST_F(ImageRunnerTest, ATaskDeletedWhileItRunsLeavesNothingBehind) {
  const fs::path out = dir_ / "outputs/images";
  req_.OutputDir = out.string();
  testing_support::WriteFile(dir_ / "mine.png", "the user's own");
  // The first report is a bare name inside the output folder, the second the full path of a file
  // outside it.
  const std::string reported[] = {"img_1_20250101_120000.png", (dir_ / "mine.png").string()};
  for (const std::string& local : reported) {
    services::ImageRunnerHooks hooks{
        .generate =
            [&](const services::ImageGenRequest&, const services::ImageProgress&) {
              testing_support::WriteFile(out / "img_1_20250101_120000.png", "picture");
              // The row is deleted from inside the attempt, when the runner has already started,
              // so the runner has to notice it after the picture is made. The count of 1 shows
              // that there was a live row to delete.
              EXPECT_EQ(models::SoftDelete(*db_, models::ImageTaskTable(),
                                           {.where = "id = ?", .binds = {task_.ID}})
                            .value(),
                        1);
              return services::ImageGenResult{.LocalPath = local, .ImageURL = "/api/image/file/1"};
            },
        .wait = [](std::chrono::seconds) {},
        .plugin_root = dir_.str(),
    };
    services::AsyncGenerateImage(*db_, task_, req_, hooks);
    // In the first round the reported file is the saved picture, and it must be gone. In the
    // second the report names mine.png, so the picture in the output folder, which was not
    // reported, stays.
    EXPECT_EQ(fs::exists(out / "img_1_20250101_120000.png"), local != reported[0]) << local;
    // Brings the row back for the next round; without it the deletion there would find no live row
    // and not return 1.
    ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET deleted_at = NULL").ok());
  }
  EXPECT_EQ(testing_support::ReadFile(dir_ / "mine.png"), "the user's own");
  const std::string library = services::GenerationCachePath("image", dir_.str());
  // With nothing mirrored the library file may not exist at all, which is as good as a library
  // without rows.
  if (fs::exists(library)) {
    SQLite::Database db(library, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM image_task_logs").getInt64(), 0);
  }
}

}  // namespace
