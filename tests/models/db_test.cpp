/*
 * Exercises the SQLite layer on real database files: time text in several zones, the schema and
 * its migration, soft deletion, the counts, search index and generations that follow writes, and
 * how writes share commits. The RecordsTest cases start from a fresh database in a temporary
 * directory. Several of them write by raw SQL or through a second connection, so the rules are
 * checked for writers outside the models functions too. The migration cases damage or age the
 * schema and call models::Migrate on it again. The concurrency cases hold the shared connection on
 * one thread and watch what other threads can do meanwhile.
 */
#include "backend/models/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "backend/models/change_generations.h"
#include "backend/models/live_counts.h"
#include "backend/models/records.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;

// Sets TZ for one scope and then puts the former state back. The environment and tzset belong to
// the whole process, so no other thread may work with local time meanwhile, and nested scopes must
// end in reverse order.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set must be removed again: an empty TZ means UTC, while a missing
    // one means the system's own zone.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeFormatTest, StoredAndJSONForms) {
  using namespace std::chrono;
  const models::Time base = models::Time(seconds(1700000000));
  struct Case {
    const char* zone;
    nanoseconds fraction;
    std::string stored;
    std::string json;
  };
  // POSIX zone strings count westward, so CST-8 lies eight hours east of UTC and moves 22:13:20 to
  // 06:13:20 on the next day, while XYZ+3:30 moves it back to 18:43:20. Fractions lose their
  // trailing zeros: 120000000 ns prints as .12, and 0 prints neither digits nor point.
  const Case cases[] = {
      {"UTC0", nanoseconds(0), "2023-11-14 22:13:20+00:00", "2023-11-14T22:13:20Z"},
      {"UTC0", nanoseconds(120000000), "2023-11-14 22:13:20.12+00:00", "2023-11-14T22:13:20.12Z"},
      {"UTC0", nanoseconds(1), "2023-11-14 22:13:20.000000001+00:00",
       "2023-11-14T22:13:20.000000001Z"},
      {"CST-8", nanoseconds(500000000), "2023-11-15 06:13:20.5+08:00",
       "2023-11-15T06:13:20.5+08:00"},
      {"XYZ+3:30", nanoseconds(0), "2023-11-14 18:43:20-03:30", "2023-11-14T18:43:20-03:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ zone(c.zone);
    const models::Time time = base + c.fraction;
    EXPECT_EQ(models::FormatDBTime(time), c.stored) << c.zone;
    EXPECT_EQ(models::FormatRFC3339(time), c.json) << c.zone;
    // Both forms must read back as the same instant down to the nanosecond, whichever zone the
    // process is in.
    EXPECT_EQ(models::ParseDBTime(c.stored), time) << c.stored;
    EXPECT_EQ(models::ParseDBTime(c.json), time) << c.json;
  }
  // In turn: no time, no seconds, a point without digits, a separator that is neither a space nor
  // T, and an offset without its colon.
  for (const char* bad : {"", "2023-11-14", "2023-11-14 22:13", "2023-11-14 22:13:20.",
                          "2023-11-14X22:13:20", "2023-11-14 22:13:20+0800"}) {
    EXPECT_FALSE(models::ParseDBTime(bad).has_value()) << bad;
  }
}

TEST(TimeFormatTest, WallTimeKeepsTheZoneTheValueWasReadWith) {
  struct Case {
    const char* zone;  // the process's
    const char* stored;
    const char* wall;
  };
  // In the second case the process is at +03:00 and the text at +08:00: converting would give
  // 00:06:07, but the wall time stays 05:06:07, and .999999 is cut off rather than rounded up. The
  // 1969 case lies half a second before the epoch in its own zone, so the fraction must be cut
  // downwards; cutting towards zero would give midnight of 1970.
  const Case cases[] = {
      {"UTC0", "2025-03-04 05:06:07+08:00", "2025-03-04 05:06:07"},
      {"XST-3", "2025-03-04 05:06:07.999999+08:00", "2025-03-04 05:06:07"},
      {"XYZ+3:30", "2025-03-04T23:59:59-05:00", "2025-03-04 23:59:59"},
      {"CST-8", "2025-03-04 05:06:07Z", "2025-03-04 05:06:07"},
      {"UTC0", "1969-12-31 23:59:59.5+01:00", "1969-12-31 23:59:59"},
      // Without a zone the text was local time, and stays so.
      {"CST-8", "2025-03-04 05:06:07", "2025-03-04 05:06:07"},
      // A day past the month's end reads as the instant it stands for.
      {"UTC0", "2025-02-29 10:00:00+08:00", "2025-03-01 10:00:00"},
  };
  for (const auto& c : cases) {
    ScopedTZ zone(c.zone);
    auto time = models::ParseDBTime(c.stored);
    ASSERT_TRUE(time.has_value()) << c.stored;
    EXPECT_EQ(models::FormatWallTime(*time), c.wall) << c.stored << " in " << c.zone;
  }
  // A value made in this process has no zone of its own: local time.
  ScopedTZ zone("CST-8");
  EXPECT_EQ(models::FormatWallTime(models::Time(std::chrono::seconds(1700000000))),
            "2023-11-15 06:13:20");
  EXPECT_EQ(models::ParseDBTime("2025-03-04 05:06:07+08:00")->offset(), std::chrono::hours(8));
}

// Leaves out the objects SQLite makes for itself, such as sqlite_sequence and the automatic
// indexes, so that callers can compare with the names the schema declares.
std::set<std::string> Names(SQLite::Database& db, const std::string& type) {
  std::set<std::string> names;
  SQLite::Statement query(
      db, "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  query.bind(1, type);
  while (query.executeStep()) names.insert(query.getColumn(0).getString());
  return names;
}

TEST(DatabaseTest, FreshFileGetsEveryTableIndexAndSetting) {
  TempDir dir;
  const std::string path = (dir / "database.db").string();
  auto opened = models::OpenMainDatabase(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  auto& db = **opened;

  // A plain second connection reads the schema from the file, so the checks do not depend on the
  // code that created it.
  SQLite::Database raw(path);
  // The sets must be equal, so a table added to the schema has to be added here as well. The
  // _data, _idx, _docsize and _config tables are made by FTS5 along with image_tasks_fts. Indexes
  // are checked more loosely below: the listed ones must exist, and others may.
  EXPECT_EQ(
      Names(raw, "table"),
      (std::set<std::string>{"users", "image_tasks", "video_tasks", "multimodal_conversations",
                             "multimodal_messages", "ref_categories", "reference_images",
                             "image_tasks_live_counts", "video_tasks_live_counts",
                             "image_tasks_fts", "image_tasks_fts_data", "image_tasks_fts_idx",
                             "image_tasks_fts_docsize", "image_tasks_fts_config",
                             "image_tasks_fts_queue", "change_generations", "sync_stamps"}));
  const std::set<std::string> indexes = Names(raw, "index");
  for (const char* index :
       {"idx_users_deleted_at", "idx_users_username", "idx_users_email", "idx_image_tasks_user_id",
        "idx_image_tasks_status", "idx_image_tasks_deleted_at", "idx_video_tasks_user_id",
        "idx_video_tasks_status", "idx_multimodal_conversations_user_id",
        "idx_multimodal_messages_conversation_id", "idx_multimodal_messages_user_id",
        "idx_multimodal_messages_role", "idx_ref_categories_user_id",
        "idx_reference_images_user_id", "idx_reference_images_deleted_at"}) {
    EXPECT_TRUE(indexes.count(index)) << index;
  }
  std::string schema =
      raw.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'image_tasks'").getString();
  EXPECT_NE(
      schema.find("CONSTRAINT fk_users_image_tasks FOREIGN KEY (user_id) REFERENCES users(id)"),
      std::string::npos);
  // WAL mode is stored in the file, so the raw connection sees it. The busy timeout belongs to a
  // single connection and has to be asked for through db itself.
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.With([](SQLite::Database& connection) {
    return connection.execAndGet("PRAGMA busy_timeout").getInt();
  }),
            10000);
}

TEST(DatabaseTest, FilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const std::string path = (dir / "database.db").string();
  // Under this umask a newly created file would normally be readable by everyone (0644), so
  // finding 0600 shows that the mode does not come from the umask.
  const mode_t old_mask = ::umask(022);
  auto opened = models::OpenMainDatabase(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  // A write brings the WAL and its index into being.
  ASSERT_TRUE((*opened)->With([](SQLite::Database& db) {
    db.exec("CREATE TABLE mode_probe (x INTEGER)");
    db.exec("INSERT INTO mode_probe VALUES (1)");
    return true;
  }));
  ::umask(old_mask);
  // The log and its index hold database content too, so they need the same mode. SQLite removes
  // both when the last connection closes, which is why opened must still be alive here.
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

TEST(DatabaseTest, MigrationAddsMissingColumnsAndKeepsRows) {
  TempDir dir;
  const std::string path = (dir / "database.db").string();
  {
    // The block closes this connection before the migration opens the file. The tables lack many
    // of today's columns: users has no video_api_key, and image_tasks has just three columns.
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE users (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, "
        "updated_at datetime, deleted_at datetime, username text NOT NULL, email text NOT NULL, "
        "password_hash text NOT NULL, api_key text, base_url text, proxy_url text, timeout "
        "integer)");
    old.exec(
        "INSERT INTO users (created_at, updated_at, username, email, password_hash, api_key, "
        "base_url, timeout) VALUES ('2024-01-02 03:04:05+00:00', '2024-01-02 03:04:05+00:00', "
        "'local', 'l@x', 'h', 'sk-old', 'https://b', 99)");
    old.exec(
        "CREATE TABLE image_tasks (id integer PRIMARY KEY AUTOINCREMENT, user_id integer, prompt "
        "text)");
    old.exec("INSERT INTO image_tasks (user_id, prompt) VALUES (1, 'kept')");
  }
  auto opened = models::OpenMainDatabase(path);
  ASSERT_TRUE(opened.ok()) << opened.message();
  models::Database& db = **opened;

  auto user = models::FirstUser(db);
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->APIKey, "sk-old");
  EXPECT_EQ((*user)->Timeout, 99);
  // The column did not exist when the row was written; after the migration it must read as empty
  // text and not fail the whole row.
  EXPECT_EQ((*user)->VideoAPIKey, "");
  // Writing the new column and reading it back shows that it is really in the table and not just
  // filled in on reading.
  ASSERT_TRUE(models::UpdateUser(db, (*user)->ID, {{"video_api_key", "vk"}}).ok());
  EXPECT_EQ(models::FirstUser(db).value().value().VideoAPIKey, "vk");

  auto tasks = models::Find(db, models::ImageTaskTable(), {});
  ASSERT_TRUE(tasks.ok());
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].Prompt, "kept");
  // Running the migration again changes nothing and fails nothing.
  EXPECT_TRUE(models::Migrate(db).ok());
}

