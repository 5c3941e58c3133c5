#include "backend/services/library/task_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_file_search.h"

namespace services {
namespace {

std::string absoluteOrSame(const std::string& path) {
  auto absolute = platform::AbsolutePath(path);
  return absolute ? *absolute : path;
}

// The output directory of a kind: the trimmed setting, else the default below
// the project root; absolute, and created with its parents.
std::string taskOutputDir(const std::string& setting, const std::string& root,
                          const char* fallback) {
  std::string dir = platform::TrimSpace(setting);
  if (dir.empty()) dir = platform::JoinPath(root, fallback);
  dir = absoluteOrSame(dir);
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  return dir;
}

// A stored path is only looked at when it is not blank and the output
// directory setting is not empty.
bool resolvable(std::string_view path, const std::string& setting) {
  return !platform::TrimSpace(path).empty() && !setting.empty();
}

std::optional<std::string> safeLocalPath(std::string_view path, const std::string& setting,
                                         const std::string& outputDir, const std::string& root) {
  if (!resolvable(path, setting)) return std::nullopt;
  std::string resolved = resolveGeneratedOutputPath(path, outputDir, root);
  if (resolved.empty() || !platform::PathExists(resolved)) return std::nullopt;
  return resolved;
}

// The first existing file of the task's number, newest name first. All
// candidates share one folder, so ordering the full paths orders the names.
std::string searchTaskFile(const std::string& dir, int64_t task_id) {
  std::vector<std::string> found = FindTaskFiles(dir, static_cast<uint64_t>(task_id));
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& path : found) {
    if (platform::PathExists(path)) return path;
  }
  return {};
}

}  // namespace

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
  if (!absolute_target->starts_with(prefix)) return false;
  std::string_view relative = std::string_view(*absolute_target).substr(prefix.size());
  // A name beginning with two dots is refused along with real parent steps.
  return !relative.empty() && !relative.starts_with("..");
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
    std::string absolute = absoluteOrSame(candidate);
    if (pathWithinBase(absolute, outputDir)) return absolute;
  }
  return {};
}

std::string imageTaskOutputDir(const Directories& dirs) {
  return taskOutputDir(dirs.image_output, dirs.project_root, "outputs/images");
}

std::string videoTaskOutputDir(const Directories& dirs) {
  return taskOutputDir(dirs.video_output, dirs.project_root, "outputs/videos");
}

std::optional<std::string> safeImageLocalPath(const Directories& dirs, std::string_view path) {
  if (!resolvable(path, dirs.image_output)) return std::nullopt;
  return safeLocalPath(path, dirs.image_output, imageTaskOutputDir(dirs), dirs.project_root);
}

std::optional<std::string> safeVideoLocalPath(const Directories& dirs, std::string_view path) {
  if (!resolvable(path, dirs.video_output)) return std::nullopt;
  return safeLocalPath(path, dirs.video_output, videoTaskOutputDir(dirs), dirs.project_root);
}

std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task) {
  return resolveImageTaskLocalPath(dirs, task, imageTaskOutputDir(dirs));
}

std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task) {
  return resolveVideoTaskLocalPath(dirs, task, videoTaskOutputDir(dirs));
}

std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task,
                                      const std::string& outputDir) {
  if (auto stored =
          safeLocalPath(task.LocalPath, dirs.image_output, outputDir, dirs.project_root)) {
    return *stored;
  }
  return searchTaskFile(outputDir, task.ID);
}

std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task,
                                      const std::string& outputDir) {
  if (auto stored =
          safeLocalPath(task.LocalPath, dirs.video_output, outputDir, dirs.project_root)) {
    return *stored;
  }
  return searchTaskFile(outputDir, task.ID);
}

std::string resolveImageTaskFolder(const Directories& dirs, const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) return platform::ParentDir(*stored);
  return imageTaskOutputDir(dirs);
}

std::string resolveVideoTaskFolder(const Directories& dirs, const models::VideoTask& task) {
  if (auto stored = safeVideoLocalPath(dirs, task.LocalPath)) return platform::ParentDir(*stored);
  return videoTaskOutputDir(dirs);
}

bool deletableOutputFile(const Directories& dirs, const std::string& path) {
  auto real = [](const std::string& target) -> std::optional<std::string> {
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
  };
  const std::optional<std::string> file = real(path);
  if (!file) return false;
  for (const std::string& folder : {imageTaskOutputDir(dirs), videoTaskOutputDir(dirs)}) {
    const std::optional<std::string> base = real(folder);
    if (base && pathWithinBase(*file, *base)) return true;
  }
  return false;
}

platform::Status revealFile(const platform::FileRevealer& revealer, const std::string& path) {
  if (platform::IsDirectory(path)) return revealer.ShowFolder(path);
  return revealer.ShowFolder(platform::ParentDir(path));
}

}  // namespace services
