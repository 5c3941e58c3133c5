/*
 * Checks how a listening port is chosen when the preferred one is busy, and how the process winds
 * down on SIGTERM. The port tests hold real ports open and look at where the next listener lands
 * or at the error text. The stop test runs the shutdown in a forked child, since it ends the
 * process; the parent polls for the exit code and then reopens the same database file to see what
 * became of the running task.
 */
#include "backend/main/startup.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/platform/builtin_settings.h"
#include "backend/services/core/interrupted_tasks.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// A port that was free a moment ago, for tests that must not use fixed ports.
uint16_t freePort() {
  web::Server probe;
  auto listener = probe.Listen(0);
  return listener->port;
}

TEST(PortSearchTest, StartsAtThePreferredPortAndSkipsBusyOnes) {
  web::Server server;
  uint16_t start = freePort();
  auto busy = server.Listen(start);
  ASSERT_TRUE(busy.ok()) << busy.message();

  // The trailing letters show that only the leading digits of the preference count: "41000abc"
  // with a limit of 41003 searches from 41000 and, that port being busy, must land on 41001 to
  // 41003.
  auto next = app::listenOnAvailablePort(server, std::to_string(start) + "abc", start + 3);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_GT(next->port, start);
  EXPECT_LE(next->port, start + 3);
}

TEST(PortSearchTest, ReportsTheRangeWhenNothingIsTried) {
  web::Server server;
  struct Case {
    std::string preferred;
    int max_port;
    std::string message;
  };
  // Each case starts above its limit, so the range is empty and no port is opened. Text without
  // leading digits falls back to 3101, while "3105abc" still yields 3105.
  const Case cases[] = {
      {"8080", 3110, "no free port found from 8080 to 3110"},
      {"abc", 3100, "no free port found from 3101 to 3100"},
      {"", 3100, "no free port found from 3101 to 3100"},
      {"3105abc", 3100, "no free port found from 3105 to 3100"},
  };
  for (const auto& c : cases) {
    auto result = app::listenOnAvailablePort(server, c.preferred, c.max_port);
    ASSERT_FALSE(result.ok()) << c.preferred;
    EXPECT_EQ(result.message(), c.message);
  }
}

TEST(PortSearchTest, FailsWhenEveryPortInTheRangeIsBusy) {
  web::Server server;
  uint16_t start = freePort();
  auto busy = server.Listen(start);
  ASSERT_TRUE(busy.ok());
  auto result = app::listenOnAvailablePort(server, std::to_string(start), start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "no free port found from " + std::to_string(start) + " to " + std::to_string(start));
}

// A stop signal as the operator sends it, in a child process: new tasks are
// refused, a task that outlives the wait ends as interrupted, and the process
// ends by itself with success.
TEST(StopSignalTest, TermWaitsForTasksThenEndsTheRestAndTheProcess) {
  TempDir dir;
  const std::string path = (dir / "database.db").string();
  models::ImageTask stuck;
  stuck.UserID = 1;
  stuck.Status = "running";
  {
    // The block closes this connection before the fork, because an SQLite connection must not be
    // carried into a child process.
    auto db = models::OpenMainDatabase(path);
    ASSERT_TRUE(db.ok()) << db.message();
    ASSERT_TRUE(models::Create(**db, models::ImageTaskTable(), stuck).ok());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto db = models::OpenMainDatabase(path);
    // _Exit skips the exit handlers and test state copied from the parent. The code tells the
    // cases apart: 2 is a database that did not open, 3 the watchdog below.
    if (!db.ok()) std::_Exit(2);
    testing_support::FakeFileRevealer revealer;
    services::AppState state{
        .db = **db, .dirs = {}, .revealer = revealer, .builtin = platform::Builtin()};
    const sigset_t signals = app::BlockStopSignals();
    // A generation that would outlast any wait.
    (void)state.runner->Submit([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
    app::StopOnSignal(signals, state, std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGTERM);
    // Only the stop may end the process; this is the watchdog.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(3);
  }
  int status = 0;
  // Longer than the child's 30 s watchdog, so a child that fails to stop is seen leaving with code
  // 3 before the parent gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and reaps a child that is still running; ended stays 0, so the next assertion fails the
  // test.
  if (ended == 0) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  auto db = models::OpenMainDatabase(path);
  ASSERT_TRUE(db.ok()) << db.message();
  auto stored =
      models::First(**db, models::ImageTaskTable(), {.where = "id = ?", .binds = {stuck.ID}});
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Status, "failed");
  EXPECT_EQ((*stored)->Error, services::kTaskInterrupted);
  EXPECT_TRUE((*stored)->CompletedAt.has_value());
}

}  // namespace