// Gives each case its own database. It is a file rather than an in-memory database because several
// cases open it a second time by its path.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
  }

  // Create fills in the ID, so the returned copy names the stored row. The check is an EXPECT
  // because ASSERT macros cannot be used in a function that returns a value.
  models::ImageTask AddTask(int64_t user, const std::string& status) {
    models::ImageTask task;
    task.UserID = user;
    task.Status = status;
    task.Prompt = "p";
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task;
  }

  // Runs `call` on another thread while this one holds the shared
  // connection: whether it answered within 5 s, and its answer.
  template <typename Call>
  auto WhileTheConnectionIsHeld(Call call) {
    // Two signals order the threads: held says that the holder is inside With, and release lets it
    // leave. Without the first, the call could run before the connection is taken and prove
    // nothing.
    std::promise<void> held;
    std::promise<void> release;
    auto holder = std::async(std::launch::async, [&] {
      db_->With([&](SQLite::Database&) {
        held.set_value();
        // The limit lies well above the 5 s given to the call, so the connection is still held
        // when the answer is judged.
        release.get_future().wait_for(std::chrono::seconds(20));
        return 0;
      });
    });
    held.get_future().wait();
    auto answer = std::async(std::launch::async, call);
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Must come before both get() calls: a call that was waiting for the connection can then
    // finish, and the test reports answered as false without sitting out the holder's limit.
    release.set_value();
    holder.get();
    return std::pair{answered, answer.get()};
  }

  // Declared before db_, so that it is destroyed after it: the database closes while its directory
  // object still exists.
  TempDir dir_;
  std::unique_ptr<models::Database> db_;
};

TEST_F(RecordsTest, SoftDeletedRowsAreInvisibleButKept) {
  auto& db = *db_;
  const auto& images = models::ImageTaskTable();
  auto kept = AddTask(1, "success");
  auto gone = AddTask(1, "failed");
  models::ReferenceImage picture;
  picture.UserID = 1;
  picture.FileSize = 100;
  ASSERT_TRUE(models::Create(db, models::ReferenceImageTable(), picture).ok());
  models::ReferenceImage other = picture;
  // The copy carries the ID that Create gave the first picture; clearing it lets the second Create
  // insert a row of its own.
  other.ID = 0;
  other.FileSize = 50;
  ASSERT_TRUE(models::Create(db, models::ReferenceImageTable(), other).ok());

  EXPECT_EQ(models::SoftDelete(db, images, {.where = "id = ?", .binds = {gone.ID}}).value(), 1);
  EXPECT_EQ(models::SoftDelete(db, models::ReferenceImageTable(),
                               {.where = "id = ?", .binds = {other.ID}})
                .value(),
            1);

  auto all = models::Find(db, images, {.where = "user_id = ?", .binds = {int64_t{1}}});
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, kept.ID);
  EXPECT_FALSE(models::First(db, images, {.where = "id = ?", .binds = {gone.ID}})->has_value());
  EXPECT_EQ(models::Count(db, images, {}).value(), 1);
  // The deleted picture's 50 must be left out: 100, not 150.
  EXPECT_EQ(models::Sum(db, models::ReferenceImageTable(), "file_size", {}).value(), 100);
  // Update passes over a deleted row just as the reads do. Finding nothing is not an error: this
  // call and the repeated SoftDelete below succeed and report 0 rows.
  EXPECT_EQ(models::Update(db, images, {.where = "id = ?", .binds = {gone.ID}},
                           {{"error", std::string("x")}})
                .value(),
            0);
  EXPECT_EQ(models::SoftDelete(db, images, {.where = "id = ?", .binds = {gone.ID}}).value(), 0);

  // Raw SQL looks past the filter of the models functions and finds the row still there with its
  // deleted_at set.
  int64_t rows = db.With([](SQLite::Database& raw) {
    return raw.execAndGet("SELECT count(*) FROM image_tasks WHERE deleted_at IS NOT NULL")
        .getInt64();
  });
  EXPECT_EQ(rows, 1);
}

TEST_F(RecordsTest, DefaultsAndJSONShape) {
  // Inserted by raw SQL without a status, so the "pending" read below cannot have been set by
  // Create.
  ASSERT_TRUE(db_->Exec("INSERT INTO image_tasks (user_id, prompt) VALUES (3, 'raw')").ok());
  auto raw = models::First(*db_, models::ImageTaskTable(), {.where = "prompt = 'raw'"});
  ASSERT_TRUE(raw.ok() && raw->has_value());
  EXPECT_EQ((*raw)->Status, "pending");

  auto task = AddTask(3, "running");
  // ordered_json keeps the order in which keys were added, whereas plain nlohmann::json would sort
  // them and hide a change in the order checked below.
  nlohmann::ordered_json json = models::ToJSON(task);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"ID", "CreatedAt", "UpdatedAt", "DeletedAt", "user_id"}));
  EXPECT_TRUE(json["DeletedAt"].is_null());
  EXPECT_TRUE(json["completed_at"].is_null());
  EXPECT_EQ(json["status"], "running");
  // The JSON text must carry the full precision of the time, or parsing it would not give back the
  // value held in memory.
  EXPECT_EQ(models::ParseDBTime(json["CreatedAt"].get<std::string>()), task.CreatedAt);

  models::User user;
  user.Username = "u";
  user.Email = "e";
  user.PasswordHash = "secret-hash";
  ASSERT_TRUE(models::CreateUser(*db_, user).ok());
  auto user_json = models::ToJSON(user).dump();
  // The whole dump is searched, first for the hash and then for "password", so a key holding that
  // word fails the test even if its value is empty.
  EXPECT_EQ(user_json.find("secret-hash"), std::string::npos);
  EXPECT_EQ(user_json.find("password"), std::string::npos);

  models::MultimodalConversation conversation;
  // A conversation without messages leaves the key out altogether, while model appears even though
  // it was not set here.
  EXPECT_FALSE(models::ToJSON(conversation).contains("messages"));
  EXPECT_TRUE(models::ToJSON(conversation).contains("model"));
}

