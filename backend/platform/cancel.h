#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace platform {

// Fires when the work it guards should stop, such as when the client that
// sent a request goes away. Cheap to copy; every copy shares the same state.
// Upstream calls watch it, or subscribe to it, to stop promptly.
class CancelToken {
  struct State;

 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  bool Cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

  void Cancel() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->cancelled.store(true, std::memory_order_release);
      for (const auto& [id, wake] : state_->wakers) wake();
    }
    state_->changed.notify_all();
  }

  // Calls `wake` when the token fires (at once if it already has), as long
  // as the returned object lives; for waits that cannot watch the token
  // themselves, such as a poll on sockets. `wake` runs under the token's
  // lock, so it must be quick and must not touch the token.
  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), id_(other.id_) {}
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->wakers.erase(id_);
    }

   private:
    friend class CancelToken;
    Subscription(std::shared_ptr<State> state, uint64_t id)
        : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription OnCancel(std::function<void()> wake) const {
    std::lock_guard lock(state_->mutex);
    if (Cancelled()) wake();
    const uint64_t id = ++state_->last_waker;
    state_->wakers.emplace(id, std::move(wake));
    return Subscription(state_, id);
  }

  // Sleeps for `duration` unless the token fires first. True when cancelled.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> duration) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, duration, [&] { return Cancelled(); });
  }

 private:
  // What a token and all its copies share.
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::map<uint64_t, std::function<void()>> wakers;
    uint64_t last_waker = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform
