#pragma once

// Shared by the output library's store, back-fill and sync.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "backend/models/db.h"
#include "backend/services/library/generation_cache.h"

namespace services::cache_detail {

using models::Value;

// What differs between the image and the video library.
struct CacheKind {
  const char* table;
  const char* status_index;
  const char* host_index;
  const char* create_table;
  // Every column but id, in the entry's order.
  std::vector<std::string> insert_columns;
  // The columns an existing row takes from the task.
  std::vector<std::string> update_columns;
  // "image" or "video", and the word the messages use for the kind.
  std::string_view name;
  std::string_view label;
  // The main database's table of the kind's tasks, and the library column
  // that holds a result's address.
  const char* host_table;
  const char* address_column;
};

const CacheKind& ImageKind();
const CacheKind& VideoKind();
const CacheKind& KindOf(const imageCacheEntry&);
const CacheKind& KindOf(const videoCacheEntry&);

// An entry as the values of its insert and update statements.
struct CacheRow {
  int64_t host_task_id = 0;
  std::string local_path;
  std::map<std::string, Value> values;  // by column name
};

// The columns both kinds share, then the kind's own.
template <typename Entry>
CacheRow RowOf(const Entry& e, std::initializer_list<std::pair<const char*, std::string>> own) {
  auto host = static_cast<int64_t>(e.HostTaskID);
  CacheRow row{host,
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
                {"status", e.Status},
                {"local_path", e.LocalPath},
                {"error", e.Error}}};
  for (const auto& [name, value] : own) row.values[name] = value;
  return row;
}

inline CacheRow RowOf(const imageCacheEntry& e) {
  return RowOf(e, {{"task_mode", e.TaskMode}, {"image_url", e.ImageURL}});
}

inline CacheRow RowOf(const videoCacheEntry& e) {
  return RowOf(
      e,
      {{"duration", e.Duration}, {"generation_mode", e.GenerationMode}, {"video_url", e.VideoURL}});
}

// What an entry takes from outside its task.
struct EntryParts {
  std::pair<std::string, std::string> times;  // creation and completion
  std::string reference_images;
  std::string base_url;
  std::string status;
  std::string address;  // image_url or video_url
  std::string local_path;
  std::string error;
};

// The kind's own columns from its task.
inline void FillOwnColumns(imageCacheEntry& entry, const models::ImageTask& task,
                           std::string address) {
  entry.TaskMode = task.TaskMode;
  entry.ImageURL = std::move(address);
}
inline void FillOwnColumns(videoCacheEntry& entry, const models::VideoTask& task,
                           std::string address) {
  entry.Duration = task.Duration;
  entry.GenerationMode = task.GenerationMode;
  entry.VideoURL = std::move(address);
}

// A task's entry: the columns both kinds take alike, then the kind's own.
template <typename Entry, typename Task>
Entry EntryOf(const Task& task, EntryParts parts) {
  Entry entry{};
  entry.HostTaskID = static_cast<uint64_t>(task.ID);
  entry.CreatedAt = std::move(parts.times.first);
  entry.CompletedAt = std::move(parts.times.second);
  entry.ModelDisplay = task.ModelDisplay;
  entry.ModelName = task.ModelName;
  entry.Prompt = task.Prompt;
  entry.AspectRatio = task.AspectRatio;
  entry.ReferenceImages = std::move(parts.reference_images);
  entry.BaseURL = std::move(parts.base_url);
  entry.Status = std::move(parts.status);
  entry.LocalPath = std::move(parts.local_path);
  entry.Error = std::move(parts.error);
  FillOwnColumns(entry, task, std::move(parts.address));
  return entry;
}

// Whether a stored column holds exactly the value (type included).
bool SameValue(const SQLite::Column& column, const Value& value);

// The statements that write one kind's rows, prepared once per connection.
class CacheWriter {
 public:
  CacheWriter(SQLite::Database& db, const CacheKind& kind) : db_(db), kind_(kind) {}

  platform::Status Insert(const CacheRow& row, int64_t* id) {
    try {
      if (!insert_) {
        std::string names;
        std::string marks;
        for (const auto& column : kind_.insert_columns) {
          names += names.empty() ? column : ", " + column;
          marks += marks.empty() ? "?" : ", ?";
        }
        insert_ = std::make_unique<SQLite::Statement>(
            db_, fmt::format("INSERT INTO {} ({}) VALUES ({})", kind_.table, names, marks));
      }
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
  platform::Result<HostRow> FindHostRow(const CacheRow& row) {
    try {
      if (!host_row_) {
        std::string columns;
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
        int index = 1;
        for (const auto& column : kind_.update_columns) {
          if (!SameValue(lookup.getColumn(index++), row.values.at(column))) {
            found.unchanged = false;
            break;
          }
        }
      }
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
    lookup.reset();
    lookup.bind(1, key);
    int64_t id = lookup.executeStep() ? lookup.getColumn(0).getInt64() : 0;
    lookup.reset();
    return id;
  }

  SQLite::Database& db_;
  const CacheKind& kind_;
  std::unique_ptr<SQLite::Statement> insert_;
  std::unique_ptr<SQLite::Statement> update_;
  std::unique_ptr<SQLite::Statement> by_host_;
  std::unique_ptr<SQLite::Statement> by_path_;
  std::unique_ptr<SQLite::Statement> host_row_;
};

platform::Status Upsert(CacheWriter& writer, const CacheRow& row);

platform::Status EnsureSchema(SQLite::Database& db, const CacheKind& kind);

// Opens a library file as openGenerationCache does, with extra open flags.
platform::Result<std::unique_ptr<SQLite::Database>> OpenCache(const std::string& path,
                                                              int extra_flags);

// The stored path of an output file, absolute or joined with `outputDir`;
// nothing when blank.
std::optional<std::string> StoredOutputPath(const std::string& outputDir,
                                            std::string_view localPath);

// The first existing file (not a folder) in descending byte order, which
// puts the newest of the saved names first; empty for none.
std::string NewestOutputFile(std::vector<std::string> found);

}  // namespace services::cache_detail
