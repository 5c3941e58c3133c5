/*
 * Keeps one process-wide set of addresses, filled on first use from the environment or the
 * defaults unless SetBuiltin() supplies it first. Both ways in share a single once-flag and a
 * single optional.
 */
#include "backend/platform/builtin_settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "backend/platform/strings.h"

namespace platform {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  std::string trimmed = TrimSpace(value);
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::optional<BuiltinSettings>& currentSettings() {
  static std::optional<BuiltinSettings> current;
  return current;
}

std::once_flag& initOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

BuiltinSettings BuiltinSettingsFromEnvironment() {
  return BuiltinSettings{
      .upstream_base_url = fromEnv("MORVANE_UPSTREAM_BASE_URL", kDefaultUpstreamBaseURL),
      .upload_base_url = fromEnv("MORVANE_UPLOAD_BASE_URL", kDefaultUploadBaseURL),
      .release_host = fromEnv("MORVANE_RELEASE_HOST", kDefaultReleaseHost),
  };
}

const BuiltinSettings& Builtin() {
  std::call_once(initOnce(), [] {
    if (!currentSettings()) currentSettings() = BuiltinSettingsFromEnvironment();
  });
  return *currentSettings();
}

void SetBuiltin(BuiltinSettings settings) {
  // Spending the flag first waits out a first read already running in Builtin() and keeps a later
  // call from starting one, so the assignment below is not overtaken.
  std::call_once(initOnce(), [] {});
  currentSettings() = std::move(settings);
}

}  // namespace platform
