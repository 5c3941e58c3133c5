/*
 * Keeps one SQLite library of successful image tasks and one of successful video tasks, tying rows
 * to tasks by host_task_id. A task gets there through a sync of that single task or through a
 * back-fill that pages over the successful tasks in the main database. Both ways turn the task
 * into an entry and the entry into column values, look for an existing row by task id and then by
 * local path, and update it or insert a new one. The schema has to be in place before rows are
 * looked up or written. The back-fill groups its writes into transactions, keeps the stored paths
 * in memory, and goes on past rows that fail, reporting them together at the end.
 */
#include "backend/services/library/generation_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/models/db.h"
#include "backend/models/user.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/plugins/plugin_runner.h"
#include "backend/services/library/task_file_search.h"

namespace services {
namespace {

using Clock = std::chrono::steady_clock;
using models::Value;

// ---- The two tables ---------------------------------------------------------

// What differs between the image and the video library.
struct CacheKind {
  // These names are pasted into the SQL text, because SQLite takes bound parameters for values
  // only, not for tables or indexes. The struct does not own the characters, so whoever fills it
  // must keep them alive while a writer uses it.
  const char* table;
  const char* status_index;
  const char* host_index;
  // Applies to a new library only. A table that already exists keeps its columns, and of those
  // listed here only host_task_id is added to it later.
  const char* create_table;
  // Every column but id, in the entry's order.
  std::vector<std::string> insert_columns;
  // The columns an existing row takes from the task.
  std::vector<std::string> update_columns;
};

// The update list leaves out reference_images, base_url and image_url. The back-fill has no
// reference labels or URL for a task and passes "[]" and "" for them, so updating these columns
// would wipe what an earlier sync stored. Each update column must also be a key of the map RowOf
// builds.
const CacheKind& ImageKind() {
  static const CacheKind kind{
      "image_task_logs",
      "idx_img_status",
      "idx_img_host_task_id",
      "CREATE TABLE IF NOT EXISTS image_task_logs ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT, completed_at TEXT, "
      "model_display TEXT, model_name TEXT, prompt TEXT, aspect_ratio TEXT, "
      "reference_images TEXT, base_url TEXT, task_mode TEXT, status TEXT, image_url TEXT, "
      "local_path TEXT, error TEXT, host_task_id INTEGER)",
      {"host_task_id", "created_at", "completed_at", "model_display", "model_name", "prompt",
       "aspect_ratio", "reference_images", "base_url", "task_mode", "status", "image_url",
       "local_path", "error"},
      {"host_task_id", "created_at", "completed_at", "model_display", "model_name", "prompt",
       "aspect_ratio", "task_mode", "status", "local_path", "error"},
  };
  // The object is built on the first call and lives until the process ends, so writers can hold a
  // plain reference to it.
  return kind;
}

// Follows the same rule as the image kind: reference_images, base_url and video_url are written on
// insert and then left as they are. duration and generation_mode are refreshed from the task.
const CacheKind& VideoKind() {
  static const CacheKind kind{
      "video_task_logs",
      "idx_vid_status",
      "idx_vid_host_task_id",
      "CREATE TABLE IF NOT EXISTS video_task_logs ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT, completed_at TEXT, "
      "model_display TEXT, model_name TEXT, prompt TEXT, aspect_ratio TEXT, duration TEXT, "
      "reference_images TEXT, base_url TEXT, generation_mode TEXT, status TEXT, video_url TEXT, "
      "local_path TEXT, error TEXT, host_task_id INTEGER)",
      {"host_task_id", "created_at", "completed_at", "model_display", "model_name", "prompt",
       "aspect_ratio", "duration", "reference_images", "base_url", "generation_mode", "status",
       "video_url", "local_path", "error"},
      {"host_task_id", "created_at", "completed_at", "model_display", "model_name", "prompt",
       "aspect_ratio", "duration", "generation_mode", "status", "local_path", "error"},
  };
  return kind;
}

// An entry as the values of its insert and update statements.
struct CacheRow {
  // Repeated outside the map because the lookups need these two as typed values before any
  // statement is bound.
  int64_t host_task_id = 0;
  std::string local_path;
  // Must have a key for every insert and update column of its kind. A missing one makes at()
  // throw, which the writer returns as an error for that row.
  std::map<std::string, Value> values;  // by column name
};

// The id is cast to a signed number because SQLite integers are signed 64-bit. Both the stored
// column and the lookups go through the same cast, so they agree with each other.
CacheRow RowOf(const imageCacheEntry& e) {
  auto host = static_cast<int64_t>(e.HostTaskID);
  return {host,
          e.LocalPath,
          {{"host_task_id", host},
           {"created_at", e.CreatedAt},
           {"completed_at", e.CompletedAt},
           {"model_display", e.ModelDisplay},
           {"model_name", e.ModelName},
           {"prompt", e.Prompt},
           {"aspect_ratio", e.AspectRatio},
           {"reference_images", e.ReferenceImages},
           {"base_url", e.BaseURL},
           {"task_mode", e.TaskMode},
           {"status", e.Status},
           {"image_url", e.ImageURL},
           {"local_path", e.LocalPath},
           {"error", e.Error}}};
}

// Adding a column to the video table means changing this map, the CREATE TABLE text and the column
// lists together, since the statements are built from the lists and filled from here by name.
CacheRow RowOf(const videoCacheEntry& e) {
  auto host = static_cast<int64_t>(e.HostTaskID);
  return {host,
          e.LocalPath,
          {{"host_task_id", host},
           {"created_at", e.CreatedAt},
           {"completed_at", e.CompletedAt},
           {"model_display", e.ModelDisplay},
           {"model_name", e.ModelName},
           {"prompt", e.Prompt},
           {"aspect_ratio", e.AspectRatio},
           {"duration", e.Duration},
           {"reference_images", e.ReferenceImages},
           {"base_url", e.BaseURL},
           {"generation_mode", e.GenerationMode},
           {"status", e.Status},
           {"video_url", e.VideoURL},
           {"local_path", e.LocalPath},
           {"error", e.Error}}};
}

// Table and index names are written into the SQL text; only plain names pass.
bool IsPlainName(std::string_view name) {
  // An empty name is refused as well. For example image_task_logs passes, while a name with a
  // space, quote, dot or semicolon does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether a stored column holds exactly the value (type included).
bool SameValue(const SQLite::Column& column, const Value& value) {
  // Comparing the type too means that a stored NULL does not count as equal to an empty text, so
  // such a row is written once more and then holds the text.
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Resolved at compile time for each alternative of Value; whatever is not null, integer or
        // double falls to the last branch and is compared as text.
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return column.isNull();
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return column.isInteger() && column.getInt64() == v;
        } else if constexpr (std::is_same_v<V, double>) {
          return column.isFloat() && column.getDouble() == v;
        } else {
          return column.isText() && column.getString() == v;
        }
      },
      value);
}

