/*
 * Checks how finished image and video tasks are copied from the host's main database into two
 * SQLite libraries that sit beside the plugin scripts. A row gets there in two ways: a sync call
 * when one task ends, and a back-fill at start-up that walks the main database; both must write
 * the same values. The base fixture points the plugin variables into a temporary folder, and the
 * derived one adds a main database with one user. Tests then read the library back as text and
 * compare columns. Later tests put a trigger on the library, or alter its bytes, to tell a row
 * left alone from one written again with equal values. The variables and the time zone belong to
 * the whole process, so scoped objects set them for a test.
 */
#include "backend/services/library/generation_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/orm.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_file_search.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

using Row = std::map<std::string, std::string>;

// Every row of a library table, NULL shown as "<null>", in id order.
std::vector<Row> Rows(const std::string& path, const std::string& table) {
  // This is a separate read-only connection, so it shows what has been committed to the file. It
  // cannot create a missing library: opening one throws, which fails the test instead of yielding
  // an empty list.
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  // The table name is joined into the SQL because a bound parameter cannot stand for a name. The
  // id order is what lets tests address rows by position.
  SQLite::Statement query(db, "SELECT * FROM " + table + " ORDER BY id");
  std::vector<Row> rows;
  while (query.executeStep()) {
    Row row;
    for (int i = 0; i < query.getColumnCount(); ++i) {
      auto column = query.getColumn(i);
      // Numbers come back as decimal text and a blob as its bytes, so a text and a blob of equal
      // bytes look alike here. A test that cares about the difference needs another signal, such
      // as the rewrite trigger.
      row[query.getColumnName(i)] = column.isNull() ? "<null>" : column.getString();
    }
    rows.push_back(row);
  }
  return rows;
}

// For literals the parser accepts: the result is dereferenced without a check.
models::Time At(const char* text) { return *models::ParseDBTime(text); }

// The two plugins live in a temporary project; their libraries land beside them.
class GenerationCacheTest : public ::testing::Test {
 protected:
  std::string ImageDB() const { return (dir_ / "image_plugin/image_task_logs.db").string(); }
  std::string VideoDB() const { return (dir_ / "video_plugin/video_task_logs.db").string(); }
  // The plugin root start-up would pass; the variables below take precedence.
  std::string Root() const { return (dir_ / "project").string(); }
  // Without a name this is the folder itself, with no slash at its end, which is the form passed
  // to the code as the output folder.
  std::string Out(const std::string& name = "") const {
    return (dir_ / "outputs/images").string() + (name.empty() ? "" : "/" + name);
  }

  // Must stay declared before the two variables below: members are initialised in order of
  // declaration, and both build their value from this folder. Destruction runs the other way, so
  // the folder object outlives them.
  TempDir dir_;
  ScopedEnv image_plugin_{"MORVANE_IMAGE_PLUGIN", (dir_ / "image_plugin/main.py").c_str()};
  ScopedEnv video_plugin_{"MORVANE_VIDEO_PLUGIN", (dir_ / "video_plugin/main.py").c_str()};
};

// Both sources of the path are checked: the directory of the script named by the variable, then
// the built-in location under the root.
TEST_F(GenerationCacheTest, LibrariesSitBesideThePluginScripts) {
  EXPECT_EQ(services::GenerationCachePath("image", Root()), ImageDB());
  EXPECT_EQ(services::GenerationCachePath("video", Root()), VideoDB());
  // Without the variables, beside the default plugin scripts under the root.
  ScopedEnv image("MORVANE_IMAGE_PLUGIN", nullptr);
  // A variable holding just a blank must count as unset, as the null one for images does.
  ScopedEnv video("MORVANE_VIDEO_PLUGIN", " ");
  EXPECT_EQ(services::GenerationCachePath("image", "/srv/app"),
            "/srv/app/_internal/plugins/image_plugins/Morvane图片插件3.1.9/image_task_logs.db");
  EXPECT_EQ(services::GenerationCachePath("video", "/srv/app"),
            "/srv/app/_internal/plugins/video_plugins/"
            "07.13更新Morvane视频插件3.1.0（自动更新功能）/video_task_logs.db");
}

// One task is synced three times: failed, then successful, then successful with other request
// data. Comparing the last two shows which columns follow the task and which stay as first
// written.
TEST_F(GenerationCacheTest, SyncMirrorsSuccessOnlyAndKeepsFirstLabelsAndAddress) {
  // The library's times are wall-clock text in the zone each time was stored
  // with; a time made in this process is local time.
  testing_support::ScopedTimeZone zone("UTC0");
  models::ImageTask task;
  task.ID = 7;
  task.CreatedAt = At("2025-01-31 14:25:01+08:00");
  task.ModelDisplay = "Image 2";
  task.ModelName = "image2-16x9";
  task.Prompt = "a cat";
  task.AspectRatio = "16x9";
  task.TaskMode = "image2image";
  services::ImageGenRequest first;
  first.OutputDir = Out();
  first.BaseURL = "https://first.example";
  first.RefImagesB64 = {"data:a", "data:b"};

  // This call comes first, while no library exists, so the missing file proves that a failed task
  // does not even create one.
  services::SyncImageTaskCache(task, first, "failed", "boom", "", "", models::Now(), Root());
  EXPECT_FALSE(fs::exists(ImageDB())) << "a failed task must not be mirrored";

  const models::Time done = At("2025-01-31 14:26:00+08:00");
  // Both an address and a file name are given here, to see which of the two the row keeps.
  services::SyncImageTaskCache(task, first, "success", "", "https://cdn.example/a.png",
                               "img_7_20250131_142501.png", done, Root());
  auto rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(ImageDB().c_str(), &info), 0);
  // The mask drops the file type bits of st_mode; what remains must be read and write for the
  // owner and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "the library holds addresses and prompts";
  EXPECT_EQ(rows[0]["host_task_id"], "7");
  // The stored name was relative, so the row holds it joined to the request's output folder.
  EXPECT_EQ(rows[0]["local_path"], Out("img_7_20250131_142501.png"));
  EXPECT_EQ(rows[0]["image_url"], "") << "a known local file replaces the address";
  // Labels numbered from 1 stand in for the two references; the picture data itself does not reach
  // the library.
  EXPECT_EQ(rows[0]["reference_images"], R"(["reference_1","reference_2"])");
  EXPECT_EQ(rows[0]["base_url"], "https://first.example");
  // The +08:00 wall clock is kept. Converted to the process's UTC0 zone, the same moment would
  // have read 06:25:01.
  EXPECT_EQ(rows[0]["created_at"], "2025-01-31 14:25:01");
  EXPECT_EQ(rows[0]["completed_at"], "2025-01-31 14:26:00");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["task_mode"], "image2image");

  // A second sync updates the task's own columns, never the labels, the base
  // URL or the address written first.
  task.Prompt = "a dog";
  // This request has no references, another base URL and another address, so overwriting a column
  // that should be kept would show in the checks below.
  services::ImageGenRequest second;
  second.OutputDir = Out();
  second.BaseURL = "https://second.example";
  // A time built from a count of seconds has no stored zone, so it is written in the process's
  // zone: 1700000000 under UTC0 is 2023-11-14 22:13:20.
  services::SyncImageTaskCache(task, second, "success", "", "https://cdn.example/b.png", "",
                               models::Time(std::chrono::seconds(1700000000)), Root());
  rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["prompt"], "a dog");
  EXPECT_EQ(rows[0]["completed_at"], "2023-11-14 22:13:20");
  // The path is worked out anew on each sync, so the earlier file name does not survive an empty
  // one.
  EXPECT_EQ(rows[0]["local_path"], "") << "no stored path and no file of task 7";
  EXPECT_EQ(rows[0]["reference_images"], R"(["reference_1","reference_2"])");
  EXPECT_EQ(rows[0]["base_url"], "https://first.example");
  // The first write left this column empty because a file was known. It stays empty although this
  // sync knows no file and brings an address.
  EXPECT_EQ(rows[0]["image_url"], "");
}

