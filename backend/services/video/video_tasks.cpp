#include "backend/services/video/video_tasks.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/models/paging.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/canvas_video.h"
#include "backend/services/core/answer_cache.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/video/video_runner.h"

namespace services {
namespace {

constexpr size_t kMaxDeleteIDs = 200;

// The state a list answer is made from, or nothing when it cannot be named
// (then the answer is made afresh and not kept).
std::optional<std::string> listStamp(const VideoTaskContext& context,
                                     const std::string& outputDir) {
  auto tasks = context.db.ChangeStamp();
  if (!tasks.ok()) return std::nullopt;
  auto folder = platform::SettledFolderStamp(outputDir);
  if (!folder) return std::nullopt;
  return *tasks + "|" + *folder + "|" + outputDir + "|" + context.outputSetting;
}

void removeTaskFile(const VideoTaskContext& context, const models::VideoTask& task) {
  auto path = context.files.safePath(task.LocalPath);
  if (!path || !context.files.deletable || !context.files.deletable(*path)) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

nlohmann::ordered_json listEntry(const models::VideoTask& task, const std::string& localPath) {
  nlohmann::ordered_json out = models::ToJSON(task);
  out["local_path"] = localPath;
  out["error"] = cleanVideoTaskError(task.Error);
  // Cleaning may replace the whole text; the page keeps the stored one a
  // click away.
  out["raw_error"] = task.Error;
  return out;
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

std::variant<CreatedVideoTask, VideoTaskError> CreateVideoTask(const VideoTaskContext& context,
                                                               const models::User& user,
                                                               const VideoGenReq& body) {
  if (user.VideoAPIKey.empty()) {
    return VideoTaskError{VideoTaskErrorKind::kInvalid, kVideoKeyMissing};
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
    return VideoTaskError{VideoTaskErrorKind::kInvalid, checked.message()};
  }

  std::string display = normalized.BaseModel;
  if (const nlohmann::json* family = FindVideoModelConfig(normalized.BaseModel)) {
    auto name = family->find("display_name");
    if (name != family->end() && name->is_string()) display = name->get<std::string>();
  }

  // A stopping server takes no new work; the task would only be cut short.
  if (context.runner->Closed()) {
    return VideoTaskError{VideoTaskErrorKind::kUnavailable, kServerStopping};
  }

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
  if (!models::Create(context.db, models::VideoTaskTable(), task).ok()) {
    return VideoTaskError{VideoTaskErrorKind::kInternal, "创建任务失败"};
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
  req.OutputDir = context.outputSetting;
  req.TaskID = static_cast<uint64_t>(task.ID);
  req.Timeout = user.Timeout;
  const int64_t id = task.ID;
  // A task the runner refuses has already ended "failed" with its reason.
  StartVideoTask(*context.runner, context.db, std::move(task), std::move(req), context.timings);
  return CreatedVideoTask{id};
}

std::string VideoTaskListAnswer(const VideoTaskContext& context, int64_t userID, int64_t limit,
                                int64_t page, const std::string& status) {
  // The pages poll this list; an answer is made again only when the tasks,
  // the output folder's entries or its setting changed since it was made.
  const std::string outputDir = context.files.outputDir();
  const std::optional<std::string> stamp = listStamp(context, outputDir);
  const std::string key = fmt::format("{}|{}|{}|{}", userID, limit, page, status);
  if (stamp && context.list_answers) {
    if (auto kept = context.list_answers->Get(*stamp, key)) return *kept;
  }

  const models::VideoTaskListQuery query{userID, status, limit, models::PageOffset(page, limit)};
  const int64_t total = models::CountVideoTasks(context.db, query).value_or(0);
  auto tasks = models::ListVideoTasks(context.db, query);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  // A kept answer may only depend on entries directly in the output folder,
  // which its stamp covers: a page with a stored path pointing anywhere else
  // is made afresh every time.
  bool keep = stamp.has_value() && tasks.ok();
  if (tasks.ok()) {
    for (const auto& task : *tasks) {
      if (keep && !platform::TrimSpace(task.LocalPath).empty()) {
        const std::string stored = context.files.storedPath(task.LocalPath, outputDir);
        keep = !stored.empty() && platform::ParentDir(stored) == outputDir;
      }
      entries.push_back(listEntry(task, context.files.resolve(task, outputDir)));
    }
  }
  nlohmann::ordered_json answer;
  answer["page"] = page;
  answer["page_size"] = limit;
  answer["tasks"] = std::move(entries);
  answer["total"] = total;
  std::string body = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (keep && context.list_answers) context.list_answers->Put(*stamp, key, body);
  return body;
}

std::optional<models::VideoTask> FindVideoTask(const VideoTaskContext& context, int64_t userID,
                                               int64_t id) {
  auto task = models::FindUserVideoTask(context.db, userID, id);
  if (!task.ok()) return std::nullopt;
  return *task;
}

std::optional<nlohmann::ordered_json> ShowVideoTask(const VideoTaskContext& context, int64_t userID,
                                                    int64_t id) {
  auto task = FindVideoTask(context, userID, id);
  if (!task) return std::nullopt;
  task->LocalPath = context.files.resolve(*task, context.files.outputDir());
  std::string raw_error = std::move(task->Error);
  task->Error = cleanVideoTaskError(raw_error);
  nlohmann::ordered_json out = models::ToJSON(*task);
  out["raw_error"] = std::move(raw_error);
  return out;
}

bool DeleteVideoTask(const VideoTaskContext& context, int64_t userID, int64_t id) {
  auto task = FindVideoTask(context, userID, id);
  if (!task) return false;
  removeTaskFile(context, *task);
  (void)models::SoftDeleteUserVideoTasks(context.db, userID, {task->ID});
  return true;
}

std::variant<int64_t, VideoTaskError> BatchDeleteVideoTasks(const VideoTaskContext& context,
                                                            int64_t userID,
                                                            const std::vector<int64_t>& ids) {
  if (ids.empty())
    return VideoTaskError{VideoTaskErrorKind::kInvalid, "please select videos to delete"};
  for (int64_t id : ids) {
    if (id < 0)
      return VideoTaskError{VideoTaskErrorKind::kInvalid, "please select videos to delete"};
  }
  if (ids.size() > kMaxDeleteIDs) {
    return VideoTaskError{VideoTaskErrorKind::kInvalid, "delete up to 200 records at once"};
  }
  auto found = models::FindUserVideoTasksByIDs(context.db, userID, ids);
  const std::vector<models::VideoTask> tasks =
      found.ok() ? *found : std::vector<models::VideoTask>{};
  for (const auto& task : tasks) removeTaskFile(context, task);
  (void)models::SoftDeleteUserVideoTasks(context.db, userID, ids);
  return static_cast<int64_t>(tasks.size());
}

int64_t ClearFailedVideoTasks(const VideoTaskContext& context, int64_t userID) {
  auto found = models::FindUserVideoTasksByStatus(context.db, userID, models::kStatusFailed);
  const std::vector<models::VideoTask> tasks =
      found.ok() ? *found : std::vector<models::VideoTask>{};
  for (const auto& task : tasks) removeTaskFile(context, task);
  (void)models::SoftDeleteUserVideoTasksByStatus(context.db, userID, models::kStatusFailed);
  return static_cast<int64_t>(tasks.size());
}

}  // namespace services
