#include "backend/main/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backend/handlers/demo/demo_routes.h"
#include "backend/handlers/paths.h"
#include "backend/middleware/local_user.h"
#include "backend/models/db.h"
#include "backend/models/user.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/update/app_update_dir.h"

namespace app {

namespace fs = std::filesystem;

bool hasProjectLayout(const std::string& baseDir) {
  std::error_code ec;
  return fs::exists(fs::path(baseDir) / "frontend" / "pages" / "dashboard.html", ec);
}

std::string resolveBaseDir(const BaseDirProbe& probe) {
  std::vector<fs::path> candidates;
  if (probe.working_dir) {
    fs::path cwd(*probe.working_dir);
    candidates.push_back(cwd.parent_path());
    candidates.push_back(cwd);
  }
  if (probe.executable_path) {
    fs::path folder = fs::path(*probe.executable_path).parent_path();
    candidates.push_back(folder.parent_path());
    candidates.push_back(folder);
  }
  for (const auto& candidate : candidates) {
    if (!hasProjectLayout(candidate.string())) continue;
    std::error_code ec;
    fs::path absolute = fs::absolute(candidate, ec);
    return ec ? candidate.string() : absolute.lexically_normal().string();
  }
  return "..";
}

std::string resolveBaseDir() {
  return resolveBaseDir({platform::CurrentDirectory(), platform::ExecutablePath()});
}

void CreateWorkingDirectories(const AppPaths& paths) {
  for (const auto& dir : {paths.ImageOutput(), paths.VideoOutput(), paths.MultimodalOutput(),
                          paths.PageCache(), paths.Uploads(), paths.RefImages()}) {
    std::error_code ec;
    if (fs::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0755);
  }
}

services::Directories AppPaths::Directories() const {
  return {.base = base,
          .image_output = ImageOutput(),
          .video_output = VideoOutput(),
          .multimodal_output = MultimodalOutput(),
          .page_cache = PageCache(),
          .ref_image_base = RefImages(),
          .app_update_base = base};
}

void ApplyDirectorySettings(const AppPaths& paths) {
  handlers::SetImageOutputDir(paths.ImageOutput());
  handlers::SetVideoOutputDir(paths.VideoOutput());
  handlers::SetMultimodalOutputDir(paths.MultimodalOutput());
  handlers::SetPageCacheDir(paths.PageCache());
  handlers::SetRefImageBaseDir(paths.RefImages());
  services::SetAppUpdateBaseDir(paths.base);
}

std::vector<BackfillStep>& BackfillSteps() {
  static std::vector<BackfillStep> steps;
  return steps;
}

void RunBackfill(const AppPaths& paths) {
  for (const auto& step : BackfillSteps()) {
    auto status = step(paths.ImageOutput(), paths.VideoOutput());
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

namespace {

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
  BackfillSteps().push_back([](const std::string& image_dir, const std::string& video_dir) {
    return services::BackfillGenerationCaches(image_dir, video_dir);
  });
  AppPaths paths{resolveBaseDir()};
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
  }
  CreateWorkingDirectories(paths);
  models::InitDB(paths.Database());
  if (options.demo) {
    if (auto seeded = SeedDemoKeys(*models::DB); !seeded.ok())
      platform::Fatalf("演示密钥写入失败: {}", seeded.message());
  }
  ApplyDirectorySettings(paths);
  RunBackfill(paths);

  web::Server server;
  const char* port_env = std::getenv("PORT");
  std::string preferred = port_env != nullptr ? port_env : "";
  if (preferred.empty()) preferred = "3101";
  auto listener = listenOnAvailablePort(server, preferred, 3110);
  if (!listener.ok()) platform::Fatalf("服务启动失败: {}", listener.message());
  const uint16_t port = listener->port;
  static const services::AppState state{.db = *models::DB,
                                        .dirs = paths.Directories(),
                                        .revealer = platform::SystemFileRevealer(),
                                        .builtin = platform::Builtin(),
                                        .demo = options.demo};
  auto router = BuildRouter(state, paths, port);

  platform::Logf("服务启动: http://localhost:{}", port);
  server.Start(std::move(listener).value(), std::move(router));
  server.Wait();
  platform::FatalLine("server stopped");
}

}  // namespace app
