#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/platform/process_control.h"
#include "backend/platform/result.h"
#include "backend/services/update/app_version.h"

namespace services {

inline constexpr const char* kAppUpdateProduct = "morvane-nivora";
inline constexpr const char* kAppUpdateManifestPath = "/app-updates/morvane-nivora/manifest.json";
inline constexpr const char* kAppUpdateReleasesPrefix = "/app-updates/morvane-nivora/releases/";

// The release manifest, every member trimmed and the digest lower-cased.
struct appUpdateManifest {
  std::string Product;
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
  std::string Changelog;
};

// The answer to "is there a newer release?".
struct AppUpdateStatus {
  std::string Product = kAppUpdateProduct;
  std::string LocalVersion{ApplicationVersion};
  std::string RemoteVersion;  // left out of the JSON when empty
  bool HasUpdate = false;
  std::string Changelog;  // left out of the JSON when empty
};
nlohmann::ordered_json ToJSON(const AppUpdateStatus& status);

// How large a package may be, as downloaded and as unpacked (declared sizes
// and the bytes actually written).
struct AppUpdateLimits {
  int64_t max_package_bytes = 524'288'000;   // 500 MiB
  int64_t max_unpacked_bytes = 734'003'200;  // 700 MiB
};

// What the update needs from the rest of the program, fixed at start-up.
struct AppUpdateConfig {
  // The installation root (made absolute when used); the work root lies
  // below it in .runtime/app-updates.
  std::string base_dir;
  // The release host's name, as built in or set by the operator.
  std::string release_host;
  // Certificate authorities trusted for the release host (the system's list
  // and the operator's additions); null: the system's list alone.
  std::shared_ptr<const std::string> ca_bundle;
  // Ends this process and starts the helper; never null.
  const platform::ProcessControl* process = &platform::SystemProcessControl();
  AppUpdateLimits limits;
  // How long the server stays up after answering an installation.
  std::chrono::milliseconds exit_delay{1500};
};

// The release host's bare name: a scheme written before it and a trailing
// "/" are dropped.
std::string ReleaseHostName(std::string_view release_host);
// "https://" + release host + the manifest path.
std::string AppUpdateManifestURL(std::string_view release_host);

// The trusted certificate authorities for the release host: the system's
// list plus the certificates of the PEM file `ca_file`.
platform::Result<std::shared_ptr<const std::string>> LoadReleaseCABundle(
    const std::string& ca_file);

// Checks for and installs updates. One per process; installations run one
// at a time.
class AppUpdater {
 public:
  explicit AppUpdater(AppUpdateConfig config) : config_(std::move(config)) {}

  const AppUpdateConfig& config() const { return config_; }

  // Fetches the manifest anew and compares its version with the running one.
  platform::Result<AppUpdateStatus> CheckAppUpdate(const platform::CancelToken& cancel) const;

  // Fetches and checks the manifest, downloads and unpacks the package and
  // starts the helper that swaps the files once this process has ended.
  // The caller ends the process afterwards (ExitAfterInstall).
  platform::Result<AppUpdateStatus> ScheduleAppUpdate(const platform::CancelToken& cancel) const;

  // Ends the process after the configured delay.
  void ExitAfterInstall() const;

  // The last line the helper wrote to its log ("" when there is none), so
  // that the page can tell why a new version did not come up.
  std::string LastUpdateLogLine() const;

 private:
  AppUpdateConfig config_;
  mutable std::mutex appUpdateMu_;
};

// The steps, for tests. Errors carry the user's messages.
namespace detail {

platform::Result<appUpdateManifest> parseAppUpdateManifest(const std::string& manifestURL,
                                                           std::string_view body,
                                                           std::string_view release_host);
platform::Status validateAppUpdateDownloadURL(const std::string& manifestURL,
                                              const std::string& packageURL,
                                              std::string_view release_host);
bool isHTMLContentType(std::string_view contentType);
int compareAppVersions(std::string_view left, std::string_view right);
platform::Result<std::array<uint64_t, 4>> appVersionParts(std::string_view version);
AppUpdateStatus appUpdateStatus(const appUpdateManifest& manifest);

platform::Status downloadAppUpdatePackage(const platform::CancelToken& cancel,
                                          const std::string& packageURL,
                                          const std::string& destination,
                                          const std::string& expectedDigest,
                                          const AppUpdateConfig& config);

}  // namespace detail
}  // namespace services