// Forty threads call the sync at the same moment, and each looks for its own row straight after
// its call returns. That catches a write which is still queued when the caller goes on.
TEST_F(GenerationCacheTest, TasksFinishingTogetherEachFindTheirRowWrittenOnReturn) {
  // Many tasks finishing at once share the library's writes; each caller
  // must still return only once its own row is in the file.
  constexpr int kTasks = 40;
  // Serves as a starting gate: each thread adds one and spins until all 40 have arrived, so the
  // calls really overlap. Both counters are atomic because the threads share them.
  std::atomic<int> ready{0};
  std::atomic<int> missing{0};
  std::vector<std::thread> finishing;
  for (int id = 1; id <= kTasks; ++id) {
    // The id is captured by value since the loop variable moves on while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    finishing.emplace_back([&, id] {
      models::ImageTask task;
      task.ID = id;
      task.Prompt = "task " + std::to_string(id);
      services::ImageGenRequest req;
      req.OutputDir = Out();
      ++ready;
      while (ready < kTasks) std::this_thread::yield();
      services::SyncImageTaskCache(task, req, "success", "", "https://cdn.example/a.png", "",
                                   models::Now(), Root());
      SQLite::Database db(ImageDB(), SQLite::OPEN_READONLY);
      // Other threads may still be writing, so a locked database is waited for, up to five
      // seconds, instead of failing this read.
      db.exec("PRAGMA busy_timeout = 5000");
      SQLite::Statement row(db, "SELECT count(*) FROM image_task_logs WHERE host_task_id = ?");
      row.bind(1, id);
      // A result of 0 means the call returned too early, and 2 or more means the task was inserted
      // twice; either counts as missing.
      if (!row.executeStep() || row.getColumn(0).getInt() != 1) ++missing;
    });
  }
  for (auto& thread : finishing) thread.join();
  EXPECT_EQ(missing, 0);
  const auto rows = Rows(ImageDB(), "image_task_logs");
  // The row count and the number of distinct ids must both be 40. Together they rule out a lost
  // task as well as a doubled one.
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.at("host_task_id"));
  EXPECT_EQ(rows.size(), static_cast<size_t>(kTasks));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks));

  // A library removed between bursts is made again by the next sync.
  fs::remove(ImageDB());
  models::ImageTask late;
  late.ID = kTasks + 1;
  services::ImageGenRequest req;
  req.OutputDir = Out();
  services::SyncImageTaskCache(late, req, "success", "", "https://cdn.example/b.png", "",
                               models::Now(), Root());
  const auto after = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("host_task_id"), std::to_string(kTasks + 1));
}

// The request carries each kind of reference at once, to fix the labels and their order in one
// check.
TEST_F(GenerationCacheTest, VideoSyncLabelsFramesAndReferences) {
  models::VideoTask task;
  task.ID = 3;
  task.Duration = "8";
  task.GenerationMode = "首尾帧";
  services::VideoGenRequest req;
  req.FirstFrameB64 = "data:first";
  req.LastFrameB64 = "data:last";
  req.RefImagesB64 = {"data:r"};
  req.RefVideos = {"https://v.example/ref.mp4"};
  req.BaseURL = "https://video.example";

  services::SyncVideoTaskCache(task, req, "success", "", "https://v.example/out.mp4", "",
                               models::Now(), Root());
  auto rows = Rows(VideoDB(), "video_task_logs");
  ASSERT_EQ(rows.size(), 1u);
  // Frames come before numbered references, and the numbering starts at 1 regardless of the
  // frames. The reference video adds no label.
  EXPECT_EQ(rows[0]["reference_images"], R"(["first_frame","last_frame","reference_1"])");
  EXPECT_EQ(rows[0]["video_url"], "https://v.example/out.mp4") << "no file known: the address";
  EXPECT_EQ(rows[0]["local_path"], "");
  EXPECT_EQ(rows[0]["duration"], "8");
  EXPECT_EQ(rows[0]["generation_mode"], "首尾帧");
  // Without references the column is an empty JSON list, not an empty text.
  EXPECT_EQ(services::imageReferenceLabels({}), "[]");
}

