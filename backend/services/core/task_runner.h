#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace services {

// Starts a thread running `body`. Throws std::system_error when the system
// refuses a new thread, as std::thread does; tests pass one that refuses.
using TaskThreadStarter = std::function<std::thread(std::function<void()> body)>;

// Runs background tasks, each on a thread of its own while it runs, so that
// hundreds of tasks blocked on a slow upstream all make progress at once.
// Threads start only when no kept one is free, up to `max_threads`, and stay
// for the next task until they have been idle for `keep_idle`; a failed
// thread start is an answer, never an exception. Task threads run below the
// process's priority: answering the pages comes first.
class TaskRunner {
 public:
  struct Options {
    // Beyond this many threads, tasks wait in order for a free one.
    size_t max_threads = 1024;
    std::chrono::milliseconds keep_idle{30000};
    TaskThreadStarter start_thread;  // the plain std::thread when empty
    // Idle threads kept ready ahead of demand by a thread of the runner's
    // own, so that a burst of submits finds a thread waiting instead of
    // paying for a thread start each (a fraction of a millisecond). Zero:
    // threads start only on demand, inside Submit.
    size_t spare_threads = 0;
  };

  enum class Submitted {
    kRunning,   // a thread has it, or will once one is free
    kClosed,    // Close was called: no new tasks
    kNoThread,  // the system refused a thread; the job was dropped
  };

  TaskRunner() : TaskRunner(Options{}) {}
  explicit TaskRunner(Options options);
  // Waits for every submitted job to end.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  [[nodiscard]] Submitted Submit(std::function<void()> job);

  // Refuses every later Submit; jobs already taken go on.
  void Close();
  bool Closed() const;

  // Waits until no job is running or waiting, or the limit passes; true
  // when none is.
  bool WaitIdle(std::chrono::milliseconds limit);

  // Threads alive now, busy or kept.
  size_t Threads() const;

  // How this runner starts its threads; short-lived helper threads of a
  // request start the same way, so a refused start meets them too.
  const TaskThreadStarter& ThreadStarter() const { return starter_; }

 private:
  // A task thread's loop.
  void Work();
  // Joins the threads that have left Work; mutex_ held.
  void JoinRetired();
  // The spare maker's loop: starts threads while fewer than spare_threads_
  // are idle or on their way.
  void MakeSpares();
  // Asks the spare maker for more when fewer are ready than wanted; mutex_ held.
  void AskForSpares();
  // Fewer threads ready than the spares plus the jobs waiting for one.
  bool WantsSpare() const {
    return idle_ + starting_ < spare_threads_ + jobs_.size() && threads_ < max_threads_;
  }

  const size_t max_threads_;
  const std::chrono::milliseconds keep_idle_;
  const TaskThreadStarter starter_;
  const size_t spare_threads_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  // Every thread started, until it is joined after leaving Work. Threads are
  // joined, never detached: a detached thread still unwinding when the
  // process exits can crash the exit.
  std::unordered_map<std::thread::id, std::thread> handles_;
  std::vector<std::thread::id> retired_;
  // Threads started, by the spare maker or by a submit, that have not
  // reached their first wait for work yet: each takes the first job it finds.
  size_t starting_ = 0;
  std::condition_variable spare_wanted_;
  std::thread spare_maker_;
  bool spares_wanted_ = false;  // a Submit found fewer spares than wanted
  size_t idle_ = 0;
  size_t busy_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
};

}  // namespace services
