/*
 * Turns the path stored with an image or video task into a file or folder on disk, and decides
 * which output files may be removed. A lookup picks the kind's directory setting, makes sure that
 * directory exists, resolves the stored path against it and tests that something is there; if not,
 * ResolveTaskLocalPath searches the directory by task number. The functions named for images or
 * videos only pass their kind and the task's fields to the kind-driven ones. Containment is judged
 * by comparing path text, so DeletableOutputFile resolves symbolic links first.
 */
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
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_file_search.h"

namespace services {
namespace {

// When no absolute form can be had the path comes back unchanged, so callers have a string to work
// with in either case.
std::string absoluteOrSame(const std::string& path) {
  auto absolute = platform::AbsolutePath(path);
  return absolute ? *absolute : path;
}

// The output directory of a kind: the trimmed setting, else the default below
// the project root; absolute, and created with its parents.
std::string taskOutputDir(const std::string& setting, const std::string& root,
                          std::string_view fallback) {
  std::string dir = platform::TrimSpace(setting);
  if (dir.empty()) dir = platform::JoinPath(root, fallback);
  dir = absoluteOrSame(dir);
  std::error_code ec;
  // create_directories returns true only when it made the directory, so the mode of a folder that
  // was already there is left alone. An error is dropped and the path is still returned; later
  // lookups in it then simply find nothing.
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
  // Names compare as text, so img_5_20250102_090000.png comes before img_5_20250101_120000.png.
  // The prefix counts before the time: a video_5_ name precedes every img_5_ name.
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& path : found) {
    // The listing behind these names may have been read earlier, so a file that has vanished since
    // is passed over for the next one.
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
  // The closing separator matters: with base /data/out, /data/out/a.png passes and leaves a.png,
  // while /data/out2/a.png and /data/out itself do not.
  if (!absolute_target->starts_with(prefix)) return false;
  std::string_view relative = std::string_view(*absolute_target).substr(prefix.size());
  // A name beginning with two dots is refused along with real parent steps.
  return !relative.empty() && !relative.starts_with("..");
}

std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir,
                                       const std::string& root) {
  std::string stored = platform::TrimSpace(path);
  if (stored.empty()) return {};
  // This returns before the containment test below, so a result does not prove that the file lies
  // in `outputDir`. Code that deletes must ask DeletableOutputFile.
  if (platform::IsAbsolutePath(stored)) return platform::CleanPath(stored);

  std::vector<std::string> candidates;
  auto add = [&](const std::string& dir, std::string_view name) {
    if (!dir.empty()) candidates.push_back(platform::JoinPath(dir, name));
  };
  // With root /app and outputDir /app/outputs/images, "outputs/images/a.png" lands inside through
  // the root. "old/a.png" gives /app/old/a.png, which is outside, so its last element is tried and
  // gives /app/outputs/images/a.png.
  if (stored.find_first_of("/\\") != std::string::npos) {
    add(root, stored);
    add(outputDir, platform::LastPathElement(stored));
  } else {
    add(outputDir, stored);
    add(root, stored);
  }
  // The first candidate inside wins even if no file exists there; the second is not tried for a
  // missing file.
  for (const auto& candidate : candidates) {
    std::string absolute = absoluteOrSame(candidate);
    if (pathWithinBase(absolute, outputDir)) return absolute;
  }
  return {};
}

std::string TaskOutputDir(const Directories& dirs, TaskKind kind) {
  const TaskKindNames& names = NamesOf(kind);
  return taskOutputDir(dirs.*names.output_setting, dirs.project_root, names.output_default);
}

std::optional<std::string> SafeTaskLocalPath(const Directories& dirs, TaskKind kind,
                                             std::string_view path) {
  const std::string& setting = dirs.*NamesOf(kind).output_setting;
  // Tested before TaskOutputDir is called, because that call creates the directory: a blank path
  // or empty setting leaves the disk untouched.
  if (!resolvable(path, setting)) return std::nullopt;
  return safeLocalPath(path, setting, TaskOutputDir(dirs, kind), dirs.project_root);
}

std::string ResolveTaskLocalPath(const Directories& dirs, TaskKind kind, std::string_view path,
                                 int64_t taskID, const std::string& outputDir) {
  const std::string& setting = dirs.*NamesOf(kind).output_setting;
  // An empty setting or blank path only rules out the stored path; the search by number in
  // `outputDir` still runs.
  if (auto stored = safeLocalPath(path, setting, outputDir, dirs.project_root)) return *stored;
  return searchTaskFile(outputDir, taskID);
}

std::string ResolveTaskFolder(const Directories& dirs, TaskKind kind, std::string_view path) {
  // Unlike ResolveTaskLocalPath, a stale path is not followed by a search by number here.
  if (auto stored = SafeTaskLocalPath(dirs, kind, path)) return platform::ParentDir(*stored);
  return TaskOutputDir(dirs, kind);
}

std::string imageTaskOutputDir(const Directories& dirs) {
  return TaskOutputDir(dirs, TaskKind::kImage);
}

std::string videoTaskOutputDir(const Directories& dirs) {
  return TaskOutputDir(dirs, TaskKind::kVideo);
}

std::optional<std::string> safeImageLocalPath(const Directories& dirs, std::string_view path) {
  return SafeTaskLocalPath(dirs, TaskKind::kImage, path);
}

std::optional<std::string> safeVideoLocalPath(const Directories& dirs, std::string_view path) {
  return SafeTaskLocalPath(dirs, TaskKind::kVideo, path);
}

std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task) {
  return resolveImageTaskLocalPath(dirs, task, imageTaskOutputDir(dirs));
}

