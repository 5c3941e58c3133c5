#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <SQLiteCpp/Database.h>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/time.h"
#include "backend/models/video_task.h"
#include "backend/platform/result.h"
#include "backend/services/catalog/video_request.h"
#include "backend/services/image/image_request.h"

namespace services {

// The output library: the generation plugins keep task logs in two SQLite
// files beside their entry scripts, and every successful task of this
// program is mirrored there, one row per task, tied to it by host_task_id.

// One image_task_logs row as this program writes it, in column order.
struct imageCacheEntry {
  uint64_t HostTaskID = 0;
  std::string CreatedAt;
  std::string CompletedAt;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string ReferenceImages;
  std::string BaseURL;
  std::string TaskMode;
  std::string Status;
  std::string ImageURL;
  std::string LocalPath;
  std::string Error;
};

// One video_task_logs row as this program writes it, in column order.
struct videoCacheEntry {
  uint64_t HostTaskID = 0;
  std::string CreatedAt;
  std::string CompletedAt;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string Duration;
  std::string ReferenceImages;
  std::string BaseURL;
  std::string GenerationMode;
  std::string Status;
  std::string VideoURL;
  std::string LocalPath;
  std::string Error;
};

// The library file of a kind ("image" or "video"): image_task_logs.db or
// video_task_logs.db in the folder of that plugin's entry script (pluginPath
// with the plugin root start-up found).
std::string GenerationCachePath(std::string_view kind, const std::string& pluginRoot);

// Opens (creating it and its folder when missing) a library file with a
// 15-second wait for other writers' locks. The connection closes with the
// handle.
platform::Result<std::unique_ptr<SQLite::Database>> openGenerationCache(const std::string& path);

// Create the table and its indexes when missing; an existing table only
// gains host_task_id and its unique index.
platform::Status ensureImageCacheSchema(SQLite::Database& db);
platform::Status ensureVideoCacheSchema(SQLite::Database& db);
platform::Status ensureCacheHostTaskID(SQLite::Database& db, std::string_view table,
                                       std::string_view index);

// The row of a task: the one holding its host_task_id, else the newest row
// whose local_path equals `localPath` in any ASCII letter case (a row another
// writer made for the same file), else 0.
platform::Result<int64_t> findCacheRowID(SQLite::Database& db, std::string_view table,
                                         uint64_t hostTaskID, std::string_view localPath);

// Insert the task's row, or update the one findCacheRowID finds. An existing
// row keeps its reference_images, base_url and address column.
platform::Status upsertImageCache(SQLite::Database& db, const imageCacheEntry& entry);
platform::Status upsertVideoCache(SQLite::Database& db, const videoCacheEntry& entry);

// The output file to record: the stored path (joined with `outputDir` when
// relative), or else the newest of the task's files in `outputDir`; empty
// when there is none. `kind` is "image" or "video".
std::string cacheOutputPath(const std::string& outputDir, std::string_view localPath,
                            uint64_t taskID, std::string_view kind);

// Creation and completion time as "YYYY-MM-DD HH:MM:SS", each in the zone the
// value was read with (local time for a value made in this process); the
// completion time falls back to `fallback` when absent.
std::pair<std::string, std::string> taskTimes(models::Time createdAt,
                                              const std::optional<models::Time>& completedAt,
                                              models::Time fallback);

// The JSON array of reference labels of a request, "[]" when it has none.
std::string imageReferenceLabels(const ImageGenRequest& req);
std::string videoReferenceLabels(const VideoGenRequest& req);

// Mirror a finished task into its library under `pluginRoot`; anything but
// "success" is left out. Failures are logged with the task id and never reach
// the task.
void SyncImageTaskCache(const models::ImageTask& task, const ImageGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view imageURL,
                        std::string_view localPath, models::Time completedAt,
                        const std::string& pluginRoot);
void SyncVideoTaskCache(const models::VideoTask& task, const VideoGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view videoURL,
                        std::string_view localPath, models::Time completedAt,
                        const std::string& pluginRoot);

// How the start-up back-fill shares the library files with other writers.
struct BackfillOptions {
  // Tasks compared and written per transaction.
  size_t batch_rows = 5000;
  // After this much writing the lock is left free for `pause`, longer than
  // the longest sleep of a writer waiting on it, so that such a writer gets
  // its turn well within its busy time-out.
  std::chrono::milliseconds work_slice{750};
  std::chrono::milliseconds pause{150};
};

// Mirrors every successful image and video task of the main database `db` into
// the libraries under `pluginRoot`. The video part runs even when the image
// part failed; all failures come back joined, one per line.
platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const std::string& pluginRoot);
platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const std::string& pluginRoot,
                                          const BackfillOptions& options);

}  // namespace services
