#pragma once

#include <chrono>
#include <string>

#include "backend/models/db.h"
#include "backend/models/video_task.h"
#include "backend/services/catalog/video_request.h"
#include "backend/services/video/video.h"

namespace services {

// Runs one stored video task to its end: marks it running, generates,
// records the upstream's task id as soon as it is known, writes the outcome
// and mirrors a finished task into the output library.
void AsyncGenerateVideo(models::Database& db, models::VideoTask task, VideoGenRequest req,
                        const VideoTimings& timings = {});

// Starts AsyncGenerateVideo on a detached thread of its own.
void StartVideoTask(models::Database& db, models::VideoTask task, VideoGenRequest req,
                    const VideoTimings& timings = {});

// At start-up: every live task left "pending" or "running". One the upstream
// had accepted is polled again with what remains of its time, with its
// user's current key, address, proxy and time-out, then saved into
// `outputDir`; one it had not ends "failed" as interrupted. Returns how many
// were picked up again.
int ResumeVideoTasks(models::Database& db, const std::string& outputDir,
                     const VideoTimings& timings = {});

// Waits until no task started here is still running, or the limit passes;
// true when none is. For an orderly end of tests and tools.
bool WaitForIdleVideoTasks(std::chrono::milliseconds limit);

}  // namespace services
