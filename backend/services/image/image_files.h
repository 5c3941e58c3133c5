#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"
#include "backend/services/upstream/remote_download.h"

namespace services {

// An image task's file for the browser, its folder for the file manager and
// several tasks as one ZIP archive.

// Where a task's picture is: a file here, an address to send the browser to,
// or nothing.
struct LocalImageFile {
  std::string path;
};
struct RemoteImageAddress {
  std::string url;
};
// The picture of a stored data address, served from here: browsers refuse
// to follow a redirect to one.
struct InlineImageData {
  std::string content_type;
  std::string bytes;
};
using ImageFileSource =
    std::variant<std::monostate, LocalImageFile, RemoteImageAddress, InlineImageData>;

// The task's existing file, else the picture of its stored data address,
// else its stored address when that can travel in a header and is not this
// task's own file route (that would send the browser back here), else
// nothing.
ImageFileSource LocateImageFile(const Directories& dirs, const models::ImageTask& task);

// The extension ("png", "jpg", "gif", "webp", "bmp") of the picture format
// that a file's first bytes show; empty when none matches.
std::string PictureExtension(std::string_view head);

// The name a task's picture is saved under from the browser: the prompt's
// first words (letters and digits of any script, other runs as "-", at most
// 40 characters), "_" and the task number, and the extension of the format
// the file's first bytes show (the stored name always ends in .png, whatever
// the producer sent); "image_<id>" when the prompt leaves nothing.
std::string ImageDownloadName(const models::ImageTask& task, const std::string& path);

// The folder shown for a task and, when showing it failed, why.
struct FolderShown {
  std::string folder;
  platform::Status status;
};

// Makes the task's folder (the file's folder, else resolveImageTaskFolder)
// when missing and shows it in the file manager.
FolderShown OpenImageTaskFolder(const AppState& state, const models::ImageTask& task);

// The archive entry name of a task: its file's name, else the last element
// of its address (".png" added when it has no extension), else image_<id>.png.
std::string imageZipEntryName(const Directories& dirs, const models::ImageTask& task);

// The time of a task's archive entry: its local file's modification time,
// else the task's completion time.
std::optional<int64_t> imageZipEntryTime(const Directories& dirs, const models::ImageTask& task);

// Writes the task's picture into an entry: its local file, the bytes of a
// data URL, or a remote address fetched with the user's time-out and proxy
// and passed on as it arrives. On an error the entry holds what came before.
platform::Status writeImageTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::ImageTask& task, const ByteSink& entry,
                                        platform::CancelToken cancel = {});

// The user's successful tasks among `ids` (1 to 100 of them) that have
// something to download.
Outcome<std::vector<models::ImageTask>> ImageTasksToDownload(const AppState& state,
                                                             const models::User& user,
                                                             const std::vector<int64_t>& ids);

// The archive's file name: images_<local YYYYMMDD_HHMMSS>.zip.
std::string ImageZipFileName();

// Streams the archive of `tasks` into `output` (false from it: the client is
// gone and nothing more is fetched). A failed entry stays with what was
// written before the failure.
void WriteImageTasksZip(const Directories& dirs, const models::User& user,
                        const std::vector<models::ImageTask>& tasks,
                        const std::function<bool(std::string_view)>& output,
                        platform::CancelToken cancel);

}  // namespace services
