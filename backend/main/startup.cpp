#include "backend/main/startup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "backend/handlers/demo/demo_routes.h"
#include "backend/middleware/local_user.h"
#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/limits.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/platform/thread_priority.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/core/project_roots.h"
#include "backend/services/image/inline_pictures.h"
#include "backend/services/image/vips_ready.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/update/app_update.h"
#include "backend/services/video/video_runner.h"

namespace app {

namespace fs = std::filesystem;

void CreateWorkingDirectories(const AppPaths& paths) {
  for (const auto& dir : {paths.ImageOutput(), paths.VideoOutput(), paths.MultimodalOutput(),
                          paths.PageCache(), paths.Uploads(), paths.RefImages()}) {
    std::error_code ec;
    if (fs::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0755);
  }
}

services::Directories AppPaths::Directories(const std::string& project_root,
                                            const std::string& plugin_root) const {
  return {.base = base,
          .image_output = ImageOutput(),
          .video_output = VideoOutput(),
          .multimodal_output = MultimodalOutput(),
          .page_cache = PageCache(),
          .ref_image_base = RefImages(),
          .app_update_base = platform::TrimSpace(base),
          .project_root = project_root,
          .plugin_root = plugin_root,
          .thumbnails = Thumbnails()};
}

std::vector<BackfillStep> StartupBackfillSteps() {
  return {[](const services::AppState& state) {
    return services::BackfillGenerationCaches(state.db, state.dirs.image_output,
                                              state.dirs.video_output, state.dirs.plugin_root);
  }};
}

services::AppUpdateConfig AppUpdateConfigFromEnvironment(const AppPaths& paths) {
  services::AppUpdateConfig config{.base_dir = platform::TrimSpace(paths.base),
                                   .release_host = platform::Builtin().release_host};
  const char* ca_file = std::getenv("MORVANE_RELEASE_CA_FILE");
  if (ca_file != nullptr && !platform::TrimSpace(ca_file).empty()) {
    auto bundle = services::LoadReleaseCABundle(platform::TrimSpace(ca_file));
    if (bundle.ok()) {
      config.ca_bundle = *bundle;
    } else {
      // The system's authorities stay; checks then fail with the TLS error.
      platform::Logf("更新证书文件无法使用: {}", bundle.message());
    }
  }
  return config;
}

void RunBackfill(const services::AppState& state, const std::vector<BackfillStep>& steps) {
  for (const auto& step : steps) {
    auto status = step(state);
    if (!status.ok()) platform::Logf("产出库回填存在错误: {}", status.message());
  }
}

platform::Result<web::Listener> listenOnAvailablePort(web::Server& server,
                                                      const std::string& preferred, int maxPort) {
  int64_t start = 3101;
  if (!preferred.empty()) {
    if (auto parsed = platform::LeadingInteger(preferred)) start = *parsed;
  }
  for (int64_t port = start; port <= maxPort; ++port) {
    if (port < 0 || port > 65535) continue;
    auto listener = server.Listen(static_cast<uint16_t>(port));
    if (listener.ok()) return listener;
  }
  return platform::Error{fmt::format("no free port found from {} to {}", start, maxPort)};
}

platform::Result<StartupOptions> ParseArguments(const std::vector<std::string>& args) {
  StartupOptions options;
  bool base_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--demo") {
      options.demo = true;
    } else if (args[i] == "--base") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return platform::Error{"--base needs a directory"};
      }
      options.demo_base = args[++i];
      base_given = true;
    } else {
      return platform::Error{
          fmt::format("unknown argument: {} (use --demo [--base DIR])", args[i])};
    }
  }
  if (base_given && !options.demo) return platform::Error{"--base only applies with --demo"};
  return options;
}

std::chrono::milliseconds DemoLatencyFromEnvironment() {
  constexpr std::chrono::milliseconds kDefault{1500};
  const char* value = std::getenv("NIVORA_DEMO_LATENCY_MS");
  if (value == nullptr) return kDefault;
  auto parsed = platform::ParseInteger(platform::TrimSpace(value));
  if (!parsed || *parsed < 0 || *parsed > 600000) return kDefault;
  return std::chrono::milliseconds(*parsed);
}

services::VideoTimings DemoVideoTimings(std::chrono::milliseconds latency) {
  services::VideoTimings timings;
  timings.poll_interval = std::clamp(latency, std::chrono::milliseconds(100),
                                     std::chrono::milliseconds(timings.poll_interval));
  return timings;
}

platform::Status SeedDemoKeys(models::Database& db) {
  constexpr const char* kDemoKey = "nivora-demo-key";
  auto user = middleware::getLocalUser(db);
  if (!user.ok()) return user.error();
  std::vector<models::Assignment> changes;
  if (platform::TrimSpace(user->APIKey).empty()) changes.push_back({"api_key", kDemoKey});
  if (platform::TrimSpace(user->VideoAPIKey).empty())
    changes.push_back({"video_api_key", kDemoKey});
  if (changes.empty()) return platform::Ok();
  return models::UpdateUser(db, user->ID, changes);
}

sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

void StopOnSignal(const sigset_t& signals, const services::AppState& state,
                  std::chrono::milliseconds limit) {
  std::thread([signals, &state, limit] {
    int received = 0;
    if (sigwait(&signals, &received) != 0) return;
    platform::Logf("收到停止信号，最多等待 {} 秒让运行中的任务结束", limit.count() / 1000);
    // The drain runs beside this thread, so that a second signal still
    // stops the process at once.
    std::thread([&state, limit] {
      const int64_t ended = services::DrainTasks(*state.runner, state.db, limit, [] {
        platform::LogStdout("服务已停止");
        std::_Exit(0);
      });
      (void)ended;
    }).detach();
    if (sigwait(&signals, &received) != 0) return;
    platform::LogLine("再次收到停止信号，立即停止");
    services::DrainTasks(*state.runner, state.db, std::chrono::milliseconds(0), [] {
      platform::LogStdout("服务已停止");
      std::_Exit(0);
    });
  }).detach();
}

