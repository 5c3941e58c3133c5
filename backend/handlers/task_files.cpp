#include "backend/handlers/task_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "backend/handlers/paths.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_file_search.h"

namespace handlers {
namespace {

std::atomic<const platform::FileRevealer*>& Revealer() {
  static std::atomic<const platform::FileRevealer*> revealer{&platform::SystemFileRevealer()};
  return revealer;
}

std::string AbsoluteOrSame(const std::string& path) {
  auto absolute = platform::AbsolutePath(path);
  return absolute ? *absolute : path;
}

// The output directory of a kind: the trimmed setting, else the default below
// the project root; absolute, and created with its parents.
std::string TaskOutputDir(const std::string& setting, const char* fallback) {
  std::string dir = platform::TrimSpace(setting);
  if (dir.empty()) dir = platform::JoinPath(projectRootDir(), fallback);
  dir = AbsoluteOrSame(dir);
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  return dir;
}

// A stored path is only looked at when it is not blank and the output
// directory setting is not empty.
bool Resolvable(std::string_view path, const std::string& setting) {
  return !platform::TrimSpace(path).empty() && !setting.empty();
}

std::optional<std::string> SafeLocalPath(std::string_view path, const std::string& setting,
                                         const std::string& outputDir) {
  if (!Resolvable(path, setting)) return std::nullopt;
  std::string resolved = resolveGeneratedOutputPath(path, outputDir);
  if (resolved.empty() || !platform::PathExists(resolved)) return std::nullopt;
  return resolved;
}

// The first existing file of the task's number, newest name first. All
// candidates share one folder, so ordering the full paths orders the names.
std::string SearchTaskFile(const std::string& dir, int64_t task_id) {
  std::vector<std::string> found = services::FindTaskFiles(dir, static_cast<uint64_t>(task_id));
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& path : found) {
    if (platform::PathExists(path)) return path;
  }
  return {};
}

}  // namespace

bool hasProjectLayout(const std::string& baseDir) {
  return platform::PathExists(platform::JoinPath(baseDir, "frontend/pages/dashboard.html")) &&
         platform::PathExists(platform::JoinPath(baseDir, "outputs"));
}

std::string findProjectRoot(const ProjectRootProbe& probe) {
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
    if (hasProjectLayout(candidate)) return AbsoluteOrSame(candidate);
  }
  if (!probe.working_dir) return ".";
  return AbsoluteOrSame(*probe.working_dir);
}

const std::string& projectRootDir() {
  static const std::string root =
      findProjectRoot({platform::CurrentDirectory(), platform::ExecutablePath()});
  return root;
}

bool pathWithinBase(std::string_view target, std::string_view base) {
  std::string trimmed_target = platform::TrimSpace(target);
  std::string trimmed_base = platform::TrimSpace(base);
  if (trimmed_target.empty() || trimmed_base.empty()) return false;
  auto absolute_target = platform::AbsolutePath(trimmed_target);
  auto absolute_base = platform::AbsolutePath(trimmed_base);
  if (!absolute_target || !absolute_base) return false;
  // Both are clean absolute paths: the target lies inside exactly when the
  // base and a separator begin it.
  std::string prefix = *absolute_base == "/" ? "/" : *absolute_base + "/";
  if (!platform::StartsWith(*absolute_target, prefix)) return false;
  std::string_view relative = std::string_view(*absolute_target).substr(prefix.size());
  // A name beginning with two dots is refused along with real parent steps.
  return !relative.empty() && !platform::StartsWith(relative, "..");
}

std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir) {
  return resolveGeneratedOutputPath(path, outputDir, projectRootDir());
}

std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir,
                                       const std::string& root) {
  std::string stored = platform::TrimSpace(path);
  if (stored.empty()) return {};
  if (platform::IsAbsolutePath(stored)) return platform::CleanPath(stored);

  std::vector<std::string> candidates;
  auto add = [&](const std::string& dir, std::string_view name) {
    if (!dir.empty()) candidates.push_back(platform::JoinPath(dir, name));
  };
  if (stored.find_first_of("/\\") != std::string::npos) {
    add(root, stored);
    add(outputDir, platform::LastPathElement(stored));
  } else {
    add(outputDir, stored);
    add(root, stored);
  }
  for (const auto& candidate : candidates) {
    std::string absolute = AbsoluteOrSame(candidate);
    if (pathWithinBase(absolute, outputDir)) return absolute;
  }
  return {};
}

std::string imageTaskOutputDir() { return TaskOutputDir(imageOutputDir(), "outputs/images"); }

std::string videoTaskOutputDir() { return TaskOutputDir(videoOutputDir(), "outputs/videos"); }

std::optional<std::string> safeImageLocalPath(std::string_view path) {
  if (!Resolvable(path, imageOutputDir())) return std::nullopt;
  return SafeLocalPath(path, imageOutputDir(), imageTaskOutputDir());
}

std::optional<std::string> safeVideoLocalPath(std::string_view path) {
  if (!Resolvable(path, videoOutputDir())) return std::nullopt;
  return SafeLocalPath(path, videoOutputDir(), videoTaskOutputDir());
}

std::string resolveImageTaskLocalPath(const models::ImageTask& task) {
  return resolveImageTaskLocalPath(task, imageTaskOutputDir());
}

std::string resolveVideoTaskLocalPath(const models::VideoTask& task) {
  return resolveVideoTaskLocalPath(task, videoTaskOutputDir());
}

std::string resolveImageTaskLocalPath(const models::ImageTask& task, const std::string& outputDir) {
  if (auto stored = SafeLocalPath(task.LocalPath, imageOutputDir(), outputDir)) return *stored;
  return SearchTaskFile(outputDir, task.ID);
}

std::string resolveVideoTaskLocalPath(const models::VideoTask& task, const std::string& outputDir) {
  if (auto stored = SafeLocalPath(task.LocalPath, videoOutputDir(), outputDir)) return *stored;
  return SearchTaskFile(outputDir, task.ID);
}

std::string resolveImageTaskFolder(const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(task.LocalPath)) return platform::ParentDir(*stored);
  return imageTaskOutputDir();
}

std::string resolveVideoTaskFolder(const models::VideoTask& task) {
  if (auto stored = safeVideoLocalPath(task.LocalPath)) return platform::ParentDir(*stored);
  return videoTaskOutputDir();
}

void SetFileRevealer(const platform::FileRevealer& revealer) { Revealer() = &revealer; }

platform::Status revealFile(const std::string& path) {
  const platform::FileRevealer& revealer = *Revealer().load();
  if (platform::IsDirectory(path)) return revealer.ShowFolder(path);
  return revealer.ShowFolder(platform::ParentDir(path));
}

}  // namespace handlers
