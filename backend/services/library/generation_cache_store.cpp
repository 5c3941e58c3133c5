/*
 * Stores finished generation tasks in SQLite library files, one table layout for pictures and one
 * for videos. A CacheKind describes a table, and the schema, lookup and upsert code takes it as a
 * parameter, so both layouts share one path. A caller opens the file, brings the schema up to date
 * and then upserts entries; each entry becomes a CacheRow that updates the row found for its task
 * or is inserted as a new one. The remaining helpers work out the output path, the time strings
 * and the reference labels that go into an entry.
 */
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <system_error>
#include <variant>

#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"
#include "backend/services/library/task_file_search.h"
#include "backend/services/plugins/plugin_runner.h"

namespace services {
namespace {

using cache_detail::CacheWriter;

// Table and index names are written into the SQL text; only plain names pass.
bool isPlainName(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own check. Letters are compared
  // as ASCII ranges, which keeps quotes, spaces and non-ASCII bytes out whatever the locale.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The row of a task: the one holding its host_task_id, else the newest one
// holding its file; 0 for none.
platform::Result<int64_t> findRow(CacheWriter& writer, int64_t host_task_id,
                                  std::string_view local_path) {
  // A failed lookup is returned as it is. Taking it for "no row" would make Upsert insert a second
  // row for a task that already has one.
  auto by_host = writer.FindByHost(host_task_id);
  if (!by_host.ok() || *by_host != 0) return by_host;
  // A blank path identifies no file; searching for it could bring up the row of some other task
  // that has no file either.
  if (platform::TrimSpace(local_path).empty()) return int64_t{0};
  return writer.FindByPath(local_path);
}

// A JSON array of labels, "[]" for none.
std::string labelsJSON(const std::vector<std::string>& labels) {
  if (labels.empty()) return "[]";
  // The labels built below are ASCII words with a number, so dump cannot throw over invalid UTF-8.
  return nlohmann::json(labels).dump();
}

}  // namespace

namespace cache_detail {

// The initialisers go by position, so their order matters. Both column lists start with
// host_task_id although the table declares it last: a position in a list is not a position in the
// table. The second list is the first without reference_images, base_url and image_url.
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
      "image",
      "图片",
      "image_tasks",
      "image_url",
  };
  return kind;
}

// Differs from the picture table by the duration column and by generation_mode and video_url in
// place of task_mode and image_url. A new column has to go into the create statement and the lists
// alike, and CREATE TABLE IF NOT EXISTS does not add it to a table that already exists.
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
      "video",
      "视频",
      "video_tasks",
      "video_url",
  };
  return kind;
}

// The argument serves only for its type: overload resolution picks the table, so templates over
// the entry type need no switch.
const CacheKind& KindOf(const imageCacheEntry&) { return ImageKind(); }
const CacheKind& KindOf(const videoCacheEntry&) { return VideoKind(); }

// Whether a stored column holds exactly the value (type included).
bool SameValue(const SQLite::Column& column, const Value& value) {
  // SQLite keeps a type with each value, so the type is tested before the content: integer 5
  // differs from text "5", and NULL differs from an empty text.
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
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

// Lookup and write are two steps. writeBatch runs them inside an immediate transaction, so no
// other connection can add the same task in between.
platform::Status Upsert(CacheWriter& writer, const CacheRow& row) {
  auto id = findRow(writer, row.host_task_id, row.local_path);
  if (!id.ok()) return id.error();
  // AUTOINCREMENT ids start at 1, which leaves 0 free to mean "no row".
  if (*id == 0) {
    int64_t inserted = 0;
    return writer.Insert(row, &inserted);
  }
  return writer.Update(*id, row);
}

platform::Status EnsureSchema(SQLite::Database& db, const CacheKind& kind) {
  // One transaction: a new library file costs one commit (and its syncs)
  // instead of one per statement, and never holds half a schema.
  try {
    // Rolls back when destroyed without a commit, so the early return below also undoes the table
    // and index just created.
    SQLite::Transaction transaction(db);
    db.exec(kind.create_table);
    db.exec(
        fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}(status)", kind.status_index, kind.table));
    // Needed even after the create statement, which leaves an existing table as it is, possibly
    // without this column. It uses the same connection and so belongs to this transaction.
    if (auto added = ensureCacheHostTaskID(db, kind.table, kind.host_index); !added.ok()) {
      return added;
    }
    transaction.commit();
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
  return platform::Ok();
}

// The stored path of an output file, absolute or joined with `outputDir`;
// nothing when blank.
std::optional<std::string> StoredOutputPath(const std::string& outputDir,
                                            std::string_view localPath) {
  // Trimmed first, so that a leading blank does not make an absolute path look relative. Whether
  // the file exists is not checked here.
  std::string stored = platform::TrimSpace(localPath);
  if (stored.empty()) return std::nullopt;
  return platform::IsAbsolutePath(stored) ? platform::CleanPath(stored)
                                          : platform::JoinPath(outputDir, stored);
}

// The first existing file (not a folder) in descending byte order, which
// puts the newest of the saved names first; empty for none.
std::string NewestOutputFile(std::vector<std::string> found) {
  // Whole paths are compared, so for files in different folders the folder decides before the name
  // does.
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const auto& path : found) {
    if (platform::PathExists(path) && !platform::IsDirectory(path)) return path;
  }
  return {};
}

platform::Result<std::unique_ptr<SQLite::Database>> OpenCache(const std::string& path,
                                                              int extra_flags) {
  std::string folder = platform::ParentDir(path);
  std::error_code ec;
  // SQLite creates a missing file but not a missing folder. A folder that already exists is no
  // error here.
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::Error{fmt::format("mkdir {}: {}", folder, ec.message())};
  // Rows carry the upstream base URL and prompts; keep them to the owner.
  platform::CreateOwnerOnlyFile(path);
  // The file is created before SQLite opens it, since OPEN_CREATE would give a new file SQLite's
  // ordinary, wider mode.
  try {
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | extra_flags);
    // Milliseconds: a statement waits up to 15 seconds for another connection's lock before it
    // fails as busy.
    db->exec("PRAGMA busy_timeout = 15000");
    return db;
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
}

}  // namespace cache_detail

