#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "backend/platform/file_revealer.h"

namespace testing_support {

// A file manager that only records the folders it was asked to show, and
// fails with a given text when told to.
class FakeFileRevealer : public platform::FileRevealer {
 public:
  platform::Status ShowFolder(const std::string& folder) const override {
    std::lock_guard lock(mutex_);
    shown_.push_back(folder);
    if (!failure_.empty()) return platform::Error{failure_};
    return platform::Ok();
  }
  std::vector<std::string> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  void FailWith(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> shown_;
  std::string failure_;
};

}  // namespace testing_support
