#include "backend/services/core/task_runner.h"

#include <exception>
#include <system_error>
#include <utility>

#include "backend/platform/log.h"
#include "backend/platform/thread_name.h"
#include "backend/platform/thread_priority.h"

namespace services {

TaskRunner::TaskRunner(Options options)
    : max_threads_(options.max_threads == 0 ? 1 : options.max_threads),
      keep_idle_(options.keep_idle),
      starter_(options.start_thread
                   ? std::move(options.start_thread)
                   : [](std::function<void()> body) { return std::thread(std::move(body)); }),
      spare_threads_(options.spare_threads) {
  if (spare_threads_ == 0) return;
  try {
    spare_maker_ = std::thread([this] { MakeSpares(); });
  } catch (const std::system_error& e) {
    // Submit still starts a thread whenever none is free.
    platform::Logf("[tasks] cannot start the spare thread maker: {}", e.what());
  }
}

TaskRunner::~TaskRunner() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  stopping_ = true;
  ready_.notify_all();
  spare_wanted_.notify_all();
  if (spare_maker_.joinable()) {
    lock.unlock();
    spare_maker_.join();
    lock.lock();
  }
  changed_.wait(lock, [this] { return threads_ == 0; });
  JoinRetired();
}

void TaskRunner::JoinRetired() {
  std::erase_if(retired_, [this](std::thread::id id) {
    auto handle = handles_.extract(id);
    // A spare can retire before its maker has put the handle in place; it
    // is joined on a later call.
    if (handle.empty()) return false;
    // A retired thread only unlocks and returns: the join is short.
    if (handle.mapped().joinable()) handle.mapped().join();
    return true;
  });
}

void TaskRunner::AskForSpares() {
  if (!spare_maker_.joinable() || !WantsSpare()) return;
  spares_wanted_ = true;
  spare_wanted_.notify_one();
}

void TaskRunner::MakeSpares() {
  platform::NameThisThread("task-spares");
  // Threads inherit the maker's priority as they start.
  platform::LowerThisThreadPriority();
  std::unique_lock lock(mutex_);
  while (true) {
    spare_wanted_.wait(lock, [this] { return stopping_ || spares_wanted_; });
    if (stopping_) return;
    spares_wanted_ = false;
    while (!stopping_ && WantsSpare()) {
      JoinRetired();
      // Counted before the start so that Submit hands its job to the thread
      // on its way instead of starting another.
      const size_t running = threads_++;
      ++starting_;
      lock.unlock();
      std::thread thread;
      try {
        thread = starter_([this] { Work(); });
      } catch (const std::system_error& e) {
        platform::Logf("[tasks] cannot start a spare thread ({} running): {}", running, e.what());
      }
      lock.lock();
      if (!thread.joinable()) {
        // Submit starts threads itself again until the next ask.
        --threads_;
        --starting_;
        changed_.notify_all();
        break;
      }
      const std::thread::id id = thread.get_id();
      handles_.emplace(id, std::move(thread));
    }
  }
}

TaskRunner::Submitted TaskRunner::Submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (closed_) return Submitted::kClosed;
  jobs_.push_back(std::move(job));
  if (idle_ + starting_ >= jobs_.size()) {
    ready_.notify_one();
    AskForSpares();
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
    // On its way to this job: a submit meanwhile does not count it as
    // missing, and neither does the spare maker.
    ++starting_;
  } catch (const std::system_error& e) {
    // Waiting for a busy thread could mean waiting for a long generation;
    // the caller ends the task at once instead.
    jobs_.pop_back();
    platform::Logf("[tasks] cannot start a thread ({} running): {}", threads_, e.what());
    return Submitted::kNoThread;
  }
  AskForSpares();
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
  platform::NameThisThread("task");
  platform::LowerThisThreadPriority();
  std::unique_lock lock(mutex_);
  --starting_;
  while (true) {
    ++idle_;
    ready_.wait_for(lock, keep_idle_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    // Stopping, or idle for long enough: the thread is not needed now.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    AskForSpares();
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
