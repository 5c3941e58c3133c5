#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/video/file/:id: the task's file, or a redirect to its stored address.
void ServeVideoFile(web::Context& context, const services::AppState& state);
// POST /api/video/tasks/:id/open-folder
void OpenVideoTaskFolder(web::Context& context, const services::AppState& state);
// POST /api/video/batch-download: the selected successful tasks as one ZIP,
// streamed while it is made.
void BatchDownloadVideoTasks(web::Context& context, const services::AppState& state);

}  // namespace handlers
