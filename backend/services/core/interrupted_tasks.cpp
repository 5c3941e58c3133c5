/*
 * Ends tasks cut short by a stop and deletes the files an abrupt exit leaves behind. At start-up
 * RecoverInterruptedWork marks the tasks and then sweeps the folders; a failed marking is logged
 * and the sweep still runs. At shutdown DrainTasks closes the runner, waits, and marks what is
 * left. Both paths end in detail::MarkInterruptedTasks, which takes a raw connection so that it
 * can run inside db.With.
 */
#include "backend/services/core/interrupted_tasks.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "backend/models/image_task.h"
#include "backend/models/time.h"
#include "backend/models/video_task.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/services/image/image_command_fallback.h"

namespace services {
namespace {

namespace fs = std::filesystem;

const std::string kUnfinished = "status IN ('pending', 'running')";

template <typename T>
platform::Result<int64_t> interrupt(models::Database& db, const models::Table<T>& table,
                                    models::Query query) {
  return models::Update(db, table, query,
                        {{"status", std::string(models::kStatusFailed)},
                         {"error", std::string(kTaskInterrupted)},
                         {"completed_at", models::FormatDBTime(models::Now())}});
}

// The status test is part of the update's own condition, so a task that has already finished
// matches no row; that also gives Ok, because the updated value is not looked at.
template <typename T>
platform::Status interruptOne(models::Database& db, const models::Table<T>& table, int64_t id) {
  auto updated = interrupt(db, table, {.where = "id = ? AND " + kUnfinished, .binds = {id}});
  if (!updated.ok()) return updated.error();
  return platform::Ok();
}

// Our saves write ".<final name>.<random>.part" beside the final name and
// rename it into place; such a name that is still there belongs to a save
// that never completed.
bool isUnfinishedSave(std::string_view name) {
  // The length must exceed the six characters of a lone dot plus ".part": ".a.part" has seven and
  // passes, "..part" has six and does not.
  return name.size() > 6 && name.starts_with('.') && name.ends_with(".part");
}

bool removeEntry(const fs::path& path) {
  std::error_code ec;
  // Without an error, false means the path was already gone, which is neither counted nor logged.
  if (fs::remove(path, ec) && !ec) return true;
  if (ec) platform::Logf("无法删除残留文件 {}: {}", path.string(), ec.message());
  return false;
}

int removeUnfinishedSaves(const std::string& root) {
  if (root.empty()) return 0;
  // Output folders hold many thousands of files: walked name by name, not
  // a path object and a stat each. Symbolic links are not followed, so the
  // walk stays inside the folder.
  std::vector<fs::path> found;
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    // Taken off the stack before the walk, because the callback pushes subfolders onto the same
    // vector and may move its storage.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    platform::ForEachFolderEntry(folder, [&](std::string_view name, platform::EntryType type) {
      if (type == platform::EntryType::kFolder) {
        folders.push_back(folder + "/" + std::string(name));
      } else if (type == platform::EntryType::kFile && isUnfinishedSave(name)) {
        found.push_back(fs::path(folder) / std::string(name));
      }
    });
  }
  // Deleting waits until the walk is over, so no folder changes while it is being listed.
  int removed = 0;
  for (const auto& path : found) removed += removeEntry(path) ? 1 : 0;
  return removed;
}

int removePayloadFiles(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A temporary folder that is missing or cannot be opened counts as nothing to remove.
  if (ec) return 0;
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code status_ec;
    // For a symbolic link, remove deletes the link and not its target. Subfolders are left alone.
    if (it->is_symlink(status_ec) || it->is_regular_file(status_ec)) found.push_back(it->path());
  }
  for (const auto& path : found) removed += removeEntry(path) ? 1 : 0;
  return removed;
}

}  // namespace

platform::Status MarkImageTaskInterrupted(models::Database& db, int64_t id) {
  return interruptOne(db, models::ImageTaskTable(), id);
}

