#include "backend/services/video/video_tasks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/models/paging.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/canvas_video.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/library/task_files.h"
#include "backend/services/library/task_records.h"
#include "backend/services/video/video_runner.h"

namespace services {
namespace {

nlohmann::ordered_json listEntry(const models::VideoTask& task, const std::string& localPath) {
  return ShownTask(models::ToJSON(task), localPath, cleanVideoTaskError(task.Error), task.Error);
}

}  // namespace

std::string cleanVideoTaskError(std::string_view errMsg) {
  std::string text = platform::TrimSpace(errMsg);
  for (std::string_view prefix : {"plugin generation failed:", "PLUGIN_ERROR:::"}) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    text = platform::TrimSpace(text);
  }
  const std::string lowered = platform::ToLower(text);
  if (lowered.find("upstream error") != std::string::npos ||
      lowered.find("do request failed") != std::string::npos) {
    return "视频上游通道暂时不可用，请稍后重试";
  }
  return text;
}

Outcome<int64_t> CreateVideoTask(const AppState& state, const models::User& user,
                                 const VideoGenReq& body) {
  if (user.VideoAPIKey.empty()) {
    return Failure{FailureKind::kBadInput, kVideoKeyMissing};
  }
  // Only the choices come back from normalization; the references stay as sent.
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
  if (auto checked = NormalizeCanvasVideoRequest(&normalized); !checked.ok()) {
    return Failure{FailureKind::kBadInput, checked.message()};
  }

  std::string display = normalized.BaseModel;
  if (const nlohmann::json* family = FindVideoModelConfig(normalized.BaseModel)) {
    auto name = family->find("display_name");
    if (name != family->end() && name->is_string()) display = name->get<std::string>();
  }

  // A stopping server takes no new work; the task would only be cut short.
  if (state.runner->Closed()) return Failure{FailureKind::kUnavailable, kServerStopping};

  models::VideoTask task;
  task.UserID = user.ID;
  task.ModelDisplay = display;
  task.ModelName =
      BuildVideoModelID(normalized.BaseModel, normalized.AspectRatio, normalized.Duration,
                        normalized.Resolution, normalized.Variant);
  task.Prompt = body.Prompt;
  task.AspectRatio = normalized.AspectRatio;
  task.Duration = std::to_string(normalized.Duration);
  task.Resolution = normalized.Resolution;
  task.GenerationMode = normalized.GenerationMode;
  task.Status = models::kStatusPending;
  if (!models::Create(state.db, models::VideoTaskTable(), task).ok()) {
    return Failure{FailureKind::kLocal, "创建任务失败"};
  }

  VideoGenRequest req;
  req.Prompt = body.Prompt;
  req.BaseModel = normalized.BaseModel;
  req.Variant = normalized.Variant;
  req.GenerationMode = normalized.GenerationMode;
  req.AspectRatio = normalized.AspectRatio;
  req.Duration = normalized.Duration;
  req.Resolution = normalized.Resolution;
  req.APIKey = user.VideoAPIKey;
  req.BaseURL = user.BaseURL;
  req.ProxyURL = user.ProxyURL;
  req.FirstFrameB64 = body.FirstFrameB64;
  req.LastFrameB64 = body.LastFrameB64;
  req.RefImagesB64 = body.RefImagesB64;
  req.RefVideos = body.RefVideos;
  req.RefAudios = body.RefAudios;
  req.OutputDir = state.dirs.video_output;
  req.TaskID = static_cast<uint64_t>(task.ID);
  req.Timeout = user.Timeout;
  const int64_t id = task.ID;
  // A task the runner refuses has already ended "failed" with its reason.
  StartVideoTask(*state.runner, state.db, std::move(task), std::move(req), state.dirs.plugin_root,
                 state.video_timings);
  return id;
}

std::string VideoTaskListAnswer(const AppState& state, int64_t userID, int64_t limit, int64_t page,
                                const std::string& status) {
  const models::VideoTaskListQuery query{userID, status, limit, models::PageOffset(page, limit)};
  auto read = [&]() {
    return TaskListRows<models::VideoTask>{
        .total = models::CountVideoTasks(state.db, query).value_or(0),
        .tasks = models::ListVideoTasks(state.db, query)};
  };
  const TaskListPage list_page{.user_id = userID,
                               .page = page,
                               .limit = limit,
                               .filters = fmt::format("{}:{}", status.size(), status)};
  return KeptTaskListAnswer<models::VideoTask>(state, TaskKind::kVideo, list_page, read, listEntry);
}

std::optional<nlohmann::ordered_json> ShowVideoTask(const AppState& state, int64_t userID,
                                                    int64_t id) {
  auto task = models::FindUserVideoTask(state.db, userID, id);
  if (!task.ok() || !*task) return std::nullopt;
  return ShownTask(models::ToJSON(**task), resolveVideoTaskLocalPath(state.dirs, **task),
                   cleanVideoTaskError((*task)->Error), (*task)->Error);
}

}  // namespace services
