#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace platform {

// Fires when the work it guards should stop, such as when the client that
// sent a request goes away. Cheap to copy; every copy shares the same state.
// Upstream calls poll it to stop promptly.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  bool Cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  void Cancel() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled.store(true, std::memory_order_release);
    }
    state_->changed.notify_all();
  }

  // Sleeps for `duration` unless the token fires first. True when cancelled.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, duration, [&] { return Cancelled(); });
  }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable changed;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
