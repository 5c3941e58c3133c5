#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/image/file/:id: the task's file, or a redirect to its stored address.
void ServeImageFile(web::Context& context, const services::AppState& state);
// POST /api/image/tasks/:id/open-folder
void OpenImageTaskFolder(web::Context& context, const services::AppState& state);
// POST /api/image/batch-download: the selected successful tasks as one ZIP,
// streamed while it is made.
void BatchDownloadImageTasks(web::Context& context, const services::AppState& state);

}  // namespace handlers
