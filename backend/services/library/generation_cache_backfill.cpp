#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "backend/models/change_generations.h"
#include "backend/models/user.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/local_time.h"
#include "backend/services/library/generation_cache.h"
#include "backend/services/library/generation_cache_internal.h"
#include "backend/services/library/task_file_search.h"

namespace services {
namespace {

using namespace cache_detail;
using Clock = std::chrono::steady_clock;

// Collects the failures of a back-fill, one message each.
struct Failures {
  std::vector<std::string> messages;
  void Add(std::string message) { messages.push_back(std::move(message)); }
};

// Where a kind's tasks keep their files; tasks without a stored path are
// looked up among the folder's files, listed once rather than once per task.
struct OutputFolder {
  std::string dir;
  TaskFileIndex files;

  std::string PathOf(std::string_view stored, int64_t id) {
    if (auto path = StoredOutputPath(dir, stored)) return *path;
    return NewestOutputFile(files.Find(static_cast<uint64_t>(id)));
  }
};

// ---- The row a task should have, as SQL sees it ---------------------------
//
// What SQL cannot do itself is done by the same C++ that the per-task path
// uses, offered to the statements as two functions, so that both paths write
// the same text.

std::optional<std::string> textOf(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string(text == nullptr ? "" : text, static_cast<size_t>(sqlite3_value_bytes(value)));
}

// nivora_wall_time(stored, fallback...): the first argument that reads as a
// time, as the library writes it; the zero time when none does (as a record
// read from such a row would hold).
void wallTimeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    std::optional<models::Time> time;
    for (int i = 0; i < argc && !time; ++i) {
      if (auto text = textOf(argv[i])) time = models::ParseDBTime(*text);
    }
    const std::string wall = models::FormatWallTime(time.value_or(models::Time{}));
    sqlite3_result_text(context, wall.data(), static_cast<int>(wall.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

// nivora_output_path(stored local_path, task id): the output file to record.
void outputPathFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  try {
    if (argc != 2) throw std::invalid_argument("nivora_output_path takes two arguments");
    auto* folder = static_cast<OutputFolder*>(sqlite3_user_data(context));
    const std::string path =
        folder->PathOf(textOf(argv[0]).value_or(""), sqlite3_value_int64(argv[1]));
    sqlite3_result_text(context, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

platform::Status addFunctions(SQLite::Database& db, OutputFolder& folder) {
  // Only our own statements may call them, never a trigger or view of a
  // library file that another program wrote.
  constexpr int kFlags = SQLITE_UTF8 | SQLITE_DIRECTONLY;
  if (sqlite3_create_function_v2(db.getHandle(), "nivora_wall_time", -1, kFlags, nullptr,
                                 wallTimeFunction, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db.getHandle(), "nivora_output_path", 2, kFlags, &folder,
                                 outputPathFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return platform::Error{sqlite3_errmsg(db.getHandle())};
  }
  return platform::Ok();
}

// The task table's expression for a library column, over the task `t`:
// what the per-task path takes from the record it reads (a NULL text is
// empty, every text as stored).
std::string taskExpression(const CacheKind& kind, const std::string& column) {
  if (column == "host_task_id") return "t.id";
  if (column == "created_at") return "nivora_wall_time(t.created_at)";
  if (column == "completed_at") return "nivora_wall_time(t.completed_at, t.updated_at)";
  if (column == "reference_images") return "'[]'";
  if (column == kind.address_column) return "''";
  if (column == "local_path") return "nivora_output_path(t.local_path, t.id)";
  if (column == "base_url") {
    return "coalesce((SELECT CAST(u.base_url AS TEXT) FROM host.users u "
           "WHERE u.id = t.user_id AND u.deleted_at IS NULL), '')";
  }
  return fmt::format("coalesce(CAST(t.{} AS TEXT), '')", column);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator,
                   const std::function<std::string(const std::string&)>& each) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += each(part);
  }
  return out;
}

// The statements of one kind, over the attached main database `host`, the
// library `main` and the batch's wanted rows in `temp.want`.
struct KindStatements {
  std::string batch_end;
  std::string fill_want;
  std::string update_differing;
  std::string has_unplaced_paths;
  std::string load_paths;
  std::string adopt_by_path;
  std::string drop_adopted_paths;
  std::string insert_missing;

  explicit KindStatements(const CacheKind& kind) {
    const std::string live_success =
        fmt::format("FROM host.{} t WHERE t.status = '{}' AND t.deleted_at IS NULL",
                    kind.host_table, models::kStatusSuccess);
    const auto& all = kind.insert_columns;
    const auto& updated = kind.update_columns;
    const std::string all_list = joined(all, ", ", [](const auto& c) { return c; });
    const std::string updated_list = joined(updated, ", ", [](const auto& c) { return c; });
    auto from = [](std::string_view alias) {
      return [alias](const std::string& c) { return fmt::format("{}.{}", alias, c); };
    };
    const std::string unplaced = fmt::format(
        "NOT EXISTS (SELECT 1 FROM main.{} l WHERE l.host_task_id = w.host_task_id)", kind.table);

    // The last task of the batch of `?2` tasks after task `?1`.
    batch_end = fmt::format(
        "SELECT max(id) FROM (SELECT t.id AS id {} AND t.id > ?1 ORDER BY t.id LIMIT ?2)",
        live_success);
    fill_want = fmt::format(
        "INSERT INTO temp.want ({}) SELECT {} {} AND t.id > ?1 AND t.id <= ?2", all_list,
        joined(all, ", ", [&](const auto& c) { return taskExpression(kind, c); }), live_success);
    // A row is written again only where a column it takes from its task
    // differs, type included, so that later starts leave the library alone.
    update_differing = fmt::format(
        "UPDATE main.{0} SET ({1}) = ({2}) FROM temp.want w "
        "WHERE main.{0}.host_task_id = w.host_task_id AND ({3})",
        kind.table, updated_list, joined(updated, ", ", from("w")),
        joined(updated, " OR ", [&](const auto& c) {
          return fmt::format("main.{0}.{1} IS NOT w.{1}", kind.table, c);
        }));
    has_unplaced_paths = fmt::format(
        "SELECT EXISTS (SELECT 1 FROM temp.want w WHERE w.local_path <> '' AND {})", unplaced);
    // Rows another writer made, or left by a task that is no longer a live
    // success: a task without a row of its own may take one for its file.
    load_paths = fmt::format(
        "INSERT INTO temp.free_paths (key, id) SELECT lower(l.local_path), l.id FROM main.{} l "
        "WHERE l.local_path IS NOT NULL AND (l.host_task_id IS NULL OR l.host_task_id NOT IN "
        "(SELECT t.id {}))",
        kind.table, live_success);
    // The newest free row of a file goes to the lowest task of the batch
    // that names the file and has no row; the others get rows of their own.
    adopt_by_path = fmt::format(
        "UPDATE main.{0} SET ({1}) = ({2}) FROM ("
        "SELECT m.*, (SELECT max(p.id) FROM temp.free_paths p WHERE p.key = m.key) AS target "
        "FROM (SELECT w.*, lower(w.local_path) AS key, row_number() OVER "
        "(PARTITION BY lower(w.local_path) ORDER BY w.host_task_id) AS rank "
        "FROM temp.want w WHERE w.local_path <> '' AND {3}) m WHERE m.rank = 1) a "
        "WHERE main.{0}.id = a.target",
        kind.table, updated_list, joined(updated, ", ", from("a")), unplaced);
    drop_adopted_paths = fmt::format(
        "DELETE FROM temp.free_paths WHERE id IN "
        "(SELECT l.id FROM main.{} l JOIN temp.want w ON l.host_task_id = w.host_task_id)",
        kind.table);
    insert_missing = fmt::format(
        "INSERT INTO main.{} ({}) SELECT {} FROM temp.want w WHERE {} ORDER BY w.host_task_id",
        kind.table, all_list, joined(all, ", ", from("w")), unplaced);
  }
};

// ---- One library, batch by batch ------------------------------------------

// The text SQLite reads as a read-only URI of `path`.
std::string readOnlyURI(const std::string& path) {
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    uri += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return uri + "?mode=ro";
}

// Brings one kind's library up to date with the tasks, in transactions of a
// batch of tasks each. Every batch is set work inside SQLite: the rows that
// differ are updated, missing rows adopt a free row of their file or are
// inserted. A batch that SQLite refuses is written again task by task, so
// that each failing task is reported with its own error.
class KindBackfill {
 public:
  KindBackfill(
      models::Database& host, SQLite::Database& library, const CacheKind& kind,
      OutputFolder& folder, const BackfillOptions& options,
      std::function<CacheRow(const std::variant<models::ImageTask, models::VideoTask>&)> row_of,
      Failures& failures)
      : host_(host),
        db_(library),
        kind_(kind),
        folder_(folder),
        options_(options),
        row_of_(std::move(row_of)),
        failures_(failures),
        statements_(kind),
        writer_(library, kind),
        slice_started_(Clock::now()) {}

  void Run() {
    const auto batch = static_cast<int64_t>(std::max<size_t>(options_.batch_rows, 1));
    if (auto ready = Prepare(); !ready.ok()) {
      // Without the main database beside the library, every task goes the
      // per-task way.
      int64_t after = 0;
      while (auto last = WriteTaskByTask(after, batch)) after = *last;
      return;
    }
    int64_t after = 0;
    while (true) {
      auto end = BatchEnd(after, batch);
      if (!end.ok()) {
        failures_.Add(end.message());
        return;
      }
      if (*end == 0) return;
      if (!WriteBatch(after, *end)) WriteTaskByTask(after, batch);
      after = *end;
      ShareTheLock();
    }
  }

 private:
  platform::Status Prepare() {
    if (!host_.OtherConnectionsCanOpen()) {
      return platform::Error{"the main database has no file"};
    }
    if (auto added = addFunctions(db_, folder_); !added.ok()) return added;
    try {
      db_.exec("PRAGMA temp_store = MEMORY");
      SQLite::Statement attach(db_, "ATTACH DATABASE ? AS host");
      attach.bind(1, readOnlyURI(host_.path()));
      attach.exec();
      // Keyed by the task, so that the joins on it and the inserts in its
      // order read the table in place instead of sorting it.
      db_.exec(fmt::format("CREATE TEMP TABLE want ({})",
                           joined(kind_.insert_columns, ", ", [](const auto& c) {
                             return c == "host_task_id" ? c + " INTEGER PRIMARY KEY" : c;
                           })));
      db_.exec("CREATE TEMP TABLE free_paths (key TEXT, id INTEGER)");
      db_.exec("CREATE INDEX temp.free_paths_key ON free_paths (key, id)");
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
    return platform::Ok();
  }

  // The id of the last task of the next batch; 0 when no task is left.
  platform::Result<int64_t> BatchEnd(int64_t after, int64_t batch) {
    try {
      SQLite::Statement query(db_, statements_.batch_end);
      query.bind(1, after);
      query.bind(2, batch);
      query.executeStep();
      return query.getColumn(0).isNull() ? int64_t{0} : query.getColumn(0).getInt64();
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
  }

  // False when the batch has to be written task by task.
  bool WriteBatch(int64_t after, int64_t end) {
    try {
      db_.exec("BEGIN IMMEDIATE");
    } catch (const std::exception&) {
      return false;
    }
    try {
      db_.exec("DELETE FROM temp.want");
      SQLite::Statement fill(db_, statements_.fill_want);
      fill.bind(1, after);
      fill.bind(2, end);
      fill.exec();
      db_.exec(statements_.update_differing);
      if (db_.execAndGet(statements_.has_unplaced_paths).getInt() != 0) {
        LoadFreePaths();
        db_.exec(statements_.adopt_by_path);
        db_.exec(statements_.drop_adopted_paths);
      }
      db_.exec(statements_.insert_missing);
      db_.exec("COMMIT");
      return true;
    } catch (const std::exception&) {
      if (sqlite3_get_autocommit(db_.getHandle()) == 0) {
        try {
          db_.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
      }
      paths_loaded_ = false;
      return false;
    }
  }

  // The free rows by file, loaded on first need and again whenever another
  // connection changed the library since. Runs inside a write transaction,
  // during which no other connection can write.
  void LoadFreePaths() {
    const int64_t version = db_.execAndGet("PRAGMA main.data_version").getInt64();
    if (paths_loaded_ && version == paths_version_) return;
    db_.exec("DELETE FROM temp.free_paths");
    db_.exec(statements_.load_paths);
    paths_loaded_ = true;
    paths_version_ = version;
  }

  // Upserts the batch of tasks after `after` one statement each, reporting
  // every failing task; the last task's id, or nothing when none was left.
  std::optional<int64_t> WriteTaskByTask(int64_t after, int64_t batch) {
    auto page = NextPage(after, batch);
    if (!page.ok()) {
      failures_.Add(page.message());
      return std::nullopt;
    }
    if (page->empty()) return std::nullopt;
    int64_t last = after;
    for (const auto& task : *page) {
      const int64_t id = std::visit([](const auto& t) { return t.ID; }, task);
      if (auto status = Upsert(writer_, row_of_(task)); !status.ok()) {
        failures_.Add(fmt::format("{}任务 {}: {}", kind_.label, id, status.message()));
      }
      last = id;
    }
    return last;
  }

  using AnyTask = std::variant<models::ImageTask, models::VideoTask>;

  platform::Result<std::vector<AnyTask>> NextPage(int64_t after, int64_t batch) {
    auto convert = [](auto found) -> platform::Result<std::vector<AnyTask>> {
      if (!found.ok()) return found.error();
      std::vector<AnyTask> tasks;
      tasks.reserve(found->size());
      for (auto& task : *found) tasks.emplace_back(std::move(task));
      return tasks;
    };
    if (kind_.name == "video")
      return convert(models::FindSuccessVideoTasksAfter(host_, after, batch));
    return convert(models::FindSuccessImageTasksAfter(host_, after, batch));
  }

  // SQLite gives a lock to whoever asks while it is free; a writer waiting on
  // it only retries now and then, so leave it free for a moment after each
  // slice of work.
  void ShareTheLock() {
    if (Clock::now() - slice_started_ < options_.work_slice) return;
    std::this_thread::sleep_for(options_.pause);
    slice_started_ = Clock::now();
  }

  models::Database& host_;
  SQLite::Database& db_;
  const CacheKind& kind_;
  OutputFolder& folder_;
  const BackfillOptions& options_;
  std::function<CacheRow(const AnyTask&)> row_of_;
  Failures& failures_;
  KindStatements statements_;
  CacheWriter writer_;
  bool paths_loaded_ = false;
  int64_t paths_version_ = 0;
  Clock::time_point slice_started_;
};

// ---- Knowing when nothing changed ------------------------------------------
//
// A start whose tasks, users, output folder, zone and library are all as the
// last complete sync left them has nothing to bring up to date. Each part of
// the stamp changes with any change to what the sync reads from it.

// Bump when the rows the sync writes change for the same tasks.
constexpr std::string_view kSyncFormat = "1";

std::string stampName(const CacheKind& kind) { return fmt::format("output_library_{}", kind.name); }

// What the sync reads besides the library; nullopt when a part cannot be
// named (a generation missing, a folder that changed too recently to tell).
std::optional<std::string> sourcesStamp(models::Database& db, const CacheKind& kind,
                                         const std::string& outputDir) {
  auto users = models::ChangeGeneration(db, models::UserTable().name);
  auto tasks = models::ChangeGeneration(db, kind.host_table);
  if (!users.ok() || !*users || !tasks.ok() || !*tasks) return std::nullopt;
  auto folder = platform::SettledFolderStamp(outputDir);
  if (!folder) return std::nullopt;
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", kSyncFormat, kind.name, **users, **tasks, outputDir,
                     *folder, platform::LocalZoneStamp());
}

// The library file as SQLite last committed it: its size, modification time
// and the change counter at byte 24 of its header, which moves with every
// committed write. Nothing for a missing file or one in write-ahead-log mode,
// whose commits leave the counter alone.
std::optional<std::string> libraryStamp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[28] = {};
  if (!file.read(header, sizeof header)) return std::nullopt;
  constexpr int kWriteVersion = 18;
  constexpr int kWriteAheadLog = 2;
  if (header[kWriteVersion] == kWriteAheadLog) return std::nullopt;
  std::error_code size_error;
  std::error_code time_error;
  const auto size = std::filesystem::file_size(path, size_error);
  const auto modified = std::filesystem::last_write_time(path, time_error);
  if (size_error || time_error) return std::nullopt;
  const auto counter = static_cast<uint32_t>(static_cast<unsigned char>(header[24])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[25])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[26])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[27]));
  return fmt::format("{}|{}|{}|{}", path, size, modified.time_since_epoch().count(), counter);
}

std::optional<std::string> joinedStamp(const std::optional<std::string>& sources,
                                       const std::optional<std::string>& library) {
  if (!sources || !library) return std::nullopt;
  return *sources + "|" + *library;
}

}  // namespace

platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const std::string& pluginRoot) {
  return BackfillGenerationCaches(db, imageOutputDir, videoOutputDir, pluginRoot,
                                  BackfillOptions{});
}

platform::Status BackfillGenerationCaches(models::Database& db, const std::string& imageOutputDir,
                                          const std::string& videoOutputDir,
                                          const std::string& pluginRoot,
                                          const BackfillOptions& options) {
  auto users = models::Find(db, models::UserTable(), models::Query{});
  if (!users.ok()) return users.error();
  std::unordered_map<int64_t, std::string> base_urls;
  for (const auto& user : *users) base_urls[user.ID] = user.BaseURL;
  auto base_url_of = [&](int64_t user_id) {
    auto it = base_urls.find(user_id);
    return it == base_urls.end() ? std::string() : it->second;
  };

  Failures failures;
  for (const auto& [kind, dir] :
       {std::pair{&ImageKind(), &imageOutputDir}, std::pair{&VideoKind(), &videoOutputDir}}) {
    const std::string library_path = GenerationCachePath(kind->name, pluginRoot);
    // The sources are read before the work, so that a change made during it
    // is found by the next start; the library is named after it, as the work
    // left it.
    const std::optional<std::string> sources = sourcesStamp(db, *kind, *dir);
    if (const auto stamp = joinedStamp(sources, libraryStamp(library_path))) {
      auto stored = models::StoredSyncStamp(db, stampName(*kind));
      if (stored.ok() && *stored == *stamp) continue;
    }
    const size_t failed_before = failures.messages.size();
    auto library = OpenCache(library_path, SQLite::OPEN_URI);
    if (!library.ok()) {
      failures.Add(fmt::format("{}产出库: {}", kind->label, library.message()));
      continue;
    }
    if (auto status = EnsureSchema(**library, *kind); !status.ok()) {
      failures.Add(fmt::format("{}产出库迁移: {}", kind->label, status.message()));
      continue;
    }
    OutputFolder folder{*dir, TaskFileIndex(*dir)};
    // A task as its row, for the per-task way: no labels or address are
    // known here.
    auto row_of = [&](const std::variant<models::ImageTask, models::VideoTask>& any) {
      return std::visit(
          [&](const auto& task) {
            using Entry =
                std::conditional_t<std::is_same_v<std::decay_t<decltype(task)>, models::ImageTask>,
                                   imageCacheEntry, videoCacheEntry>;
            return RowOf(EntryOf<Entry>(
                task, {.times = taskTimes(task.CreatedAt, task.CompletedAt, task.UpdatedAt),
                       .reference_images = "[]",
                       .base_url = base_url_of(task.UserID),
                       .status = task.Status,
                       .address = "",
                       .local_path = folder.PathOf(task.LocalPath, task.ID),
                       .error = task.Error}));
          },
          any);
    };
    KindBackfill(db, **library, *kind, folder, options, row_of, failures).Run();
    library->reset();
    const bool complete = failures.messages.size() == failed_before;
    auto stored = models::StoreSyncStamp(
        db, stampName(*kind),
        complete ? joinedStamp(sources, libraryStamp(library_path)) : std::nullopt);
    if (!stored.ok()) failures.Add(fmt::format("{}产出库: {}", kind->label, stored.message()));
  }

  if (failures.messages.empty()) return platform::Ok();
  std::string joined;
  for (const auto& message : failures.messages) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  return platform::Error{joined};
}

}  // namespace services