// The statements that write one kind's rows, prepared once per connection.
class CacheWriter {
 public:
  // Keeps references only. The connection and the kind must outlive the writer, and the connection
  // must also outlive the statements prepared on it.
  CacheWriter(SQLite::Database& db, const CacheKind& kind) : db_(db), kind_(kind) {}

  // Sets *id only when the insert succeeded. Exceptions from SQLite and from a missing column both
  // come back as an error.
  platform::Status Insert(const CacheRow& row, int64_t* id) {
    try {
      // Prepared on first use, so a writer that only looks rows up never needs the column lists or
      // this statement.
      if (!insert_) {
        std::string names;
        std::string marks;
        for (const auto& column : kind_.insert_columns) {
          names += names.empty() ? column : ", " + column;
          marks += marks.empty() ? "?" : ", ?";
        }
        // Names and marks are built in the same loop, so three columns a, b, c give "(a, b, c)
        // VALUES (?, ?, ?)" and the binding loop below can number them in the same order.
        insert_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("INSERT INTO {} ({}) VALUES ({})", kind_.table, names, marks));
      }
      // A statement that has been stepped accepts new bindings only after a reset, also when its
      // last run ended in an error.
      insert_->reset();
      int index = 1;
      for (const auto& column : kind_.insert_columns)
        models::BindValue(*insert_, index++, row.values.at(column));
      insert_->exec();
      *id = db_.getLastInsertRowid();
      return platform::Ok();
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // Writes host_task_id along with the rest, so a row that was found by its path becomes tied to
  // the task from then on.
  platform::Status Update(int64_t id, const CacheRow& row) {
    try {
      if (!update_) {
        std::string sets;
        for (const auto& column : kind_.update_columns) {
          sets += sets.empty() ? column + " = ?" : ", " + column + " = ?";
        }
        update_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("UPDATE {} SET {} WHERE id = ?", kind_.table, sets));
      }
      update_->reset();
      int index = 1;
      for (const auto& column : kind_.update_columns)
        models::BindValue(*update_, index++, row.values.at(column));
      // The id belongs to the last mark, after all the SET columns, and index has just moved
      // there. For images the 11 update columns take 1 to 11 and the id takes 12.
      update_->bind(index, id);
      update_->exec();
      return platform::Ok();
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // The row holding `host_task_id`, lowest id first; 0 for none.
  platform::Result<int64_t> FindByHost(int64_t host_task_id) {
    try {
      if (!by_host_) {
        by_host_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("SELECT id FROM {} WHERE host_task_id = ? ORDER BY id LIMIT 1",
                             kind_.table));
      }
      // Zero can stand for "none" because AUTOINCREMENT ids start at 1.
      return FirstID(*by_host_, host_task_id);
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // The row holding the row's host_task_id, and whether it already holds
  // every value an update would write.
  struct HostRow {
    int64_t id = 0;
    bool unchanged = false;
  };
  // Reads the id and the update columns in one query, which spares the back-fill a write for each
  // row that is already up to date. With no matching row it returns id 0 and unchanged false.
  platform::Result<HostRow> FindHostRow(const CacheRow& row) {
    try {
      if (!host_row_) {
        std::string columns;
        // Each name brings its own leading comma, so the text can follow "id" directly in the
        // query.
        for (const auto& column : kind_.update_columns) columns += ", " + column;
        host_row_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("SELECT id{} FROM {} WHERE host_task_id = ? ORDER BY id LIMIT 1",
                             columns, kind_.table));
      }
      SQLite::Statement& lookup = *host_row_;
      lookup.reset();
      lookup.bind(1, row.host_task_id);
      HostRow found;
      if (lookup.executeStep()) {
        found.id = lookup.getColumn(0).getInt64();
        found.unchanged = true;
        // Column 0 is the id, so the update columns start at 1 and come in the same order as in
        // the query above.
        int index = 1;
        for (const auto& column : kind_.update_columns) {
          if (!SameValue(lookup.getColumn(index++), row.values.at(column))) {
            found.unchanged = false;
            break;
          }
        }
      }
      // Reached after an early break as well; without it the lookup would stay open as an active
      // read while the transaction goes on.
      lookup.reset();
      return found;
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // The newest row whose local_path equals `path` in any ASCII letter case.
  platform::Result<int64_t> FindByPath(std::string_view path) {
    try {
      if (!by_path_) {
        by_path_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("SELECT id FROM {} WHERE lower(local_path) = lower(?) "
                             "ORDER BY id DESC LIMIT 1",
                             kind_.table));
      }
      return FirstID(*by_path_, std::string(path));
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  const CacheKind& kind() const { return kind_; }
  SQLite::Database& db() { return db_; }

 private:
  // The first id the lookup yields, 0 for none. The statement is reset at
  // once so that no read stays open across a commit.
  template <typename Key>
  static int64_t FirstID(SQLite::Statement& lookup, const Key& key) {
    // Covers a previous run that threw between the step and the closing reset, since binding to a
    // statement still in progress fails.
    lookup.reset();
    lookup.bind(1, key);
    int64_t id = lookup.executeStep() ? lookup.getColumn(0).getInt64() : 0;
    lookup.reset();
    return id;
  }

  SQLite::Database& db_;
  const CacheKind& kind_;
  // Each is empty until the method that needs it runs, then it is reused for the life of the
  // writer.
  std::unique_ptr<SQLite::Statement> insert_;
  std::unique_ptr<SQLite::Statement> update_;
  std::unique_ptr<SQLite::Statement> by_host_;
  std::unique_ptr<SQLite::Statement> by_path_;
  std::unique_ptr<SQLite::Statement> host_row_;
};

// SQLite's lower(): ASCII letters only.
std::string AsciiLower(std::string_view text) { return platform::ToLower(text); }

// The task id wins over the path. The path only finds rows that are not yet filed under this task,
// and a blank path is not looked up because it would match any row stored with an empty one.
platform::Result<int64_t> FindRow(CacheWriter& writer, int64_t host_task_id,
                                  std::string_view local_path) {
  auto by_host = writer.FindByHost(host_task_id);
  if (!by_host.ok() || *by_host != 0) return by_host;
  if (platform::TrimSpace(local_path).empty()) return int64_t{0};
  return writer.FindByPath(local_path);
}

// Lookup and write are two separate statements here. Should another connection insert the same
// task between them, the unique index on host_task_id rejects the second insert and the caller
// gets the error.
platform::Status Upsert(CacheWriter& writer, const CacheRow& row) {
  auto id = FindRow(writer, row.host_task_id, row.local_path);
  if (!id.ok()) return id.error();
  if (*id == 0) {
    int64_t inserted = 0;
    return writer.Insert(row, &inserted);
  }
  return writer.Update(*id, row);
}

// The local_path of every row of a library, by lower-cased path, so that the
// back-fill finds a task's row without scanning the table for each task.
// Kept in step with the back-fill's own writes; reloaded whenever another
// connection changed the file.
class PathIndex {
 public:
  platform::Status Load(CacheWriter& writer) {
    // Old content goes first, so a reload starts from nothing. If the load fails halfway the index
    // is incomplete, and the caller must not mark it as loaded.
    rows_of_key_.clear();
    key_of_row_.clear();
    try {
      // Rows with a NULL path are left out, as they could not match a path. The statement ends
      // with this block, so no read from it is open when the transaction commits.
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
    // The ids are kept in ascending order, so the last one is the newest: with rows 3 and 8 on the
    // same path the result is 8, the same row FindByPath would pick.
    return it == rows_of_key_.end() || it->second.empty() ? 0 : *it->second.rbegin();
  }

  // Records a row's path, moving the row if it had another one. If row 7 changes from /a/x.png to
  // /a/y.png, 7 leaves the first key, that key is dropped when no other row has it, and 7 is added
  // under the second.
  void Set(int64_t id, const std::string& path) {
    std::string key = AsciiLower(path);
    auto old = key_of_row_.find(id);
    if (old != key_of_row_.end()) {
      if (old->second == key) return;
      auto& ids = rows_of_key_[old->second];
      ids.erase(id);
      if (ids.empty()) rows_of_key_.erase(old->second);
    }
    // The key has to be used here before the next line moves it away.
    rows_of_key_[key].insert(id);
    key_of_row_[id] = std::move(key);
  }

 private:
  // The two maps mirror each other: an id stands in the set of exactly the key that key_of_row_
  // gives for it. The second map is what lets Set find the old key without a search.
  std::unordered_map<std::string, std::set<int64_t>> rows_of_key_;
  std::unordered_map<int64_t, std::string> key_of_row_;
};

// The order matters: the table must exist before its indexes. Every step does nothing when its
// result is already there, so this can run at each opening of a library.
platform::Status EnsureSchema(SQLite::Database& db, const CacheKind& kind) {
  try {
    db.exec(kind.create_table);
    db.exec(
        fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}(status)", kind.status_index, kind.table));
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
  return ensureCacheHostTaskID(db, kind.table, kind.host_index);
}

// Gives local time as fixed-width text, so that times compare as text in time order within one UTC
// offset. Fractions are cut by floor: 09:05:07.9 becomes "09:05:07".
std::string FormatLocal(models::Time time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  // tm counts years from 1900 and months from 0, which is why the format adds 1900 and 1.
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Two labels come out as ["reference_1","reference_2"]. No labels give an empty array, the same
// text the back-fill stores when it creates a row.
std::string LabelsJSON(const std::vector<std::string>& labels) {
  if (labels.empty()) return "[]";
  return nlohmann::json(labels).dump();
}

// The stored path of an output file, absolute or joined with `outputDir`;
// nothing when blank.
std::optional<std::string> StoredOutputPath(const std::string& outputDir,
                                            std::string_view localPath) {
  // Does not check that the file exists: a stored path is kept even when its file is gone, and no
  // search for another file takes place then.
  std::string stored = platform::TrimSpace(localPath);
  if (stored.empty()) return std::nullopt;
  return platform::IsAbsolutePath(stored) ? platform::CleanPath(stored)
                                          : platform::JoinPath(outputDir, stored);
}

// The first existing file (not a folder) in descending byte order, which
// puts the newest of the saved names first; empty for none.
std::string NewestOutputFile(std::vector<std::string> found) {
  // Plain text order, so it follows time only where the names differ in a part of fixed width.
  // Among a_0102.png and a_0103.png the second is tried first.
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& path : found) {
    if (platform::PathExists(path) && !platform::IsDirectory(path)) return path;
  }
  return {};
}

// ---- The back-fill ------------------------------------------------------------

// Collects the failures of a back-fill, one message each.
struct Failures {
  std::vector<std::string> messages;
  void Add(std::string message) { messages.push_back(std::move(message)); }
};

// Writes the rows of one library in transactions of a few hundred rows. The
// lock is taken per transaction and left free between slices of work.
class BatchedBackfill {
 public:
  // Holds the options by reference, so they must outlive this object, as must the connection.
  BatchedBackfill(SQLite::Database& db, const CacheKind& kind, const BackfillOptions& options)
      : db_(db), writer_(db, kind), options_(options), slice_started_(Clock::now()) {}

  // Writes the rows; `on_error` receives the index of a failing row and its error.
  void Write(const std::vector<CacheRow>& rows,
             const std::function<void(size_t, const std::string&)>& on_error) {
    // Five rows with batch_rows 2 are written as rows 0-1, 2-3 and 4. The indexes passed to
    // on_error count from the start of the vector, not of the batch.
    for (size_t start = 0; start < rows.size(); start += options_.batch_rows) {
      size_t end = std::min(rows.size(), start + options_.batch_rows);
      // The batch has committed or been given up by the time this returns, so the pause that may
      // follow never happens inside a transaction.
      WriteBatch(rows, start, end, on_error);
      ShareTheLock();
    }
  }

 private:
  void WriteBatch(const std::vector<CacheRow>& rows, size_t start, size_t end,
                  const std::function<void(size_t, const std::string&)>& on_error) {
    // Held back until the commit succeeds. If the batch is lost, these messages are dropped and
    // the rows tried again, so a row is not reported twice.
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
      // IMMEDIATE takes the write lock at once, waiting up to the connection's busy timeout.
      // Lookups, index and writes of the batch therefore see one state of the file, and the lock
      // cannot be refused halfway through.
      db_.exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      return false;
    }
    // Between two transactions another connection may have written, so the version has to be read
    // again in each one.
    version_checked_ = false;
    for (size_t i = start; i < end; ++i) {
      // A failure such as a broken constraint undoes only its own statement. The transaction stays
      // open, so the row is noted and the others go on.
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

  // Does the same as Upsert, but takes the path lookup from memory and skips rows that already
  // hold the task's values. Runs only inside a transaction begun by WriteInTransaction.
  platform::Status UpsertIndexed(const CacheRow& row) {
    auto found = writer_.FindHostRow(row);
    if (!found.ok()) return found.error();
    // Every later start-up finds the rows as it left them; leaving those
    // alone keeps it from rewriting the whole library each time.
    if (found->unchanged) return platform::Ok();
    int64_t id = found->id;
    if (id == 0 && !platform::TrimSpace(row.local_path).empty()) {
      // Loading waits until a task has a path but no row of its own. A run in which every task
      // already has its row never reads the whole table.
      if (auto ready = CurrentIndex(); !ready.ok()) return ready;
      id = index_.Find(row.local_path);
    }
    if (id == 0) {
      if (auto status = writer_.Insert(row, &id); !status.ok()) return status;
    } else if (auto status = writer_.Update(id, row); !status.ok()) {
      return status;
    }
    // Needed so that a later task in the same run finds this row by its new path. When the index
    // is not loaded, a later load reads the row from the table.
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
      // The version number has no meaning of its own; only a difference from the one seen at the
      // previous check counts.
      if (index_loaded_ && *version != index_version_) index_loaded_ = false;
      index_version_ = *version;
      version_checked_ = true;
    }
    // The flag is set only after a full load, so a failed one is tried again for the next row that
    // needs it.
    if (!index_loaded_) {
      if (auto loaded = index_.Load(writer_); !loaded.ok()) return loaded;
      index_loaded_ = true;
    }
    return platform::Ok();
  }

  // Always returns false, so that callers can return it directly. It rolls back only if a
  // transaction is still open, since SQLite may have ended it already. The index is dropped
  // because it may contain rows that the rollback removed.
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

  // SQLite's data_version changes when another connection commits to the file, and stays the same
  // for commits made through this one.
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
    // The slice counts all time since the last pause, reading tasks included. With a work_slice of
    // 200 ms and batches of 80 ms, the pause comes after the third batch, at 240 ms.
    if (Clock::now() - slice_started_ < options_.work_slice) return;
    std::this_thread::sleep_for(options_.pause);
    slice_started_ = Clock::now();
  }

  SQLite::Database& db_;
  CacheWriter writer_;
  const BackfillOptions& options_;
  PathIndex index_;
  // index_ may be used only while this is true. Writes that do not go through UpsertIndexed must
  // clear it.
  bool index_loaded_ = false;
  int64_t index_version_ = 0;
  bool version_checked_ = false;
  Clock::time_point slice_started_;
};

// Reads a kind's successful tasks page by page and writes their rows.
template <typename Task>
void BackfillKind(
    const CacheKind& kind, const std::string& db_path, const BackfillOptions& options,
    std::string_view library_label, std::string_view task_label,
    const std::function<platform::Result<std::vector<Task>>(int64_t, int64_t)>& next_page,
    const std::function<CacheRow(const Task&)>& row_of, Failures& failures) {
  // Declared before the back-fill object, so the connection is still open when that object's
  // statements are destroyed.
  auto db = openGenerationCache(db_path);
  if (!db.ok()) {
    failures.Add(fmt::format("{}: {}", library_label, db.message()));
    return;
  }
  if (auto status = EnsureSchema(**db, kind); !status.ok()) {
    failures.Add(fmt::format("{}迁移: {}", library_label, status.message()));
    return;
  }
  BatchedBackfill backfill(**db, kind, options);
  // Normally one page makes one transaction. The lower bound of 1 keeps the page limit from being
  // zero.
  const auto page_size = static_cast<int64_t>(std::max<size_t>(options.batch_rows, 1));
  int64_t after = 0;
  while (true) {
    // A page that cannot be read ends this kind, since there is no id to go on from. Rows written
    // from earlier pages stay.
    auto tasks = next_page(after, page_size);
    if (!tasks.ok()) {
      failures.Add(tasks.message());
      return;
    }
    if (tasks->empty()) return;
    std::vector<CacheRow> rows;
    rows.reserve(tasks->size());
    // Built before the write begins, so the search for output files does not take place while the
    // write lock is held.
    for (const auto& task : *tasks) rows.push_back(row_of(task));
    backfill.Write(rows, [&](size_t index, const std::string& message) {
      failures.Add(fmt::format("{} {}: {}", task_label, (*tasks)[index].ID, message));
    });
    // The last id is where the next page starts, which relies on pages coming in ascending id
    // order. With a page size of 200, 450 tasks arrive as 200, 200 and 50, and the short page ends
    // the loop without another query.
    after = tasks->back().ID;
    if (static_cast<int64_t>(tasks->size()) < page_size) return;
  }
}

}  // namespace

// The library lies in the same folder as the kind's plugin. Any kind other than "video" gets the
// image file name.
std::string generationCachePath(std::string_view kind) {
  std::string folder = platform::ParentDir(pluginPath(kind));
  return platform::JoinPath(folder, kind == "video" ? "video_task_logs.db" : "image_task_logs.db");
}

platform::Result<std::unique_ptr<SQLite::Database>> openGenerationCache(const std::string& path) {
  std::string folder = platform::ParentDir(path);
  // A folder that already exists is not an error here; ec is set only when it could not be
  // created.
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Error{fmt::format("mkdir {}: {}", folder, ec.message())};
  // Rows carry the upstream base URL and prompts; keep them to the owner.
  platform::CreateOwnerOnlyFile(path);
  // Comes after the file was created, because SQLite would otherwise make it with the process's
  // default permissions.
  try {
    auto db =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A locked file is retried for up to 15 seconds before a statement fails, which lets a sync
    // wait out a batch of the back-fill.
    db->exec("PRAGMA busy_timeout = 15000");
    return db;
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
}

platform::Status ensureImageCacheSchema(SQLite::Database& db) {
  return EnsureSchema(db, ImageKind());
}

platform::Status ensureVideoCacheSchema(SQLite::Database& db) {
  return EnsureSchema(db, VideoKind());
}

// Brings a table made without host_task_id up to date, then makes the column unique. Rows without
// a task id stay outside the index, so there can be many of them. If two rows already share an id,
// creating the index fails and the error is returned.
platform::Status ensureCacheHostTaskID(SQLite::Database& db, std::string_view table,
                                       std::string_view index) {
  if (!IsPlainName(table) || !IsPlainName(index)) {
    return platform::Error{fmt::format("invalid table or index name: {} {}", table, index)};
  }
  try {
    bool present = false;
    SQLite::Statement columns(db, fmt::format("PRAGMA table_info({})", table));
    while (columns.executeStep()) {
      // Column 1 of table_info is the column's name. The case is ignored because SQLite does so
      // too, and adding the column under another spelling would fail as a duplicate.
      if (platform::EqualFold(columns.getColumn(1).getString(), "host_task_id")) present = true;
    }
    if (!present) db.exec(fmt::format("ALTER TABLE {} ADD COLUMN host_task_id INTEGER", table));
    db.exec(fmt::format(
        "CREATE UNIQUE INDEX IF NOT EXISTS {} ON {}(host_task_id) WHERE host_task_id IS NOT NULL",
        index, table));
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
  return platform::Ok();
}

// Returns 0 when no row matches. Only the table name of the kind is filled in, which is enough for
// the lookups; Insert and Update need the column lists and cannot be used with it.
platform::Result<int64_t> findCacheRowID(SQLite::Database& db, std::string_view table,
                                         uint64_t hostTaskID, std::string_view localPath) {
  if (!IsPlainName(table)) return platform::Error{fmt::format("invalid table name: {}", table)};
  CacheKind kind{};
  // Owns the characters that kind.table points to, so it has to live as long as the writer below.
  const std::string name(table);
  kind.table = name.c_str();
  CacheWriter writer(db, kind);
  return FindRow(writer, static_cast<int64_t>(hostTaskID), localPath);
}

// Expects the schema to be in place. The statements are prepared anew on each call, which suits
// single tasks; the back-fill keeps one writer instead.
platform::Status upsertImageCache(SQLite::Database& db, const imageCacheEntry& entry) {
  CacheWriter writer(db, ImageKind());
  return Upsert(writer, RowOf(entry));
}

platform::Status upsertVideoCache(SQLite::Database& db, const videoCacheEntry& entry) {
  CacheWriter writer(db, VideoKind());
  return Upsert(writer, RowOf(entry));
}

// A stored path comes first, and only a blank one leads to a search of the folder by task number.
// The result is empty when that finds no file.
std::string cacheOutputPath(const std::string& outputDir, std::string_view localPath,
                            uint64_t taskID, std::string_view /*kind*/) {
  // The number search finds img_<n>_ and video_<n>_ names alike.
  if (auto stored = StoredOutputPath(outputDir, localPath)) return *stored;
  return NewestOutputFile(FindTaskFiles(outputDir, taskID));
}

// Yields the created and completed texts in that order. A task without a completion time gets the
// fallback, which is its update time in the back-fill.
std::pair<std::string, std::string> taskTimes(models::Time createdAt,
                                              const std::optional<models::Time>& completedAt,
                                              models::Time fallback) {
  return {FormatLocal(createdAt), FormatLocal(completedAt.value_or(fallback))};
}

// Stores only the names of the references, not their image data. Two images give reference_1 and
// reference_2; the single RefImageB64 counts only when the list is empty.
std::string imageReferenceLabels(const ImageGenRequest& req) {
  std::vector<std::string> labels;
  for (size_t i = 0; i < req.RefImagesB64.size(); ++i) {
    labels.push_back(fmt::format("reference_{}", i + 1));
  }
  if (labels.empty() && !platform::TrimSpace(req.RefImageB64).empty()) {
    labels.push_back("reference_1");
  }
  return LabelsJSON(labels);
}

// Frames come before numbered references: a first frame and two reference images give
// ["first_frame","reference_1","reference_2"]. Numbering starts at 1 whether or not there are
// frames.
std::string videoReferenceLabels(const VideoGenRequest& req) {
  std::vector<std::string> labels;
  if (!platform::TrimSpace(req.FirstFrameB64).empty()) labels.push_back("first_frame");
  if (!platform::TrimSpace(req.LastFrameB64).empty()) labels.push_back("last_frame");
  for (size_t i = 0; i < req.RefImagesB64.size(); ++i) {
    labels.push_back(fmt::format("reference_{}", i + 1));
  }
  return LabelsJSON(labels);
}

namespace {

// Opens one kind's library with its schema in place for a finished task's
// sync; failures are logged under the kind's label and give nothing.
std::unique_ptr<SQLite::Database> OpenCacheForSync(
    std::string_view kind, std::string_view label, int64_t taskID,
    platform::Status (*ensureSchema)(SQLite::Database&)) {
  // Each sync opens a connection of its own, which closes when the returned pointer goes out of
  // scope in the caller.
  auto db = openGenerationCache(generationCachePath(kind));
  if (!db.ok()) {
    platform::Logf("{}产出库打开失败 task={}: {}", label, taskID, db.message());
    return nullptr;
  }
  if (auto schema = ensureSchema(**db); !schema.ok()) {
    platform::Logf("{}产出库迁移失败 task={}: {}", label, taskID, schema.message());
    return nullptr;
  }
  return std::move(db).value();
}

}  // namespace

// Files one successful image task and ignores any other status. Failures are only logged, as
// nothing is returned to the caller.
void SyncImageTaskCache(const models::ImageTask& task, const ImageGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view imageURL,
                        std::string_view localPath, models::Time completedAt) {
  if (status != models::kStatusSuccess) return;
  auto db = OpenCacheForSync("image", "图片", task.ID, ensureImageCacheSchema);
  if (!db) return;
  auto [created, completed] = taskTimes(task.CreatedAt, completedAt, completedAt);
  std::string output =
      cacheOutputPath(req.OutputDir, localPath, static_cast<uint64_t>(task.ID), "image");
  // The remote address is kept only when there is no local file. It takes effect on a new row
  // only, because an update leaves image_url alone.
  imageCacheEntry entry{
      .HostTaskID = static_cast<uint64_t>(task.ID),
      .CreatedAt = created,
      .CompletedAt = completed,
      .ModelDisplay = task.ModelDisplay,
      .ModelName = task.ModelName,
      .Prompt = task.Prompt,
      .AspectRatio = task.AspectRatio,
      .ReferenceImages = imageReferenceLabels(req),
      .BaseURL = req.BaseURL,
      .TaskMode = task.TaskMode,
      .Status = std::string(status),
      .ImageURL = output.empty() ? std::string(imageURL) : std::string(),
      .LocalPath = output,
      .Error = std::string(errMsg),
  };
  if (auto upserted = upsertImageCache(*db, entry); !upserted.ok()) {
    platform::Logf("图片产出库同步失败 task={}: {}", task.ID, upserted.message());
  }
}

// The video side of the sync, with the same rules: success only, a local file preferred over the
// URL, and failures logged rather than returned.
void SyncVideoTaskCache(const models::VideoTask& task, const VideoGenRequest& req,
                        std::string_view status, std::string_view errMsg, std::string_view videoURL,
                        std::string_view localPath, models::Time completedAt) {
  if (status != models::kStatusSuccess) return;
  auto db = OpenCacheForSync("video", "视频", task.ID, ensureVideoCacheSchema);
  if (!db) return;
  auto [created, completed] = taskTimes(task.CreatedAt, completedAt, completedAt);
  std::string output =
      cacheOutputPath(req.OutputDir, localPath, static_cast<uint64_t>(task.ID), "video");
  // Reference labels and base URL come from the request, which is at hand here but not in a
  // back-fill, so a row first made by the sync holds more than one made later.
  videoCacheEntry entry{
      .HostTaskID = static_cast<uint64_t>(task.ID),
      .CreatedAt = created,
      .CompletedAt = completed,
      .ModelDisplay = task.ModelDisplay,
      .ModelName = task.ModelName,
      .Prompt = task.Prompt,
      .AspectRatio = task.AspectRatio,
      .Duration = task.Duration,
      .ReferenceImages = videoReferenceLabels(req),
      .BaseURL = req.BaseURL,
      .GenerationMode = task.GenerationMode,
      .Status = std::string(status),
      .VideoURL = output.empty() ? std::string(videoURL) : std::string(),
      .LocalPath = output,
      .Error = std::string(errMsg),
  };
  if (auto upserted = upsertVideoCache(*db, entry); !upserted.ok()) {
    platform::Logf("视频产出库同步失败 task={}: {}", task.ID, upserted.message());
  }
}

platform::Status BackfillGenerationCaches(const std::string& imageOutputDir,
                                          const std::string& videoOutputDir) {
  // The temporary options last until the call returns, and the back-fill finishes within it, so
  // the references kept to them stay valid.
  return BackfillGenerationCaches(imageOutputDir, videoOutputDir, BackfillOptions{});
}

platform::Status BackfillGenerationCaches(const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const BackfillOptions& options) {
  if (models::DB == nullptr) return platform::Error{"database is not open"};
  auto users = models::Find(*models::DB, models::UserTable(), models::Query{});
  if (!users.ok()) return users.error();
  // Read once for all tasks instead of once per task. A task whose user no longer exists gets an
  // empty base URL.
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
  // Follows the same order as cacheOutputPath, stored path first, but searches the shared listing
  // instead of the folder itself.
  auto output_path = [](const std::string& dir, TaskFileIndex& files, const std::string& stored,
                        int64_t id) {
    if (auto path = StoredOutputPath(dir, stored)) return *path;
    return NewestOutputFile(files.Find(static_cast<uint64_t>(id)));
  };

  // Shared by both kinds, so a failure in the image library does not keep the video library from
  // being filled.
  Failures failures;
  BackfillKind<models::ImageTask>(
      ImageKind(), generationCachePath("image"), options, "图片产出库", "图片任务",
      [](int64_t after, int64_t limit) {
        return models::FindSuccessImageTasksAfter(*models::DB, after, limit);
      },
      [&](const models::ImageTask& task) {
        auto [created, completed] = taskTimes(task.CreatedAt, task.CompletedAt, task.UpdatedAt);
        // The empty reference list and URL matter only if the row is new; on an existing row
        // neither column is touched.
        return RowOf(imageCacheEntry{
            .HostTaskID = static_cast<uint64_t>(task.ID),
            .CreatedAt = created,
            .CompletedAt = completed,
            .ModelDisplay = task.ModelDisplay,
            .ModelName = task.ModelName,
            .Prompt = task.Prompt,
            .AspectRatio = task.AspectRatio,
            .ReferenceImages = "[]",
            .BaseURL = base_url_of(task.UserID),
            .TaskMode = task.TaskMode,
            .Status = task.Status,
            .ImageURL = "",
            .LocalPath = output_path(imageOutputDir, image_files, task.LocalPath, task.ID),
            .Error = task.Error,
        });
      },
      failures);
  // Runs after the images on a separate connection to its own file, so the two kinds do not
  // compete for a lock.
  BackfillKind<models::VideoTask>(
      VideoKind(), generationCachePath("video"), options, "视频产出库", "视频任务",
      [](int64_t after, int64_t limit) {
        return models::FindSuccessVideoTasksAfter(*models::DB, after, limit);
      },
      [&](const models::VideoTask& task) {
        auto [created, completed] = taskTimes(task.CreatedAt, task.CompletedAt, task.UpdatedAt);
        return RowOf(videoCacheEntry{
            .HostTaskID = static_cast<uint64_t>(task.ID),
            .CreatedAt = created,
            .CompletedAt = completed,
            .ModelDisplay = task.ModelDisplay,
            .ModelName = task.ModelName,
            .Prompt = task.Prompt,
            .AspectRatio = task.AspectRatio,
            .Duration = task.Duration,
            .ReferenceImages = "[]",
            .BaseURL = base_url_of(task.UserID),
            .GenerationMode = task.GenerationMode,
            .Status = task.Status,
            .VideoURL = "",
            .LocalPath = output_path(videoOutputDir, video_files, task.LocalPath, task.ID),
            .Error = task.Error,
        });
      },
      failures);

  // Any failure makes the result an error with one message per line, although the rows that did
  // succeed remain written.
  if (failures.messages.empty()) return platform::Ok();
  std::string joined;
  for (const auto& message : failures.messages) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  return platform::Error{joined};
}

}  // namespace services
