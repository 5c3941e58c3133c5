/*
 * Binds the image routes to the file handling that takes a task kind: the handlers pass context
 * and state on with TaskKind::kImage and add no logic.
 */
#include "backend/handlers/image_files.h"

#include "backend/handlers/task_files.h"

namespace handlers {

void ServeImageFile(web::Context& context, const services::AppState& state) {
  ServeTaskFile(context, state, services::TaskKind::kImage);
}

void OpenImageTaskFolder(web::Context& context, const services::AppState& state) {
  OpenTaskFolder(context, state, services::TaskKind::kImage);
}

void BatchDownloadImageTasks(web::Context& context, const services::AppState& state) {
  BatchDownloadTasks(context, state, services::TaskKind::kImage);
}

}  // namespace handlers