// The kept counts must equal a real count after every kind of write, and
// the list's queries must go through the partial indexes.
TEST_F(RecordsTest, LiveCountsFollowEveryWrite) {
  auto& db = *db_;
  auto a = AddTask(1, "success");
  auto b = AddTask(1, "failed");
  AddTask(1, "success");
  AddTask(2, "pending");

  // Compares the kept count with a real one for three users and five statuses, where an empty
  // status stands for all of them. User 3 has no rows at first, so a count that was never begun
  // must read as 0 and not as an error.
  auto expect_counts = [&](const std::string& step) {
    for (int64_t user : {1, 2, 3}) {
      for (std::string status : {"", "success", "failed", "pending", "running"}) {
        std::string where = "user_id = ? AND deleted_at IS NULL";
        std::vector<models::Value> binds{user};
        if (!status.empty()) {
          where += " AND status = ?";
          binds.emplace_back(status);
        }
        int64_t real = 0;
        ASSERT_TRUE(db.Query("SELECT count(*) FROM image_tasks WHERE " + where, binds,
                             [&](SQLite::Statement& row) { real = row.getColumn(0).getInt64(); })
                        .ok());
        EXPECT_EQ(models::CountImageTasks(db, {user, status}).value(), real)
            << step << ": user " << user << " status '" << status << "'";
      }
    }
  };
  expect_counts("created");
  // One row moves between statuses: for user 1 failed goes from 1 to 0 and running from 0 to 1,
  // while the total stays 3.
  ASSERT_TRUE(db.Exec("UPDATE image_tasks SET status = 'running' WHERE id = ?", {b.ID}).ok());
  expect_counts("status changed");
  ASSERT_TRUE(models::SoftDeleteUserImageTasks(db, 1, {a.ID}).ok());
  expect_counts("soft-deleted");
  // The row is already deleted, so a second call must not subtract it again: user 1 stays at two
  // live rows.
  ASSERT_TRUE(models::SoftDeleteUserImageTasks(db, 1, {a.ID}).ok());
  expect_counts("soft-deleted twice");
  // Deletion and owner change in one statement. User 1 must lose nothing, since the row was no
  // longer counted there, and user 2 goes from one live row to two.
  ASSERT_TRUE(
      db.Exec("UPDATE image_tasks SET deleted_at = NULL, user_id = 2 WHERE id = ?", {a.ID}).ok());
  expect_counts("restored to another user");
  ASSERT_TRUE(db.Exec("DELETE FROM image_tasks WHERE id = ?", {b.ID}).ok());
  expect_counts("removed");
  // A row that arrives already deleted must not be added to user 1's count.
  ASSERT_TRUE(db.Exec("INSERT INTO image_tasks (user_id, status, deleted_at) VALUES (1, 'success', "
                      "'2024-01-01 00:00:00+00:00')")
                  .ok());
  expect_counts("inserted deleted");

  // Rows written while the triggers were missing are counted again by the migration.
  ASSERT_TRUE(db.Exec("DROP TRIGGER image_tasks_live_insert").ok());
  // Nothing counts this row as it is inserted, so user 3's kept count would stay at 0 against a
  // real count of 1 if the migration did not count again.
  AddTask(3, "success");
  ASSERT_TRUE(models::Migrate(db).ok());
  expect_counts("recounted");

  for (std::string status : {"", "success"}) {
    std::string plan;
    // The shape of the list's query.
    std::string sql = "EXPLAIN QUERY PLAN SELECT id, prompt FROM image_tasks WHERE (user_id = ?" +
                      std::string(status.empty() ? "" : " AND status = ?") +
                      ") AND deleted_at IS NULL ORDER BY id DESC LIMIT 50 OFFSET 100";
    std::vector<models::Value> binds{int64_t{1}};
    if (!status.empty()) binds.emplace_back(status);
    // Column 3 of EXPLAIN QUERY PLAN is the readable description of a step; the steps are joined
    // to be searched as one text.
    ASSERT_TRUE(db.Query(sql, binds, [&](SQLite::Statement& row) {
                    plan += row.getColumn(3).getString() + "; ";
                  }).ok());
    // The space after idx_image_tasks_live_user matters: without it the name would also match the
    // longer idx_image_tasks_live_user_status, and the wrong index would pass.
    EXPECT_NE(plan.find(status.empty() ? "idx_image_tasks_live_user "
                                       : "idx_image_tasks_live_user_status"),
              std::string::npos)
        << plan;
    // A TEMP B-TREE step would mean that SQLite sorts the matching rows before applying LIMIT; the
    // index has to deliver them in id order already.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

// The prompt search follows every kind of write, whoever makes it, and a
// database from before the search existed is indexed on its next start.
TEST_F(RecordsTest, PromptSearchFollowsWritesAndFillsOldDatabases) {
  auto& db = *db_;
  auto add = [&](const std::string& prompt) {
    models::ImageTask task;
    task.UserID = 1;
    task.Status = "success";
    task.Prompt = prompt;
    EXPECT_TRUE(models::Create(db, models::ImageTaskTable(), task).ok());
    return task.ID;
  };
  // Ids of user 1's live tasks whose prompt holds the text, newest first,
  // and the count, through the list's own queries.
  auto found = [&](const std::string& text) {
    const models::ImageTaskListQuery query{.user_id = 1, .limit = 50, .prompt_text = text};
    std::vector<int64_t> ids;
    const auto tasks = models::ListImageTasks(db, query);
    EXPECT_TRUE(tasks.ok()) << text;
    if (tasks.ok()) {
      for (const auto& task : *tasks) ids.push_back(task.ID);
    }
    // List and count take the same query but must agree by separate routes. The comparison holds
    // while there are fewer matches than the limit of 50.
    EXPECT_EQ(models::CountImageTasks(db, query).value(), static_cast<int64_t>(ids.size())) << text;
    return ids;
  };
  const int64_t cat = add("a black cat on the roof");
  const int64_t dog = add("a dog in the park");
  EXPECT_EQ(found("cat on"), std::vector<int64_t>{cat});
  // The text may match anywhere, spaces included, and need not be a whole word: "a " is in both
  // prompts, and the newer row comes first.
  EXPECT_EQ(found("a "), (std::vector<int64_t>{dog, cat}));

  ASSERT_TRUE(db.Exec("UPDATE image_tasks SET prompt = 'a white cat' WHERE id = ?", {dog}).ok());
  EXPECT_EQ(found("park"), std::vector<int64_t>{});
  EXPECT_EQ(found("white cat"), std::vector<int64_t>{dog});
  ASSERT_TRUE(models::SoftDeleteUserImageTasks(db, 1, {cat}).ok());
  // Both prompts contain " cat", but the row called cat is soft-deleted, so dog with its new
  // prompt is the only answer.
  EXPECT_EQ(found(" cat"), std::vector<int64_t>{dog});
  ASSERT_TRUE(db.Exec("DELETE FROM image_tasks WHERE id = ?", {dog}).ok());
  EXPECT_EQ(found(" cat"), std::vector<int64_t>{});
  // The index holds nothing of the removed row either.
  EXPECT_EQ(db.With([](SQLite::Database& c) {
    // Asks the index itself, because found() returns rows of image_tasks and so could not show an
    // entry left behind for a row that is gone.
    return c.execAndGet("SELECT count(*) FROM image_tasks_fts WHERE image_tasks_fts MATCH 'white'")
        .getInt();
  }),
            0);

  // A row removed before any search indexed it never reaches the index.
  const int64_t brief = add("a brief kestrel");
  ASSERT_TRUE(db.Exec("DELETE FROM image_tasks WHERE id = ?", {brief}).ok());
  EXPECT_EQ(found("kestrel"), std::vector<int64_t>{});
  EXPECT_EQ(db.With([](SQLite::Database& c) {
    return c
        .execAndGet("SELECT count(*) FROM image_tasks_fts WHERE image_tasks_fts MATCH 'kestrel'")
        .getInt();
  }),
            0);

  // ASSERT_TRUE leaves just this lambda, at the first statement that fails; the test itself
  // carries on.
  auto run = [&](std::initializer_list<const char*> statements) {
    for (const char* sql : statements) ASSERT_TRUE(db.Exec(sql).ok()) << sql;
  };
  // The triggers of builds that indexed every row as it was inserted.
  auto addOldTriggers = [&] {
    run(
        {"CREATE TRIGGER image_tasks_fts_insert AFTER INSERT ON image_tasks BEGIN "
         "INSERT INTO image_tasks_fts (rowid, prompt) VALUES (NEW.id, NEW.prompt); END"});
  };
  // Takes away the queue and its triggers and puts in triggers that write straight to the index.
  // Inserting 'delete' into the column named like the table is the FTS5 command for removing an
  // entry; it must be given the text that was indexed, hence OLD.prompt, or the old words would
  // stay behind.
  auto useOnlyOldTriggers = [&] {
    run({"DROP TRIGGER image_tasks_fts_enqueue", "DROP TRIGGER image_tasks_fts_update",
         "DROP TRIGGER image_tasks_fts_delete", "DROP TABLE image_tasks_fts_queue",
         "CREATE TRIGGER image_tasks_fts_delete AFTER DELETE ON image_tasks BEGIN "
         "INSERT INTO image_tasks_fts (image_tasks_fts, rowid, prompt) "
         "VALUES ('delete', OLD.id, OLD.prompt); END",
         "CREATE TRIGGER image_tasks_fts_update AFTER UPDATE OF id, prompt ON image_tasks BEGIN "
         "INSERT INTO image_tasks_fts (image_tasks_fts, rowid, prompt) "
         "VALUES ('delete', OLD.id, OLD.prompt); "
         "INSERT INTO image_tasks_fts (rowid, prompt) VALUES (NEW.id, NEW.prompt); END"});
    addOldTriggers();
  };

  // A database of such a build keeps its index and takes the queue.
  useOnlyOldTriggers();
  const int64_t kite = add("a red kite");
  ASSERT_TRUE(models::Migrate(db).ok());
  EXPECT_EQ(found("red kite"), std::vector<int64_t>{kite});
  // Added after the migration, so finding it shows that new rows are still picked up beside the
  // index kept from before.
  const int64_t owl = add("a grey owl");
  EXPECT_EQ(found("grey owl"), std::vector<int64_t>{owl});

  // Such a build opened the database again after this one: its rows went
  // into the index and the queue both. The next start indexes afresh, and a
  // changed prompt leaves no trace of the old one.
  const int64_t queued = add("a queued heron");
  // From here an insert fires the old trigger as well: the heron row went to the queue alone, the
  // swan row goes to both places. Indexed twice, a row could keep answering to its old words after
  // a change of prompt, which the last search for "swan" rules out.
  addOldTriggers();
  const int64_t twice = add("a doubled swan");
  ASSERT_TRUE(models::Migrate(db).ok());
  EXPECT_EQ(found("heron"), std::vector<int64_t>{queued});
  EXPECT_EQ(found("swan"), std::vector<int64_t>{twice});
  ASSERT_TRUE(db.Exec("UPDATE image_tasks SET prompt = 'a crane' WHERE id = ?", {twice}).ok());
  EXPECT_EQ(found("swan"), std::vector<int64_t>{});
  EXPECT_EQ(found("crane"), std::vector<int64_t>{twice});

  // A database written before the search existed.
  run({"DROP TRIGGER image_tasks_fts_enqueue", "DROP TRIGGER image_tasks_fts_update",
       "DROP TRIGGER image_tasks_fts_delete", "DROP TABLE image_tasks_fts",
       "DROP TABLE image_tasks_fts_queue"});
  // Written with neither index nor triggers in place, so the migration is the one step that can
  // make this row searchable.
  const int64_t old_row = add("an old prompt about lighthouses");
  // Without the index a search must fail openly; a count of 0 would look like a prompt that
  // matches nothing.
  EXPECT_EQ(models::CountImageTasks(db, {.user_id = 1, .prompt_text = "lighthouse"}).ok(), false);
  ASSERT_TRUE(models::Migrate(db).ok());
  EXPECT_EQ(found("lighthouse"), std::vector<int64_t>{old_row});
  EXPECT_EQ(found("灯塔"), std::vector<int64_t>{});
  // A second start neither loses nor doubles anything.
  ASSERT_TRUE(models::Migrate(db).ok());
  // Chinese text has no spaces between words, so finding the last two characters of this prompt
  // shows that matching does not depend on word boundaries.
  const int64_t next = add("新的灯塔");
  EXPECT_EQ(found("lighthouse"), std::vector<int64_t>{old_row});
  EXPECT_EQ(found("灯塔"), std::vector<int64_t>{next});
}

// The stamp moves with every change, ours or another connection's, and is
// read without waiting for the connection a long statement holds.
TEST_F(RecordsTest, ChangeStampFollowsEveryWriterWithoutWaitingForTheConnection) {
  auto stamp = [&] { return db_->ChangeStamp().value(); };
  const std::string fresh = stamp();
  // Asking twice with no write between gives the same text, so reading the stamp does not move it.
  EXPECT_EQ(stamp(), fresh);
  AddTask(1, "pending");
  const std::string ours = stamp();
  EXPECT_NE(ours, fresh);
  {
    // The separate connection lives for this block alone and stands for another program writing to
    // the same file.
    SQLite::Database other((dir_ / "database.db").string(), SQLite::OPEN_READWRITE);
    other.exec("UPDATE image_tasks SET prompt = 'elsewhere'");
  }
  const std::string theirs = stamp();
  EXPECT_NE(theirs, ours);
  // Changed rows in a statement run by hand on the connection count too.
  ASSERT_TRUE(db_->With([](SQLite::Database& connection) {
    // exec returns the number of changed rows, here the one task added above.
    return connection.exec("UPDATE image_tasks SET status = 'failed'");
  }) == 1);
  EXPECT_NE(stamp(), theirs);

  auto [answered, read] = WhileTheConnectionIsHeld([&] { return db_->ChangeStamp(); });
  EXPECT_TRUE(answered) << "the stamp waited for the connection";
  EXPECT_TRUE(read.ok());
}

// Long scans read on connections of their own: they see every committed
// write and answer while the shared connection is busy.
TEST_F(RecordsTest, ReadsRunBesideTheSharedConnection) {
  // Takes the database as a parameter, so that the in-memory one at the end goes through the same
  // steps as the file.
  auto prompts = [&](models::Database& db) {
    std::vector<std::string> seen;
    EXPECT_TRUE(
        db.Read("SELECT prompt FROM image_tasks ORDER BY id", {}, [&](SQLite::Statement& row) {
            seen.push_back(row.getColumn(0));
          }).ok());
    return seen;
  };
  EXPECT_EQ(prompts(*db_), std::vector<std::string>{});
  AddTask(1, "pending");
  // The same reading connection again, after a write on the shared one.
  EXPECT_EQ(prompts(*db_), std::vector<std::string>{"p"});

  auto [answered, read] = WhileTheConnectionIsHeld([&] { return prompts(*db_); });
  EXPECT_TRUE(answered) << "the read waited for the shared connection";
  EXPECT_EQ(read, std::vector<std::string>{"p"});

  // A bad statement is an error, and the reader stays usable.
  EXPECT_FALSE(db_->Read("SELECT nothing FROM nowhere", {}, [](SQLite::Statement&) {}).ok());
  EXPECT_EQ(prompts(*db_), std::vector<std::string>{"p"});

  // An in-memory database has no second connection: its reads run on the
  // shared one and still see its rows.
  auto memory = models::OpenMainDatabase(":memory:");
  ASSERT_TRUE(memory.ok()) << memory.message();
  models::ImageTask task;
  task.UserID = 1;
  task.Prompt = "in memory";
  ASSERT_TRUE(models::Create(**memory, models::ImageTaskTable(), task).ok());
  EXPECT_EQ(prompts(**memory), std::vector<std::string>{"in memory"});
}

// Every write of a table moves its generation, whoever makes it; a start
// that finds the count or a trigger gone begins at a new number.
TEST_F(RecordsTest, ChangeGenerationsFollowEveryWriteOfTheirTable) {
  auto generation = [&](const char* table) {
    auto read = models::ChangeGeneration(*db_, table);
    EXPECT_TRUE(read.ok());
    // Both a missing number and a failed read come back as nullopt; the EXPECT above marks the
    // second as a failure.
    return read.ok() ? *read : std::nullopt;
  };
  // Taken before the writes to image_tasks, to show at the end that they left the number of
  // another table as it was.
  const auto users = generation("users");
  auto last = generation("image_tasks");
  ASSERT_TRUE(last.has_value());
  // Asks just for a different number, not for a step of one, and then makes it the new base, so a
  // call covers what was written since the one before.
  auto moved = [&](const std::string& what) {
    const auto now = generation("image_tasks");
    EXPECT_NE(now, last) << what;
    last = now;
  };
  const auto task = AddTask(1, "pending");
  moved("insert");
  ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET prompt = 'q'").ok());
  moved("update");
  // The temporary connection is closed at the end of this statement, before the generation is read
  // again.
  SQLite::Database((dir_ / "database.db").string(), SQLite::OPEN_READWRITE)
      .exec("UPDATE image_tasks SET error = 'by hand'");
  moved("update by another program");
  ASSERT_TRUE(db_->Exec("DELETE FROM image_tasks WHERE id = ?", {task.ID}).ok());
  moved("delete");
  // Reads, another table's writes and a second migration leave it alone.
  EXPECT_EQ(models::Count(*db_, models::ImageTaskTable(), {}).value(), 0);
  ASSERT_TRUE(db_->Exec("INSERT INTO ref_categories (user_id, name) VALUES (1, 'c')").ok());
  ASSERT_TRUE(models::Migrate(*db_).ok());
  EXPECT_EQ(generation("image_tasks"), last);
  EXPECT_EQ(generation("users"), users);

  for (const char* removal : {"DELETE FROM change_generations WHERE name = 'image_tasks'",
                              "DROP TRIGGER image_tasks_generation_update"}) {
    ASSERT_TRUE(db_->Exec(removal).ok()) << removal;
    // On the first pass the table is empty; on the second this changes the row added by the first,
    // with no trigger to count it. If Migrate went on from the old number, a reader that
    // remembered it would take the table as unchanged, so a different one is required.
    ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET prompt = 'uncounted'").ok());
    ASSERT_TRUE(models::Migrate(*db_).ok());
    moved(removal);
    // A new number alone is not enough: a later insert must move it again, which shows that
    // counting works after the repair.
    AddTask(1, "pending");
    moved(std::string("insert after ") + removal);
  }

  // A name not stored yet reads as nullopt, a second store replaces the first, and storing nullopt
  // returns the name to that unset state.
  EXPECT_EQ(models::StoredSyncStamp(*db_, "s").value(), std::nullopt);
  ASSERT_TRUE(models::StoreSyncStamp(*db_, "s", "one").ok());
  ASSERT_TRUE(models::StoreSyncStamp(*db_, "s", "two").ok());
  EXPECT_EQ(models::StoredSyncStamp(*db_, "s").value(), "two");
  ASSERT_TRUE(models::StoreSyncStamp(*db_, "s", std::nullopt).ok());
  EXPECT_EQ(models::StoredSyncStamp(*db_, "s").value(), std::nullopt);
}

// Statements made inside a transaction commit together or not at all.
TEST_F(RecordsTest, WritesInsideATransactionCommitTogether) {
  // Read uses a connection of its own for a file database, so this counts committed rows even when
  // called inside an open transaction. Starting at -1 keeps a failed read apart from an empty
  // table.
  auto count = [&] {
    int64_t rows = -1;
    EXPECT_TRUE(db_->Read("SELECT count(*) FROM image_tasks", {},
                          [&](SQLite::Statement& row) { rows = row.getColumn(0).getInt64(); })
                    .ok());
    return rows;
  };
  // AddTask goes through db_ and not through the connection passed in, so its statements have to
  // join the transaction that is already open on this thread.
  auto committed = db_->InTransaction([&](SQLite::Database&) {
    AddTask(1, "pending");
    AddTask(1, "pending");
    // Not yet visible to a reading connection.
    EXPECT_EQ(count(), 0);
  });
  ASSERT_TRUE(committed.ok()) << committed.message();
  EXPECT_EQ(count(), 2);

  auto failed = db_->InTransaction([&](SQLite::Database&) {
    AddTask(1, "pending");
    // The exception undoes the task added just before it and comes back as a failed result with
    // its text as the message, so the count stays 2 and not 3.
    throw std::runtime_error("disk gone");
  });
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "disk gone");
  EXPECT_EQ(count(), 2);
  // The kept count is undone together with the row, or it would now say 3.
  EXPECT_EQ(models::CountLive(*db_, "image_tasks", 1, "").value(), 2);
}

// Adds one to `*commits` with every commit of the connection from now on;
// nullptr stops counting.
void* CountCommits(SQLite::Database& db, int* commits) {
  if (commits == nullptr) return sqlite3_commit_hook(db.getHandle(), nullptr, nullptr);
  // The connection keeps the bare pointer, so the int must outlive the counting; the tests
  // therefore pass nullptr at their end, before the counter goes out of scope.
  return sqlite3_commit_hook(
      db.getHandle(),
      [](void* count) {
        ++*static_cast<int*>(count);
        // Zero lets the commit go ahead; any other value would make SQLite turn it into a
        // rollback.
        return 0;
      },
      commits);
}

// Writes that arrive while another is under way wait for it and then share
// one commit, each still with its own answer.
TEST_F(RecordsTest, WritesArrivingTogetherShareACommitAndKeepTheirOwnResults) {
  int commits = 0;
  db_->With([&](SQLite::Database& db) {
    db.exec("CREATE TABLE words (id INTEGER PRIMARY KEY, word TEXT NOT NULL UNIQUE)");
    // Set after the table is created, so the commit of that statement is not counted.
    CountCommits(db, &commits);
    return 0;
  });

  constexpr int kWriters = 12;
  constexpr int kBroken = 5;  // breaks NOT NULL
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    db_->With([&](SQLite::Database&) {
      held.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  held.get_future().wait();
  std::vector<std::future<platform::Result<int64_t>>> writes;
  for (int i = 0; i < kWriters; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i] {
      // Writer 5 sends a null for a NOT NULL column. Its failure must reach that writer alone and
      // not undo the others that share the commit.
      const models::Value word =
          i == kBroken ? models::Value(nullptr) : models::Value("w" + std::to_string(i));
      return db_->Insert("INSERT INTO words (word) VALUES (?)", {word});
    }));
  }
  // Releasing the connection before all twelve writes are queued would let stragglers commit by
  // themselves and make the commit count depend on timing. The deadline turns a write that does
  // not arrive into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (db_->PendingWrites() < kWriters && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(db_->PendingWrites(), static_cast<size_t>(kWriters));
  release.set_value();
  holder.join();

  for (int i = 0; i < kWriters; ++i) {
    auto id = writes[i].get();
    if (i == kBroken) {
      ASSERT_FALSE(id.ok());
      EXPECT_NE(id.message().find("NOT NULL"), std::string::npos) << id.message();
      continue;
    }
    ASSERT_TRUE(id.ok()) << i << ": " << id.message();
    std::string word;
    // Looks the row up by the returned id: with several inserts in one commit, an id read too late
    // would belong to another writer's row.
    ASSERT_TRUE(db_->Read("SELECT word FROM words WHERE id = ?", {*id},
                          [&](SQLite::Statement& row) { word = row.getColumn(0).getString(); })
                    .ok());
    EXPECT_EQ(word, "w" + std::to_string(i)) << "the id handed back is the writer's own row";
  }
  // The first writer may go alone; everyone who lined up behind it shares.
  EXPECT_LE(commits, 2);
  // All results have been collected by now, so no write may still be counted as waiting.
  EXPECT_EQ(db_->PendingWrites(), 0u);
  db_->With([](SQLite::Database& db) { return CountCommits(db, nullptr); });
}