using namespace cache_detail;

std::string GenerationCachePath(std::string_view kind, const std::string& pluginRoot) {
  std::string folder = platform::ParentDir(pluginPath(kind, pluginRoot));
  // Exactly "video" selects the video library; every other kind gets the picture one.
  return platform::JoinPath(folder, kind == "video" ? "video_task_logs.db" : "image_task_logs.db");
}

// Opens the file without creating tables; the schema function of the kind has to run before the
// first upsert.
platform::Result<std::unique_ptr<SQLite::Database>> openGenerationCache(const std::string& path) {
  return OpenCache(path, 0);
}

platform::Status ensureImageCacheSchema(SQLite::Database& db) {
  return EnsureSchema(db, ImageKind());
}

platform::Status ensureVideoCacheSchema(SQLite::Database& db) {
  return EnsureSchema(db, VideoKind());
}

platform::Status ensureCacheHostTaskID(SQLite::Database& db, std::string_view table,
                                       std::string_view index) {
  if (!isPlainName(table) || !isPlainName(index)) {
    return platform::Error{fmt::format("invalid table or index name: {} {}", table, index)};
  }
  try {
    bool present = false;
    SQLite::Statement columns(db, fmt::format("PRAGMA table_info({})", table));
    while (columns.executeStep()) {
      // Column 1 of table_info is the name. SQLite ignores case in column names, so HOST_TASK_ID
      // must count as present, or the ALTER below would fail on a duplicate column.
      if (boost::beast::iequals(columns.getColumn(1).getString(), "host_task_id")) present = true;
    }
    if (!present) db.exec(fmt::format("ALTER TABLE {} ADD COLUMN host_task_id INTEGER", table));
    // Rows from before the column hold NULL and stay out of this partial index. Two rows with the
    // same id are refused, and if the table already holds such a pair, creating the index fails
    // and the error is returned.
    db.exec(fmt::format(
        "CREATE UNIQUE INDEX IF NOT EXISTS {} ON {}(host_task_id) WHERE host_task_id IS NOT NULL",
        index, table));
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
  return platform::Ok();
}

platform::Result<int64_t> findCacheRowID(SQLite::Database& db, std::string_view table,
                                         uint64_t hostTaskID, std::string_view localPath) {
  if (!isPlainName(table)) return platform::Error{fmt::format("invalid table name: {}", table)};
  CacheKind kind{};
  // kind.table is a bare pointer into this string, so the string has to outlive the writer. The
  // copy also supplies the terminating NUL that a string_view need not have.
  const std::string name(table);
  kind.table = name.c_str();
  CacheWriter writer(db, kind);
  // SQLite integers are signed 64-bit, so an id above 2^63-1 would be looked up as a negative
  // number.
  return findRow(writer, static_cast<int64_t>(hostTaskID), localPath);
}

namespace {

template <typename Entry>
platform::Status upsertEntry(SQLite::Database& db, const Entry& entry) {
  CacheWriter writer(db, KindOf(entry));
  return Upsert(writer, RowOf(entry));
}

}  // namespace

platform::Status upsertImageCache(SQLite::Database& db, const imageCacheEntry& entry) {
  return upsertEntry(db, entry);
}

platform::Status upsertVideoCache(SQLite::Database& db, const videoCacheEntry& entry) {
  return upsertEntry(db, entry);
}

std::string cacheOutputPath(const std::string& outputDir, std::string_view localPath,
                            uint64_t taskID, std::string_view /*kind*/) {
  // The number search finds img_<n>_ and video_<n>_ names alike.
  if (auto stored = StoredOutputPath(outputDir, localPath)) return *stored;
  // Reached only for a blank stored path; a stored one is returned above even if its file is gone.
  // An empty result means no file was found.
  return NewestOutputFile(FindTaskFiles(outputDir, taskID));
}

std::pair<std::string, std::string> taskTimes(models::Time createdAt,
                                              const std::optional<models::Time>& completedAt,
                                              models::Time fallback) {
  return {models::FormatWallTime(createdAt),
          models::FormatWallTime(completedAt.value_or(fallback))};
}

std::string imageReferenceLabels(const ImageGenRequest& req) {
  std::vector<std::string> labels;
  // Labels count from 1: three pictures give ["reference_1","reference_2","reference_3"]. The
  // picture data itself is not put into the row.
  for (size_t i = 0; i < req.RefImagesB64.size(); ++i) {
    labels.push_back(fmt::format("reference_{}", i + 1));
  }
  // The single picture counts only when the list is empty, so a request that fills both fields
  // gets no extra label.
  if (labels.empty() && !platform::TrimSpace(req.RefImageB64).empty()) {
    labels.push_back("reference_1");
  }
  return labelsJSON(labels);
}

// Frames come before references and blank ones are skipped: a last frame with two references gives
// ["last_frame","reference_1","reference_2"].
std::string videoReferenceLabels(const VideoGenRequest& req) {
  std::vector<std::string> labels;
  if (!platform::TrimSpace(req.FirstFrameB64).empty()) labels.push_back("first_frame");
  if (!platform::TrimSpace(req.LastFrameB64).empty()) labels.push_back("last_frame");
  for (size_t i = 0; i < req.RefImagesB64.size(); ++i) {
    labels.push_back(fmt::format("reference_{}", i + 1));
  }
  return labelsJSON(labels);
}

}  // namespace services