// A plugin may have logged a picture itself before the host mirrors the task. The host must take
// over that row instead of adding a second one for the same file.
TEST_F(GenerationCacheTest, AdoptsTheNewestRowOfTheSameFileInAnyLetterCase) {
  auto db = services::openGenerationCache(ImageDB());
  ASSERT_TRUE(db.ok()) << db.message();
  // The schema step has to come before the insert, because on a new library it is what creates the
  // table.
  ASSERT_TRUE(services::ensureImageCacheSchema(**db).ok());
  // Rows a plugin wrote itself, without a host task.
  (*db)->exec(
      "INSERT INTO image_task_logs (local_path, reference_images, base_url, image_url, prompt) "
      "VALUES ('/Lib/OUT/IMG_9_A.PNG', '[\"old\"]', 'https://old', 'https://old/a.png', 'x'),"
      "       ('/lib/out/Img_9_a.png', '[\"plugin\"]', 'https://plugin', 'https://p/a.png', 'y'),"
      "       ('/lib/out/other.png', '[]', '', '', 'z')");

  // No row carries host task 9 yet, so the search falls back to the path. Rows 1 and 2 differ from
  // it in letter case alone, and the higher id wins.
  auto found = services::findCacheRowID(**db, "image_task_logs", 9, "/lib/out/img_9_a.png");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, 2) << "the highest id among the same path";
  auto none = services::findCacheRowID(**db, "image_task_logs", 9, "   ");
  // Finding nothing is a success with id 0, not an error, so both the status and the value are
  // checked.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0) << "a blank path matches nothing";

  // The references and base URL given here differ from those in row 2, so the checks below can
  // tell whose values remained.
  services::imageCacheEntry entry{.HostTaskID = 9,
                                  .Prompt = "mine",
                                  .ReferenceImages = "[]",
                                  .BaseURL = "https://host",
                                  .Status = "success",
                                  .LocalPath = "/lib/out/img_9_a.png"};
  ASSERT_TRUE(services::upsertImageCache(**db, entry).ok());
  auto rows = Rows(ImageDB(), "image_task_logs");
  // Still three rows: the write went into row 2 and inserted nothing.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["host_task_id"], "9");
  EXPECT_EQ(rows[1]["prompt"], "mine");
  // The path takes the host's spelling, replacing the plugin's Img_9_a.png.
  EXPECT_EQ(rows[1]["local_path"], "/lib/out/img_9_a.png");
  // From here down the plugin's own values must remain: references, base URL and address are not
  // overwritten on an adopted row.
  EXPECT_EQ(rows[1]["reference_images"], R"(["plugin"])");
  EXPECT_EQ(rows[1]["base_url"], "https://plugin");
  EXPECT_EQ(rows[1]["image_url"], "https://p/a.png");
  // The older row of the same file stays without a task, so one task never holds both.
  EXPECT_EQ(rows[0]["host_task_id"], "<null>");

  // From now on the task's own id finds the row, whatever its path.
  auto by_host = services::findCacheRowID(**db, "image_task_logs", 9, "/elsewhere.png");
  ASSERT_TRUE(by_host.ok());
  EXPECT_EQ(*by_host, 2);
}

