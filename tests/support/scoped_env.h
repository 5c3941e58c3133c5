#pragma once

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/builtin_settings.h"

namespace testing_support {

// Changes the built-in settings (the upstream, upload and release
// addresses) for one test and puts the old ones back on destruction.
//
//   ScopedBuiltin builtin_{[&](auto& s) { s.upload_base_url = upstream_.BaseURL(); }};
class ScopedBuiltin {
 public:
  explicit ScopedBuiltin(const std::function<void(platform::BuiltinSettings&)>& change)
      : saved_(platform::Builtin()) {
    platform::BuiltinSettings settings = saved_;
    change(settings);
    platform::SetBuiltin(settings);
  }
  ~ScopedBuiltin() { platform::SetBuiltin(saved_); }
  ScopedBuiltin(const ScopedBuiltin&) = delete;
  ScopedBuiltin& operator=(const ScopedBuiltin&) = delete;

 private:
  platform::BuiltinSettings saved_;
};

// Sets (or, with nullptr, removes) an environment variable and puts the old
// value back on destruction. Not for tests that run threads reading the
// environment at the same time.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name_.c_str());
    } else {
      ::setenv(name_.c_str(), value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Removes the proxy variables of the machine running the tests, so that
// loopback traffic goes where the test sends it.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      cleared_.emplace_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

// Runs a test in the time zone `tz` (a POSIX TZ value such as "UTC0" or
// "XST-3", which needs no zone files) and puts the old zone back afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    env_.emplace("TZ", tz);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // The variable is put back before the zone is read again.
    env_.reset();
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace testing_support
