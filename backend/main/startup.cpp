#include "backend/main/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backend/handlers/paths.h"
#include "backend/models/db.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/update/app_update_dir.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/video/video_runner.h"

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

[[noreturn]] void Main() {
  BackfillSteps().push_back([](const std::string& image_dir, const std::string& video_dir) {
    return services::BackfillGenerationCaches(image_dir, video_dir);
  });
  AppPaths paths{resolveBaseDir()};
  CreateWorkingDirectories(paths);
  models::InitDB(paths.Database());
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
                                        .builtin = platform::Builtin()};
  // Video tasks the upstream had accepted before the last stop are polled
  // again; the user has already paid for them.
  services::ResumeVideoTasks(state.db, state.dirs.video_output, state.video_timings);
  auto router = BuildRouter(state, paths, port);

  platform::Logf("服务启动: http://localhost:{}", port);
  server.Start(std::move(listener).value(), std::move(router));
  server.Wait();
  platform::FatalLine("server stopped");
}

}  // namespace app
