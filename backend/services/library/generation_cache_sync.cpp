#include <memory>

#include "backend/models/image_task.h"
#include "backend/models/video_task.h"
#include "backend/platform/log.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"

namespace services {
namespace {

using namespace cache_detail;

// Mirrors a finished task into its kind's library; anything but a success
// is left out, and failures are logged under the kind's word.
template <typename Entry, typename Task>
void syncTaskCache(const Task& task, const std::string& outputDir, std::string labels,
                   const std::string& baseURL, std::string_view status, std::string_view errMsg,
                   std::string_view address, std::string_view localPath, models::Time completedAt,
                   const std::string& pluginRoot) {
  if (status != models::kStatusSuccess) return;
  const CacheKind& kind = KindOf(Entry{});
  auto db = openGenerationCache(GenerationCachePath(kind.name, pluginRoot));
  if (!db.ok()) {
    platform::Logf("{}产出库打开失败 task={}: {}", kind.label, task.ID, db.message());
    return;
  }
  if (auto schema = EnsureSchema(**db, kind); !schema.ok()) {
    platform::Logf("{}产出库迁移失败 task={}: {}", kind.label, task.ID, schema.message());
    return;
  }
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
  CacheWriter writer(**db, kind);
  if (auto upserted = Upsert(writer, RowOf(entry)); !upserted.ok()) {
    platform::Logf("{}产出库同步失败 task={}: {}", kind.label, task.ID, upserted.message());
  }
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