namespace {

// Threads kept ready while tasks are being submitted: the next submit of a
// burst finds one waiting while the runner starts the one after it.
constexpr size_t kSpareTaskThreads = 8;

// Starts the demo upstream and points the built-in addresses at it, exactly
// as the operator's address overrides would. The output library's databases
// sit beside the plugins; the demo keeps them under its own base too.
std::unique_ptr<handlers::demo::DemoServer> startDemo(const AppPaths& paths) {
  auto demo = handlers::demo::DemoServer::Start({.latency = DemoLatencyFromEnvironment()});
  if (!demo.ok()) platform::Fatalf("演示上游启动失败: {}", demo.message());
  platform::BuiltinSettings builtin = platform::Builtin();
  builtin.upstream_base_url = (*demo)->BaseURL();
  builtin.upload_base_url = (*demo)->BaseURL();
  platform::SetBuiltin(std::move(builtin));
  for (const auto& [name, file] : {std::pair{"MORVANE_IMAGE_PLUGIN", "plugins/image/main.py"},
                                   std::pair{"MORVANE_VIDEO_PLUGIN", "plugins/video/main.py"}}) {
    if (std::getenv(name) == nullptr) ::setenv(name, (paths.base + "/" + file).c_str(), 1);
  }
  platform::Logf("演示模式: 演示上游 {}，数据目录 {}", (*demo)->BaseURL(), paths.base);
  return std::move(demo).value();
}

}  // namespace

[[noreturn]] void Main(const StartupOptions& options) {
  // Every thread started from here on inherits the mask, so the stop
  // signals reach only the thread that waits for them.
  const sigset_t stop_signals = BlockStopSignals();
  // The three roots are found once, here, and passed on from now on.
  const services::ProjectRoots roots = services::FindProjectRoots(services::ProcessRootProbe());
  // Every connection, file and database costs a descriptor; a low default
  // soft limit would refuse clients long before the machine runs short.
  platform::RaiseOpenFileLimit();
  AppPaths paths{roots.base_dir};
  std::string task_files_root = roots.task_files_root;
  std::unique_ptr<handlers::demo::DemoServer> demo;
  if (options.demo) {
    std::string root = paths.base;
    std::string base = options.demo_base.empty() ? root + "/.demo" : options.demo_base;
    std::error_code ec;
    fs::path absolute = fs::absolute(base, ec);
    paths =
        AppPaths{.base = ec ? base : absolute.lexically_normal().string(), .frontend_root = root};
    std::error_code made;
    fs::create_directories(paths.base, made);
    demo = startDemo(paths);
    // The demo's files live under its own base, and so do the paths it stores.
    task_files_root = paths.base;
  }
  CreateWorkingDirectories(paths);
  static const std::unique_ptr<models::Database> db = models::InitDB(paths.Database());
  if (options.demo) {
    if (auto seeded = SeedDemoKeys(*db); !seeded.ok())
      platform::Fatalf("演示密钥写入失败: {}", seeded.message());
  }
  static const services::AppUpdater updater(AppUpdateConfigFromEnvironment(paths));
  static const services::AppState state{
      .db = *db,
      .dirs = paths.Directories(task_files_root, roots.plugin_root),
      .revealer = platform::SystemFileRevealer(),
      .builtin = platform::Builtin(),
      .demo = options.demo,
      .updater = &updater,
      .video_timings =
          options.demo ? DemoVideoTimings(DemoLatencyFromEnvironment()) : services::VideoTimings{},
      // A few threads wait ready during a burst of submits, so that no
      // submit pays for a thread start.
      .runner = std::make_shared<services::TaskRunner>(
          services::TaskRunner::Options{.spare_threads = kSpareTaskThreads})};
  // Tasks and half-written files the last process left behind are settled
  // before the output library copies the tasks and anything serves them.
  services::RecoverInterruptedWork(state.db, state.dirs);
  services::MoveInlinePicturesToFiles(state.db, state.dirs);
  RunBackfill(state, StartupBackfillSteps());

  web::Server server;
  const char* port_env = std::getenv("PORT");
  std::string preferred = port_env != nullptr ? port_env : "";
  if (preferred.empty()) preferred = "3101";
  auto listener = listenOnAvailablePort(server, preferred, 3110);
  if (!listener.ok()) platform::Fatalf("服务启动失败: {}", listener.message());
  const uint16_t port = listener->port;
  // Video tasks the upstream had accepted before the last stop are polled
  // again; the user has already paid for them.
  services::ResumeVideoTasks(*state.runner, state.db, state.dirs.video_output,
                             state.dirs.plugin_root, state.video_timings);
  auto router = BuildRouter(state, paths, port);
  StopOnSignal(stop_signals, state, kStopDrainLimit);

  platform::Logf("服务启动: http://localhost:{}", port);
  auto started = server.Start(std::move(listener).value(), std::move(router));
  if (!started.ok()) platform::Fatalf("服务启动失败: {}", started.message());
  std::thread([] {
    // libvips takes tens of milliseconds to start; the first thumbnail,
    // upload or finished picture should not wait for it. Not at a lower
    // priority: threads libvips starts now would inherit it.
    (void)services::VipsReady();
    // Prompts queued for the search index before the last stop are indexed
    // now rather than by the first search.
    platform::LowerThisThreadPriority();
    (void)models::IndexQueuedImagePrompts(state.db);
  }).detach();
  server.Wait();
  platform::FatalLine("server stopped");
}

}  // namespace app
