#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/models/image_task.h"
#include "backend/models/video_task.h"
#include "backend/platform/file_revealer.h"
#include "backend/platform/result.h"

namespace handlers {

// Turning a task record into its output file. Records keep the path the
// producer reported, absolute or relative, and it may have gone stale; these
// helpers resolve it without ever taking a relative path outside the output
// directory, or find the task's file again by its number.

// What the project-root search may look at.
struct ProjectRootProbe {
  std::optional<std::string> working_dir;
  std::optional<std::string> executable_path;
};

// True when both <baseDir>/frontend/pages/dashboard.html and <baseDir>/outputs exist.
bool hasProjectLayout(const std::string& baseDir);

// The first of the working directory, its parent, the program's folder and
// its parent that has the project layout, made absolute; the working
// directory when none has.
std::string findProjectRoot(const ProjectRootProbe& probe);

// findProjectRoot for this process, computed on first use and then kept.
const std::string& projectRootDir();

// Whether `target` lies strictly inside `base` (not the base itself), by
// their absolute paths.
bool pathWithinBase(std::string_view target, std::string_view base);

// A stored path as an absolute path. An absolute path is taken as it is; a
// relative one only where it lands inside `outputDir`: against the project
// root, else by its last element inside `outputDir` (a bare name the other
// way round). Empty when neither lands inside. Existence is not checked.
std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir);
// The same against a given project root.
std::string resolveGeneratedOutputPath(std::string_view path, const std::string& outputDir,
                                       const std::string& root);

// The output directories (the settings, or <project root>/outputs/...),
// absolute and created when missing.
std::string imageTaskOutputDir();
std::string videoTaskOutputDir();

// A stored path resolved against the output directory, when something exists
// there; nothing when the path is blank or the directory setting is empty.
std::optional<std::string> safeImageLocalPath(std::string_view path);
std::optional<std::string> safeVideoLocalPath(std::string_view path);

// The task's file: its stored path when that resolves to an existing file,
// else the newest file of the task's number in the output directory; empty
// when there is none.
std::string resolveImageTaskLocalPath(const models::ImageTask& task);
std::string resolveVideoTaskLocalPath(const models::VideoTask& task);
// The same for each task of a list, against one reading of the output
// directory (`outputDir`, from imageTaskOutputDir or videoTaskOutputDir).
std::string resolveImageTaskLocalPath(const models::ImageTask& task, const std::string& outputDir);
std::string resolveVideoTaskLocalPath(const models::VideoTask& task, const std::string& outputDir);

// The folder of the task's stored file when it exists, else the output directory.
std::string resolveImageTaskFolder(const models::ImageTask& task);
std::string resolveVideoTaskFolder(const models::VideoTask& task);

// The file manager that revealFile starts; the system's unless replaced
// (tests put a fake here). The revealer must outlive its use.
void SetFileRevealer(const platform::FileRevealer& revealer);

// Shows `path` in the file manager: a folder itself, anything else (a file,
// or nothing at all) by its containing folder.
platform::Status revealFile(const std::string& path);

}  // namespace handlers