// Background writes arriving together are put aside briefly and share a
// commit; each still gets its own count.
TEST_F(RecordsTest, BackgroundWritesArrivingTogetherShareACommit) {
  int commits = 0;
  constexpr int kWriters = 8;
  db_->With([&](SQLite::Database& db) {
    db.exec("CREATE TABLE marks (id INTEGER PRIMARY KEY, status TEXT)");
    for (int i = 1; i <= kWriters; ++i) {
      db.exec("INSERT INTO marks (id, status) VALUES (" + std::to_string(i) + ", 'pending')");
    }
    // Set after the table is filled, so the commits of these set-up statements stay out of the
    // count.
    CountCommits(db, &commits);
    return 0;
  });

  // Holds the writers back until all the threads have been started, so that their start-up times
  // do not spread the writes. Each task has its own copy of the shared future, as waiting from
  // several threads requires.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<platform::Result<int64_t>>> writes;
  for (int i = 1; i <= kWriters; ++i) {
    writes.push_back(std::async(std::launch::async, [&, start, i] {
      start.wait();
      // A millisecond apart: each would find the connection free and
      // commit alone, were it not put aside.
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      // Ids 1 and 2 name the same row, so each count is the write's own.
      return db_->Exec("UPDATE marks SET status = 'running' WHERE id IN (?, ?)",
                       {int64_t{i}, int64_t{i == 1 ? 2 : i}}, models::Commit::kGathered);
    }));
  }
  go.set_value();
  for (int i = 0; i < kWriters; ++i) {
    auto changed = writes[i].get();
    ASSERT_TRUE(changed.ok()) << changed.message();
    // The index starts at 0 and the ids at 1. Write 1 names rows 1 and 2 and changes both; write 2
    // names row 2 twice and changes one. A count taken over the whole shared commit would give
    // other numbers.
    EXPECT_EQ(*changed, i == 0 ? 2 : 1) << "write " << i + 1;
  }
  // Eight separate writes would make eight commits. Allowing four leaves room for threads that
  // wake late on a busy machine.
  EXPECT_LE(commits, kWriters / 2) << "background writes did not share commits";
  int running = 0;
  ASSERT_TRUE(db_->Read("SELECT COUNT(*) FROM marks WHERE status = 'running'", {},
                        [&](SQLite::Statement& row) { running = row.getColumn(0).getInt(); })
                  .ok());
  EXPECT_EQ(running, kWriters);
  db_->With([](SQLite::Database& db) { return CountCommits(db, nullptr); });
}