// Libraries made before the host_task_id column existed must be upgraded in place, with their rows
// kept and the upgrade repeatable.
TEST_F(GenerationCacheTest, AnOlderTableGainsHostTaskIDOnce) {
  fs::create_directories(dir_ / "image_plugin");
  {
    // This connection is closed at the end of the block, before the code under test alters the
    // same table.
    SQLite::Database db(ImageDB(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE image_task_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at TEXT, "
        "completed_at TEXT, model_display TEXT, model_name TEXT, prompt TEXT, aspect_ratio TEXT, "
        "reference_images TEXT, base_url TEXT, task_mode TEXT, status TEXT, image_url TEXT, "
        "local_path TEXT, error TEXT)");
    db.exec("INSERT INTO image_task_logs (prompt) VALUES ('kept')");
  }
  // The first round adds the column; the second must find it there, since SQLite refuses to add a
  // column twice.
  for (int round = 0; round < 2; ++round) {
    auto db = services::openGenerationCache(ImageDB());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(services::ensureImageCacheSchema(**db).ok());
  }
  SQLite::Database db(ImageDB(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM pragma_table_info('image_task_logs') "
                          "WHERE name = 'host_task_id'")
                .getInt(),
            1);
  EXPECT_EQ(db.execAndGet("SELECT prompt FROM image_task_logs").getString(), "kept");
  std::string index_sql =
      db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'idx_img_host_task_id'")
          .getString();
  // A unique index keeps two rows from claiming one task. Its WHERE clause leaves out the plugin's
  // own rows, which have no task id.
  EXPECT_NE(index_sql.find("UNIQUE"), std::string::npos) << index_sql;
  EXPECT_NE(index_sql.find("WHERE host_task_id IS NOT NULL"), std::string::npos) << index_sql;

  // A column written in capitals by another tool counts as present.
  fs::create_directories(dir_ / "video_plugin");
  {
    SQLite::Database video(VideoDB(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    video.exec(
        "CREATE TABLE video_task_logs (id INTEGER PRIMARY KEY, status TEXT, HOST_TASK_ID INTEGER)");
  }
  auto video = services::openGenerationCache(VideoDB());
  ASSERT_TRUE(video.ok());
  ASSERT_TRUE(services::ensureVideoCacheSchema(**video).ok());
  // SQLite ignores case in column names, so trying to add host_task_id beside HOST_TASK_ID would
  // have failed above. A count of 3 also shows that other absent columns are not filled in.
  EXPECT_EQ(
      (*video)->execAndGet("SELECT count(*) FROM pragma_table_info('video_task_logs')").getInt(),
      3);
}

// A stored path is used if there is one; otherwise the output folder is searched for a file whose
// name carries the task's id.
TEST_F(GenerationCacheTest, OutputPathFromStoredPathOrTheTasksOwnNewestFile) {
  const std::string out = Out();
  WriteFile(Out("img_5_20250101_120000.png"), "old");
  // This one is newest both by the time in its name and by the order of writing.
  WriteFile(Out("img_5_20250102_120000.png"), "new");
  // This id and the next end in 5, so a search for task 5 that matched part of a number would pick
  // one of them, and both look newer than the right file.
  WriteFile(Out("img_15_20250103_120000.png"), "task 15");
  WriteFile(Out("img_25_20250104_120000.png"), "task 25");
  WriteFile(Out("plugin_6_x.png"), "task 6, another tool's name");
  fs::create_directories(Out("img_8_folder"));

  struct Case {
    std::string local_path;
    uint64_t task;
    std::string want;
  };
  // A relative path is trimmed, joined to the folder and normalised: "  sub/../img_9_x.png "
  // becomes img_9_x.png in the folder. An absolute path is normalised without the folder, so
  // /abs/dir/../a.png becomes /abs/a.png.
  const Case cases[] = {
      {"img_9_x.png", 9, Out("img_9_x.png")},  // joined whether or not it exists
      {"  sub/../img_9_x.png ", 9, Out("img_9_x.png")},
      {"/abs/dir/../a.png", 9, "/abs/a.png"},
      {"", 5, Out("img_5_20250102_120000.png")},  // the newest of two
      {"", 6, Out("plugin_6_x.png")},
      {"", 8, ""},  // a folder is no output file
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::cacheOutputPath(out, c.local_path, c.task, "image"), c.want)
        << c.local_path << " / task " << c.task;
  }

  // Task 5's files gone: img_15_ and img_25_ belong to other tasks.
  fs::remove(Out("img_5_20250101_120000.png"));
  fs::remove(Out("img_5_20250102_120000.png"));
  EXPECT_EQ(services::cacheOutputPath(out, "", 5, "image"), "");
}

// The back-fill reads the main database.
class BackfillTest : public GenerationCacheTest {
 protected:
  // A failed assertion here is fatal, and googletest then skips the test body, so tests may use
  // db_ without a check.
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    user_.Username = "local";
    user_.Email = "local@example.invalid";
    user_.PasswordHash = "x";
    // The back-fill has no request to take an address from; this value is what it writes as the
    // base URL of a new row.
    user_.BaseURL = "https://base.example";
    ASSERT_TRUE(models::CreateUser(*db_, user_).ok());
  }

  // The default completion time is taken afresh at each call. Passing nullopt makes a task that
  // succeeded without one.
  models::ImageTask AddImage(std::string status, std::string local_path,
                             std::optional<models::Time> completed = models::Now()) {
    models::ImageTask task;
    task.UserID = user_.ID;
    task.Prompt = "p";
    task.Status = std::move(status);
    task.LocalPath = std::move(local_path);
    task.CompletedAt = completed;
    // EXPECT is used because an ASSERT returns without a value and would not compile in a function
    // that returns a task. The caller relies on the ID that Create puts into the task.
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task;
  }

  // The video counterpart, fixed to a successful and completed task; tests vary its path alone.
  models::VideoTask AddVideo(std::string local_path) {
    models::VideoTask task;
    task.UserID = user_.ID;
    task.Status = models::kStatusSuccess;
    task.Duration = "5";
    task.LocalPath = std::move(local_path);
    task.CompletedAt = models::Now();
    EXPECT_TRUE(models::Create(*db_, models::VideoTaskTable(), task).ok());
    return task;
  }

  std::unique_ptr<models::Database> db_;
  models::User user_;
};

// One back-fill meets a task already synced, a failed one, one without a completion time, a
// deleted one and a video.
TEST_F(BackfillTest, MirrorsLiveSuccessfulTasksOfBothKinds) {
  // In POSIX notation the sign is reversed, so this zone is three hours ahead of UTC. A stored
  // 05:06:07+00:00 turned into local time would read 08:06:07 and fail the check below.
  testing_support::ScopedTimeZone zone("XST-3");
  auto synced = AddImage(models::kStatusSuccess, "img_1_a.png");
  services::ImageGenRequest req;
  req.OutputDir = Out();
  req.BaseURL = "https://sync.example";
  req.RefImageB64 = "data:ref";
  // The row now exists with its own base URL and one label. The back-fill would give the user's
  // base URL and no labels, so any overwriting shows.
  services::SyncImageTaskCache(synced, req, "success", "", "", synced.LocalPath, models::Now(),
                               Root());

  AddImage(models::kStatusFailed, "img_2_a.png");
  auto unfinished = AddImage(models::kStatusSuccess, "img_3_gone.png", std::nullopt);
  // Plain SQL sets both times to exact text, including the zone the expected values depend on.
  ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET created_at = ?, updated_at = ? WHERE id = ?",
                        {std::string("2025-03-04 05:06:07+00:00"),
                         std::string("2025-03-04 06:00:00+00:00"), unfinished.ID})
                  .ok());
  auto deleted = AddImage(models::kStatusSuccess, "img_4_a.png");
  // The task stays successful and keeps its record; the deletion mark alone must keep it out.
  ASSERT_TRUE(models::SoftDelete(*db_, models::ImageTaskTable(),
                                 models::Query{.where = "id = ?", .binds = {deleted.ID}})
                  .ok());
  auto video = AddVideo("/videos/video_1_a.mp4");

  auto status =
      services::BackfillGenerationCaches(*db_, Out(), (dir_ / "outputs/videos").string(), Root());
  ASSERT_TRUE(status.ok()) << status.message();

  auto rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), 2u) << "failed and deleted tasks stay out";
  EXPECT_EQ(rows[0]["host_task_id"], std::to_string(synced.ID));
  EXPECT_EQ(rows[0]["reference_images"], R"(["reference_1"])") << "first write kept";
  EXPECT_EQ(rows[0]["base_url"], "https://sync.example");
  EXPECT_EQ(rows[1]["host_task_id"], std::to_string(unfinished.ID));
  EXPECT_EQ(rows[1]["local_path"], Out("img_3_gone.png")) << "existence is not checked";
  EXPECT_EQ(rows[1]["reference_images"], "[]");
  EXPECT_EQ(rows[1]["base_url"], "https://base.example");
  // No completion time: the last update stands in, in the zone it was
  // stored with, whatever the process's zone.
  EXPECT_EQ(rows[1]["created_at"], "2025-03-04 05:06:07");
  EXPECT_EQ(rows[1]["completed_at"], "2025-03-04 06:00:00");

  auto videos = Rows(VideoDB(), "video_task_logs");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]["host_task_id"], std::to_string(video.ID));
  // An absolute path is stored as it is, without the video folder.
  EXPECT_EQ(videos[0]["local_path"], "/videos/video_1_a.mp4");
  EXPECT_EQ(videos[0]["duration"], "5");
}

