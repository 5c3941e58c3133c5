#include "backend/main/startup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "backend/models/db.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/core/project_roots.h"
#include "backend/services/library/generation_cache.h"

namespace app {

namespace fs = std::filesystem;

void CreateWorkingDirectories(const AppPaths& paths) {
  for (const auto& dir : {paths.ImageOutput(), paths.VideoOutput(), paths.MultimodalOutput(),
                          paths.PageCache(), paths.Uploads(), paths.RefImages()}) {
    std::error_code ec;
    if (fs::create_directories(dir, ec) && !ec) ::chmod(dir.c_str(), 0755);
  }
}

services::Directories AppPaths::Directories(const std::string& project_root) const {
  return {.base = base,
          .image_output = ImageOutput(),
          .video_output = VideoOutput(),
          .multimodal_output = MultimodalOutput(),
          .page_cache = PageCache(),
          .ref_image_base = RefImages(),
          .app_update_base = platform::TrimSpace(base),
          .project_root = project_root};
}

std::vector<BackfillStep> StartupBackfillSteps() {
  return {[](const services::AppState& state) {
    return services::BackfillGenerationCaches(state.db, state.dirs.image_output,
                                              state.dirs.video_output);
  }};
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

[[noreturn]] void Main() {
  // The three roots are found once, here, and passed on from now on.
  const services::ProjectRoots roots = services::FindProjectRoots(services::ProcessRootProbe());
  AppPaths paths{roots.base_dir};
  CreateWorkingDirectories(paths);
  static const std::unique_ptr<models::Database> db = models::InitDB(paths.Database());
  static const services::AppState state{.db = *db,
                                        .dirs = paths.Directories(roots.task_files_root),
                                        .revealer = platform::SystemFileRevealer(),
                                        .builtin = platform::Builtin()};
  RunBackfill(state, StartupBackfillSteps());

  web::Server server;
  const char* port_env = std::getenv("PORT");
  std::string preferred = port_env != nullptr ? port_env : "";
  if (preferred.empty()) preferred = "3101";
  auto listener = listenOnAvailablePort(server, preferred, 3110);
  if (!listener.ok()) platform::Fatalf("服务启动失败: {}", listener.message());
  const uint16_t port = listener->port;
  auto router = BuildRouter(state, paths, port);

  platform::Logf("服务启动: http://localhost:{}", port);
  server.Start(std::move(listener).value(), std::move(router));
  server.Wait();
  platform::FatalLine("server stopped");
}

}  // namespace app
