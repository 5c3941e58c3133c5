#pragma once

#include <string>

#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/core/app_state.h"
#include "backend/services/video/video.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/video/file/:id: the task's file, or a redirect to its stored address.
void ServeVideoFile(web::Context& context, const services::AppState& state);
// POST /api/video/tasks/:id/open-folder
void OpenVideoTaskFolder(web::Context& context, const services::AppState& state);
// POST /api/video/batch-download: the selected successful tasks as one ZIP,
// streamed while it is made.
void BatchDownloadVideoTasks(web::Context& context, const services::AppState& state);

// The archive entry name of a task: its file's name, else the last element
// of its address (".mp4" added when it has no extension), else video_<id>.mp4.
std::string videoZipEntryName(const services::Directories& dirs, const models::VideoTask& task);

// Writes the task's video into an entry: its local file, or a remote address
// downloaded with the user's key, proxy and time-out as it arrives. On an
// error the entry holds what came before.
platform::Status writeVideoTaskZipEntry(const services::Directories& dirs, const models::User& user,
                                        const models::VideoTask& task,
                                        const services::VideoSink& entry,
                                        const services::VideoTimings& timings = {},
                                        const platform::CancelToken& cancel = {});

}  // namespace handlers
