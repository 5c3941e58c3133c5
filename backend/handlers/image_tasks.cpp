/*
 * Answers the image task routes for the current user and converts an uploaded reference picture to
 * text. A handler reads the request, calls a service, and turns the result into JSON or an error.
 * The deletions are written once with a TaskKind parameter, and the image versions only fill it
 * in. Listing may start on the I/O thread and finish on a worker, so it must not write an answer
 * before it has one.
 */
#include "backend/handlers/image_tasks.h"

#include "backend/handlers/failure.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/image/image_tasks.h"
#include "backend/services/image/reference_picture.h"
#include "backend/services/library/task_records.h"
#include "backend/web/bind.h"
#include "backend/web/multipart.h"

namespace handlers {
namespace {

// For text that is already serialized JSON: the list service returns the finished page, so it is
// sent as it is instead of going through context.JSON.
constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

int64_t TaskIDParam(const web::Context& context) {
  return platform::ParseInteger(context.request.Param("id")).value_or(0);
}

std::optional<models::ImageTask> FindImageTaskParam(web::Context& context,
                                                    const services::AppState& state) {
  return services::FindImageTask(state, middleware::CurrentUser(context), TaskIDParam(context));
}

void CreateImageTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // Checked before the body is read, so a user without a key is told about the key even when the
  // body is also malformed.
  if (user.APIKey.empty()) {
    context.Error(400, "请先在设置中配置 API Key");
    return;
  }
  using Req = services::ImageGenReq;
  auto body = web::BindJSON<Req>(context.request.body, {
                                                           {"model", &Req::Model, true},
                                                           {"prompt", &Req::Prompt, true},
                                                           {"aspect_ratio", &Req::AspectRatio},
                                                           {"resolution", &Req::Resolution},
                                                           {"variant", &Req::Variant},
                                                           {"ref_image_b64", &Req::RefImageB64},
                                                           {"ref_images_b64", &Req::RefImagesB64},
                                                       });
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }
  auto id = services::CreateImageTask(state, user, *body);
  if (!id.ok()) {
    AnswerFailure(context, id.error());
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"task_id", *id}});
}

void GetImageTasks(web::Context& context, const services::AppState& state) {
  // status, q and model turn into empty strings when absent; limit and page get no default here,
  // so settling a missing one is left to the service.
  const services::ImageTaskPage page{.limit = context.request.Query("limit"),
                                     .page = context.request.Query("page"),
                                     .status = context.request.QueryOr("status", ""),
                                     .q = context.request.QueryOr("q", ""),
                                     .model = context.request.QueryOr("model", "")};
  // On the I/O thread only a kept page is answered; reading one waits for
  // the database, so that runs on a worker.
  auto answer = services::ListImageTasks(
      state, middleware::CurrentUser(context), page,
      context.OnIOThread() ? services::ListRead::kKeptOnly : services::ListRead::kReadWhenNeeded);
  // Nothing has been written yet, so the request can still change threads. On the worker
  // OnIOThread() is false, and the same call then asks for kReadWhenNeeded.
  if (!answer) {
    context.MoveToWorker();
    return;
  }
  context.Text(200, *answer, kJSONType);
}

void GetImageTask(web::Context& context, const services::AppState& state) {
  auto task = FindImageTaskParam(context, state);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  context.JSON(200, services::ShowImageTask(state, std::move(*task)));
}

void DeleteTask(web::Context& context, const services::AppState& state, services::TaskKind kind) {
  // The user's ID goes along with the task number, so the number alone does not decide what is
  // deleted. An id such as "abc" is read as 0 and ends in the 404 below.
  if (!services::DeleteUserTask(state, middleware::CurrentUser(context).ID, kind,
                                TaskIDParam(context))) {
    context.Error(404, std::string(services::NamesOf(kind).task_not_found));
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}});
}

void BatchDeleteTasks(web::Context& context, const services::AppState& state,
                      services::TaskKind kind) {
  struct BatchReq {
    std::vector<int64_t> IDs;
  };
  auto body = web::BindJSON<BatchReq>(context.request.body, {{"ids", &BatchReq::IDs}});
  // The bind error's own text is dropped: a body that does not bind gets the kind's request to
  // select tasks.
  if (!body.ok()) {
    context.Error(400, std::string(services::NamesOf(kind).select_to_delete));
    return;
  }
  auto deleted =
      services::BatchDeleteUserTasks(state, middleware::CurrentUser(context).ID, kind, body->IDs);
  if (!deleted.ok()) {
    AnswerFailure(context, deleted.error());
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", *deleted}});
}

void ClearFailedTasks(web::Context& context, const services::AppState& state,
                      services::TaskKind kind) {
  // There is no failure branch: a count of 0 is still answered with 200.
  const size_t deleted =
      services::ClearFailedUserTasks(state, middleware::CurrentUser(context).ID, kind);
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", deleted}});
}

void DeleteImageTask(web::Context& context, const services::AppState& state) {
  DeleteTask(context, state, services::TaskKind::kImage);
}

void BatchDeleteImageTasks(web::Context& context, const services::AppState& state) {
  BatchDeleteTasks(context, state, services::TaskKind::kImage);
}

void ClearFailedImageTasks(web::Context& context, const services::AppState& state) {
  ClearFailedTasks(context, state, services::TaskKind::kImage);
}

void UploadRefImage(web::Context& context, const services::AppState&) {
  // The picture goes to the converter straight from the request's body.
  auto form = web::ParseMultipartView(context.request.Header("Content-Type"), context.request.body);
  // file points into form, so form must stay alive until the conversion is done. A body that does
  // not parse and a form without an "image" file both give null and share one answer.
  const web::FormPartView* file = form.ok() ? form->File("image") : nullptr;
  if (file == nullptr) {
    context.Error(400, "请选择图片");
    return;
  }
  auto data_url = services::ImageBytesToBase64(file->data, context.request.cancel);
  if (!data_url.ok()) {
    context.Error(400, "图片处理失败");
    return;
  }
  context.JSON(200, nlohmann::json{{"b64", *data_url}});
}

}  // namespace handlers
