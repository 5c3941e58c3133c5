#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"
#include "backend/services/update/app_update.h"
#include "backend/web/router.h"
#include "backend/web/server.h"

namespace app {

// What the base-directory search may look at; start-up passes the real
// working directory and program path, tests pass their own.
struct BaseDirProbe {
  std::optional<std::string> working_dir;
  std::optional<std::string> executable_path;
};

// True when <baseDir>/frontend/pages/dashboard.html exists.
bool hasProjectLayout(const std::string& baseDir);

// The installation root: the first of the working directory's parent, the
// working directory, the program folder's parent and the program folder that
// has the project layout, made absolute; ".." when none has.
std::string resolveBaseDir(const BaseDirProbe& probe);
std::string resolveBaseDir();

// Directories under the base directory.
struct AppPaths {
  std::string base;
  std::string Frontend() const { return base + "/frontend"; }
  std::string Pages() const { return base + "/frontend/pages"; }
  std::string ImageOutput() const { return base + "/outputs/images"; }
  std::string VideoOutput() const { return base + "/outputs/videos"; }
  std::string MultimodalOutput() const { return base + "/outputs/multimodal"; }
  std::string PageCache() const { return base + "/outputs/page_cache"; }
  std::string Uploads() const { return base + "/uploads"; }
  std::string RefImages() const { return base + "/uploads/ref-images"; }
  std::string Database() const { return base + "/database.db"; }

  // The folders the services work in.
  services::Directories Directories() const;
};

// Creates the six working directories in order, mode 0755, ignoring failures.
void CreateWorkingDirectories(const AppPaths& paths);

// Hands the directories to the handlers.
void ApplyDirectorySettings(const AppPaths& paths);

// The update's settings: the installation root, the release host, and the
// certificate authorities of MORVANE_RELEASE_CA_FILE added to the system's
// (a file that cannot be used is logged and left out).
services::AppUpdateConfig AppUpdateConfigFromEnvironment(const AppPaths& paths);

// A start-up maintenance step over the output directories, such as bringing
// the output library up to date. Its failure is logged and start-up goes on.
using BackfillStep = std::function<platform::Status(const std::string& image_dir,
                                                    const std::string& video_dir)>;
std::vector<BackfillStep>& BackfillSteps();
void RunBackfill(const AppPaths& paths);

// Opens a listener on 127.0.0.1 at the first free port from the start port
// (read from the beginning of `preferred`, 3101 when none) up to `maxPort`.
platform::Result<web::Listener> listenOnAvailablePort(web::Server& server,
                                                      const std::string& preferred, int maxPort);

// The complete router: cross-origin layer, static trees, redirect, pages and
// the /api group, for a server listening on `port`. `state` must outlive it.
std::shared_ptr<web::Router> BuildRouter(const services::AppState& state, const AppPaths& paths,
                                         uint16_t port);

// The start-up sequence; returns only if serving stops.
[[noreturn]] void Main();

}  // namespace app
