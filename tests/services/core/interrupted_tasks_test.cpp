// Ending the tasks a stop cut short: which rows, with what, and the drain
// that waits for running tasks first.
#include "backend/services/core/interrupted_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/models/image_task.h"
#include "backend/models/video_task.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// Gives each test its own database file. The helpers insert a task in a chosen state and return
// its id, and Stored reads the row back with plain SQL.
class InterruptedTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // db_.
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
  }

  int64_t Image(const std::string& status, bool deleted = false) {
    models::ImageTask task;
    task.UserID = 1;
    task.Status = status;
    // A deleted task keeps its row and only carries a deletion time, so the sweep could still
    // reach it.
    if (deleted) task.DeletedAt = models::Now();
    // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task.ID;
  }
  int64_t Video(const std::string& status, const std::string& upstream) {
    models::VideoTask task;
    task.UserID = 1;
    task.Status = status;
    task.UpstreamTaskID = upstream;
    EXPECT_TRUE(models::Create(*db_, models::VideoTaskTable(), task).ok());
    return task.ID;
  }
  // A row as stored, deleted or not.
  struct Row {
    std::string status;
    std::string error;
    bool completed = false;
  };
  // Reads by raw SQL so that deleted rows are seen too. A table name cannot be a bound parameter,
  // so it is joined into the text; pass only fixed names.
  Row Stored(const std::string& table, int64_t id) {
    Row row;
    auto read =
        db_->Query("SELECT status, error, completed_at IS NOT NULL FROM " + table + " WHERE id = ?",
                   {id}, [&](SQLite::Statement& statement) {
                     row.status = statement.getColumn(0).getString();
                     row.error = statement.getColumn(1).getString();
                     row.completed = statement.getColumn(2).getInt() != 0;
                   });
    EXPECT_TRUE(read.ok()) << read.message();
    return row;
  }

  // Declared before db_, so the database handle is destroyed first and the folder after it.
  TempDir dir_;
  std::unique_ptr<models::Database> db_;
};

TEST_F(InterruptedTasksTest, UnfinishedTasksEndFailedExceptAcceptedVideos) {
  struct Case {
    const char* what;
    int64_t id;
    bool video;
    const char* status_after;
  };
  // Building this array also inserts the rows, so they are all in place before the sweep runs. A
  // video counts as accepted when its upstream id is more than blanks: "up-1" keeps running, while
  // "  " is ended like an empty id.
  const Case cases[] = {
      {"image pending", Image("pending"), false, "failed"},
      {"image running", Image("running"), false, "failed"},
      {"image success", Image("success"), false, "success"},
      {"image failed earlier", Image("failed"), false, "failed"},
      {"deleted image running", Image("running", true), false, "running"},
      {"video running, not accepted", Video("running", ""), true, "failed"},
      {"video pending, blank id", Video("pending", "  "), true, "failed"},
      {"video running, accepted", Video("running", "up-1"), true, "running"},
      {"video success", Video("success", "up-2"), true, "success"},
  };
  auto ended = services::MarkInterruptedTasks(*db_);
  ASSERT_TRUE(ended.ok()) << ended.message();
  // Two images (pending and running) and two videos without a usable upstream id; the deleted
  // image is not counted.
  EXPECT_EQ(*ended, 4);

  for (const auto& c : cases) {
    // The image that had already failed ends as "failed" too, but must gain no error text or
    // completion time. It is told apart by the word "earlier" in its label, so keep that word when
    // renaming the row.
    const bool marked = std::string(c.status_after) == "failed" &&
                        std::string(c.what).find("earlier") == std::string::npos;
    const Row row = Stored(c.video ? "video_tasks" : "image_tasks", c.id);
    EXPECT_EQ(row.status, c.status_after) << c.what;
    EXPECT_EQ(row.error, marked ? services::kTaskInterrupted : "") << c.what;
    EXPECT_EQ(row.completed, marked) << c.what;
  }
}

TEST_F(InterruptedTasksTest, DrainWaitsForRunningTasksThenEndsTheRest) {
  const int64_t quick = Image("running");
  const int64_t slow = Image("running");
  services::TaskRunner runner;
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  // Finishes after about 50ms, well inside the 500ms the drain allows, so its own "success" must
  // survive.
  ASSERT_EQ(runner.Submit([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(models::Update(*db_, models::ImageTaskTable(),
                               {.where = "id = ?", .binds = {quick}},
                               {{"status", std::string("success")}})
                    .ok());
  }),
            services::TaskRunner::Submitted::kRunning);
  ASSERT_EQ(runner.Submit([&] {
    std::unique_lock lock(mutex);
    // Outlasts the drain on purpose. The predicate covers a wake-up without cause or a release
    // that came before the wait, and the 20s bound keeps a fault from hanging the test.
    released.wait_for(lock, 20s, [&] { return release; });
  }),
            services::TaskRunner::Submitted::kRunning);

  bool held = false;
  // Returns how many tasks were ended, not how many were running: only the slow one is left after
  // the wait.
  const int64_t ended = services::DrainTasks(runner, *db_, 500ms, [&] { held = true; });
  EXPECT_TRUE(held);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(Stored("image_tasks", quick).status, "success");
  EXPECT_EQ(Stored("image_tasks", slow).status, "failed");
  EXPECT_EQ(Stored("image_tasks", slow).error, services::kTaskInterrupted);
  // No new task gets in once the drain began.
  EXPECT_EQ(runner.Submit([] {}), services::TaskRunner::Submitted::kClosed);

  {
    // The flag changes under the mutex, so the waiting job cannot miss it between its check and
    // its sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  // The slow job uses mutex, released and release by reference, and these are destroyed before
  // runner, so it has to finish before the test returns.
  EXPECT_TRUE(runner.WaitIdle(20s));
}

}  // namespace
