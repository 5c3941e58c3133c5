/*
 * Creates, lists, shows and deletes the current user's video tasks. Creation checks the video key,
 * binds the body and lets the service make the task, whose id goes back to the page. The list
 * route may give up on the I/O thread and move to a worker, so it must not write a reply before
 * that choice. The three deleting routes only pass the video kind on to handlers that take the
 * task kind as a parameter.
 */
#include "backend/handlers/video_tasks.h"

#include <fmt/format.h>

#include "backend/handlers/failure.h"
#include "backend/handlers/image_tasks.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/video/video_tasks.h"
#include "backend/web/bind.h"

namespace handlers {

void CreateVideoTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // The key is asked for before anything of the body is looked at.
  if (user.VideoAPIKey.empty()) {
    context.Error(400, services::kVideoKeyMissing);
    return;
  }
  using Req = services::VideoGenReq;
  auto body =
      web::BindJSON<Req>(context.request.body, {
                                                   {"model", &Req::Model, true},
                                                   {"prompt", &Req::Prompt, true},
                                                   {"aspect_ratio", &Req::AspectRatio},
                                                   {"duration", &Req::Duration},
                                                   {"resolution", &Req::Resolution},
                                                   {"variant", &Req::Variant},
                                                   {"generation_mode", &Req::GenerationMode},
                                                   {"first_frame_b64", &Req::FirstFrameB64},
                                                   {"last_frame_b64", &Req::LastFrameB64},
                                                   {"ref_images_b64", &Req::RefImagesB64},
                                                   {"ref_videos", &Req::RefVideos},
                                                   {"ref_audios", &Req::RefAudios},
                                               });
  // Only problems of binding are answered here, with the binder's message added. A request that
  // binds but is refused by the service goes through AnswerFailure below.
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }
  auto created = services::CreateVideoTask(state, user, *body);
  if (!created.ok()) {
    AnswerFailure(context, created.error());
    return;
  }
  // created may be dereferenced only because the failure branch above has returned.
  context.JSON(200, nlohmann::json{{"ok", true}, {"task_id", *created}});
}

void GetVideoTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // As the image list: only a kept page on the I/O thread.
  auto answer = services::VideoTaskListAnswer(
      state, user.ID, context.request.Query("limit"), context.request.Query("page"),
      context.request.QueryOr("status", ""),
      context.OnIOThread() ? services::ListRead::kKeptOnly : services::ListRead::kReadWhenNeeded);
  // No answer means the chosen way of reading could not supply the list. On the I/O thread that is
  // expected when the page is not kept, and the handler returns with nothing written so that a
  // worker can do the slower read. There OnIOThread() is false, which selects kReadWhenNeeded.
  if (!answer) {
    context.MoveToWorker();
    return;
  }
  // The answer is already JSON text, so it is sent as it stands with the content type given by
  // hand; context.JSON would encode it a second time, as a string.
  context.Text(200, *answer, "application/json; charset=utf-8");
}

void GetVideoTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // The lookup takes the user's id as well as the task's, and an empty result becomes a 404.
  auto task = services::ShowVideoTask(state, user.ID, TaskIDParam(context));
  if (!task) {
    context.Error(404, "video task not found");
    return;
  }
  context.JSON(200, *task);
}

// Deleting is shared code, so the kind passed here is what confines it to video tasks; the same
// holds for the two routes below.
void DeleteVideoTask(web::Context& context, const services::AppState& state) {
  DeleteTask(context, state, services::TaskKind::kVideo);
}

void BatchDeleteVideoTasks(web::Context& context, const services::AppState& state) {
  BatchDeleteTasks(context, state, services::TaskKind::kVideo);
}

void ClearFailedVideoTasks(web::Context& context, const services::AppState& state) {
  ClearFailedTasks(context, state, services::TaskKind::kVideo);
}

}  // namespace handlers
