#pragma once

#include <chrono>
#include <string>

#include "backend/models/db.h"
#include "backend/models/video_task.h"
#include "backend/services/catalog/video_request.h"
#include "backend/services/core/task_runner.h"
#include "backend/services/video/video.h"

namespace services {

// Runs one stored video task to its end: marks it running, generates,
// records the upstream's task id as soon as it is known, writes the outcome
// and mirrors a finished task into the output library below `pluginRoot`
// (project_roots.h).
void AsyncGenerateVideo(models::Database& db, models::VideoTask task, VideoGenRequest req,
                        const std::string& pluginRoot, const VideoTimings& timings = {});

// Runs AsyncGenerateVideo on the runner. When the runner refuses the task
// (stopping, or no thread to be had) the task ends "failed" at once and the
// answer is false.
bool StartVideoTask(TaskRunner& runner, models::Database& db, models::VideoTask task,
                    VideoGenRequest req, const std::string& pluginRoot,
                    const VideoTimings& timings = {});

// At start-up: every live task left "pending" or "running". One the upstream
// had accepted is polled again with what remains of its time, with its
// user's current key, address, proxy and time-out, then saved into
// `outputDir`; one it had not ends "failed" as interrupted. Returns how many
// were picked up again.
int ResumeVideoTasks(TaskRunner& runner, models::Database& db, const std::string& outputDir,
                     const std::string& pluginRoot, const VideoTimings& timings = {});

}  // namespace services
