#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/models/image_task.h"
#include "backend/models/time.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"
#include "backend/services/library/task_entry_name.h"
#include "backend/services/library/task_kind.h"
#include "backend/services/video/video.h"

namespace services {

// A task's file for the browser, its folder for the file manager and several
// tasks as one ZIP archive, for images and videos alike: what differs between
// the kinds comes from their TaskKindNames.

// The user's live task of that kind and id; nothing when there is none (or
// the lookup fails).
std::optional<TaskFileRecord> FindTaskFileRecord(const AppState& state, const models::User& user,
                                                 TaskKind kind, int64_t id);

// Where a task's file is: a file here, an address to send the browser to, or
// nothing.
struct LocalTaskFile {
  std::string path;
};
struct RemoteTaskAddress {
  std::string url;
};
// The picture of a stored data address, served from here: browsers refuse
// to follow a redirect to one.
struct InlineTaskData {
  std::string content_type;
  std::string bytes;
};
using TaskFileSource =
    std::variant<std::monostate, LocalTaskFile, RemoteTaskAddress, InlineTaskData>;

// The task's existing file, else (for a kind with data addresses) the
// picture of its stored data address, else its stored address when that can
// travel in a header and is not the task's own file route (that would send
// the browser back here), else nothing.
TaskFileSource LocateTaskFile(const Directories& dirs, const TaskFileRecord& task);

// The folder shown for a task and, when showing it failed, why.
struct FolderShown {
  std::string folder;
  platform::Status status;
};

// Makes the task's folder when missing and shows it in the file manager:
// for images the folder of the file found (stored or searched for), for
// videos that of the stored file; else the output directory.
FolderShown ShowTaskFolder(const AppState& state, const TaskFileRecord& task);

// The user's successful tasks of the kind among `ids` (1 to 100 of them)
// that have something to download, highest id first.
Outcome<std::vector<TaskFileRecord>> TasksToDownload(const AppState& state,
                                                     const models::User& user, TaskKind kind,
                                                     const std::vector<int64_t>& ids);

// The archive's file name: <images|videos>_<local YYYYMMDD_HHMMSS>.zip.
std::string TaskZipFileName(TaskKind kind);

// Streams the archive of `tasks` into `output` (false from it: the client is
// gone and nothing more is fetched). A failed entry stays with what was
// written before the failure.
void WriteTasksZip(const Directories& dirs, const models::User& user,
                   const std::vector<TaskFileRecord>& tasks,
                   const std::function<bool(std::string_view)>& output, const VideoTimings& timings,
                   const platform::CancelToken& cancel);

// An archive entry being written. `restart` is asked before a download
// starts its body afresh; an entry that already holds data refuses.
using TaskEntrySink = VideoSink;

// The time of a task's archive entry: its local file's modification time,
// else the task's completion time.
std::optional<int64_t> TaskZipEntryTime(const Directories& dirs, const TaskFileRecord& task);

// Writes the task's file into an entry: its local file, the bytes of a data
// address (images), or a remote address fetched with the user's time-out and
// proxy (videos also with the user's video key, through the video download)
// and passed on as it arrives. On an error the entry holds what came before.
platform::Status WriteTaskZipEntry(const Directories& dirs, const models::User& user,
                                   const TaskFileRecord& task, const TaskEntrySink& entry,
                                   const VideoTimings& timings = {},
                                   const platform::CancelToken& cancel = {});

// The same under the names the task API knows them by.
platform::Status writeImageTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::ImageTask& task, const TaskEntrySink& entry,
                                        const platform::CancelToken& cancel = {});
platform::Status writeVideoTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::VideoTask& task, const TaskEntrySink& entry,
                                        const VideoTimings& timings = {},
                                        const platform::CancelToken& cancel = {});

}  // namespace services
