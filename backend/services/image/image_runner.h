#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/services/core/task_runner.h"
#include "backend/services/image/image.h"
#include "backend/services/image/image_request.h"

namespace services {

// What a runner calls besides the database: the generator and the wait
// between attempts, which tests replace, and the plugin root
// (project_roots.h), below which finished tasks are mirrored.
struct ImageRunnerHooks {
  std::function<ImageGenResult(const ImageGenRequest&, const ImageProgress&)> generate;
  std::function<void(std::chrono::seconds)> wait;
  std::string plugin_root;
};

// The real generator, with the plugins under `pluginRoot`, and the given wait
// between attempts.
ImageRunnerHooks DefaultImageRunnerHooks(std::function<void(std::chrono::seconds)> wait,
                                         std::string pluginRoot);

// Runs one stored image task of `db` to its end: marks it running, generates
// with up to three attempts for transient upstream failures, writes the
// outcome and mirrors a finished task into the output library.
void AsyncGenerateImage(models::Database& db, models::ImageTask task, ImageGenRequest req,
                        const ImageRunnerHooks& hooks);

// Runs AsyncGenerateImage on the runner. `db` must stay open until the
// runner is idle. When the runner refuses the task (stopping, or no thread
// to be had) the task ends "failed" at once and the answer is false.
bool StartImageTask(TaskRunner& runner, models::Database& db, models::ImageTask task,
                    ImageGenRequest req, ImageRunnerHooks hooks);

// True when the failure looks like a passing upstream overload worth
// another attempt (and the model is not a firefly GPT one).
bool ShouldRetryImageGeneration(const ImageGenRequest& req, std::string_view errMsg, int attempt);
bool isTransientImageError(std::string_view errMsg);

}  // namespace services
