#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// POST /api/video/generate
void CreateVideoTask(web::Context& context, const services::AppState& state);
// GET /api/video/tasks
void GetVideoTasks(web::Context& context, const services::AppState& state);
// GET /api/video/tasks/:id
void GetVideoTask(web::Context& context, const services::AppState& state);
// DELETE /api/video/tasks/:id
void DeleteVideoTask(web::Context& context, const services::AppState& state);
// POST /api/video/batch-delete
void BatchDeleteVideoTasks(web::Context& context, const services::AppState& state);
// POST /api/video/clear-failed
void ClearFailedVideoTasks(web::Context& context, const services::AppState& state);

}  // namespace handlers