// The log is copied back into the file off the committing threads; it must
// still be copied, or it would grow with every commit.
TEST_F(RecordsTest, TheWriteAheadLogStaysBoundedWithoutCommitsCopyingIt) {
  db_->With([](SQLite::Database& db) {
    db.exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)");
    return 0;
  });
  const std::string wal = (dir_ / "database.db-wal").string();
  const std::string blob(7000, 'x');
  constexpr int kCommits = 8000;  // about three pages each, 96 MB of log uncopied
  uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO blobs (data) VALUES (?)", {blob}).ok());
    std::error_code ec;
    // If the size cannot be read, this overload returns the largest uintmax_t value, so the limit
    // below fails instead of passing unnoticed.
    largest = std::max(largest, std::filesystem::file_size(wal, ec));
  }
  // With SQLite's usual 4096-byte pages, 8000 commits of three pages come to about 98 million
  // bytes, while 80 << 20 is about 84 million, so a log that is never copied back goes over the
  // limit.
  EXPECT_LT(largest, uintmax_t{80} << 20) << "the log was never copied back";
  // Once the log is copied back and starts over, its file shrinks again.
  db_->With([](SQLite::Database& db) {
    // PASSIVE copies what it can without waiting for readers or writers, and leaves the log file
    // at its size.
    db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    return 0;
  });
  // A fully copied log starts over with the next write and not with the checkpoint itself, so one
  // more insert is needed before the size is checked.
  ASSERT_TRUE(db_->Exec("INSERT INTO blobs (data) VALUES (?)", {blob}).ok());
  EXPECT_LE(std::filesystem::file_size(wal), uintmax_t{16} << 20) << "the log's file kept its size";
  int64_t rows = 0;
  ASSERT_TRUE(db_->Read("SELECT count(*) FROM blobs", {},
                        [&](SQLite::Statement& row) { rows = row.getColumn(0).getInt64(); })
                  .ok());
  // The extra row is the insert made after the checkpoint; copying the log back must not lose any
  // row.
  EXPECT_EQ(rows, kCommits + 1);
}

TEST_F(RecordsTest, AnotherWriterHoldingTheLockOnlyDelaysStatements) {
  SQLite::Database other((dir_ / "database.db").string(), SQLite::OPEN_READWRITE);
  // IMMEDIATE takes the write lock at once rather than at the first write, so AddTask below is
  // certain to find it held.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO ref_categories (user_id, name) VALUES (1, 'held')");
  // The commit comes from another thread because this one is waiting inside AddTask. The 300 ms
  // are far below the 10000 ms busy timeout, so the insert must be delayed and not fail.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  auto task = AddTask(1, "pending");
  release.join();
  EXPECT_GT(task.ID, 0);
  // The other connection's row is there too: both writes were kept, one after the other.
  EXPECT_EQ(models::Count(*db_, models::RefCategoryTable(), {}).value(), 1);
}

}  // namespace
