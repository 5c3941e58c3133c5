#include <condition_variable>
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
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"

namespace services {
namespace {

using namespace cache_detail;

// A finished task's row on its way into a library file.
struct QueuedRow {
  int64_t task_id = 0;
  CacheRow row;
  bool written = false;  // guarded by LibraryWrites' mutex
};

// Writes finished tasks into their library files together. Tasks that
// finish while a write to the same file is under way queue up; the caller
// that finds no write under way opens the file once and writes everything
// queued in one transaction, again until nothing is left. A burst of
// finishing tasks thus costs one open and a few commits instead of one each,
// and none of them sleeps in SQLite's busy handler waiting for another.
// Every caller returns once its own row is written or its failure logged,
// as a write of its own would. The file is closed when the queue runs dry,
// so a library that was replaced or removed meanwhile is opened afresh.
class LibraryWrites {
 public:
  void Write(const std::string& path, const CacheKind& kind, QueuedRow& queued) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<File>& slot = files_[path];
    if (!slot) slot = std::make_shared<File>();
    const std::shared_ptr<File> file = slot;
    file->waiting.push_back(&queued);
    written_.wait(lock, [&] { return queued.written || !file->writing; });
    if (queued.written) return;

    file->writing = true;
    std::unique_ptr<SQLite::Database> db;
    while (!file->waiting.empty()) {
      const std::vector<QueuedRow*> batch = std::exchange(file->waiting, {});
      lock.unlock();
      WriteBatch(path, kind, db, batch);
      lock.lock();
      for (QueuedRow* row : batch) row->written = true;
      written_.notify_all();
    }
    file->writing = false;
    files_.erase(path);
    lock.unlock();
    db.reset();
  }

 private:
  struct File {
    std::vector<QueuedRow*> waiting;
    bool writing = false;
  };

  static void WriteBatch(const std::string& path, const CacheKind& kind,
                         std::unique_ptr<SQLite::Database>& db, std::span<QueuedRow* const> batch) {
    auto logEach = [&](std::string_view what, std::string_view message) {
      for (const QueuedRow* queued : batch) {
        platform::Logf("{}产出库{} task={}: {}", kind.label, what, queued->task_id, message);
      }
    };
    if (!db) {
      auto opened = OpenCache(path, 0);
      if (!opened.ok()) return logEach("打开失败", opened.message());
      if (auto schema = EnsureSchema(**opened, kind); !schema.ok()) {
        return logEach("迁移失败", schema.message());
      }
      db = std::move(*opened);
    }
    try {
      CacheWriter writer(*db, kind);
      SQLite::Transaction transaction(*db, SQLite::TransactionBehavior::IMMEDIATE);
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

  std::mutex mutex_;
  std::condition_variable written_;
  std::unordered_map<std::string, std::shared_ptr<File>> files_;
};

LibraryWrites& libraryWrites() {
  static LibraryWrites writes;
  return writes;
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
  libraryWrites().Write(GenerationCachePath(kind.name, pluginRoot), kind, queued);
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