// The two libraries are handled independently: trouble with the first is reported but must not
// cost the second its rows.
TEST_F(BackfillTest, AnUnopenableImageLibraryStillMirrorsTheVideos) {
  WriteFile(dir_ / "blocker", "a file where a folder should be");
  // The path leads through a plain file, so no folder can be made there. This overrides the
  // fixture's variable until the test ends.
  ScopedEnv broken("MORVANE_IMAGE_PLUGIN", (dir_ / "blocker/plugin/main.py").c_str());
  AddImage(models::kStatusSuccess, "img_1_a.png");
  auto video = AddVideo("video_1_a.mp4");

  auto status =
      services::BackfillGenerationCaches(*db_, Out(), (dir_ / "outputs/videos").string(), Root());
  ASSERT_FALSE(status.ok());
  // Searching backwards from position 0 can match at the start alone, so this tests that the
  // message begins with the image library's prefix.
  EXPECT_EQ(status.message().rfind("图片产出库: ", 0), 0u) << status.message();
  auto videos = Rows(VideoDB(), "video_task_logs");
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]["host_task_id"], std::to_string(video.ID));
}

// The table lacks columns the image rows need, so writing each task fails. The pass must go on
// after each failure and collect the messages.
TEST_F(BackfillTest, ATableMissingAColumnReportsEachTaskAndGoesOn) {
  fs::create_directories(dir_ / "image_plugin");
  {
    SQLite::Database db(ImageDB(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE image_task_logs (id INTEGER PRIMARY KEY, local_path TEXT, status TEXT)");
  }
  auto first = AddImage(models::kStatusSuccess, "img_1_a.png");
  auto second = AddImage(models::kStatusSuccess, "img_2_a.png");
  auto video = AddVideo("video_1_a.mp4");

  auto status =
      services::BackfillGenerationCaches(*db_, Out(), (dir_ / "outputs/videos").string(), Root());
  ASSERT_FALSE(status.ok());
  auto lines = platform::Split(status.message(), '\n');
  // One line for each failed task and none for the video, in the order of the tasks.
  ASSERT_EQ(lines.size(), 2u) << status.message();
  EXPECT_EQ(lines[0].rfind("图片任务 " + std::to_string(first.ID) + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("图片任务 " + std::to_string(second.ID) + ": ", 0), 0u) << lines[1];
  EXPECT_EQ(Rows(VideoDB(), "video_task_logs").size(), 1u);
}

// A large run is split into batches, then repeated after one edit. The first run must give each
// task one row, and the second must touch the edited task alone.
TEST_F(BackfillTest, ManyTasksInSmallBatchesAreWrittenOnceAndAdoptForeignRows) {
  constexpr int kTasks = 1000;
  // Half of the tasks have no stored path and are found by their file.
  std::vector<models::ImageTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Even positions get a stored name and odd ones an empty path. In a fresh database position i
    // has id i + 1, so position 0 is task 1 with img_1_s.png.
    bool stored = i % 2 == 0;
    tasks.push_back(
        AddImage(models::kStatusSuccess, stored ? "img_" + std::to_string(i + 1) + "_s.png" : ""));
    // This name needs the id, so the file can be written only after the task has been created.
    if (!stored)
      WriteFile(Out("img_" + std::to_string(tasks.back().ID) + "_20250101_000000.png"), "x");
  }
  // A row another tool made for the file of task 502, in other letter case.
  const auto& foreign_task = tasks[501];
  ASSERT_TRUE(foreign_task.LocalPath.empty());
  {
    auto db = services::openGenerationCache(ImageDB());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(services::ensureImageCacheSchema(**db).ok());
    // The row is left without a host_task_id, as a plugin would leave it, so it can be matched by
    // path alone.
    SQLite::Statement insert(**db,
                             "INSERT INTO image_task_logs (local_path, base_url) VALUES (?, ?)");
    std::string path = Out("IMG_" + std::to_string(foreign_task.ID) + "_20250101_000000.PNG");
    insert.bind(1, path);
    insert.bind(2, "https://foreign");
    insert.exec();
  }

  services::BackfillOptions options;
  // 1000 is 15 times 64 plus 40, a size that leaves the last batch partly filled.
  options.batch_rows = 64;
  auto first_run = services::BackfillGenerationCaches(
      *db_, Out(), (dir_ / "outputs/videos").string(), Root(), options);
  ASSERT_TRUE(first_run.ok()) << first_run.message();
  // Every rewrite of a library row from now on leaves a note.
  {
    SQLite::Database library(ImageDB(), SQLite::OPEN_READWRITE);
    library.exec("CREATE TABLE rewritten (id INTEGER PRIMARY KEY, host_task_id INTEGER)");
    // The trigger fires for each row an UPDATE touches, even when the new values equal the old
    // ones. Comparing contents could not reveal such a needless write.
    library.exec(
        "CREATE TRIGGER note_rewrite AFTER UPDATE ON image_task_logs BEGIN "
        "INSERT INTO rewritten (host_task_id) VALUES (NEW.host_task_id); END");
  }
  // The next start-up leaves unchanged rows alone and updates a changed task.
  const auto& changed = tasks[700];
  ASSERT_TRUE(models::Update(*db_, models::ImageTaskTable(),
                             models::Query{.where = "id = ?", .binds = {changed.ID}},
                             {{"prompt", std::string("edited")}})
                  .ok());
  auto second_run = services::BackfillGenerationCaches(
      *db_, Out(), (dir_ / "outputs/videos").string(), Root(), options);
  ASSERT_TRUE(second_run.ok()) << second_run.message();

  auto rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), static_cast<size_t>(kTasks))
      << "one row per task, the foreign one adopted";
  std::map<std::string, Row> by_host;
  // Duplicate ids would collapse in the map, so reaching 1000 keys from 1000 rows proves one row
  // for each task.
  for (const auto& row : rows) by_host[row.at("host_task_id")] = row;
  ASSERT_EQ(by_host.size(), static_cast<size_t>(kTasks));
  // The foreign row was inserted before the first run, so it has the lowest id and comes first.
  EXPECT_EQ(rows[0]["host_task_id"], std::to_string(foreign_task.ID));
  EXPECT_EQ(rows[0]["base_url"], "https://foreign");
  // The capitals of the foreign row give way to the spelling of the file found on disk.
  EXPECT_EQ(rows[0]["local_path"],
            Out("img_" + std::to_string(foreign_task.ID) + "_20250101_000000.png"));
  EXPECT_EQ(by_host[std::to_string(tasks[0].ID)]["local_path"], Out("img_1_s.png"));
  EXPECT_EQ(by_host[std::to_string(changed.ID)]["prompt"], "edited");
  EXPECT_EQ(by_host[std::to_string(tasks[699].ID)]["prompt"], "p");
  EXPECT_EQ(by_host[std::to_string(tasks[1].ID)]["local_path"],
            Out("img_" + std::to_string(tasks[1].ID) + "_20250101_000000.png"));
  std::vector<std::string> rewritten;
  for (const auto& row : Rows(ImageDB(), "rewritten")) rewritten.push_back(row.at("host_task_id"));
  EXPECT_EQ(rewritten, std::vector<std::string>{std::to_string(changed.ID)})
      << "only the changed task's row is written again";
}

