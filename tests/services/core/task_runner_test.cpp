// The background task runner: every task in flight at once, kept threads,
// a cap, refused thread starts as answers, and closing for a stop.
#include "backend/services/core/task_runner.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/platform/thread_priority.h"

namespace {

using namespace std::chrono_literals;
using services::TaskRunner;

// A gate jobs wait at until the test opens it; waits are bounded so a fault
// fails the test instead of hanging it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [this] { return open_; });
  }
  bool WaitArrived(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int Arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(TaskRunnerTest, EveryBlockedTaskRunsAtOnceAndThreadsAreKept) {
  TaskRunner runner;
  Gate gate;
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(runner.Submit([&] { gate.Arrive(); }), TaskRunner::Submitted::kRunning);
  }
  // All of them are inside their job together: none waits for another.
  ASSERT_TRUE(gate.WaitArrived(kTasks)) << gate.Arrived();
  EXPECT_EQ(runner.Threads(), static_cast<size_t>(kTasks));
  EXPECT_FALSE(runner.WaitIdle(0ms));
  gate.Open();
  ASSERT_TRUE(runner.WaitIdle(20s));

  // A later burst reuses the kept threads instead of starting new ones.
  Gate again;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(runner.Submit([&] { again.Arrive(); }), TaskRunner::Submitted::kRunning);
  }
  ASSERT_TRUE(again.WaitArrived(kTasks));
  EXPECT_EQ(runner.Threads(), static_cast<size_t>(kTasks));
  again.Open();
  ASSERT_TRUE(runner.WaitIdle(20s));
}

TEST(TaskRunnerTest, BeyondTheCapTasksWaitForAFreeThread) {
  TaskRunner runner(TaskRunner::Options{.max_threads = 2});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(runner.Submit([&] {
      gate.Arrive();
      ++done;
    }),
              TaskRunner::Submitted::kRunning);
  }
  ASSERT_TRUE(gate.WaitArrived(2));
  EXPECT_EQ(runner.Threads(), 2u);
  EXPECT_EQ(gate.Arrived(), 2);
  gate.Open();
  ASSERT_TRUE(runner.WaitIdle(20s));
  EXPECT_EQ(done, 5);
  EXPECT_EQ(runner.Threads(), 2u);
}

TEST(TaskRunnerTest, ARefusedThreadIsAnAnswerAndTheRunnerGoesOn) {
  std::atomic<int> starts{0};
  std::atomic<bool> refuse{false};
  TaskRunner runner(TaskRunner::Options{.start_thread = [&](std::function<void()> body) {
    if (refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++starts;
    return std::thread(std::move(body));
  }});
  Gate gate;
  ASSERT_EQ(runner.Submit([&] { gate.Arrive(); }), TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(gate.WaitArrived(1));

  // The one thread is busy and no other can start: the job is refused, not
  // queued behind a generation that may take many minutes, and never runs.
  refuse = true;
  std::atomic<bool> ran{false};
  EXPECT_EQ(runner.Submit([&] { ran = true; }), TaskRunner::Submitted::kNoThread);
  gate.Open();
  ASSERT_TRUE(runner.WaitIdle(20s));
  EXPECT_FALSE(ran);

  // The kept thread still takes new work without another start; a job that
  // throws does not take it down.
  ASSERT_EQ(runner.Submit([] { throw std::runtime_error("boom"); }),
            TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(runner.WaitIdle(20s));
  ASSERT_EQ(runner.Submit([&] { ran = true; }), TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(runner.WaitIdle(20s));
  EXPECT_TRUE(ran);
  EXPECT_EQ(starts, 1);
}

// Bounded wait for a condition of the runner.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskRunnerTest, SparesWaitReadySoSubmitsStartNoThreadThemselves) {
  const std::thread::id submitter = std::this_thread::get_id();
  std::atomic<int> started_by_submit{0};
  TaskRunner runner(TaskRunner::Options{.start_thread =
                                            [&](std::function<void()> body) {
                                              if (std::this_thread::get_id() == submitter)
                                                ++started_by_submit;
                                              return std::thread(std::move(body));
                                            },
                                        .spare_threads = 4});
  const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  std::atomic<int> job_nice{-100};
  // Nothing is ready yet: the first submit starts its own thread, and the
  // runner makes spares behind it.
  ASSERT_EQ(
      runner.Submit([&] { job_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }),
      TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(runner.WaitIdle(20s));
  // Four stand ready, the submit's own thread among them once it is done.
  ASSERT_TRUE(Eventually([&] { return runner.Threads() >= 4; })) << runner.Threads();
  EXPECT_EQ(started_by_submit, 1);
  if (process_nice + platform::kBackgroundNice <= 19) {
    EXPECT_EQ(job_nice, process_nice + platform::kBackgroundNice) << "tasks run below the pages";
  }

  // The spares take the next jobs, and new ones are made to stand ready.
  Gate gate;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(runner.Submit([&] { gate.Arrive(); }), TaskRunner::Submitted::kRunning);
  }
  ASSERT_TRUE(gate.WaitArrived(4));
  EXPECT_EQ(started_by_submit, 1) << "no submit waited for a thread start";
  // Four busy and four more ready.
  EXPECT_TRUE(Eventually([&] { return runner.Threads() >= 8; })) << runner.Threads();
  gate.Open();
  ASSERT_TRUE(runner.WaitIdle(20s));
  EXPECT_EQ(started_by_submit, 1);
}

TEST(TaskRunnerTest, IdleThreadsLeaveAndCloseRefusesNewTasks) {
  TaskRunner runner(TaskRunner::Options{.keep_idle = 20ms});
  ASSERT_EQ(runner.Submit([] {}), TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(runner.WaitIdle(20s));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (runner.Threads() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runner.Threads(), 0u);

  // A thread leaves only when idle; a job running at Close finishes.
  Gate gate;
  ASSERT_EQ(runner.Submit([&] { gate.Arrive(); }), TaskRunner::Submitted::kRunning);
  ASSERT_TRUE(gate.WaitArrived(1));
  runner.Close();
  EXPECT_TRUE(runner.Closed());
  bool ran = false;
  EXPECT_EQ(runner.Submit([&] { ran = true; }), TaskRunner::Submitted::kClosed);
  EXPECT_FALSE(runner.WaitIdle(30ms));
  gate.Open();
  EXPECT_TRUE(runner.WaitIdle(20s));
  EXPECT_FALSE(ran);
}

}  // namespace
