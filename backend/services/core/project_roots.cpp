/*
 * Finds three installation folders from one RootProbe, which FindProjectRoots hands to three
 * independent searches. The first match wins, so the order of candidates matters: the base
 * directory search tries a parent before the folder itself, the task files search does the
 * reverse, and the plugin search climbs from each starting point. Each search has a fallback, so
 * the folder returned may lack the layout it was looking for.
 */
#include "backend/services/core/project_roots.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// How many folders the plugin root search tests from each starting point:
// the point itself and up to five ancestors.
constexpr int kPluginRootSearchDepth = 6;

bool pathExists(const fs::path& path) {
  // An error while looking lands in ec and is not thrown, so one bad candidate does not end a
  // search.
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string absoluteOrSame(const std::string& path) {
  auto absolute = platform::AbsolutePath(path);
  return absolute ? *absolute : path;
}

}  // namespace

RootProbe ProcessRootProbe() {
  RootProbe probe{platform::CurrentDirectory(), platform::ExecutablePath(), std::nullopt};
  if (const char* configured = std::getenv("MORVANE_PROJECT_ROOT")) {
    std::string trimmed = platform::TrimSpace(configured);
    // A value that trims to nothing stays unset, so the plugin search does not get an empty path
    // as its first start.
    if (!trimmed.empty()) probe.configured_root = std::move(trimmed);
  }
  return probe;
}

namespace base_dir {

bool hasProjectLayout(const std::string& baseDir) {
  return pathExists(fs::path(baseDir) / "frontend" / "pages" / "dashboard.html");
}

std::string resolveBaseDir(const RootProbe& probe) {
  std::vector<fs::path> candidates;
  if (probe.working_dir) {
    fs::path cwd(*probe.working_dir);
    // Started in /app/backend, this tests /app before /app/backend.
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
    // Normalising works on the text alone and does not resolve symbolic links. If no absolute form
    // can be had, the candidate is returned as it was tested.
    return ec ? candidate.string() : absolute.lexically_normal().string();
  }
  return "..";
}

}  // namespace base_dir

namespace task_files_root {

bool hasProjectLayout(const std::string& baseDir) {
  return platform::PathExists(platform::JoinPath(baseDir, "frontend/pages/dashboard.html")) &&
         platform::PathExists(platform::JoinPath(baseDir, "outputs"));
}

std::string FindProjectRoot(const RootProbe& probe) {
  std::vector<std::string> candidates;
  if (probe.working_dir) {
    candidates.push_back(*probe.working_dir);
    candidates.push_back(platform::ParentDir(*probe.working_dir));
  }
  if (probe.executable_path) {
    std::string folder = platform::ParentDir(*probe.executable_path);
    candidates.push_back(folder);
    candidates.push_back(platform::ParentDir(folder));
  }
  for (const auto& candidate : candidates) {
    if (hasProjectLayout(candidate)) return absoluteOrSame(candidate);
  }
  if (!probe.working_dir) return ".";
  return absoluteOrSame(*probe.working_dir);
}

}  // namespace task_files_root

namespace plugin_root {

bool hasPluginProjectLayout(const std::string& root) {
  fs::path dir(root);
  return pathExists(dir / "frontend" / "pages" / "dashboard.html") &&
         pathExists(dir / "backend" / "plugin_bridge.py");
}

std::string FindPluginProjectRoot(const RootProbe& probe) {
  std::vector<fs::path> starts;
  // The configured root is only the first place to start: when neither it nor the ancestors tested
  // have the layout, the search moves on to the next start.
  if (probe.configured_root) starts.emplace_back(*probe.configured_root);
  if (probe.working_dir) starts.emplace_back(*probe.working_dir);
  if (probe.executable_path) starts.push_back(fs::path(*probe.executable_path).parent_path());

  for (const fs::path& start : starts) {
    auto dir = platform::AbsoluteCleanPath(start);
    if (!dir) continue;
    // Depth 0 is the start itself: from /a/b/c/d/e/f/g the last folder tested is /a/b, and /a is
    // not reached.
    for (int depth = 0; depth < kPluginRootSearchDepth; ++depth) {
      if (hasPluginProjectLayout(dir->string())) return dir->string();
      // The parent of a filesystem root is the root itself, so the climb ends there instead of
      // testing it again.
      fs::path parent = dir->parent_path();
      if (parent == *dir || parent.empty()) break;
      *dir = parent;
    }
  }
  if (!probe.working_dir) return ".";
  auto absolute = platform::AbsoluteCleanPath(*probe.working_dir);
  return absolute ? absolute->string() : *probe.working_dir;
}

}  // namespace plugin_root

ProjectRoots FindProjectRoots(const RootProbe& probe) {
  return {.base_dir = base_dir::resolveBaseDir(probe),
          .task_files_root = task_files_root::FindProjectRoot(probe),
          .plugin_root = plugin_root::FindPluginProjectRoot(probe)};
}

}  // namespace services