// Every later rewrite of a library row leaves the row's host_task_id in
// `rewritten`.
void NoteRewrites(const std::string& library) {
  // The library and its table must exist already, as the trigger is attached to it. Calling this
  // again is harmless, and the notes start empty each time.
  SQLite::Database db(library, SQLite::OPEN_READWRITE);
  db.exec("CREATE TABLE IF NOT EXISTS rewritten (id INTEGER PRIMARY KEY, host_task_id INTEGER)");
  db.exec(
      "CREATE TRIGGER IF NOT EXISTS note_rewrite AFTER UPDATE ON image_task_logs BEGIN "
      "INSERT INTO rewritten (host_task_id) VALUES (NEW.host_task_id); END");
  db.exec("DELETE FROM rewritten");
}

std::vector<std::string> Rewritten(const std::string& library) {
  std::vector<std::string> hosts;
  // A row written twice appears twice, so comparing the list also catches repeated writes.
  for (const auto& row : Rows(library, "rewritten")) hosts.push_back(row.at("host_task_id"));
  return hosts;
}

// The same records go through the back-fill and through the runners' sync, into two libraries, and
// the rows must agree column by column. The inputs are awkward on purpose: nulls, odd paths, mixed
// zones and unreadable times.
TEST_F(BackfillTest, StartUpWritesWhatTheRunnersSyncWrites) {
  testing_support::ScopedTimeZone zone("XST-3");
  struct Case {
    // Database values rather than typed fields, so a case can store a null or text that is no
    // valid time.
    models::Value created, updated, completed, local_path;
    bool file;  // the task has a file of its own in the output folder
    std::string created_text, completed_text, path;
  };
  // Each time keeps the clock of its own zone, and 01:02:03.999 loses its fraction. February 29 of
  // 2025, which does not exist, becomes March 1. A null creation time becomes the epoch, which in
  // this zone reads 03:00:00.
  const Case cases[] = {
      {std::string("2025-03-04 05:06:07+08:00"), std::string("2025-03-04 06:00:00+08:00"), nullptr,
       std::string("img_a.png"), false, "2025-03-04 05:06:07", "2025-03-04 06:00:00",
       Out("img_a.png")},
      {std::string("2025-03-04T05:06:07Z"), std::string("2025-03-04 06:00:00+08:00"),
       std::string("2025-03-05 01:02:03.999-03:30"), std::string("  sub/../img_b.png "), false,
       "2025-03-04 05:06:07", "2025-03-05 01:02:03", Out("img_b.png")},
      // No zone: local time; an unreadable completion falls back to the update.
      {std::string("2025-03-04 05:06:07"), std::string("2025-03-04 06:00:00-01:00"),
       std::string("not a time"), std::string(""), true, "2025-03-04 05:06:07",
       "2025-03-04 06:00:00", "<own file>"},
      {nullptr, std::string("2025-03-04 06:00:00+08:00"), std::string("2025-02-29 10:00:00+08:00"),
       std::string("/abs/./c.png"), false, "1970-01-01 03:00:00", "2025-03-01 10:00:00",
       "/abs/c.png"},
      {std::string("2025-03-04 05:06:07+08:00"), std::string("2025-03-04 06:00:00+08:00"), nullptr,
       nullptr, false, "2025-03-04 05:06:07", "2025-03-04 06:00:00", ""},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    auto task = AddImage(models::kStatusSuccess, "");
    // The raw update gets past the typed model, which could not hold these values. The null prompt
    // must come out as empty text.
    ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET created_at = ?, updated_at = ?, "
                          "completed_at = ?, local_path = ?, prompt = NULL WHERE id = ?",
                          {c.created, c.updated, c.completed, c.local_path, task.ID})
                    .ok());
    std::string own = Out("img_" + std::to_string(task.ID) + "_20250101_000000.png");
    if (c.file) WriteFile(own, "x");
    // A file's name contains the task's id, which is not known when the cases are written, so the
    // expected path is settled here.
    paths.push_back(c.file ? own : c.path);
  }
  auto status =
      services::BackfillGenerationCaches(*db_, Out(), (dir_ / "outputs/videos").string(), Root());
  ASSERT_TRUE(status.ok()) << status.message();
  auto rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), std::size(cases));
  // Tasks were created in the order of the cases and the rows come in id order, so one index
  // serves both.
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["created_at"], cases[i].created_text) << i;
    EXPECT_EQ(rows[i]["completed_at"], cases[i].completed_text) << i;
    EXPECT_EQ(rows[i]["local_path"], paths[i]) << i;
    EXPECT_EQ(rows[i]["prompt"], "") << i;
  }

  // The runners' sync of the same records, into a library of its own.
  ScopedEnv elsewhere("MORVANE_IMAGE_PLUGIN", (dir_ / "sync_plugin/main.py").c_str());
  auto tasks = models::FindSuccessImageTasksAfter(*db_, 0, 100);
  ASSERT_TRUE(tasks.ok());
  for (const auto& task : *tasks) {
    services::ImageGenRequest req;
    req.OutputDir = Out();
    // Must equal the user's base URL set in SetUp, which the back-fill writes; otherwise the
    // comparison would fail on that column.
    req.BaseURL = "https://base.example";
    // The caller of the sync picks the completion time, falling back to the last update just as
    // the back-fill does by itself.
    services::SyncImageTaskCache(task, req, "success", task.Error, "", task.LocalPath,
                                 task.CompletedAt.value_or(task.UpdatedAt), Root());
  }
  auto synced = Rows(services::GenerationCachePath("image", Root()), "image_task_logs");
  ASSERT_EQ(synced.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row ids are each library's own numbering and say nothing about the task. The remaining
    // columns are compared as whole maps.
    synced[i].erase("id");
    rows[i].erase("id");
    EXPECT_EQ(synced[i], rows[i]) << "task " << i;
  }
}

