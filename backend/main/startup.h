#pragma once

#include <signal.h>

#include <chrono>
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

// Directories under the base directory.
struct AppPaths {
  std::string base;
  // Where the pages come from when they live apart from the working folders
  // (the demo keeps its own base but shows the installation's pages); empty
  // means the base.
  std::string frontend_root;
  std::string Frontend() const {
    return (frontend_root.empty() ? base : frontend_root) + "/frontend";
  }
  std::string Pages() const { return Frontend() + "/pages"; }
  std::string ImageOutput() const { return base + "/outputs/images"; }
  std::string VideoOutput() const { return base + "/outputs/videos"; }
  std::string MultimodalOutput() const { return base + "/outputs/multimodal"; }
  std::string PageCache() const { return base + "/outputs/page_cache"; }
  // Hidden beside the output folders, so no listing of them ever sees it.
  std::string Thumbnails() const { return base + "/outputs/.thumbs"; }
  std::string Uploads() const { return base + "/uploads"; }
  std::string RefImages() const { return base + "/uploads/ref-images"; }
  std::string Database() const { return base + "/database.db"; }

  // The folders the services work in; stored relative task file paths
  // resolve against `project_root`, the plugins are found below `plugin_root`.
  services::Directories Directories(const std::string& project_root,
                                    const std::string& plugin_root) const;
};

// Creates the six working directories in order, mode 0755, ignoring failures.
void CreateWorkingDirectories(const AppPaths& paths);

// The update's settings: the installation root, the release host, and the
// certificate authorities of MORVANE_RELEASE_CA_FILE added to the system's
// (a file that cannot be used is logged and left out).
services::AppUpdateConfig AppUpdateConfigFromEnvironment(const AppPaths& paths);

// A start-up maintenance step over the stored tasks and the output
// directories, such as bringing the output library up to date. Its failure is
// logged and start-up goes on.
using BackfillStep = std::function<platform::Status(const services::AppState& state)>;
// The steps start-up runs, in order.
std::vector<BackfillStep> StartupBackfillSteps();
void RunBackfill(const services::AppState& state, const std::vector<BackfillStep>& steps);

// Opens a listener on 127.0.0.1 at the first free port from the start port
// (read from the beginning of `preferred`, 3101 when none) up to `maxPort`.
platform::Result<web::Listener> listenOnAvailablePort(web::Server& server,
                                                      const std::string& preferred, int maxPort);

// The complete router: cross-origin layer, static trees, redirect, pages and
// the /api group, for a server listening on `port`. `state` must outlive it.
std::shared_ptr<web::Router> BuildRouter(const services::AppState& state, const AppPaths& paths,
                                         uint16_t port);

// What the command line asks for.
struct StartupOptions {
  // Serve with the built-in demo upstream, on a base directory of its own.
  bool demo = false;
  // The demo's base directory; empty means ".demo" under the installation.
  std::string demo_base;
};

// Reads "--demo" and "--base DIR" (demo only); anything else is an error
// naming the argument.
platform::Result<StartupOptions> ParseArguments(const std::vector<std::string>& args);

// The demo's answer latency: NIVORA_DEMO_LATENCY_MS when it holds a
// non-negative number of milliseconds, else 1500 ms.
std::chrono::milliseconds DemoLatencyFromEnvironment();

// The video runs' pauses in demo mode: a status request every latency
// (within 0.1 s and the usual 5 s), so a demo video's few stages show as
// they pass instead of all at once after the first pause.
services::VideoTimings DemoVideoTimings(std::chrono::milliseconds latency);

// Gives the local user the demo keys where it has none, so the demo works
// without any settings.
platform::Status SeedDemoKeys(models::Database& db);

// How long a stop waits for running tasks before ending them as interrupted.
inline constexpr std::chrono::milliseconds kStopDrainLimit{10000};

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts
// later); returns the set for StopOnSignal.
sigset_t BlockStopSignals();

// Starts a thread that waits for one of `signals`, then stops taking new
// tasks, gives the running ones up to `limit`, ends the rest as interrupted
// and ends the process. A second signal ends them at once.
void StopOnSignal(const sigset_t& signals, const services::AppState& state,
                  std::chrono::milliseconds limit);

// The start-up sequence; returns only if serving stops.
[[noreturn]] void Main(const StartupOptions& options = {});

}  // namespace app
