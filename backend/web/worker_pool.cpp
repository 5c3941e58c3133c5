#include "backend/web/worker_pool.h"

#include <exception>
#include <system_error>

#include "backend/platform/log.h"
#include "backend/platform/thread_name.h"

namespace web {

std::thread StartThread(std::function<void()> body) { return std::thread(std::move(body)); }

WorkerPool::WorkerPool(size_t max_threads, ThreadStarter starter, std::string name)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      starter_(std::move(starter)),
      name_(std::move(name)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool WorkerPool::Post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return true;
  try {
    // Room first, so that a started thread is never dropped unjoined.
    threads_.reserve(threads_.size() + 1);
    threads_.push_back(starter_([this] { Work(); }));
  } catch (const std::system_error& e) {
    // Under a process limit the job waits for a running thread; with none
    // running it would wait for ever, so the caller must answer instead.
    platform::Logf("[workers] cannot start a thread ({} running): {}", threads_.size(), e.what());
    if (threads_.empty()) {
      jobs_.pop_back();
      return false;
    }
  }
  return true;
}

void WorkerPool::Work() {
  platform::NameThisThread(name_);
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping with nothing left to do
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      platform::Logf("[recovery] worker job: {}", e.what());
    } catch (...) {
      platform::LogLine("[recovery] worker job: unknown exception");
    }
    lock.lock();
  }
}

}  // namespace web