// After a first complete run, single columns are changed in the task or in the library, and the
// trigger's notes tell whether the next start wrote the row.
TEST_F(BackfillTest, LaterStartsRewriteOnlyRowsThatDiffer) {
  testing_support::ScopedTimeZone zone("UTC0");
  AddImage(models::kStatusSuccess, "img_1_a.png");
  auto edited = AddImage(models::kStatusSuccess, "img_2_a.png");
  auto deleted = AddImage(models::kStatusSuccess, "img_3_a.png");
  const std::string videos = (dir_ / "outputs/videos").string();
  ASSERT_TRUE(services::BackfillGenerationCaches(*db_, Out(), videos, Root()).ok());
  // Comes after the first back-fill, which creates the table and whose own writes should not be
  // noted.
  NoteRewrites(ImageDB());
  const std::string host = std::to_string(edited.ID);

  struct Case {
    bool in_library;  // the edit is made in the library row, else in the task
    std::string set;
    std::string column, want;
    bool rewritten;
  };
  // The cases build on each other, all on one task. Clearing the library's error must bring back
  // 'note' because an earlier case put that into the task, and the blob case relies on the prompt
  // edited first. The blob has the same bytes as the text, so the note of a rewrite is its one
  // visible proof.
  const Case cases[] = {
      {false, "prompt = 'edited'", "prompt", "edited", true},
      {false, "completed_at = '2025-05-06 07:08:09+08:00'", "completed_at", "2025-05-06 07:08:09",
       true},
      {false, "local_path = 'img_2_moved.png'", "local_path", Out("img_2_moved.png"), true},
      {false, "error = 'note'", "error", "note", true},
      {false, "task_mode = 'image2image'", "task_mode", "image2image", true},
      {true, "status = 'failed'", "status", "success", true},
      {true, "error = NULL", "error", "note", true},
      {true, "prompt = CAST('edited' AS BLOB)", "prompt", "edited", true},
      // Columns an existing row keeps are never written again.
      {true, "base_url = 'https://other'", "base_url", "https://other", false},
      {true, "reference_images = '[\"r\"]'", "reference_images", "[\"r\"]", false},
      {false, "image_url = 'https://x/y.png'", "image_url", "", false},
  };
  for (const auto& c : cases) {
    if (c.in_library) {
      SQLite::Database library(ImageDB(), SQLite::OPEN_READWRITE);
      library.exec("UPDATE image_task_logs SET " + c.set + " WHERE host_task_id = " + host);
      // The edit just made fired the trigger itself, so its note is removed before the back-fill
      // runs.
      library.exec("DELETE FROM rewritten");
    } else {
      ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET " + c.set + " WHERE id = ?", {edited.ID}).ok());
    }
    ASSERT_TRUE(services::BackfillGenerationCaches(*db_, Out(), videos, Root()).ok()) << c.set;
    auto rows = Rows(ImageDB(), "image_task_logs");
    ASSERT_EQ(rows.size(), 3u) << c.set;
    EXPECT_EQ(rows[1]["host_task_id"], host);
    EXPECT_EQ(rows[1][c.column], c.want) << c.set;
    EXPECT_EQ(Rewritten(ImageDB()),
              c.rewritten ? std::vector<std::string>{host} : std::vector<std::string>{})
        << c.set;
    // The notes must be empty for the next case, as an edit made in the task does not clear them.
    SQLite::Database(ImageDB(), SQLite::OPEN_READWRITE).exec("DELETE FROM rewritten");
  }

  // A task deleted by the user keeps its row as it was.
  ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET prompt = 'gone', deleted_at = ? WHERE id = ?",
                        {models::FormatDBTime(models::Now()), deleted.ID})
                  .ok());
  // The record was both edited and marked deleted, so an update would show as 'gone' and a removal
  // as a missing row.
  ASSERT_TRUE(services::BackfillGenerationCaches(*db_, Out(), videos, Root()).ok());
  auto rows = Rows(ImageDB(), "image_task_logs");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["host_task_id"], std::to_string(deleted.ID));
  EXPECT_EQ(rows[2]["prompt"], "p");
  EXPECT_EQ(Rewritten(ImageDB()), std::vector<std::string>{});
}

// Two tasks name one file and a third names none, while the library already holds a row for that
// file and one with a blank path. The pairing must not shift between starts.
TEST_F(BackfillTest, TasksSharingAFileKeepARowEachAcrossStarts) {
  auto first = AddImage(models::kStatusSuccess, "img_same.png");
  auto second = AddImage(models::kStatusSuccess, "img_same.png");
  auto pathless = AddImage(models::kStatusSuccess, "");
  {
    auto db = services::openGenerationCache(ImageDB());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(services::ensureImageCacheSchema(**db).ok());
    SQLite::Statement insert(**db,
                             "INSERT INTO image_task_logs (local_path, base_url) VALUES (?, ?)");
    for (const auto& [path, base] : {std::pair{Out("IMG_SAME.PNG"), "https://foreign"},
                                     std::pair{std::string(), "https://blank"}}) {
      // SQLite does not accept new bindings on a statement that has run until it is reset.
      insert.reset();
      insert.bind(1, path);
      insert.bind(2, base);
      insert.exec();
    }
  }
  const std::string videos = (dir_ / "outputs/videos").string();
  ASSERT_TRUE(services::BackfillGenerationCaches(*db_, Out(), videos, Root()).ok());
  NoteRewrites(ImageDB());
  // The second start is the real check: if the two tasks competed for the file's row, it would
  // change hands here and leave a note.
  ASSERT_TRUE(services::BackfillGenerationCaches(*db_, Out(), videos, Root()).ok());

  auto rows = Rows(ImageDB(), "image_task_logs");
  // Two foreign rows, one of them adopted, plus new rows for the second and the pathless task.
  ASSERT_EQ(rows.size(), 4u);
  // The file's row goes to the first of its tasks; a blank path adopts nothing.
  EXPECT_EQ(rows[0]["host_task_id"], std::to_string(first.ID));
  EXPECT_EQ(rows[0]["base_url"], "https://foreign");
  EXPECT_EQ(rows[1]["host_task_id"], "<null>");
  EXPECT_EQ(rows[1]["base_url"], "https://blank");
  // The file's row already belongs to the first task, so the second gets one of its own with the
  // same path.
  EXPECT_EQ(rows[2]["host_task_id"], std::to_string(second.ID));
  EXPECT_EQ(rows[2]["local_path"], Out("img_same.png"));
  EXPECT_EQ(rows[3]["host_task_id"], std::to_string(pathless.ID));
  EXPECT_EQ(rows[3]["local_path"], "");
  EXPECT_EQ(Rewritten(ImageDB()), std::vector<std::string>{}) << "a second start writes nothing";
}

}  // namespace

