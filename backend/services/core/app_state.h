#pragma once

#include <string>

#include "backend/models/db.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/file_revealer.h"
#include "backend/services/video/video.h"

namespace services {

// Where the workbench keeps its files. Start-up computes every entry once,
// before serving, and nothing changes them afterwards.
struct Directories {
  std::string base;               // the installation root found at start-up
  std::string image_output;       // outputs/images
  std::string video_output;       // outputs/videos
  std::string multimodal_output;  // outputs/multimodal
  std::string page_cache;         // outputs/page_cache
  std::string ref_image_base;     // uploads/ref-images
  std::string app_update_base;    // the root the update stages below (.runtime/app-updates)
};

// What the services share, built once at start-up and handed to the handlers
// through the route table; tests build their own over temporary folders.
struct AppState {
  models::Database& db;
  Directories dirs;
  const platform::FileRevealer& revealer;
  platform::BuiltinSettings builtin;
  // The pauses of video runs (polls, download attempts); tests shorten them.
  VideoTimings video_timings{};
};

}  // namespace services