platform::Status MarkVideoTaskInterrupted(models::Database& db, int64_t id) {
  return interruptOne(db, models::VideoTaskTable(), id);
}

// Must run while no save is under way: the sweep goes by name and location alone and would also
// delete a file that a live task is still writing.
int RemoveStaleWorkFiles(const Directories& dirs) {
  int removed = 0;
  for (const std::string* root : {&dirs.image_output, &dirs.video_output, &dirs.multimodal_output,
                                  &dirs.page_cache, &dirs.ref_image_base}) {
    removed += removeUnfinishedSaves(*root);
  }
  if (!dirs.image_output.empty()) removed += removePayloadFiles(imageTempDir(dirs.image_output));
  return removed;
}

void RecoverInterruptedWork(models::Database& db, const Directories& dirs) {
  auto ended = MarkInterruptedTasks(db);
  if (!ended.ok()) {
    platform::Logf("中断任务标记失败: {}", ended.message());
  } else if (*ended > 0) {
    platform::Logf("服务重启: {} 个未完成的任务已标记为失败", *ended);
  }
  const int removed = RemoveStaleWorkFiles(dirs);
  if (removed > 0) platform::Logf("服务重启: 已删除 {} 个残留的临时文件", removed);
}

namespace detail {

int64_t MarkInterruptedTasks(SQLite::Database& db) {
  const std::string now = models::FormatDBTime(models::Now());
  constexpr const char* kSet =
      " SET status = ?, error = ?, completed_at = ?, updated_at = ? "
      "WHERE deleted_at IS NULL AND status IN (?, ?)";
  int64_t ended = 0;
  // Both tables change together: if the second update throws, the transaction is destroyed without
  // a commit and the first is rolled back too.
  SQLite::Transaction transaction(db);
  // Through the status index: the planner would walk the one on
  // deleted_at, which holds nearly every task.
  for (const std::string& sql :
       {std::string("UPDATE image_tasks INDEXED BY idx_image_tasks_status") + kSet,
        std::string("UPDATE video_tasks INDEXED BY idx_video_tasks_status") + kSet +
            " AND TRIM(COALESCE(upstream_task_id, '')) = ''"}) {
    SQLite::Statement statement(db, sql);
    // The indexes run from 1 to 6 in the order of the question marks: status, error, completed_at,
    // updated_at, then the two states to match. The extra video condition has no placeholder, so
    // one sequence fits both statements.
    int index = 0;
    for (const char* value : {models::kStatusFailed, kTaskInterrupted})
      statement.bind(++index, value);
    statement.bind(++index, now);
    statement.bind(++index, now);
    statement.bind(++index, models::kStatusPending);
    statement.bind(++index, models::kStatusRunning);
    ended += statement.exec();
  }
  transaction.commit();
  return ended;
}

}  // namespace detail

platform::Result<int64_t> MarkInterruptedTasks(models::Database& db) {
  return db.With([](SQLite::Database& connection) -> platform::Result<int64_t> {
    // SQLiteCpp reports failures by throwing; callers of this overload get them as an Error
    // instead.
    try {
      return detail::MarkInterruptedTasks(connection);
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  });
}

int64_t DrainTasks(TaskRunner& runner, models::Database& db, std::chrono::milliseconds limit,
                   const std::function<void()>& holding) {
  // Closing comes first, since new jobs could otherwise keep the runner from ever becoming idle.
  runner.Close();
  // The result is not needed: after a time-out or a full drain alike, the marking picks out tasks
  // by their stored status.
  runner.WaitIdle(limit);
  return db.With([&](SQLite::Database& connection) -> int64_t {
    int64_t ended = 0;
    // Caught inside the callback so that holding still runs after a failed marking, with zero as
    // the count.
    try {
      ended = detail::MarkInterruptedTasks(connection);
    } catch (const std::exception& e) {
      platform::Logf("中断任务标记失败: {}", e.what());
    }
    if (holding) holding();
    return ended;
  });
}

}  // namespace services
