#include "backend/handlers/video_tasks.h"

#include <fmt/format.h>

#include "backend/handlers/image_tasks.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_files.h"
#include "backend/web/bind.h"

namespace handlers {
namespace {

int64_t integerOr(const std::optional<std::string>& text, int64_t fallback) {
  if (!text) return fallback;
  return platform::ParseInteger(*text).value_or(0);
}

int statusOf(services::VideoTaskErrorKind kind) {
  switch (kind) {
    case services::VideoTaskErrorKind::kInvalid:
      return 400;
    case services::VideoTaskErrorKind::kNotFound:
      return 404;
    case services::VideoTaskErrorKind::kInternal:
      return 500;
    case services::VideoTaskErrorKind::kUnavailable:
      return 503;
  }
  return 500;
}

}  // namespace

services::VideoTaskContext VideoTaskContextOf(const services::AppState& state) {
  // The state outlives every request, so its folders may be held by reference.
  const services::Directories& dirs = state.dirs;
  services::VideoTaskFiles files{
      .outputDir = [&dirs] { return services::videoTaskOutputDir(dirs); },
      .resolve =
          [&dirs](const models::VideoTask& task, const std::string& outputDir) {
            return services::resolveVideoTaskLocalPath(dirs, task, outputDir);
          },
      .safePath =
          [&dirs](std::string_view path) { return services::safeVideoLocalPath(dirs, path); },
      .storedPath =
          [&dirs](std::string_view path, const std::string& outputDir) {
            return services::resolveGeneratedOutputPath(path, outputDir, dirs.project_root);
          },
      .deletable =
          [&dirs](const std::string& path) { return services::deletableOutputFile(dirs, path); },
  };
  return services::VideoTaskContext{.db = state.db,
                                    .files = std::move(files),
                                    .outputSetting = state.dirs.video_output,
                                    .timings = state.video_timings,
                                    .runner = state.runner.get(),
                                    .list_answers = state.video_list_answers};
}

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
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }
  auto created = services::CreateVideoTask(VideoTaskContextOf(state), user, *body);
  if (auto* failure = std::get_if<services::VideoTaskError>(&created)) {
    context.Error(statusOf(failure->kind), failure->message);
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true},
                                   {"task_id", std::get<services::CreatedVideoTask>(created).id}});
}

void GetVideoTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  int64_t limit = integerOr(context.request.Query("limit"), 50);
  int64_t page = integerOr(context.request.Query("page"), 1);
  if (limit <= 0) limit = 50;
  if (limit > 999) limit = 999;
  if (page <= 0) page = 1;
  context.Text(200,
               services::VideoTaskListAnswer(VideoTaskContextOf(state), user.ID, limit, page,
                                             context.request.QueryOr("status", "")),
               "application/json; charset=utf-8");
}

void GetVideoTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto task = services::ShowVideoTask(VideoTaskContextOf(state), user.ID, TaskIDParam(context));
  if (!task) {
    context.Error(404, "video task not found");
    return;
  }
  context.JSON(200, *task);
}

void DeleteVideoTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  if (!services::DeleteVideoTask(VideoTaskContextOf(state), user.ID, TaskIDParam(context))) {
    context.Error(404, "video task not found");
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}});
}

void BatchDeleteVideoTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  struct BatchReq {
    std::vector<int64_t> IDs;
  };
  auto body = web::BindJSON<BatchReq>(context.request.body, {{"ids", &BatchReq::IDs}});
  if (!body.ok()) {
    context.Error(400, "please select videos to delete");
    return;
  }
  auto deleted = services::BatchDeleteVideoTasks(VideoTaskContextOf(state), user.ID, body->IDs);
  if (auto* failure = std::get_if<services::VideoTaskError>(&deleted)) {
    context.Error(statusOf(failure->kind), failure->message);
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", std::get<int64_t>(deleted)}});
}

void ClearFailedVideoTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  const int64_t deleted = services::ClearFailedVideoTasks(VideoTaskContextOf(state), user.ID);
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", deleted}});
}

}  // namespace handlers
