#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "backend/models/db.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/file_revealer.h"
#include "backend/services/core/answer_cache.h"
#include "backend/services/core/directories.h"
#include "backend/services/core/task_runner.h"
#include "backend/services/video/video.h"

namespace services {

class AppUpdater;

// How a background runner waits between attempts; tests pass one that does
// not hold them up.
using RetryWait = std::function<void(std::chrono::seconds)>;

// The real wait: the thread sleeps.
void SleepingWait(std::chrono::seconds duration);

// What the services share, built once at start-up and handed to the handlers
// through the route table; tests build their own over temporary folders.
struct AppState {
  models::Database& db;
  Directories dirs;
  const platform::FileRevealer& revealer;
  platform::BuiltinSettings builtin;
  RetryWait retry_wait = SleepingWait;
  // The image task list's rendered pages, kept while the tasks and the
  // output folder stay as they were.
  std::shared_ptr<AnswerCache> image_list_answers = std::make_shared<AnswerCache>(16 << 20);
  // The same for the video task list.
  std::shared_ptr<AnswerCache> video_list_answers = std::make_shared<AnswerCache>(16 << 20);
  // Serving with the built-in demo upstream.
  bool demo = false;
  // Checks for and installs new releases; start-up always sets it.
  const AppUpdater* updater = nullptr;
  // The pauses of video runs (polls, download attempts); tests shorten them.
  VideoTimings video_timings{};
  // Runs the image and video tasks in the background.
  std::shared_ptr<TaskRunner> runner = std::make_shared<TaskRunner>();
};

}  // namespace services
