#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/platform/registry.h"

namespace testing_support {

// A registry held in memory. Keys that were never given a value do not
// exist; OpenKeys() tells how many opened keys are still open.
//
//   FakeRegistry registry;
//   registry.Set(platform::kInternetSettingsKey, "ProxyEnable", platform::RegistryValue::Dword(1));
class FakeRegistry : public platform::Registry {
 public:
  void Set(std::string_view key, std::string_view name, platform::RegistryValue value) {
    std::lock_guard lock(state_->mutex);
    state_->keys[std::string(key)][std::string(name)] = std::move(value);
  }
  // Makes a key exist without values.
  void CreateKey(std::string_view key) {
    std::lock_guard lock(state_->mutex);
    state_->keys[std::string(key)];
  }

  std::unique_ptr<platform::RegistryKey> OpenCurrentUserKey(std::string_view path) const override {
    std::lock_guard lock(state_->mutex);
    auto it = state_->keys.find(std::string(path));
    if (it == state_->keys.end()) return nullptr;
    ++state_->open;
    return std::make_unique<Key>(state_, it->second);
  }

  int OpenKeys() const { return state_->open.load(); }

 private:
  using Values = std::map<std::string, platform::RegistryValue>;
  struct State {
    std::mutex mutex;
    std::map<std::string, Values> keys;
    std::atomic<int> open{0};
  };

  class Key : public platform::RegistryKey {
   public:
    Key(std::shared_ptr<State> state, Values values)
        : state_(std::move(state)), values_(std::move(values)) {}
    ~Key() override { --state_->open; }
    platform::RegistryValue Value(std::string_view name) const override {
      auto it = values_.find(std::string(name));
      return it == values_.end() ? platform::RegistryValue{} : it->second;
    }

   private:
    std::shared_ptr<State> state_;
    Values values_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace testing_support
