#include "backend/services/image/inline_pictures.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "backend/models/image_task.h"
#include "backend/platform/log.h"
#include "backend/services/image/image_save.h"
#include "backend/services/image/image_tasks.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

// The same expression in the index and the query, so SQLite uses the index.
constexpr const char* kInlineIndex =
    "CREATE INDEX IF NOT EXISTS idx_image_tasks_inline_picture ON image_tasks(id) "
    "WHERE substr(image_url, 1, 5) = 'data:'";
constexpr const char* kInlineTasks =
    "SELECT id FROM image_tasks WHERE substr(image_url, 1, 5) = 'data:' ORDER BY id";

// The library's copies of the moved tasks' addresses, when the library exists.
void moveLibraryAddresses(const std::vector<int64_t>& moved, const std::string& pluginRoot) {
  const std::string path = GenerationCachePath("image", pluginRoot);
  std::error_code ec;
  if (moved.empty() || !std::filesystem::exists(path, ec)) return;
  auto library = openGenerationCache(path);
  if (!library.ok()) {
    platform::Logf("输出库图片地址未更新: {}", library.message());
    return;
  }
  try {
    // One commit for all: each of a library's commits waits for the disk.
    SQLite::Transaction transaction(**library);
    SQLite::Statement update(**library,
                             "UPDATE image_task_logs SET image_url = ? WHERE host_task_id = ? "
                             "AND substr(image_url, 1, 5) = 'data:'");
    for (int64_t id : moved) {
      update.bind(1, ImageFileRoute(id));
      update.bind(2, static_cast<int64_t>(id));
      update.exec();
      update.reset();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    platform::Logf("输出库图片地址未更新: {}", e.what());
  }
}

}  // namespace

int MoveInlinePicturesToFiles(models::Database& db, const Directories& dirs) {
  if (auto indexed = db.Exec(kInlineIndex); !indexed.ok()) {
    platform::Logf("查找内嵌图片失败: {}", indexed.message());
    return 0;
  }
  std::vector<int64_t> ids;
  auto listed = db.Query(kInlineTasks, {}, [&](SQLite::Statement& row) {
    ids.push_back(row.getColumn(0).getInt64());
  });
  if (!listed.ok() || ids.empty()) return 0;

  const std::string outputDir = imageTaskOutputDir(dirs);
  std::vector<int64_t> moved;
  // One row at a time, as each may hold a whole picture; the rows' updates
  // are committed a batch at a time rather than one by one.
  constexpr size_t kBatch = 256;
  auto moveOne = [&](int64_t id) {
    auto found = models::First(db, models::ImageTaskTable(),
                               models::Query{.where = "id = ?", .binds = {id}});
    if (!found.ok() || !found->has_value()) return;
    const models::ImageTask& task = **found;
    std::string localPath = task.LocalPath;
    if (resolveImageTaskLocalPath(dirs, task).empty()) {
      auto saved = saveImage(task.ImageURL, outputDir, static_cast<uint64_t>(id), {}, "");
      if (!saved.ok()) {
        platform::Logf("任务 {} 的内嵌图片未能保存为文件: {}", id, saved.message());
        return;
      }
      localPath = *saved;
    }
    auto updated = models::Update(db, models::ImageTaskTable(),
                                  models::Query{.where = "id = ?", .binds = {id}},
                                  {{"image_url", ImageFileRoute(id)}, {"local_path", localPath}});
    if (updated.ok()) moved.push_back(id);
  };
  for (size_t first = 0; first < ids.size(); first += kBatch) {
    const size_t end = std::min(ids.size(), first + kBatch);
    const size_t moved_before = moved.size();
    auto committed = db.InTransaction([&](SQLite::Database&) {
      for (size_t i = first; i < end; ++i) moveOne(ids[i]);
    });
    if (!committed.ok()) {
      // The batch's rows keep their inline pictures; files already written
      // are found by the next start.
      moved.resize(moved_before);
      platform::Logf("内嵌图片改存为文件失败: {}", committed.message());
    }
  }
  moveLibraryAddresses(moved, dirs.plugin_root);
  if (!moved.empty()) platform::Logf("已将 {} 个任务的内嵌图片改存为文件", moved.size());
  return static_cast<int>(moved.size());
}

}  // namespace services
