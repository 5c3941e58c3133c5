#include "backend/models/db.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "backend/models/change_generations.h"
#include "backend/models/live_counts.h"
#include "backend/models/records.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/log.h"
#include "backend/platform/thread_name.h"
#include "backend/platform/thread_priority.h"

namespace models {

namespace {

constexpr double kSlowStatementMillis = 200.0;

double millisSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

}  // namespace

void BindValue(SQLite::Statement& statement, int index, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          statement.bind(index);
        } else {
          statement.bind(index, v);
        }
      },
      value);
}

namespace {

void bindAll(SQLite::Statement& statement, const std::vector<Value>& binds) {
  for (size_t i = 0; i < binds.size(); ++i) BindValue(statement, static_cast<int>(i) + 1, binds[i]);
}

}  // namespace

Database::Database(SQLite::Database db, std::string path)
    : db_(std::move(db)), path_(std::move(path)) {
  // A database no second connection reaches keeps SQLite's own checkpoints.
  if (!OtherConnectionsCanOpen()) return;
  sqlite3_wal_hook(db_.getHandle(), &Database::OnCommit, this);
  // A burst may grow the log far past the point where checkpoints start
  // (see OnCommit); once it starts over, its file is cut back to 16 MB
  // instead of keeping that size on disk. Best effort: without it the file
  // only stays larger.
  (void)sqlite3_exec(db_.getHandle(), "PRAGMA journal_size_limit = 16777216", nullptr, nullptr,
                     nullptr);
}

Database::~Database() {
  {
    std::lock_guard lock(checkpoint_mutex_);
    closing_ = true;
    checkpoint_wanted_.notify_all();
  }
  if (checkpointer_.joinable()) checkpointer_.join();
}

