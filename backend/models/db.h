#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "backend/platform/result.h"
#include "backend/platform/write_queue.h"

namespace models {

// A value bound to a statement parameter.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;

// Binds one value to the statement parameter at `index` (from 1).
void BindValue(SQLite::Statement& statement, int index, const Value& value);

// How soon a row write must be committed.
enum class Commit {
  // At once: it shares a commit only with writes already in line.
  kNow,
  // Within kGatherWindow: a background write (a task's status, which no
  // request waits for) is put aside with the others arriving meanwhile, and
  // they share one commit. A burst of tasks then commits its status changes
  // in a few transactions instead of one each, and the requests' own writes
  // find the connection free more often.
  kGathered,
};
inline constexpr std::chrono::milliseconds kGatherWindow{10};

// The process's shared SQLite connection. Every write and nearly every read
// runs on it, one at a time; callers wait for the connection to be free.
// Long scans (Read) take read-only connections of their own. Writes that
// arrive while another write is under way are committed together (see
// Exec), so a burst of tasks does not pay one commit per row.
class Database {
 public:
  // Opens (creating if needed) the file at `path` and applies the connection
  // settings: busy time-out 10 s, write-ahead log, synchronous NORMAL. The
  // error names the step that failed, in the start-up messages.
  static platform::Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `work` with exclusive use of the connection. Statements prepared
  // by Exec, Query and Insert are kept between calls, so `work` must not
  // close the connection.
  template <typename Work>
  auto With(Work&& work) {
    std::lock_guard lock(mutex_);
    Noted noted{*this};
    Holding holding{*this};
    return work(db_);
  }

  // Runs `work` with the shared connection inside one write transaction,
  // which no other caller can use meanwhile; what `work` does through this
  // object (Exec, Query, Insert and the record functions built on them)
  // joins the transaction, and Read does not see it before the commit.
  // Commits when `work` returns, rolls back when it throws; the error is the
  // exception's text. For schema changes that belong together, and for many
  // small writes that would each pay a commit of their own.
  template <typename Work>
  platform::Status InTransaction(Work&& work) {
    std::lock_guard lock(mutex_);
    Noted noted{*this};
    Holding holding{*this};
    try {
      SQLite::Transaction transaction(db_, SQLite::TransactionBehavior::IMMEDIATE);
      work(db_);
      transaction.commit();
    } catch (const std::exception& e) {
      return platform::Error{e.what()};
    }
    return platform::Ok();
  }

  // Executes one statement with bound values. Failures and statements slower
  // than 200 ms are logged (the SQL text, never the bound values). Returns
  // once the statement is committed; an INSERT, UPDATE or DELETE that finds
  // another write under way waits for it and is then committed in one
  // transaction with every write that queued up meanwhile, each with its
  // own result. Inside With and InTransaction it joins the caller's use of
  // the connection instead.
  platform::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& binds = {},
                                 Commit commit = Commit::kNow);

  // Runs a query and hands each row to `row` while holding the connection.
  template <typename RowFn>
  platform::Status Query(std::string_view sql, const std::vector<Value>& binds, RowFn&& row);

  // Runs a long read-only query on a connection of its own, so that it
  // neither waits for the shared connection nor holds it up; several such
  // reads run side by side. Each sees the data as last committed. A
  // database no second connection can reach reads on the shared one.
  template <typename RowFn>
  platform::Status Read(std::string_view sql, const std::vector<Value>& binds, RowFn&& row);

  // Executes an INSERT and returns the new row's id, committed as Exec's are.
  platform::Result<int64_t> Insert(std::string_view sql, const std::vector<Value>& binds);

  // Names the state of the file's data: the text differs after any row
  // change through this connection and after any commit by another. It
  // never waits for the connection, so a long statement elsewhere does not
  // hold up a reader that only needs to know whether anything changed.
  platform::Result<std::string> ChangeStamp();

  // Writes in line or being written, not yet done; for tests that line
  // writes up.
  size_t PendingWrites();

  const std::string& path() const { return path_; }
  // Whether a second connection can open the same database by path(): not
  // one in memory, nor one named by a URI.
  bool OtherConnectionsCanOpen() const;

 private:
  Database(SQLite::Database db, std::string path);

  static void LogStatement(std::string_view sql, double millis, const char* error);

  // Publishes the connection's running count of changed rows when a caller
  // is done with the connection (mutex_ held), for ChangeStamp to read
  // without taking mutex_.
  struct Noted {
    Database& db;
    ~Noted() { db.NoteChanges(); }
  };
  void NoteChanges();

  // Marks the connection as held by this thread while the caller's code
  // runs with it (With, InTransaction, Query's rows), so that a write the
  // code makes joins that use instead of queueing behind it; mutex_ held.
  struct Holding {
    explicit Holding(Database& db) : db(db) {
      if (db.hold_depth_++ == 0) db.holder_.store(std::this_thread::get_id());
    }
    ~Holding() {
      if (--db.hold_depth_ == 0) db.holder_.store(std::thread::id());
    }
    Database& db;
  };

  // A write waiting in line for the connection, with its result once done.
  struct QueuedWrite {
    std::string_view sql;
    const std::vector<Value>& binds;
    bool insert;
    platform::Result<int64_t> result = platform::Error{"not written"};
  };
  platform::Result<int64_t> Write(std::string_view sql, const std::vector<Value>& binds,
                                  bool insert, Commit commit);
  // Runs one write on the connection as it stands; mutex_ held.
  platform::Result<int64_t> RunWrite(std::string_view sql, const std::vector<Value>& binds,
                                     bool insert);
  // Runs the writes in order, sharing transactions where it can; mutex_ held.
  void WriteBatch(std::span<QueuedWrite* const> batch);