std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task) {
  return resolveVideoTaskLocalPath(dirs, task, videoTaskOutputDir(dirs));
}

std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task,
                                      const std::string& outputDir) {
  return ResolveTaskLocalPath(dirs, TaskKind::kImage, task.LocalPath, task.ID, outputDir);
}

std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task,
                                      const std::string& outputDir) {
  return ResolveTaskLocalPath(dirs, TaskKind::kVideo, task.LocalPath, task.ID, outputDir);
}

std::string resolveImageTaskFolder(const Directories& dirs, const models::ImageTask& task) {
  return ResolveTaskFolder(dirs, TaskKind::kImage, task.LocalPath);
}

std::string resolveVideoTaskFolder(const Directories& dirs, const models::VideoTask& task) {
  return ResolveTaskFolder(dirs, TaskKind::kVideo, task.LocalPath);
}

bool DeletableOutputFile(const Directories& dirs, const std::string& path) {
  auto real = [](const std::string& target) -> std::optional<std::string> {
    // Given a null buffer, realpath allocates the result, which must be freed once copied. It
    // fails for a path that does not exist, so a missing file counts as not deletable.
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
  };
  const std::optional<std::string> file = real(path);
  if (!file) return false;
  for (TaskKind kind : {TaskKind::kImage, TaskKind::kVideo}) {
    const std::string folder = TaskOutputDir(dirs, kind);
    // The folder has to be resolved too: if it is a link to /mnt/out, the file's real path begins
    // with /mnt/out and would never match the link's own path.
    const std::optional<std::string> base = real(folder);
    if (base && pathWithinBase(*file, *base)) return true;
  }
  return false;
}

void RemoveUnclaimedOutput(const std::string& outputDir, std::string_view localPath) {
  const std::string name = platform::TrimSpace(localPath);
  // "." and ".." hold no separator, so they are refused by name; joined to `outputDir` they would
  // mean the folder itself and its parent.
  if (name.empty() || outputDir.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos) {
    return;
  }
  std::error_code ec;
  // A file that is already gone is no error for remove, so nothing is logged for it. With an error
  // code passed, a failure is reported there rather than thrown.
  std::filesystem::remove(std::filesystem::path(outputDir) / name, ec);
  if (ec) platform::Logf("已删除任务的文件无法删除: {}: {}", name, ec.message());
}

platform::Status revealFile(const platform::FileRevealer& revealer, const std::string& path) {
  if (platform::IsDirectory(path)) return revealer.ShowFolder(path);
  return revealer.ShowFolder(platform::ParentDir(path));
}

}  // namespace services
