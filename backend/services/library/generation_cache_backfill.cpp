#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "backend/models/user.h"
#include "backend/platform/strings.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"
#include "backend/services/library/task_file_search.h"

namespace services {
namespace {

using namespace cache_detail;
using Clock = std::chrono::steady_clock;

// The local_path of every row of a library, by lower-cased path, so that the
// back-fill finds a task's row without scanning the table for each task.
// Kept in step with the back-fill's own writes; reloaded whenever another
// connection changed the file.
class PathIndex {
 public:
  platform::Status Load(CacheWriter& writer) {
    rows_of_key_.clear();
    key_of_row_.clear();
    try {
      SQLite::Statement rows(
          writer.db(), fmt::format("SELECT id, local_path FROM {} WHERE local_path IS NOT NULL",
                                   writer.kind().table));
      while (rows.executeStep()) {
        Set(rows.getColumn(0).getInt64(), rows.getColumn(1).getString());
      }
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
    return platform::Ok();
  }

  // The newest row with that path in any ASCII letter case; 0 for none.
  int64_t Find(std::string_view path) const {
    auto it = rows_of_key_.find(AsciiLower(path));
    return it == rows_of_key_.end() || it->second.empty() ? 0 : *it->second.rbegin();
  }

  void Set(int64_t id, const std::string& path) {
    std::string key = AsciiLower(path);
    auto old = key_of_row_.find(id);
    if (old != key_of_row_.end()) {
      if (old->second == key) return;
      auto& ids = rows_of_key_[old->second];
      ids.erase(id);
      if (ids.empty()) rows_of_key_.erase(old->second);
    }
    rows_of_key_[key].insert(id);
    key_of_row_[id] = std::move(key);
  }

 private:
  std::unordered_map<std::string, std::set<int64_t>> rows_of_key_;
  std::unordered_map<int64_t, std::string> key_of_row_;
};

// Collects the failures of a back-fill, one message each.
struct Failures {
  std::vector<std::string> messages;
  void Add(std::string message) { messages.push_back(std::move(message)); }
};

// Writes the rows of one library in transactions of a few hundred rows. The
// lock is taken per transaction and left free between slices of work.
class BatchedBackfill {
 public:
  BatchedBackfill(SQLite::Database& db, const CacheKind& kind, const BackfillOptions& options)
      : db_(db), writer_(db, kind), options_(options), slice_started_(Clock::now()) {}

  // Writes the rows; `on_error` receives the index of a failing row and its error.
  void Write(const std::vector<CacheRow>& rows,
             const std::function<void(size_t, const std::string&)>& on_error) {
    for (size_t start = 0; start < rows.size(); start += options_.batch_rows) {
      size_t end = std::min(rows.size(), start + options_.batch_rows);
      WriteBatch(rows, start, end, on_error);
      ShareTheLock();
    }
  }

 private:
  void WriteBatch(const std::vector<CacheRow>& rows, size_t start, size_t end,
                  const std::function<void(size_t, const std::string&)>& on_error) {
    std::vector<std::pair<size_t, std::string>> errors;
    if (WriteInTransaction(rows, start, end, errors)) {
      for (const auto& [index, message] : errors) on_error(index, message);
      return;
    }
    // The transaction could not be taken or was lost: write the rows one
    // statement at a time, as if no transaction had been tried.
    index_loaded_ = false;
    for (size_t i = start; i < end; ++i) {
      if (auto status = Upsert(writer_, rows[i]); !status.ok()) on_error(i, status.message());
    }
  }

  // False when the rows have to be written again without a transaction.
  bool WriteInTransaction(const std::vector<CacheRow>& rows, size_t start, size_t end,
                          std::vector<std::pair<size_t, std::string>>& errors) {
    try {
      db_.exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      return false;
    }
    version_checked_ = false;
    for (size_t i = start; i < end; ++i) {
      auto status = UpsertIndexed(rows[i]);
      if (status.ok()) continue;
      // Some failures (a full disk, I/O errors) end the whole transaction.
      if (sqlite3_get_autocommit(db_.getHandle()) != 0) return Abandon();
      errors.emplace_back(i, status.message());
    }
    try {
      db_.exec("COMMIT");
    } catch (const std::exception&) {
      return Abandon();
    }
    return true;
  }

  platform::Status UpsertIndexed(const CacheRow& row) {
    auto found = writer_.FindHostRow(row);
    if (!found.ok()) return found.error();
    // Every later start-up finds the rows as it left them; leaving those
    // alone keeps it from rewriting the whole library each time.
    if (found->unchanged) return platform::Ok();
    int64_t id = found->id;
    if (id == 0 && !platform::TrimSpace(row.local_path).empty()) {
      if (auto ready = CurrentIndex(); !ready.ok()) return ready;
      id = index_.Find(row.local_path);
    }
    if (id == 0) {
      if (auto status = writer_.Insert(row, &id); !status.ok()) return status;
    } else if (auto status = writer_.Update(id, row); !status.ok()) {
      return status;
    }
    if (index_loaded_) index_.Set(id, row.local_path);
    return platform::Ok();
  }

  // Loads the path index on first need, and again whenever another
  // connection changed the file since the last load. Called inside a write
  // transaction, during which no other connection can write.
  platform::Status CurrentIndex() {
    if (!version_checked_) {
      auto version = DataVersion();
      if (!version.ok()) return version.error();
      if (index_loaded_ && *version != index_version_) index_loaded_ = false;
      index_version_ = *version;
      version_checked_ = true;
    }
    if (!index_loaded_) {
      if (auto loaded = index_.Load(writer_); !loaded.ok()) return loaded;
      index_loaded_ = true;
    }
    return platform::Ok();
  }

