#include "backend/services/video/video_runner.h"

#include <functional>
#include <memory>
#include <utility>

#include "backend/models/user.h"
#include "backend/platform/limits.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/task_files.h"
#include "backend/services/library/task_records.h"

namespace services {
namespace {

constexpr std::chrono::minutes kDefaultRunTimeout{30};

// How many live rows took the write: 0 once the task was deleted. A failed
// write cannot be reported to anyone; the run goes on.
// No request waits for these writes: a burst of tasks shares their commits.
platform::Result<int64_t> writeColumns(models::Database& db, int64_t id,
                                       const std::vector<models::Assignment>& changes) {
  return models::Update(db, models::VideoTaskTable(), {.where = "id = ?", .binds = {id}}, changes,
                        models::Commit::kGathered);
}

VideoRunHooks runnerHooks(models::Database& db, int64_t id, const VideoTimings& timings) {
  return VideoRunHooks{
      // Progress is not stored; each call only refreshes the task's update time.
      .onProgress =
          [&db, id](const std::string&, int) {
            (void)writeColumns(db, id, {{"status", std::string(models::kStatusRunning)}});
          },
      .onSubmitted =
          [&db, id](const std::string& upstreamTaskID) {
            (void)writeColumns(db, id,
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
            const VideoGenResult& result, const std::string& pluginRoot) {
  const bool failed = !result.Error.empty();
  const std::string status = failed ? models::kStatusFailed : models::kStatusSuccess;
  const models::Time completed = models::Now();
  auto written = writeColumns(db, task.ID,
                              {{"status", status},
                               {"error", result.Error},
                               {"video_url", result.VideoURL},
                               {"local_path", result.LocalPath},
                               {"completed_at", models::FormatDBTime(completed)}});
  // The task was deleted while it ran: nothing may show the video, so it
  // leaves no file and no entry in the output library behind.
  if (written.ok() && *written == 0) {
    RemoveUnclaimedOutput(req.OutputDir, result.LocalPath);
    return;
  }
  SyncVideoTaskCache(task, req, status, result.Error, result.VideoURL, result.LocalPath, completed,
                     pluginRoot);
}

// Hands the work to the runner; a task it refuses ends "failed" at once
// instead of staying "pending" for ever.
bool submit(TaskRunner& runner, models::Database& db, const models::VideoTask& task,
            const VideoGenRequest& req, const std::string& pluginRoot, std::function<void()> work) {
  const TaskRunner::Submitted submitted = runner.Submit(std::move(work));
  if (submitted == TaskRunner::Submitted::kRunning) return true;
  finish(db, task, req,
         VideoGenResult{.Error = submitted == TaskRunner::Submitted::kClosed ? kTaskInterrupted
                                                                             : kTaskNotStarted},
         pluginRoot);
  return false;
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
  FillRunSettings(req, TaskKind::kVideo, user, outputDir, task.ID);
  return req;
}

void interrupt(models::Database& db, const models::VideoTask& task) {
  // A failed write cannot be reported to anyone; the next start tries again.
  (void)MarkVideoTaskInterrupted(db, task.ID);
}

}  // namespace

void AsyncGenerateVideo(models::Database& db, models::VideoTask task, VideoGenRequest req,
                        const std::string& pluginRoot, const VideoTimings& timings) {
  const VideoGenRequest received = req;
  (void)writeColumns(db, task.ID, {{"status", std::string(models::kStatusRunning)}});
  const VideoRunHooks hooks = runnerHooks(db, task.ID, timings);
  VideoGenResult result = guarded([&] { return GenerateVideo(std::move(req), hooks); });
  finish(db, task, received, result, pluginRoot);
}

bool StartVideoTask(TaskRunner& runner, models::Database& db, models::VideoTask task,
                    VideoGenRequest req, const std::string& pluginRoot,
                    const VideoTimings& timings) {
  // Shared, so that a refused task can still be ended with its request.
  auto run = std::make_shared<std::pair<models::VideoTask, VideoGenRequest>>(std::move(task),
                                                                             std::move(req));
  return submit(runner, db, run->first, run->second, pluginRoot, [&db, run, pluginRoot, timings] {
    // The job runs once; its request may hold large reference pictures.
    AsyncGenerateVideo(db, std::move(run->first), std::move(run->second), pluginRoot, timings);
  });
}

int ResumeVideoTasks(TaskRunner& runner, models::Database& db, const std::string& outputDir,
                     const std::string& pluginRoot, const VideoTimings& timings) {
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
    const std::chrono::milliseconds total = req.Timeout > 0
                                                ? platform::TimeoutFromSeconds(req.Timeout)
                                                : std::chrono::milliseconds(kDefaultRunTimeout);
    const models::Time now = models::Now();
    const models::Time submitted = task.SubmittedAt.value_or(now);
    // Compared before subtracting: a stored time centuries away (an edit
    // straight in the database) must not overflow the difference.
    std::chrono::milliseconds remaining{0};
    if (submitted >= now) {
      remaining = total;
    } else if (submitted >= now - total) {
      remaining = total - std::chrono::duration_cast<std::chrono::milliseconds>(now - submitted);
    }
    ++resumed;
    // A refused pick-up leaves the task as it is; the next start tries again.
    auto taken = runner.Submit([&db, task, req, upstreamID, remaining, pluginRoot, timings] {
      (void)writeColumns(db, task.ID, {{"status", std::string(models::kStatusRunning)}});
      const VideoRunHooks hooks = runnerHooks(db, task.ID, timings);
      VideoGenResult result =
          guarded([&] { return ResumeCanvasVideo(req, upstreamID, remaining, hooks); });
      finish(db, task, req, result, pluginRoot);
    });
    if (taken != TaskRunner::Submitted::kRunning) {
      --resumed;
      platform::Logf("视频任务 {} 暂时无法恢复，下次启动时再试", task.ID);
    }
  }
  return resumed;
}

}  // namespace services
