#include "backend/services/core/task_runner.h"

#include <exception>
#include <system_error>
#include <utility>

#include "backend/platform/log.h"

namespace services {

TaskRunner::TaskRunner(Options options)
    : max_threads_(options.max_threads == 0 ? 1 : options.max_threads),
      keep_idle_(options.keep_idle),
      starter_(options.start_thread
                   ? std::move(options.start_thread)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }) {}

TaskRunner::~TaskRunner() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  stopping_ = true;
  ready_.notify_all();
  changed_.wait(lock, [this] { return threads_ == 0; });
  JoinRetired();
}

void TaskRunner::JoinRetired() {
  for (const std::thread::id id : retired_) {
    auto handle = handles_.extract(id);
    // A retired thread only unlocks and returns: the join is short.
    if (!handle.empty() && handle.mapped().joinable()) handle.mapped().join();
  }
  retired_.clear();
}

TaskRunner::Submitted TaskRunner::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closed_) return Submitted::kClosed;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    ready_.notify_one();
    return Submitted::kRunning;
  }
  if (threads_ >= max_threads_) return Submitted::kRunning;
  try {
    JoinRetired();
    // The new thread waits for mutex_ before it does anything, so its
    // handle is in place before it can retire.
    std::thread thread = starter_([this] { Work(); });
    const std::thread::id id = thread.get_id();
    handles_.emplace(id, std::move(thread));
    ++threads_;
  } catch (const std::system_error& e) {
    // Waiting for a busy thread could mean waiting for a long generation;
    // the caller ends the task at once instead.
    jobs_.pop_back();
    platform::Logf("[tasks] cannot start a thread ({} running): {}", threads_, e.what());
    return Submitted::kNoThread;
  }
  return Submitted::kRunning;
}

void TaskRunner::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool TaskRunner::Closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool TaskRunner::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return busy_ == 0 && jobs_.empty(); });
}

size_t TaskRunner::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void TaskRunner::Work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait_for(lock, keep_idle_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Stopping, or idle for long enough: the thread is not needed now.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      platform::Logf("[tasks] task stopped: {}", e.what());
    } catch (...) {
      platform::LogLine("[tasks] task stopped: unknown exception");
    }
    // The job's captures go before the runner counts it done, so a waiter
    // never sees it idle while the job still holds something of the caller.
    job = nullptr;
    lock.lock();
    --busy_;
    if (busy_ == 0 && jobs_.empty()) changed_.notify_all();
  }
  --threads_;
  retired_.push_back(std::this_thread::get_id());
  // The owner may be waiting to destroy this object; it joins this thread.
  changed_.notify_all();
}

}  // namespace services
