/*
 * Keeps calls to start a program or exit in two lists under one mutex, so code under test can call
 * in from its own threads while the test reads copies.
 */
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "backend/platform/process_control.h"

namespace testing_support {

// The running process as tests see it: ending it is only recorded, and
// detached programs are recorded and, when asked, really started.
class FakeProcessControl : public platform::ProcessControl {
 public:
  explicit FakeProcessControl(int pid = 424242, bool start_for_real = false)
      : pid_(pid), start_for_real_(start_for_real) {}

  int ProcessId() const override { return pid_; }

  platform::Status StartDetached(const platform::DetachedCommand& command) const override {
    {
      std::lock_guard lock(mutex_);
      starts_.push_back(command);
    }
    // Runs after the lock is released, so a slow start does not block the readers, and after the
    // recording, so a start that fails is still in Starts().
    if (start_for_real_) return platform::SystemProcessControl().StartDetached(command);
    return platform::Ok();
  }

  // Returns to the caller, so code after a requested exit keeps running here.
  void ExitAfter(std::chrono::milliseconds delay, int code) const override {
    std::lock_guard lock(mutex_);
    exits_.push_back({delay, code});
  }

  struct Exit {
    std::chrono::milliseconds delay;
    int code;
  };
  std::vector<platform::DetachedCommand> Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::vector<Exit> Exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

 private:
  int pid_;
  bool start_for_real_;
  mutable std::mutex mutex_;
  mutable std::vector<platform::DetachedCommand> starts_;
  mutable std::vector<Exit> exits_;
};

}  // namespace testing_support
