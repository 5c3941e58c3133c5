#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// One value read from a registry key.
struct RegistryValue {
  enum class Type { kMissing, kDword, kQword, kString, kOther };

  Type type = Type::kMissing;
  uint64_t number = 0;  // kDword and kQword
  std::string text;     // kString

  static RegistryValue Dword(uint32_t value) { return {Type::kDword, value, {}}; }
  static RegistryValue Qword(uint64_t value) { return {Type::kQword, value, {}}; }
  static RegistryValue String(std::string value) { return {Type::kString, 0, std::move(value)}; }
  static RegistryValue Other() { return {Type::kOther, 0, {}}; }

  bool IsInteger() const { return type == Type::kDword || type == Type::kQword; }
};

// An open key; destroying it closes the key.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual RegistryValue Value(std::string_view name) const = 0;
};

// Read-only access to the current user's registry hive.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens a key below HKEY_CURRENT_USER for reading values; nothing when the
  // key does not exist or cannot be opened.
  virtual std::unique_ptr<RegistryKey> OpenCurrentUserKey(std::string_view path) const = 0;
};

// The key that holds the current user's Internet settings (the system proxy).
inline constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The machine's registry. Linux has none, so every key is reported missing.
const Registry& SystemRegistry();

}  // namespace platform
