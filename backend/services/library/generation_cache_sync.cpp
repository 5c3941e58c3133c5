#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <SQLiteCpp/Transaction.h>

#include "backend/models/image_task.h"
#include "backend/models/video_task.h"
#include "backend/platform/log.h"
#include "backend/platform/write_queue.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"

namespace services {
namespace {

using namespace cache_detail;

// A finished task's row on its way into a library file.
struct QueuedRow {
  int64_t task_id = 0;
  CacheRow row;
};

// Writes one batch of rows into the library file at `path`, opening it and
// checking its schema first; failures are logged per task.
void writeBatch(const std::string& path, const CacheKind& kind, std::span<QueuedRow* const> batch) {
  auto logEach = [&](std::string_view what, std::string_view message) {
    for (const QueuedRow* queued : batch) {
      platform::Logf("{}产出库{} task={}: {}", kind.label, what, queued->task_id, message);
    }
  };
  auto opened = OpenCache(path, 0);
  if (!opened.ok()) return logEach("打开失败", opened.message());
  if (auto schema = EnsureSchema(**opened, kind); !schema.ok()) {
    return logEach("迁移失败", schema.message());
  }
  SQLite::Database& db = **opened;
  try {
    CacheWriter writer(db, kind);
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const QueuedRow* queued : batch) {
      if (auto upserted = Upsert(writer, queued->row); !upserted.ok()) {
        platform::Logf("{}产出库同步失败 task={}: {}", kind.label, queued->task_id,
                       upserted.message());
      }
    }
    transaction.commit();
  } catch (const std::exception& e) {
    // Nothing of the batch was kept; the next start's back-fill writes
    // these rows again.
    logEach("同步失败", e.what());
  }
}

// How long a finished task's row waits for the rows of the tasks finishing
// with it. The task already shows as done; its row is a copy the next start
// would write again, so it may wait, and a burst of finishing tasks then
// costs a few commits (each syncing the file and its journal) instead of one
// per task.
constexpr std::chrono::milliseconds kRowGathering{50};

// Finished tasks are written into their library file together: a burst of
// finishing tasks costs a few opens and commits instead of one each, and
// none of them sleeps in SQLite's busy handler waiting for another. Each
// batch opens the file afresh, so a library that was replaced or removed
// meanwhile is written where it now is.
void writeRow(const std::string& path, const CacheKind& kind, QueuedRow& queued) {
  // One queue per library file, kept for the process (the server has two).
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<platform::WriteQueue<QueuedRow>>> queues;
  platform::WriteQueue<QueuedRow>* queue = nullptr;
  {
    std::lock_guard lock(mutex);
    auto& slot = queues[path];
    if (!slot) slot = std::make_unique<platform::WriteQueue<QueuedRow>>();
    queue = slot.get();
  }
  queue->Write(
      queued, [&](std::span<QueuedRow* const> batch) { writeBatch(path, kind, batch); },
      kRowGathering);
}

// Mirrors a finished task into its kind's library; anything but a success
// is left out, and failures are logged under the kind's word.
template <typename Entry, typename Task>
void syncTaskCache(const Task& task, const std::string& outputDir, std::string labels,
                   const std::string& baseURL, std::string_view status, std::string_view errMsg,
                   std::string_view address, std::string_view localPath, models::Time completedAt,
                   const std::string& pluginRoot) {
  if (status != models::kStatusSuccess) return;
  const CacheKind& kind = KindOf(Entry{});
  std::string output =
      cacheOutputPath(outputDir, localPath, static_cast<uint64_t>(task.ID), kind.name);
  Entry entry =
      EntryOf<Entry>(task, {.times = taskTimes(task.CreatedAt, completedAt, completedAt),
                            .reference_images = std::move(labels),
                            .base_url = baseURL,
                            .status = std::string(status),
                            // A known local file replaces the address.
                            .address = output.empty() ? std::string(address) : std::string(),
                            .local_path = output,
                            .error = std::string(errMsg)});
  QueuedRow queued{.task_id = task.ID, .row = RowOf(entry)};
  writeRow(GenerationCachePath(kind.name, pluginRoot), kind, queued);
}

}  // namespace

void SyncImageTaskCache(const models::ImageTask& task, const ImageGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view imageURL,
                        std::string_view localPath, models::Time completedAt,
                        const std::string& pluginRoot) {
  syncTaskCache<imageCacheEntry>(task, req.OutputDir, imageReferenceLabels(req), req.BaseURL,
                                 status, errMsg, imageURL, localPath, completedAt, pluginRoot);
}

void SyncVideoTaskCache(const models::VideoTask& task, const VideoGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view videoURL,
                        std::string_view localPath, models::Time completedAt,
                        const std::string& pluginRoot) {
  syncTaskCache<videoCacheEntry>(task, req.OutputDir, videoReferenceLabels(req), req.BaseURL,
                                 status, errMsg, videoURL, localPath, completedAt, pluginRoot);
}

}  // namespace services
