#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/models/image_task.h"
#include "backend/web/context.h"

namespace handlers {

// POST /api/image/generate
void CreateImageTask(web::Context& context);
// GET /api/image/tasks
void GetImageTasks(web::Context& context);
// GET /api/image/tasks/:id
void GetImageTask(web::Context& context);
// DELETE /api/image/tasks/:id
void DeleteImageTask(web::Context& context);
// POST /api/image/batch-delete
void BatchDeleteImageTasks(web::Context& context);
// POST /api/image/clear-failed
void ClearFailedImageTasks(web::Context& context);
// POST /api/upload/image
void UploadRefImage(web::Context& context);

// The stored error text as the pages show it: garbled phrases repaired, a
// technical preamble and a trailing fallback report dropped.
std::string cleanImageTaskError(std::string_view errMsg);

// A path segment read as a task number; anything else is 0, which matches
// no task.
int64_t TaskIDParam(const web::Context& context);

// The current user's live image task named by the ":id" segment; nothing
// when there is none (or the lookup fails).
std::optional<models::ImageTask> FindImageTaskParam(web::Context& context);

}  // namespace handlers
