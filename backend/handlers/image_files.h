#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/image/file/:id: the task's file, or a redirect to its stored address.
void ServeImageFile(web::Context& context);
// POST /api/image/tasks/:id/open-folder
void OpenImageTaskFolder(web::Context& context);
// POST /api/image/batch-download: the selected successful tasks as one ZIP,
// streamed while it is made.
void BatchDownloadImageTasks(web::Context& context);

// The archive entry name of a task: its file's name, else the last element
// of its address (".png" added when it has no extension), else image_<id>.png.
std::string imageZipEntryName(const models::ImageTask& task);

// Receives the bytes of one archive entry.
using ZipEntrySink = std::function<platform::Status(std::string_view data)>;

// Writes the task's picture into an entry: its local file, the bytes of a
// data URL, or a remote address fetched with the user's time-out and proxy
// and passed on as it arrives. On an error the entry holds what came before.
platform::Status writeImageTaskZipEntry(const models::User& user, const models::ImageTask& task,
                                        const ZipEntrySink& entry,
                                        platform::CancelToken cancel = {});

}  // namespace handlers
