#pragma once

#include <cstdint>
#include <optional>

#include "backend/models/image_task.h"
#include "backend/services/core/app_state.h"
#include "backend/services/library/task_kind.h"
#include "backend/web/context.h"

namespace handlers {

// POST /api/image/generate
void CreateImageTask(web::Context& context, const services::AppState& state);
// GET /api/image/tasks
void GetImageTasks(web::Context& context, const services::AppState& state);
// GET /api/image/tasks/:id
void GetImageTask(web::Context& context, const services::AppState& state);
// DELETE /api/image/tasks/:id
void DeleteImageTask(web::Context& context, const services::AppState& state);
// POST /api/image/batch-delete
void BatchDeleteImageTasks(web::Context& context, const services::AppState& state);
// POST /api/image/clear-failed
void ClearFailedImageTasks(web::Context& context, const services::AppState& state);
// POST /api/upload/image
void UploadRefImage(web::Context& context, const services::AppState& state);

// A path segment read as a task number; anything else is 0, which matches
// no task.
int64_t TaskIDParam(const web::Context& context);

// The current user's live image task named by the ":id" segment; nothing
// when there is none (or the lookup fails).
std::optional<models::ImageTask> FindImageTaskParam(web::Context& context,
                                                    const services::AppState& state);

// The deletions, alike for both kinds of task: DELETE /api/<kind>/tasks/:id,
// POST /api/<kind>/batch-delete and POST /api/<kind>/clear-failed.
void DeleteTask(web::Context& context, const services::AppState& state, services::TaskKind kind);
void BatchDeleteTasks(web::Context& context, const services::AppState& state,
                      services::TaskKind kind);
void ClearFailedTasks(web::Context& context, const services::AppState& state,
                      services::TaskKind kind);

}  // namespace handlers
