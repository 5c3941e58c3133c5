#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/models/image_task.h"
#include "backend/models/video_task.h"
#include "backend/platform/file_revealer.h"
#include "backend/platform/result.h"
#include "backend/services/core/directories.h"
#include "backend/services/library/task_kind.h"

namespace services {

// Turning a task record into its output file. Records keep the path the
// producer reported, absolute or relative, and it may have gone stale; these
// helpers resolve it without ever taking a relative path outside the output
// directory, or find the task's file again by its number. `dirs` gives the
// output directory settings and the project root.

// Whether `target` lies strictly inside `base` (not the base itself), by
// their absolute paths.
bool pathWithinBase(std::string_view target, std::string_view base);

// A stored path as an absolute path. An absolute path is taken as it is; a
// relative one only where it lands inside `outputDir`: against the project
// root `root`, else by its last element inside `outputDir` (a bare name the
// other way round). Empty when neither lands inside. Existence is not checked.
std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir,
                                       const std::string& root);

// The kind-driven paths behind the named helpers below; the helpers keep
// the names the rest of the workbench knows them by.
std::string TaskOutputDir(const Directories& dirs, TaskKind kind);
std::optional<std::string> SafeTaskLocalPath(const Directories& dirs, TaskKind kind,
                                             std::string_view path);
std::string ResolveTaskLocalPath(const Directories& dirs, TaskKind kind, std::string_view path,
                                 int64_t taskID, const std::string& outputDir);
std::string ResolveTaskFolder(const Directories& dirs, TaskKind kind, std::string_view path);

// The output directories (the settings, or <project root>/outputs/...),
// absolute and created when missing.
std::string imageTaskOutputDir(const Directories& dirs);
std::string videoTaskOutputDir(const Directories& dirs);

// A stored path resolved against the output directory, when something exists
// there; nothing when the path is blank or the directory setting is empty.
std::optional<std::string> safeImageLocalPath(const Directories& dirs, std::string_view path);
std::optional<std::string> safeVideoLocalPath(const Directories& dirs, std::string_view path);

// The task's file: its stored path when that resolves to an existing file,
// else the newest file of the task's number in the output directory; empty
// when there is none.
std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task);
std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task);
// The same for each task of a list, against one reading of the output
// directory (`outputDir`, from imageTaskOutputDir or videoTaskOutputDir).
std::string resolveImageTaskLocalPath(const Directories& dirs, const models::ImageTask& task,
                                      const std::string& outputDir);
std::string resolveVideoTaskLocalPath(const Directories& dirs, const models::VideoTask& task,
                                      const std::string& outputDir);

// The folder of the task's stored file when it exists, else the output directory.
std::string resolveImageTaskFolder(const Directories& dirs, const models::ImageTask& task);
std::string resolveVideoTaskFolder(const Directories& dirs, const models::VideoTask& task);

// Whether a task's file may be deleted: its real path (every symbolic link
// resolved) lies inside the real image or video output folder. A stored path
// may name any file (a plugin reports its own), and a link in our folder may
// point anywhere; deleting a task never reaches outside our folders.
bool DeletableOutputFile(const Directories& dirs, const std::string& path);

// Removes the file a runner saved for a task that was deleted while it ran.
// Only a bare file name inside `outputDir` is the runner's own: a plugin
// may report any path, even the user's own picture, and that stays.
void RemoveUnclaimedOutput(const std::string& outputDir, std::string_view localPath);

// Shows `path` in the file manager: a folder itself, anything else (a file,
// or nothing at all) by its containing folder.
platform::Status revealFile(const platform::FileRevealer& revealer, const std::string& path);

}  // namespace services