  // The write-ahead log is copied back into the file by a background thread
  // of lower priority on a connection of its own, instead of by whichever
  // commit finds the log long: that copy took milliseconds out of the
  // request that happened to commit. SQLite calls OnCommit after every
  // commit with the log's length in pages.
  static int OnCommit(void* self, sqlite3* connection, const char* name, int pages);
  void Checkpoints();
  // The commit counter of the file as a second connection sees it: it moves
  // with every commit by this connection and by any other. Opened on first
  // use; nullopt for a database that no other connection can reach.
  platform::Result<int64_t> CommitVersion();

  // Prepared statements of one connection by their text, kept for the next
  // call with the same text; the caller hands each back through Reusable.
  // Statements built from id lists come in many lengths; a full cache starts
  // over rather than grow without bound.
  using StatementCache = std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>>;
  static SQLite::Statement& Prepared(SQLite::Database& connection, StatementCache& cache,
                                     std::string_view sql);
  // The shared connection's statement for `sql`; the caller holds mutex_.
  SQLite::Statement& Prepared(std::string_view sql) { return Prepared(db_, statements_, sql); }

  // Resets a kept statement and clears its values when a call is done with
  // it, however the call ends.
  struct Reusable {
    SQLite::Statement& statement;
    ~Reusable() {
      statement.tryReset();
      try {
        statement.clearBindings();
      } catch (...) {  // never fails: SQLite answers OK for any statement
      }
    }
  };

  // A read-only connection of Read's, with the statements it has prepared.
  struct Reader {
    SQLite::Database db;
    StatementCache statements;
  };
  // An idle reader, opened if none is idle; nullptr when the file cannot
  // have a second connection.
  std::unique_ptr<Reader> TakeReader();
  void ReturnReader(std::unique_ptr<Reader> reader);

  template <typename RowFn>
  static platform::Status Run(SQLite::Statement& statement, std::string_view sql,
                              const std::vector<Value>& binds, RowFn&& row);

  // Recursive, so that statements made inside With and InTransaction by the
  // holding thread join its use of the connection.
  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  int hold_depth_ = 0;  // guarded by mutex_
  // The writes waiting for the connection.
  platform::WriteQueue<QueuedWrite> writes_;
  SQLite::Database db_;
  std::string path_;
  StatementCache statements_;
  std::atomic<int64_t> changes_{0};

  // The second connection that only reads the commit counter, with its own
  // lock held for the few microseconds a read takes.
  std::mutex watch_mutex_;
  std::unique_ptr<SQLite::Database> watch_;
  std::unique_ptr<SQLite::Statement> watch_version_;

  std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Reader>> idle_readers_;

  std::mutex checkpoint_mutex_;
  std::condition_variable checkpoint_wanted_;
  std::thread checkpointer_;
  bool checkpoint_due_ = false;
  bool closing_ = false;
};

// Opens, tunes and migrates the main database; start-up hands the handle to
// everything that needs it. Every failure ends the process with the start-up
// messages.
std::unique_ptr<Database> InitDB(const std::string& dsn);

// The same steps, returning the failure text instead of ending the process.
platform::Result<std::unique_ptr<Database>> OpenMainDatabase(const std::string& dsn);

// Creates missing tables and adds missing columns and indexes of the seven
// records, keeping every existing row.
platform::Status Migrate(Database& db);

template <typename RowFn>
platform::Status Database::Run(SQLite::Statement& statement, std::string_view sql,
                               const std::vector<Value>& binds, RowFn&& row) {
  auto started = std::chrono::steady_clock::now();
  auto millis = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  };
  try {
    Reusable reusable{statement};
    for (size_t i = 0; i < binds.size(); ++i)
      BindValue(statement, static_cast<int>(i) + 1, binds[i]);
    while (statement.executeStep()) row(statement);
  } catch (const std::exception& e) {
    LogStatement(sql, millis(), e.what());
    return platform::Error{e.what()};
  }
  LogStatement(sql, millis(), nullptr);
  return platform::Ok();
}

template <typename RowFn>
platform::Status Database::Query(std::string_view sql, const std::vector<Value>& binds,
                                 RowFn&& row) {
  std::lock_guard lock(mutex_);
  Noted noted{*this};
  Holding holding{*this};
  SQLite::Statement* statement = nullptr;
  try {
    statement = &Prepared(sql);
  } catch (const std::exception& e) {
    LogStatement(sql, 0, e.what());
    return platform::Error{e.what()};
  }
  return Run(*statement, sql, binds, row);
}

template <typename RowFn>
platform::Status Database::Read(std::string_view sql, const std::vector<Value>& binds,
                                RowFn&& row) {
  std::unique_ptr<Reader> reader = TakeReader();
  if (!reader) return Query(sql, binds, row);
  SQLite::Statement* statement = nullptr;
  try {
    statement = &Prepared(reader->db, reader->statements, sql);
  } catch (const std::exception& e) {
    LogStatement(sql, 0, e.what());
    ReturnReader(std::move(reader));
    return platform::Error{e.what()};
  }
  auto status = Run(*statement, sql, binds, row);
  ReturnReader(std::move(reader));
  return status;
}

}  // namespace models
