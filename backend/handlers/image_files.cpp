#include "backend/handlers/image_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/handlers/failure.h"
#include "backend/handlers/image_tasks.h"
#include "backend/middleware/local_user.h"
#include "backend/services/image/image_files.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

struct BatchImageTaskReq {
  std::vector<int64_t> ids;
};

}  // namespace

void ServeImageFile(web::Context& context, const services::AppState& state) {
  auto task = FindImageTaskParam(context, state);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  auto source = services::LocateImageFile(state.dirs, *task);
  if (const auto* local = std::get_if<services::LocalImageFile>(&source)) {
    web::ServeFile(context, local->path);
  } else if (const auto* remote = std::get_if<services::RemoteImageAddress>(&source)) {
    context.Redirect(302, remote->url);
  } else if (auto* data = std::get_if<services::InlineImageData>(&source)) {
    context.Text(200, std::move(data->bytes), data->content_type);
  } else {
    context.Error(404, "image URL not found");
  }
}

void OpenImageTaskFolder(web::Context& context, const services::AppState& state) {
  auto task = FindImageTaskParam(context, state);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  auto shown = services::OpenImageTaskFolder(state, *task);
  if (!shown.status.ok()) {
    context.JSON(500, nlohmann::json{{"error", shown.status.message()}, {"folder", shown.folder}});
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"folder", shown.folder}});
}

void BatchDownloadImageTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto body =
      web::BindJSON<BatchImageTaskReq>(context.request.body, {{"ids", &BatchImageTaskReq::ids}});
  if (!body.ok()) {
    context.Error(400, "请选择要下载的图片");
    return;
  }
  auto tasks = services::ImageTasksToDownload(state, user, body->ids);
  if (!tasks.ok()) {
    AnswerFailure(context, tasks.error());
    return;
  }
  context.response.headers.set(
      web::http::field::content_disposition,
      fmt::format("attachment; filename=\"{}\"", services::ImageZipFileName()));
  context.Stream("application/zip", [dirs = state.dirs, user, tasks = std::move(tasks).value(),
                                     cancel = context.request.cancel](web::ChunkSink& sink) {
    services::WriteImageTasksZip(
        dirs, user, tasks, [&sink](std::string_view bytes) { return sink.Write(bytes); }, cancel);
  });
}

}  // namespace handlers