// A start finds in a few reads whether anything the library copies changed
// since the last complete sync, and leaves the library alone when nothing
// did. To see whether a sync ran, a row's prompt is rewritten in the file's
// bytes with its time put back: a change the check cannot see, which only a
// sync would undo.
TEST_F(BackfillTest, AStartWithNothingChangedSkipsTheSyncAndAnyChangeRunsIt) {
  testing_support::ScopedTimeZone zone("UTC0");
  AddImage(models::kStatusSuccess, "img_1_a.png");
  auto other = AddImage(models::kStatusSuccess, "");
  // This is the first task in a fresh database, so its id is 1. The prompt is a distinctive text
  // that can be searched for in the raw file.
  ASSERT_TRUE(db_->Exec("UPDATE image_tasks SET prompt = 'original-prompt' WHERE id = 1").ok());
  const std::string videos = (dir_ / "outputs/videos").string();
  fs::create_directories(Out());
  fs::create_directories(videos);
  // Folders changed within the last moments cannot be told apart from a
  // further change; these are old.
  auto settle = [&] {
    // Sets both folders an hour back from the moment of the call, so each call gives a time that
    // is old and yet differs from the one before.
    for (const auto& folder : {Out(), videos}) {
      fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  auto sync = [&] { return services::BackfillGenerationCaches(*db_, Out(), videos, Root()); };
  auto prompt = [&] { return Rows(ImageDB(), "image_task_logs")[0]["prompt"]; };
  // The library must be closed and hold the original prompt in its file. An assertion that fails
  // in here leaves the lambda alone, not the test.
  auto sneak = [&] {
    std::string bytes = testing_support::ReadFile(ImageDB());
    const auto at = bytes.find("original-prompt");
    ASSERT_NE(at, std::string::npos);
    // The new text has the same 15 bytes as the old, so the lengths and offsets inside the SQLite
    // page stay valid.
    bytes.replace(at, 15, "SNEAKED-PROMPT!");
    // Read before the write, which would change it, and restored after; with the size also equal,
    // the file looks untouched.
    const auto modified = fs::last_write_time(ImageDB());
    WriteFile(ImageDB(), bytes);
    fs::last_write_time(ImageDB(), modified);
  };
  settle();
  // The first complete sync, against which later starts compare.
  ASSERT_TRUE(sync().ok());
  ASSERT_EQ(prompt(), "original-prompt");

  sneak();
  ASSERT_TRUE(sync().ok());
  // The altered prompt surviving shows that the start skipped the sync.
  EXPECT_EQ(prompt(), "SNEAKED-PROMPT!") << "nothing changed, yet the sync ran";

  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // Declared outside the cases so that the zone stays changed after its lambda returns, for the
  // sync and the later checks.
  std::optional<testing_support::ScopedTimeZone> other_zone;
  const Case cases[] = {
      {"a task edited by another program",
       [&] {
         // The edit goes through a second connection, so it must be noticed without any help from
         // db_.
         SQLite::Database(db_->path(), SQLite::OPEN_READWRITE)
             .exec("UPDATE image_tasks SET error = 'x' WHERE id = " + std::to_string(other.ID));
       }},
      {"a task removed",
       [&] { ASSERT_TRUE(db_->Exec("DELETE FROM image_tasks WHERE id = ?", {other.ID}).ok()); }},
      {"a user edited",
       [&] { ASSERT_TRUE(db_->Exec("UPDATE users SET base_url = 'https://changed'").ok()); }},
      {"a file added to the output folder",
       [&] {
         // Adding the file updates the folder's time, and settling makes it old again but
         // different from before, so the change is seen by comparison and not because it is
         // recent.
         WriteFile(Out("img_7_b.png"), "png");
         settle();
       }},
      {"a row of the library deleted by its plugin",
       [&] {
         // Row 1 is spared because prompt() reads it.
         SQLite::Database(ImageDB(), SQLite::OPEN_READWRITE)
             .exec("DELETE FROM image_task_logs WHERE id > 1");
       }},
      {"another local zone", [&] { other_zone.emplace("XST-3"); }},
  };
  // Each case begins with the rewritten prompt in place.
  for (const auto& c : cases) {
    // The order matters: the task named in the first case is removed in the second, and each sync
    // sets the starting point for the next change.
    c.make();
    ASSERT_TRUE(sync().ok()) << c.change;
    EXPECT_EQ(prompt(), "original-prompt") << c.change;
    // And the next start has nothing to do again.
    sneak();
    // The sync just made must have recorded the new state, or this start would run again and undo
    // the altered prompt.
    ASSERT_TRUE(sync().ok()) << c.change;
    EXPECT_EQ(prompt(), "SNEAKED-PROMPT!") << c.change;
  }

  // A folder changed moments ago is read afresh every time.
  WriteFile(Out("img_8_b.png"), "png");
  // The folder was not settled this time, and the altered prompt from the last case is still in
  // place, so its return to the original proves that the sync ran.
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(prompt(), "original-prompt");
}
