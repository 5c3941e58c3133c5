#include "backend/services/video/video_runner.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "backend/models/user.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/library/generation_cache.h"

namespace services {
namespace {

constexpr std::chrono::minutes kDefaultRunTimeout{30};

struct RunningTasks {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
};

RunningTasks& Running() {
  static RunningTasks running;
  return running;
}

void writeColumns(models::Database& db, int64_t id,
                  const std::vector<models::Assignment>& changes) {
  // A failed write cannot be reported to anyone; the run goes on.
  (void)models::UpdateVideoTask(db, id, changes);
}

VideoRunHooks runnerHooks(models::Database& db, int64_t id, const VideoTimings& timings) {
  return VideoRunHooks{
      // Progress is not stored; each call only refreshes the task's update time.
      .onProgress =
          [&db, id](const std::string&, int) {
            writeColumns(db, id, {{"status", std::string(models::kStatusRunning)}});
          },
      .onSubmitted =
          [&db, id](const std::string& upstreamTaskID) {
            writeColumns(db, id,
                         {{"upstream_task_id", upstreamTaskID},
                          {"submitted_at", models::FormatDBTime(models::Now())}});
          },
      .timings = timings,
  };
}

// Runs a generation; whatever goes wrong inside it ends as the task's error,
// so a task is never left "running" behind a thrown exception.
VideoGenResult guarded(const std::function<VideoGenResult()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return VideoGenResult{.Error = std::string("video generation failed: ") + e.what()};
  } catch (...) {
    return VideoGenResult{.Error = "video generation failed"};
  }
}

void finish(models::Database& db, const models::VideoTask& task, const VideoGenRequest& req,
            const VideoGenResult& result) {
  const bool failed = !result.Error.empty();
  const std::string status = failed ? models::kStatusFailed : models::kStatusSuccess;
  const models::Time completed = models::Now();
  writeColumns(db, task.ID,
               {{"status", status},
                {"error", result.Error},
                {"video_url", result.VideoURL},
                {"local_path", result.LocalPath},
                {"completed_at", models::FormatDBTime(completed)}});
  SyncVideoTaskCache(task, req, status, result.Error, result.VideoURL, result.LocalPath, completed);
}

void startThread(std::function<void()> work) {
  {
    std::lock_guard lock(Running().mutex);
    ++Running().count;
  }
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      platform::Logf("video task runner stopped: {}", e.what());
    }
    std::lock_guard lock(Running().mutex);
    if (--Running().count == 0) Running().idle.notify_all();
  }).detach();
}

// The request of a task picked up after a restart: what the record keeps of
// the choices, and the user's current settings.
VideoGenRequest resumedRequest(const models::VideoTask& task, const models::User& user,
                               const std::string& outputDir) {
  VideoGenRequest req;
  req.Prompt = task.Prompt;
  req.Variant = task.ModelName;
  req.GenerationMode = task.GenerationMode;
  req.AspectRatio = task.AspectRatio;
  req.Resolution = task.Resolution;
  req.Duration = platform::ParseInteger(task.Duration).value_or(0);
  req.APIKey = user.VideoAPIKey;
  req.BaseURL = user.BaseURL;
  req.ProxyURL = user.ProxyURL;
  req.OutputDir = outputDir;
  req.TaskID = static_cast<uint64_t>(task.ID);
  req.Timeout = user.Timeout;
  return req;
}

void interrupt(models::Database& db, const models::VideoTask& task) {
  // A failed write cannot be reported to anyone; the next start tries again.
  (void)MarkVideoTaskInterrupted(db, task.ID);
}

}  // namespace

void AsyncGenerateVideo(models::Database& db, models::VideoTask task, VideoGenRequest req,
                        const VideoTimings& timings) {
  const VideoGenRequest received = req;
  writeColumns(db, task.ID, {{"status", std::string(models::kStatusRunning)}});
  const VideoRunHooks hooks = runnerHooks(db, task.ID, timings);
  VideoGenResult result = guarded([&] { return GenerateVideo(std::move(req), hooks); });
  finish(db, task, received, result);
}

void StartVideoTask(models::Database& db, models::VideoTask task, VideoGenRequest req,
                    const VideoTimings& timings) {
  startThread([&db, task = std::move(task), req = std::move(req), timings]() mutable {
    AsyncGenerateVideo(db, std::move(task), std::move(req), timings);
  });
}

int ResumeVideoTasks(models::Database& db, const std::string& outputDir,
                     const VideoTimings& timings) {
  auto unfinished = models::FindUnfinishedVideoTasks(db);
  if (!unfinished.ok()) {
    platform::Logf("恢复视频任务失败: {}", unfinished.message());
    return 0;
  }
  int resumed = 0;
  for (const auto& task : *unfinished) {
    const std::string upstreamID = platform::TrimSpace(task.UpstreamTaskID);
    auto user = models::First(db, models::UserTable(),
                              models::Query{.where = "id = ?", .binds = {task.UserID}});
    if (upstreamID.empty() || !user.ok() || !user->has_value()) {
      interrupt(db, task);
      continue;
    }
    VideoGenRequest req = resumedRequest(task, **user, outputDir);
    // The run's time counts from when the upstream accepted the task.
    const std::chrono::milliseconds total =
        req.Timeout > 0 ? std::chrono::milliseconds(std::chrono::seconds(req.Timeout))
                        : std::chrono::milliseconds(kDefaultRunTimeout);
    const models::Time submitted = task.SubmittedAt.value_or(models::Now());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(models::Now() - submitted);
    const std::chrono::milliseconds remaining = total - elapsed;
    ++resumed;
    startThread([&db, task, req = std::move(req), upstreamID, remaining, timings] {
      writeColumns(db, task.ID, {{"status", std::string(models::kStatusRunning)}});
      const VideoRunHooks hooks = runnerHooks(db, task.ID, timings);
      VideoGenResult result =
          guarded([&] { return ResumeCanvasVideo(req, upstreamID, remaining, hooks); });
      finish(db, task, req, result);
    });
  }
  return resumed;
}

bool WaitForIdleVideoTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(Running().mutex);
  return Running().idle.wait_for(lock, limit, [] { return Running().count == 0; });
}

}  // namespace services
