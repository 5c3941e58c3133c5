#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/process.h"

namespace testing_support {

// A process runner that starts nothing: it finds the programs it was told
// are installed, records every run and answers with the scripted handler.
//
//   FakeProcessRunner runner;
//   runner.Install("curl");
//   runner.on_run = [](const platform::ProcessOptions&) {
//     return platform::ProcessResult{.exit_code = 0, .output = "{}\n__HTTP_STATUS__:200"};
//   };
class FakeProcessRunner : public platform::ProcessRunner {
 public:
  using Handler =
      std::function<platform::Result<platform::ProcessResult>(const platform::ProcessOptions&)>;

  void Install(std::string name) {
    std::lock_guard lock(mutex_);
    installed_.insert(std::move(name));
  }

  platform::Result<std::string> LookPath(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    if (installed_.count(std::string(name)) == 0) {
      return platform::Error{"exec: \"" + std::string(name) +
                             "\": executable file not found in $PATH"};
    }
    return "/fake/bin/" + std::string(name);
  }

  platform::Result<platform::ProcessResult> Run(
      const platform::ProcessOptions& options) const override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(options);
      handler = on_run;
    }
    if (!handler) return platform::ProcessResult{.exit_code = 0};
    return handler(options);
  }

  // Records the start with the program's full path, as the real runner
  // would start it; a program not installed fails to start.
  platform::Status Start(const platform::ProcessOptions& options) const override {
    auto path = LookPath(options.program);
    if (!path.ok()) return path.error();
    std::lock_guard lock(mutex_);
    platform::ProcessOptions started = options;
    started.program = *path;
    starts_.push_back(std::move(started));
    return platform::Ok();
  }

  std::vector<platform::ProcessOptions> Starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  std::vector<platform::ProcessOptions> Runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }

  Handler on_run;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> installed_;
  mutable std::vector<platform::ProcessOptions> runs_;
  mutable std::vector<platform::ProcessOptions> starts_;
};

}  // namespace testing_support
