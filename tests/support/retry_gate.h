#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace testing_support {

// A runner's wait between attempts that a test controls: while the gate is
// closed a waiting runner holds still (at most `limit`, so a test that
// forgets to open it cannot hang), and every wait asked for is recorded.
class RetryGate {
 public:
  explicit RetryGate(std::chrono::seconds limit = std::chrono::seconds(30)) : limit_(limit) {}

  void Close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  // The wait a runner calls.
  void Wait(std::chrono::seconds asked) {
    std::unique_lock lock(mutex_);
    asked_.push_back(asked.count());
    changed_.wait_for(lock, limit_, [this] { return open_; });
  }

  std::vector<int64_t> Asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::chrono::seconds limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::vector<int64_t> asked_;
};

}  // namespace testing_support
