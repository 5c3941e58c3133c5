/*
 * Binds the video routes to the shared task file handlers by passing TaskKind::kVideo; lookups,
 * replies and streaming are done there, so a change in them also reaches these routes.
 */
#include "backend/handlers/video_files.h"

#include "backend/handlers/task_files.h"

namespace handlers {

void ServeVideoFile(web::Context& context, const services::AppState& state) {
  ServeTaskFile(context, state, services::TaskKind::kVideo);
}

void OpenVideoTaskFolder(web::Context& context, const services::AppState& state) {
  OpenTaskFolder(context, state, services::TaskKind::kVideo);
}

void BatchDownloadVideoTasks(web::Context& context, const services::AppState& state) {
  BatchDownloadTasks(context, state, services::TaskKind::kVideo);
}

}  // namespace handlers
