#pragma once

#include <string>

namespace platform {

// Addresses built into the program. Operators may override them through the
// environment at start-up; nothing a web request sends can change them.
struct BuiltinSettings {
  std::string upstream_base_url;  // default OpenAI-compatible upstream
  std::string upload_base_url;    // media upload service for reference media
  std::string release_host;       // host name where update manifests and packages live
};

inline constexpr const char* kDefaultUpstreamBaseURL = "https://api.morvane.com";
inline constexpr const char* kDefaultUploadBaseURL = "https://upload.morvane.com";
inline constexpr const char* kDefaultReleaseHost = "releases.morvane.com";

// The built-in values, each replaced by MORVANE_UPSTREAM_BASE_URL,
// MORVANE_UPLOAD_BASE_URL or MORVANE_RELEASE_HOST when that variable is set
// and not blank.
BuiltinSettings BuiltinSettingsFromEnvironment();

// The settings in force. The first call reads the environment; start-up makes
// that call before serving, so later changes of the environment have no effect.
const BuiltinSettings& Builtin();

// Replaces the settings in force. Start-up and tests only: call it before any
// request is served.
void SetBuiltin(BuiltinSettings settings);

}  // namespace platform