int Database::OnCommit(void* self, sqlite3* connection, const char* name, int pages) {
  // As often as SQLite's own automatic checkpoint would run.
  constexpr int kCheckpointPages = 1000;
  // A log can only start over once a checkpoint has caught up with its end
  // between two commits; under a steady stream of commits the background
  // copy may never catch up, and then the commit copies it as SQLite would.
  // Only far out (64 MB of log): a copy inside a commit holds every writer
  // behind it for tens of milliseconds, and a burst of a few hundred task
  // submits alone writes several thousand pages (a dozen a task) that the
  // background copy catches up with once the burst is over.
  constexpr int kCommitCheckpointPages = 16 * kCheckpointPages;
  if (pages < kCheckpointPages) return SQLITE_OK;
  if (pages >= kCommitCheckpointPages) {
    (void)sqlite3_wal_checkpoint_v2(connection, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  auto& db = *static_cast<Database*>(self);
  std::lock_guard lock(db.checkpoint_mutex_);
  if (db.closing_) return SQLITE_OK;
  db.checkpoint_due_ = true;
  if (!db.checkpointer_.joinable()) {
    try {
      db.checkpointer_ = std::thread([&db] { db.Checkpoints(); });
    } catch (const std::system_error&) {
      // No thread to be had: the commit copies the log itself, as SQLite's
      // automatic checkpoint does.
      db.checkpoint_due_ = false;
      (void)sqlite3_wal_checkpoint_v2(connection, name, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
      return SQLITE_OK;
    }
  }
  db.checkpoint_wanted_.notify_one();
  return SQLITE_OK;
}

void Database::Checkpoints() {
  platform::NameThisThread("db-checkpoint");
  platform::LowerThisThreadPriority();
  std::unique_ptr<SQLite::Database> own;
  std::unique_lock lock(checkpoint_mutex_);
  while (true) {
    checkpoint_wanted_.wait(lock, [this] { return closing_ || checkpoint_due_; });
    if (closing_) return;
    checkpoint_due_ = false;
    lock.unlock();
    try {
      if (!own) {
        own = std::make_unique<SQLite::Database>(path_,
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
      }
      // Passive: it copies what no reader still needs and never waits for
      // a writer or a reader; the next call goes on from there.
      const int rc = sqlite3_wal_checkpoint_v2(own->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                               nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        LogStatement("PRAGMA wal_checkpoint(PASSIVE)", 0, sqlite3_errmsg(own->getHandle()));
      }
    } catch (const std::exception& e) {
      LogStatement("open a checkpoint connection", 0, e.what());
      own.reset();
    }
    lock.lock();
  }
}

void Database::LogStatement(std::string_view sql, double millis, const char* error) {
  if (error != nullptr) {
    platform::LogStdout(fmt::format("[db] error: {} [{:.3f}ms] {}", error, millis, sql));
  } else if (millis > kSlowStatementMillis) {
    platform::LogStdout(fmt::format("[db] slow statement >= 200ms [{:.3f}ms] {}", millis, sql));
  }
}

SQLite::Statement& Database::Prepared(SQLite::Database& connection, StatementCache& cache,
                                      std::string_view sql) {
  constexpr size_t kMaxKeptStatements = 256;
  auto it = cache.find(std::string(sql));
  if (it != cache.end()) return *it->second;
  auto statement = std::make_unique<SQLite::Statement>(connection, std::string(sql));
  if (cache.size() >= kMaxKeptStatements) cache.clear();
  return *cache.emplace(std::string(sql), std::move(statement)).first->second;
}

bool Database::OtherConnectionsCanOpen() const {
  return !path_.empty() && path_ != ":memory:" && !path_.starts_with("file:");
}

void Database::NoteChanges() {
  changes_.store(sqlite3_total_changes64(db_.getHandle()), std::memory_order_release);
}

platform::Result<int64_t> Database::CommitVersion() {
  std::lock_guard lock(watch_mutex_);
  try {
    if (!watch_version_) {
      // Nothing else can write to a database no other connection opens.
      if (!OtherConnectionsCanOpen()) return int64_t{0};
      watch_ =
          std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX);
      // A reader waits only while the log is recovered or the journal mode
      // changes, never on a writer.
      watch_->setBusyTimeout(1000);
      watch_version_ = std::make_unique<SQLite::Statement>(*watch_, "PRAGMA data_version");
    }
    // Reset at once: a statement left open would pin the log's read mark
    // and stop checkpoints.
    Reusable reusable{*watch_version_};
    if (!watch_version_->executeStep()) return platform::Error{"PRAGMA data_version gave no row"};
    return watch_version_->getColumn(0).getInt64();
  } catch (const std::exception& e) {
    watch_version_.reset();
    watch_.reset();
    return platform::Error{e.what()};
  }
}

std::unique_ptr<Database::Reader> Database::TakeReader() {
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<Reader> reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  if (!OtherConnectionsCanOpen()) return nullptr;
  try {
    auto reader = std::make_unique<Reader>(
        Reader{.db = SQLite::Database(path_, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX),
               .statements = {}});
    // A reader of the write-ahead log waits only while the log is recovered.
    reader->db.setBusyTimeout(10000);
    // The pages of a scan are read straight from the mapped file instead of
    // being copied through a small page cache on every search.
    reader->db.exec("PRAGMA mmap_size = 268435456");
    return reader;
  } catch (const std::exception& e) {
    LogStatement("open a reading connection", 0, e.what());
    return nullptr;
  }
}

void Database::ReturnReader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readers_mutex_);
  idle_readers_.push_back(std::move(reader));
}

platform::Result<std::string> Database::ChangeStamp() {
  // The changes first: a write that lands between the two reads moves the
  // commit counter, so the stamp never names a state older than it saw.
  int64_t changes = changes_.load(std::memory_order_acquire);
  auto version = CommitVersion();
  if (!version.ok()) return version.error();
  return fmt::format("{}.{}", changes, *version);
}

platform::Result<int64_t> Database::Exec(std::string_view sql, const std::vector<Value>& binds,
                                         Commit commit) {
  return Write(sql, binds, false, commit);
}

platform::Result<int64_t> Database::Insert(std::string_view sql, const std::vector<Value>& binds) {
  return Write(sql, binds, true, Commit::kNow);
}

platform::Result<int64_t> Database::RunWrite(std::string_view sql, const std::vector<Value>& binds,
                                             bool insert) {
  auto started = std::chrono::steady_clock::now();
  try {
    SQLite::Statement& statement = Prepared(sql);
    Reusable reusable{statement};
    bindAll(statement, binds);
    int changed = statement.exec();
    LogStatement(sql, millisSince(started), nullptr);
    return insert ? db_.getLastInsertRowid() : static_cast<int64_t>(changed);
  } catch (const std::exception& e) {
    LogStatement(sql, millisSince(started), e.what());
    return platform::Error{e.what()};
  }
}

platform::Result<int64_t> Database::Write(std::string_view sql, const std::vector<Value>& binds,
                                          bool insert, Commit commit) {
  if (holder_.load() == std::this_thread::get_id()) {
    std::lock_guard lock(mutex_);
    return RunWrite(sql, binds, insert);
  }
  QueuedWrite mine{.sql = sql, .binds = binds, .insert = insert};
  writes_.Write(
      mine,
      [this](std::span<QueuedWrite* const> batch) {
        std::lock_guard lock(mutex_);
        Noted noted{*this};
        WriteBatch(batch);
      },
      commit == Commit::kGathered ? std::chrono::microseconds(kGatherWindow)
                                  : std::chrono::microseconds::zero());
  return std::move(mine.result);
}

size_t Database::PendingWrites() { return writes_.Pending(); }

namespace {

// Row writes that may share a transaction; anything else (schema changes,
// pragmas) runs on its own.
bool sharesTransaction(std::string_view sql) {
  size_t start = sql.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  std::string_view rest = sql.substr(start);
  for (std::string_view verb : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
    if (rest.size() >= verb.size() &&
        std::equal(verb.begin(), verb.end(), rest.begin(), [](char a, char b) {
          return a == std::toupper(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace

void Database::WriteBatch(std::span<QueuedWrite* const> batch) {
  sqlite3* handle = db_.getHandle();
  auto alone = [&](QueuedWrite& write) {
    write.result = RunWrite(write.sql, write.binds, write.insert);
  };
  // One write, or a connection somehow already inside a transaction: each
  // write goes as it comes.
  if (batch.size() == 1 || sqlite3_get_autocommit(handle) == 0) {
    for (QueuedWrite* write : batch) alone(*write);
    return;
  }
  // Runs a transaction statement; false (logged) when it fails.
  auto control = [&](const char* sql) {
    try {
      SQLite::Statement& statement = Prepared(sql);
      Reusable reusable{statement};
      statement.exec();
      return true;
    } catch (const std::exception& e) {
      LogStatement(sql, 0, e.what());
      return false;
    }
  };
  // The writes of the open transaction, which its end decides.
  std::vector<QueuedWrite*> open;
  auto fail = [&](std::string_view why) {
    for (QueuedWrite* write : open) {
      if (write->result.ok()) write->result = platform::Error{std::string(why)};
    }
    open.clear();
  };
  auto commit = [&] {
    if (open.empty()) return;
    if (control("COMMIT")) {
      open.clear();
      return;
    }
    const std::string why = sqlite3_errmsg(handle);
    if (sqlite3_get_autocommit(handle) == 0) control("ROLLBACK");
    fail(why);
  };
  for (QueuedWrite* write : batch) {
    if (!sharesTransaction(write->sql)) {
      commit();
      alone(*write);
      continue;
    }
    if (open.empty() && !control("BEGIN IMMEDIATE")) {
      alone(*write);
      continue;
    }
    open.push_back(write);
    alone(*write);
    // Most failures undo only their own statement; a few (a full disk, an
    // I/O error) end the whole transaction, and with it the writes before.
    if (sqlite3_get_autocommit(handle) != 0) {
      open.pop_back();
      fail(write->result.ok() ? "transaction rolled back" : write->result.message());
    }
  }
  commit();
}

platform::Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  // The users table holds upstream keys: only the owner may read the file.
  platform::CreateOwnerOnlyFile(path);
  try {
    SQLite::Database db(path,
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    return std::unique_ptr<Database>(new Database(std::move(db), path));
  } catch (const std::exception& e) {
    return platform::Error{e.what()};
  }
}

platform::Result<std::unique_ptr<Database>> OpenMainDatabase(const std::string& dsn) {
  auto opened = Database::Open(dsn);
  if (!opened.ok()) return platform::Error{"数据库连接失败: " + opened.message()};
  std::unique_ptr<Database> db = std::move(opened).value();

  struct Pragma {
    const char* sql;
    const char* failure;
  };
  const Pragma pragmas[] = {
      {"PRAGMA busy_timeout = 10000", "数据库忙等待配置失败: "},
      {"PRAGMA journal_mode = WAL", "数据库 WAL 配置失败: "},
      {"PRAGMA synchronous = NORMAL", "数据库同步配置失败: "},
  };
  for (const auto& pragma : pragmas) {
    // journal_mode answers with a row, so run every PRAGMA as a query.
    auto status = db->Query(pragma.sql, {}, [](SQLite::Statement&) {});
    if (!status.ok()) return platform::Error{pragma.failure + status.message()};
  }
  if (auto migrated = Migrate(*db); !migrated.ok()) {
    return platform::Error{"数据库迁移失败: " + migrated.message()};
  }
  return db;
}

std::unique_ptr<Database> InitDB(const std::string& dsn) {
  auto db = OpenMainDatabase(dsn);
  if (!db.ok()) platform::FatalLine(db.message());
  platform::LogLine("数据库初始化完成");
  return std::move(db).value();
}

platform::Status Migrate(Database& db) {
  const TableSchema schemas[] = {
      SchemaOf(UserTable()),
      SchemaOf(ImageTaskTable()),
      SchemaOf(VideoTaskTable()),
      SchemaOf(MultimodalConversationTable()),
      SchemaOf(MultimodalMessageTable()),
      SchemaOf(RefCategoryTable()),
      SchemaOf(ReferenceImageTable()),
  };
  for (const auto& schema : schemas) {
    if (auto status = MigrateTable(db, schema); !status.ok()) return status;
  }
  if (auto status = MigrateLiveCounts(db, ImageTaskTable().name); !status.ok()) return status;
  if (auto status = MigrateImageTaskSearch(db); !status.ok()) return status;
  if (auto status = MigrateLiveCounts(db, VideoTaskTable().name); !status.ok()) return status;
  // The output library's start-up sync reads these to tell whether anything
  // it copies has changed since it last ran.
  for (const auto& table : {UserTable().name, ImageTaskTable().name, VideoTaskTable().name}) {
    if (auto status = MigrateChangeGeneration(db, table); !status.ok()) return status;
  }
  return platform::Ok();
}

}  // namespace models
