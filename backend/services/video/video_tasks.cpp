/*
 * Creates video tasks and turns stored ones into the JSON the pages read. A new request goes
 * through a key check, normalization and the storing of a pending row before it is handed to the
 * runner, and a failure in one of those steps returns before a run is started. The list and the
 * single view both build their entries through ShownTask with the error cleaned on reading, so a
 * task looks the same in both while the stored text is passed along unchanged.
 */
#include "backend/services/video/video_tasks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/models/paging.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_video.h"
#include "backend/services/library/task_files.h"
#include "backend/services/library/task_records.h"
#include "backend/services/video/video_runner.h"

namespace services {
namespace {

nlohmann::ordered_json listEntry(const models::VideoTask& task, const std::string& localPath) {
  return ShownTask(models::ToJSON(task), localPath, cleanVideoTaskError(task.Error), task.Error);
}

}  // namespace

// Each prefix is tried once, in this order, with a trim after it, so "plugin generation failed:
// PLUGIN_ERROR::: no frames" comes out as "no frames".
std::string cleanVideoTaskError(std::string_view errMsg) {
  std::string text = platform::TrimSpace(errMsg);
  for (std::string_view prefix : {"plugin generation failed:", "PLUGIN_ERROR:::"}) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    text = platform::TrimSpace(text);
  }
  // The lowered copy serves the search alone; a message with neither phrase is returned in its own
  // case.
  const std::string lowered = platform::ToLower(text);
  if (lowered.find("upstream error") != std::string::npos ||
      lowered.find("do request failed") != std::string::npos) {
    return "视频上游通道暂时不可用，请稍后重试";
  }
  return text;
}

Outcome<int64_t> CreateVideoTask(const AppState& state, const models::User& user,
                                 const VideoGenReq& body) {
  // Checked before the task is stored, so a user without a key leaves no row behind.
  if (user.VideoAPIKey.empty()) {
    return Failure{FailureKind::kBadInput, kVideoKeyMissing};
  }
  // Normalization settles the choices and never touches the references, so
  // the request it accepted is the one that runs.
  VideoGenRequest normalized;
  normalized.BaseModel = body.Model;
  normalized.Variant = body.Variant;
  normalized.GenerationMode = body.GenerationMode;
  normalized.AspectRatio = body.AspectRatio;
  normalized.Duration = body.Duration;
  normalized.Resolution = body.Resolution;
  normalized.FirstFrameB64 = body.FirstFrameB64;
  normalized.LastFrameB64 = body.LastFrameB64;
  normalized.RefImagesB64 = body.RefImagesB64;
  normalized.RefVideos = body.RefVideos;
  normalized.RefAudios = body.RefAudios;
  // Works in place, so the model id and the task below must take their choices from `normalized`,
  // not from `body`.
  if (auto checked = NormalizeCanvasVideoRequest(&normalized); !checked.ok()) {
    return Failure{FailureKind::kBadInput, checked.message()};
  }

  models::VideoTask task;
  task.UserID = user.ID;
  task.ModelDisplay = TaskModelDisplay(TaskKind::kVideo, normalized.BaseModel);
  task.ModelName =
      BuildVideoModelID(normalized.BaseModel, normalized.AspectRatio, normalized.Duration,
                        normalized.Resolution, normalized.Variant);
  task.Prompt = body.Prompt;
  task.AspectRatio = normalized.AspectRatio;
  task.Duration = std::to_string(normalized.Duration);
  task.Resolution = normalized.Resolution;
  task.GenerationMode = normalized.GenerationMode;
  // The run settings and the answer below need task.ID, so the row has to be stored first.
  auto stored = StorePendingTask(state, models::VideoTaskTable(), task);
  if (!stored.ok()) return stored.error();

  // Moved only here, once the task has copied what it needs from the normalized request.
  VideoGenRequest req = std::move(normalized);
  req.Prompt = body.Prompt;
  FillRunSettings(req, TaskKind::kVideo, user, state.dirs.video_output, task.ID);
  // Copied out because the task is moved away in the next call.
  const int64_t id = task.ID;
  // A task the runner refuses has already ended "failed" with its reason.
  StartVideoTask(*state.runner, state.db, std::move(task), std::move(req), state.dirs.plugin_root,
                 state.video_timings);
  return id;
}

std::optional<std::string> VideoTaskListAnswer(const AppState& state, int64_t userID,
                                               const std::optional<std::string>& limit_text,
                                               const std::optional<std::string>& page_text,
                                               const std::string& status, ListRead how) {
  const auto [limit, page] = ListPageBounds(limit_text, page_text);
  const models::VideoTaskListQuery query{userID, status, limit, models::PageOffset(page, limit)};
  // Holds references to locals, so it may run only during this call. A failed count shows as a
  // total of 0.
  auto read = [&]() {
    return TaskListRows<models::VideoTask>{
        .total = models::CountVideoTasks(state.db, query).value_or(0),
        .tasks = models::ListVideoTasks(state.db, query)};
  };
  // The status is written behind its length, "pending" as "7:pending" and an empty one as "0:", so
  // the text itself shows where the status ends.
  const TaskListPage list_page{.user_id = userID,
                               .page = page,
                               .limit = limit,
                               .filters = fmt::format("{}:{}", status.size(), status)};
  return KeptTaskListAnswer<models::VideoTask>(state, TaskKind::kVideo, list_page, read, listEntry,
                                               how);
}

std::optional<nlohmann::ordered_json> ShowVideoTask(const AppState& state, int64_t userID,
                                                    int64_t id) {
  auto task = models::FindUserVideoTask(state.db, userID, id);
  // A failed read and a task that is not there give the same empty answer.
  if (!task.ok() || !*task) return std::nullopt;
  return ShownTask(models::ToJSON(**task), resolveVideoTaskLocalPath(state.dirs, **task),
                   cleanVideoTaskError((*task)->Error), (*task)->Error);
}

}  // namespace services
