#pragma once

#include "backend/services/core/app_state.h"
#include "backend/services/library/task_kind.h"
#include "backend/web/context.h"

namespace handlers {

// The file routes of both task kinds; what differs between them comes from
// the kind's names.

// GET /api/<kind>/file/:id: the task's file, or a redirect to its stored
// address. Image files also come as thumbnails ("w") and as downloads
// named after the prompt ("download=1").
void ServeTaskFile(web::Context& context, const services::AppState& state, services::TaskKind kind);
// POST /api/<kind>/tasks/:id/open-folder
void OpenTaskFolder(web::Context& context, const services::AppState& state,
                    services::TaskKind kind);
// POST /api/<kind>/batch-download: the selected successful tasks as one ZIP,
// streamed while it is made.
void BatchDownloadTasks(web::Context& context, const services::AppState& state,
                        services::TaskKind kind);

}  // namespace handlers
