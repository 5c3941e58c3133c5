#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {

// Starts a thread running `body`. Throws std::system_error when the system
// refuses a new thread, like std::thread does; tests pass one that refuses.
using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

// The plain std::thread starter.
std::thread StartThread(std::function<void()> body);

// Runs blocking request work off the I/O threads. Threads are started on
// demand, up to `max_threads`, and kept for reuse; jobs beyond that wait in
// order. Every job posted before destruction runs before the destructor returns.
class WorkerPool {
 public:
  // `name` names the pool's threads.
  explicit WorkerPool(size_t max_threads, ThreadStarter starter = StartThread,
                      std::string name = "worker");
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job. False, with the job dropped, when no thread can run it:
  // the pool has no thread and the system refuses to start one.
  [[nodiscard]] bool Post(std::function<void()> job);

 private:
  void Work();

  const size_t max_threads_;
  const ThreadStarter starter_;
  const std::string name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace web