  bool Abandon() {
    if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
      try {
        db_.exec("ROLLBACK");
      } catch (const std::exception&) {
      }
    }
    index_loaded_ = false;
    return false;
  }

  platform::Result<int64_t> DataVersion() {
    try {
      SQLite::Statement statement(db_, "PRAGMA data_version");
      statement.executeStep();
      return statement.getColumn(0).getInt64();
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // SQLite gives a lock to whoever asks while it is free; a writer waiting on
  // it only retries now and then, so leave it free for a moment after each
  // slice of work.
  void ShareTheLock() {
    if (Clock::now() - slice_started_ < options_.work_slice) return;
    std::this_thread::sleep_for(options_.pause);
    slice_started_ = Clock::now();
  }

  SQLite::Database& db_;
  CacheWriter writer_;
  const BackfillOptions& options_;
  PathIndex index_;
  bool index_loaded_ = false;
  int64_t index_version_ = 0;
  bool version_checked_ = false;
  Clock::time_point slice_started_;
};

// Reads a kind's successful tasks page by page and writes their rows.
template <typename Task>
void backfillKind(
    const CacheKind& kind, const BackfillOptions& options,
    const std::function<platform::Result<std::vector<Task>>(int64_t, int64_t)>& next_page,
    const std::function<CacheRow(const Task&)>& row_of, Failures& failures) {
  auto db = openGenerationCache(generationCachePath(kind.name));
  if (!db.ok()) {
    failures.Add(fmt::format("{}产出库: {}", kind.label, db.message()));
    return;
  }
  if (auto status = EnsureSchema(**db, kind); !status.ok()) {
    failures.Add(fmt::format("{}产出库迁移: {}", kind.label, status.message()));
    return;
  }
  BatchedBackfill backfill(**db, kind, options);
  const auto page_size = static_cast<int64_t>(std::max<size_t>(options.batch_rows, 1));
  int64_t after = 0;
  while (true) {
    auto tasks = next_page(after, page_size);
    if (!tasks.ok()) {
      failures.Add(tasks.message());
      return;
    }
    if (tasks->empty()) return;
    std::vector<CacheRow> rows;
    rows.reserve(tasks->size());
    for (const auto& task : *tasks) rows.push_back(row_of(task));
    backfill.Write(rows, [&](size_t index, const std::string& message) {
      failures.Add(fmt::format("{}任务 {}: {}", kind.label, (*tasks)[index].ID, message));
    });
    after = tasks->back().ID;
    if (static_cast<int64_t>(tasks->size()) < page_size) return;
  }
}

}  // namespace

platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir) {
  return BackfillGenerationCaches(db, imageOutputDir, videoOutputDir, BackfillOptions{});
}

platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const BackfillOptions& options) {
  auto users = models::Find(db, models::UserTable(), models::Query{});
  if (!users.ok()) return users.error();
  std::unordered_map<int64_t, std::string> base_urls;
  for (const auto& user : *users) base_urls[user.ID] = user.BaseURL;
  auto base_url_of = [&](int64_t user_id) {
    auto it = base_urls.find(user_id);
    return it == base_urls.end() ? std::string() : it->second;
  };

  // Tasks without a stored path are looked up among the files of their
  // folder, which is listed once rather than once per task.
  TaskFileIndex image_files(imageOutputDir);
  TaskFileIndex video_files(videoOutputDir);
  auto output_path = [](const std::string& dir, TaskFileIndex& files, const std::string& stored,
                        int64_t id) {
    if (auto path = StoredOutputPath(dir, stored)) return *path;
    return NewestOutputFile(files.Find(static_cast<uint64_t>(id)));
  };

  // A kind's task as its row: no labels or address are known here.
  auto row_of = [&](const auto& task, const std::string& dir, TaskFileIndex& files) {
    using Entry =
        std::conditional_t<std::is_same_v<std::decay_t<decltype(task)>, models::ImageTask>,
                           imageCacheEntry, videoCacheEntry>;
    return RowOf(
        EntryOf<Entry>(task, {.times = taskTimes(task.CreatedAt, task.CompletedAt, task.UpdatedAt),
                              .reference_images = "[]",
                              .base_url = base_url_of(task.UserID),
                              .status = task.Status,
                              .address = "",
                              .local_path = output_path(dir, files, task.LocalPath, task.ID),
                              .error = task.Error}));
  };

  Failures failures;
  backfillKind<models::ImageTask>(
      ImageKind(), options,
      [&db](int64_t after, int64_t limit) {
        return models::FindSuccessImageTasksAfter(db, after, limit);
      },
      [&](const models::ImageTask& task) { return row_of(task, imageOutputDir, image_files); },
      failures);
  backfillKind<models::VideoTask>(
      VideoKind(), options,
      [&db](int64_t after, int64_t limit) {
        return models::FindSuccessVideoTasksAfter(db, after, limit);
      },
      [&](const models::VideoTask& task) { return row_of(task, videoOutputDir, video_files); },
      failures);

  if (failures.messages.empty()) return platform::Ok();
  std::string joined;
  for (const auto& message : failures.messages) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  return platform::Error{joined};
}

}  // namespace services
