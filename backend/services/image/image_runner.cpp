#include "backend/services/image/image_runner.h"

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backend/models/db.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

constexpr int kMaxAttempts = 3;

constexpr std::array<std::string_view, 11> kTransientKeywords = {
    "当前分组上游负载已饱和",
    "系统繁忙",
    "稍后再试",
    "upstream",
    "busy",
    "overload",
    "rate limit",
    "temporarily",
    "503",
    "502",
    "504",
};

// What a submitted task carries to its thread.
struct ImageTaskRun {
  models::ImageTask task;
  ImageGenRequest req;
  ImageRunnerHooks hooks;
};

void finishImageTask(models::Database& db, const models::ImageTask& task,
                     const ImageGenRequest& received, const ImageGenResult& result,
                     const std::string& pluginRoot);

// How many live rows took the write: 0 once the task was deleted. A failed
// write cannot be reported to anyone; the task keeps its last state.
// No request waits for these writes: a burst of tasks shares their commits.
platform::Result<int64_t> writeColumns(models::Database& db, int64_t id,
                                       std::vector<models::Assignment> changes) {
  return models::Update(db, models::ImageTaskTable(), {.where = "id = ?", .binds = {id}}, changes,
                        models::Commit::kGathered);
}

}  // namespace

bool isTransientImageError(std::string_view errMsg) {
  const std::string lowered = platform::ToLower(errMsg);
  for (std::string_view keyword : kTransientKeywords) {
    if (lowered.find(platform::ToLower(keyword)) != std::string::npos) return true;
  }
  return false;
}

bool ShouldRetryImageGeneration(const ImageGenRequest& req, std::string_view errMsg, int attempt) {
  if (errMsg.empty() || attempt >= kMaxAttempts || !isTransientImageError(errMsg)) return false;
  const std::string model =
      BuildImageModelID(req.BaseModel, req.AspectRatio, req.Resolution, req.Variant);
  return !isFireflyGPTImageModel(model);
}

void AsyncGenerateImage(models::Database& db, models::ImageTask task, ImageGenRequest req,
                        const ImageRunnerHooks& hooks) {
  const ImageGenRequest received = req;
  (void)writeColumns(db, task.ID, {{"status", std::string(models::kStatusRunning)}});
  // Progress is not stored; each call only refreshes the task's update time.
  ImageProgress progress = [&db, id = task.ID](const std::string&, int) {
    (void)writeColumns(db, id, {{"status", std::string(models::kStatusRunning)}});
  };

  ImageGenResult result;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Whatever goes wrong inside a generation ends as the task's error; a
    // task is never left "running" behind a thrown exception.
    try {
      result = hooks.generate(req, progress);
    } catch (const std::exception& e) {
      result = ImageGenResult{.Error = std::string("image generation failed: ") + e.what()};
    } catch (...) {
      result = ImageGenResult{.Error = "image generation failed"};
    }
    if (!ShouldRetryImageGeneration(req, result.Error, attempt)) break;
    (void)writeColumns(
        db, task.ID,
        {{"status", std::string(models::kStatusRunning)},
         {"error", fmt::format("上游临时不可用，正在重试 {}/3: {}", attempt + 1, result.Error)}});
    hooks.wait(std::chrono::seconds(4 * attempt));
  }

  finishImageTask(db, task, received, result, hooks.plugin_root);
}

namespace {

void finishImageTask(models::Database& db, const models::ImageTask& task,
                     const ImageGenRequest& received, const ImageGenResult& result,
                     const std::string& pluginRoot) {
  const bool failed = !result.Error.empty();
  const std::string status = failed ? models::kStatusFailed : models::kStatusSuccess;
  const std::string error = failed ? result.Error : std::string();
  // A failure keeps only the web address of a picture that was produced but
  // not saved, so the user can still fetch it.
  const bool web_address =
      result.ImageURL.starts_with("http://") || result.ImageURL.starts_with("https://");
  const std::string image_url = failed && !web_address ? std::string() : result.ImageURL;
  const std::string local_path = failed ? std::string() : result.LocalPath;
  const models::Time completed = models::Now();
  auto written = writeColumns(db, task.ID,
                              {{"status", status},
                               {"error", error},
                               {"image_url", image_url},
                               {"local_path", local_path},
                               {"completed_at", models::FormatDBTime(completed)}});
  // The task was deleted while it ran: nothing may show the picture, so it
  // leaves no file and no entry in the output library behind.
  if (written.ok() && *written == 0) {
    RemoveUnclaimedOutput(received.OutputDir, local_path);
    return;
  }
  SyncImageTaskCache(task, received, status, error, image_url, local_path, completed, pluginRoot);
}

}  // namespace

ImageRunnerHooks DefaultImageRunnerHooks(std::function<void(std::chrono::seconds)> wait,
                                         std::string pluginRoot) {
  return {
      .generate =
          [pluginRoot](const ImageGenRequest& r, const ImageProgress& progress) {
            return GenerateImage(r, progress, ImageGenTools{.plugin_root = pluginRoot});
          },
      .wait = std::move(wait),
      .plugin_root = std::move(pluginRoot),
  };
}

bool StartImageTask(TaskRunner& runner, models::Database& db, models::ImageTask task,
                    ImageGenRequest req, ImageRunnerHooks hooks) {
  auto run = std::make_shared<ImageTaskRun>(
      ImageTaskRun{std::move(task), std::move(req), std::move(hooks)});
  const TaskRunner::Submitted submitted = runner.Submit([&db, run] {
    // The job runs once; its request may hold large reference pictures.
    AsyncGenerateImage(db, std::move(run->task), std::move(run->req), run->hooks);
  });
  if (submitted == TaskRunner::Submitted::kRunning) return true;
  // The task was stored "pending"; it ends here instead of waiting for ever.
  finishImageTask(
      db, run->task, run->req,
      ImageGenResult{.Error = submitted == TaskRunner::Submitted::kClosed ? kTaskInterrupted
                                                                          : kTaskNotStarted},
      run->hooks.plugin_root);
  return false;
}

}  // namespace services
