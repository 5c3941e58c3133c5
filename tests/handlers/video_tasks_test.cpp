// The video task API through the real server: creation checked against the
// catalog, the background run against the fake upstream, the list, single
// views, deletion, files, folders and the ZIP download.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include "backend/handlers/video_tasks.h"
#include "backend/models/db.h"
#include "backend/models/video_task.h"
#include "backend/platform/builtin_settings.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/video/video_tasks.h"
#include "tests/support/delete_ways.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::DeleteWay;
using testing_support::DeleteWays;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TestApp;

// Name and content of each entry; fails the test unless the archive reads
// cleanly to its end.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& bytes) {
  // The checks here are EXPECT, not ASSERT, because a fatal assertion cannot be used in a function
  // that returns a value. After a failed check the code still runs on to free the reader and hand
  // back what it has read so far.
  std::vector<std::pair<std::string, std::string>> entries;
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  // libarchive reads straight from this buffer and makes no copy, so the bytes have to outlive the
  // reader. They do, since the reader is freed before the function returns.
  EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  // The loop ends on any status but ARCHIVE_OK, a warning included, so the status check after it
  // is what tells a proper end of the archive from a damaged one.
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    std::string data;
    char buffer[65536];
    la_ssize_t n = 0;
    // The read returns a byte count, then 0 at the end of the entry or a negative code on error.
    // That is why n is compared with 0 once the loop is done.
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0)
      data.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(reader);
    // The path name belongs to the entry, which the next header call reuses, so it is copied into
    // a string here.
    entries.emplace_back(archive_entry_pathname(entry), std::move(data));
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
  archive_read_free(reader);
  return entries;
}

// The two prefixes come off in a fixed order, once each: the first case loses both and leaves
// "boom", while the third, with the prefixes the other way round, loses just PLUGIN_ERROR::: and
// keeps the rest. The upper-case DO REQUEST FAILED shows that letter case does not matter when a
// channel failure is recognised, and such a failure replaces the whole text.
TEST(CleanVideoTaskErrorTest, PrefixesAndChannelFailures) {
  const std::pair<std::string, std::string> cases[] = {
      {"plugin generation failed:PLUGIN_ERROR::: boom", "boom"},
      {"  boom  ", "boom"},
      {"PLUGIN_ERROR:::plugin generation failed: x", "plugin generation failed: x"},
      {"API error: Upstream Error 502", "视频上游通道暂时不可用，请稍后重试"},
      {"post: DO REQUEST FAILED", "视频上游通道暂时不可用，请稍后重试"},
      {"", ""},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(services::cleanVideoTaskError(stored), shown) << stored;
  }
}

// Runs a real server against a fake upstream. Tests either post a request and follow the
// background run, or plant rows and files with Stored and look at how the API treats them.
class VideoTasksTest : public ::testing::Test {
 protected:
  // The app is made here, after the members, so that the settings override is already in place
  // when the server starts. The pauses are cut to milliseconds because tests go through real
  // polling and download retries.
  void SetUp() override {
    app_ = std::make_unique<TestApp>(
        TestApp::Options{.video_timings = {.poll_interval = 5ms,
                                           .download_not_ready_pause = 1ms,
                                           .download_pause = 1ms,
                                           .request_timeout = 10000ms}});
  }

  // Saves the key through the profile API, as a user would. The ASSERT leaves just this helper
  // when it fails; the calling test carries on and fails later for want of a key.
  void SetVideoKey() {
    ASSERT_EQ(
        client().PutJSON("/api/profile", R"({"video_api_key":"sk-video","timeout":30})").status,
        200);
  }
  testing_support::HttpTestClient client() const { return app_->client(); }
  models::Database& db() const { return app_->state().db; }

  // Polls the single-task view every 20 ms until the status is success or failed. After 30 seconds
  // it records a failure and returns the last answer seen, so the caller's own status check can
  // still print it.
  json WaitFinished(int64_t id) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    json task;
    while (std::chrono::steady_clock::now() < deadline) {
      task = client().Get("/api/video/tasks/" + std::to_string(id)).Json();
      if (task["status"] == "success" || task["status"] == "failed") return task;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "task " << id << " did not finish: " << task.dump();
    return task;
  }

  // Writes a task row directly, past the API and its checks, and returns it with the ID that
  // Create filled in. With a file name it also puts a file into the output folder, whose content
  // "video:" plus the name lets a test tell which file it got back. User 1 is the local user the
  // API acts for; another number makes a task that the API must treat as absent.
  models::VideoTask Stored(const std::string& status, const std::string& file,
                           const std::string& url = "", int64_t user = 1) {
    models::VideoTask task;
    task.UserID = user;
    task.Status = status;
    task.VideoURL = url;
    if (!file.empty()) {
      task.LocalPath = file;
      testing_support::WriteFile(fs::path(app_->paths().VideoOutput()) / file, "video:" + file);
    }
    EXPECT_TRUE(models::Create(db(), models::VideoTaskTable(), task).ok());
    return task;
  }

  // The filter is empty, so tasks of other users are counted as well.
  int64_t Live() const { return models::Count(db(), models::VideoTaskTable(), {}).value(); }

  // The order of these members matters. The override reads the address of upstream_, so upstream_
  // must be built first, and app_ comes last so that the server is gone before the settings and
  // the upstream it uses.
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  testing_support::ScopedBuiltin builtin_{[this](platform::BuiltinSettings& s) {
    s.upstream_base_url = upstream_.BaseURL();
    s.upload_base_url = upstream_.BaseURL();
  }};
  std::unique_ptr<TestApp> app_;
};

TEST_F(VideoTasksTest, RequestsAreCheckedBeforeAnythingIsStored) {
  ASSERT_EQ(client().PutJSON("/api/profile", R"({"api_key":"sk-image"})").status, 200);
  // The body is not even JSON, yet the answer is about the key: the key is checked before the body
  // is read. The image key saved just above does not stand in for the video key.
  auto no_key = client().PostJSON("/api/video/generate", "not json");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.Json()["error"], "请先在设置中配置视频 API Key");

  SetVideoKey();
  // A duration given as text, an empty model, a missing prompt and broken JSON are all refused
  // while the body is read. Just the common prefix is compared, since the detail after it differs.
  for (const char* body : {R"({"model":"omni","prompt":"p","duration":"10"})",
                           R"({"model":"","prompt":"p"})", R"({"model":"omni"})", "{"}) {
    auto reply = client().PostJSON("/api/video/generate", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(reply.Json()["error"].get<std::string>().starts_with("参数错误: ")) << reply.body;
  }
  // These bodies parse well and fail against the catalog instead: a missing first frame, an image
  // given to a variant that takes none, and an unknown model.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"model":"omni","prompt":"p"})", "请上传首帧图片"},
      {R"({"model":"omni","prompt":"p","variant":"omni-fast-视频编辑（带水印）","ref_videos":["v"],"ref_images_b64":["i"]})",
       "当前子模型的 image 素材最多 0 个"},
      {R"({"model":"nope","prompt":"p"})", "视频模型已更新，请重新选择模型"},
  };
  for (const auto& [body, message] : refused) {
    auto reply = client().PostJSON("/api/video/generate", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.Json()["error"], message);
  }
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(upstream_.AllRequests().size(), 0u);
}

// The request would be accepted by a running server, as the next test shows with the same model
// and frame, so the 503 comes from the closed runner. No row may stay behind, because nothing
// would ever run it.
TEST_F(VideoTasksTest, AStoppingServerTakesNoNewTask) {
  SetVideoKey();
  app_->state().runner->Close();
  auto reply = client().PostJSON(
      "/api/video/generate",
      R"({"model":"happyhorse-video","prompt":"p","first_frame_b64":"https://cdn.example/f.png"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.Json()["error"], services::kServerStopping);
  EXPECT_EQ(Live(), 0);
  EXPECT_EQ(upstream_.AllRequests().size(), 0u);
}

TEST_F(VideoTasksTest, AcceptedRequestRunsToAFileThatIsListedServedAndShown) {
  SetVideoKey();
  // The replies are queued before the request is posted, because the run starts in the background
  // at once. They cover its three steps: submitting gives the id t7, polling t7 reports
  // completion, and the content address delivers the bytes.
  upstream_.Enqueue("/v1/videos", FakeReply::Json(200, R"({"id":"t7","status":"queued"})"));
  upstream_.Enqueue("/v1/videos/t7", FakeReply::Json(200, R"({"status":"completed"})"));
  upstream_.Enqueue("/v1/videos/t7/content", FakeReply::Text(200, "MP4DATA", "video/mp4"));
  auto created = client().PostJSON(
      "/api/video/generate",
      R"({"model":"happyhorse-video","prompt":" fox ","first_frame_b64":"https://cdn.example/f.png"})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Json()["ok"], true);
  const int64_t id = created.Json()["task_id"];

  // The reply to the POST carries the task id and does not wait for the video, so the result has
  // to be polled for.
  json task = WaitFinished(id);
  ASSERT_EQ(task["status"], "success") << task.dump();
  // The defaults normalization chose are stored and were sent.
  EXPECT_EQ(task["model_name"], "happyhorse-1.1-i2v-720p");
  EXPECT_EQ(task["aspect_ratio"], "跟随首帧");
  EXPECT_EQ(task["resolution"], "720p");
  EXPECT_EQ(task["duration"], "5");
  EXPECT_EQ(task["generation_mode"], "首帧生成视频");
  EXPECT_EQ(task["prompt"], " fox ");
  EXPECT_EQ(task["upstream_task_id"], "t7");
  EXPECT_FALSE(task["submitted_at"].is_null());
  const std::string local = task["local_path"];
  EXPECT_EQ(fs::path(local).parent_path(), fs::path(app_->paths().VideoOutput()));
  auto sent = upstream_.Requests("/v1/videos").at(0);
  EXPECT_EQ(sent.json["model"], "happyhorse-1.1-i2v-720p");
  // The duration is stored as the text "5" but goes upstream as the number 5.
  EXPECT_EQ(sent.json["seconds"], 5);
  EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-video");

  auto list = client().Get("/api/video/tasks?limit=10").Json();
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["page"], 1);
  EXPECT_EQ(list["page_size"], 10);
  const json& entry = list["tasks"][0];
  // Neither upstream reply named a video address, so the stored one is the content address made
  // from the base URL and the task id t7.
  EXPECT_EQ(entry["video_url"], upstream_.BaseURL() + "/v1/videos/t7/content");
  EXPECT_EQ(entry["local_path"], local);
  EXPECT_TRUE(entry.contains("DeletedAt"));
  // The restart columns come after the record's own keys, in the answer as sent.
  const std::string raw = client().Get("/api/video/tasks?limit=10").body;
  // Key order is checked in the raw text because a parsed nlohmann::json object sorts its keys and
  // would hide it.
  const size_t completed = raw.find("\"completed_at\"");
  const size_t upstream_id = raw.find("\"upstream_task_id\"");
  const size_t submitted = raw.find("\"submitted_at\"");
  // A missing key gives npos, the largest size_t. For the first two keys that makes one of the
  // comparisons below fail by itself, but a missing submitted_at would let them pass, so it is
  // checked on its own. The same holds for raw_error further down.
  ASSERT_NE(submitted, std::string::npos);
  EXPECT_LT(completed, upstream_id);
  EXPECT_LT(upstream_id, submitted);
  // The stored error text follows them, last of all.
  const size_t raw_error = raw.find("\"raw_error\"");
  ASSERT_NE(raw_error, std::string::npos);
  EXPECT_LT(submitted, raw_error);
  // The text "raw_error" with its quotes and colon is 12 characters long, so the search starts at
  // the value. If the first comma or brace found is a closing brace, no other key follows. This
  // works as long as the error text itself holds neither character.
  EXPECT_EQ(raw.find_first_of(",}", raw_error + 12), raw.find('}', raw_error + 12));

  auto file = client().Get("/api/video/file/" + std::to_string(id));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "MP4DATA");
  auto folder = client().PostJSON("/api/video/tasks/" + std::to_string(id) + "/open-folder", "");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.Json()["folder"], app_->paths().VideoOutput());
  // The fake revealer records the folder instead of opening a window on the machine that runs the
  // tests.
  EXPECT_EQ(app_->revealer().Shown(), std::vector<std::string>{app_->paths().VideoOutput()});
}

TEST_F(VideoTasksTest, ListPagesFiltersAndFollowsChanges) {
  // The rows get their ids in order of creation: this failed one is 1, the two successes below are
  // 2 and 3, and the other user's is 4. The checks below rely on these numbers.
  auto failed = Stored("failed", "");
  // The list and the single view show the cleaned text and keep the stored one.
  const std::string stored_error = "API error: Upstream Error 502";
  ASSERT_TRUE(models::Update(db(), models::VideoTaskTable(),
                             {.where = "id = ?", .binds = {failed.ID}}, {{"error", stored_error}})
                  .ok());
  for (const json& shown : {client().Get("/api/video/tasks?status=failed").Json()["tasks"][0],
                            client().Get("/api/video/tasks/" + std::to_string(failed.ID)).Json()}) {
    EXPECT_EQ(shown["error"], "视频上游通道暂时不可用，请稍后重试") << shown.dump();
    EXPECT_EQ(shown["raw_error"], stored_error) << shown.dump();
  }
  Stored("success", "video_2_20250101_000000.mp4");
  Stored("success", "", "https://cdn.example/remote.mp4");
  Stored("success", "", "", /*user=*/2);
  // Newest come first, so with one task a page, page 1 holds task 3 and page 2 holds task 2. The
  // total counts the matches on both pages and leaves out the other user's task.
  auto page = client().Get("/api/video/tasks?status=success&limit=1&page=2").Json();
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["tasks"].size(), 1u);
  EXPECT_EQ(page["tasks"][0]["ID"], 2);
  EXPECT_EQ(client().Get("/api/video/tasks").Json()["total"], 3);
  // Bounds out of range or unreadable fall back as the image list's do.
  const std::pair<const char*, int> bounds[] = {{"?limit=5000&page=-1", 999},
                                                {"?limit=abc&page=x", 50}};
  // A limit of 5000 is cut to 999 and an unreadable one becomes 50; a negative or unreadable page
  // becomes 1.
  for (const auto& [query, size] : bounds) {
    auto bounded = client().Get(std::string("/api/video/tasks") + query).Json();
    EXPECT_EQ(bounded["page_size"], size) << query;
    EXPECT_EQ(bounded["page"], 1) << query;
  }
  // A kept answer is not given back once the tasks changed.
  ASSERT_EQ(client().Delete("/api/video/tasks/1").status, 200);
  // The same address was asked for above and gave 3, so an old kept answer would show up here as a
  // wrong total.
  auto after = client().Get("/api/video/tasks").Json();
  EXPECT_EQ(after["total"], 2);
  EXPECT_EQ(after["tasks"][1]["video_url"], "");
  EXPECT_EQ(after["tasks"][0]["video_url"], "https://cdn.example/remote.mp4");
}

TEST_F(VideoTasksTest, DeletingTasksAndTheirFiles) {
  auto one = Stored("success", "video_1_20250101_000000.mp4");
  auto failed = Stored("failed", "video_2_20250101_000000.mp4");
  auto other = Stored("success", "", "", /*user=*/2);
  auto keep = Stored("success", "");
  const fs::path out = app_->paths().VideoOutput();

  // Another user's task gets the same 404 as a task that does not exist, for deletion and for
  // reading alike.
  EXPECT_EQ(client().Delete("/api/video/tasks/" + std::to_string(other.ID)).status, 404);
  EXPECT_EQ(client().Delete("/api/video/tasks/abc").Json()["error"], "video task not found");
  EXPECT_EQ(client().Get("/api/video/tasks/" + std::to_string(other.ID)).status, 404);
  ASSERT_EQ(client().Delete("/api/video/tasks/" + std::to_string(one.ID)).status, 200);
  EXPECT_FALSE(fs::exists(out / one.LocalPath));

  auto cleared = client().PostJSON("/api/video/clear-failed", "");
  EXPECT_EQ(cleared.Json(), json({{"ok", true}, {"deleted", 1}}));
  EXPECT_FALSE(fs::exists(out / failed.LocalPath));

  // Builds "[1,2,...,201", one id over the limit of 200. The closing bracket is added where the
  // body is put together.
  std::string too_many = "[";
  for (int i = 1; i <= 201; ++i) too_many += (i > 1 ? "," : "") + std::to_string(i);
  const std::pair<std::string, std::string> refused[] = {
      {R"({"ids":[]})", "please select videos to delete"},
      {R"({"ids":"1"})", "please select videos to delete"},
      {R"({"ids":)" + too_many + "]}", "delete up to 200 records at once"},
  };
  for (const auto& [body, message] : refused) {
    auto reply = client().PostJSON("/api/video/batch-delete", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.Json()["error"], message);
  }
  // Of the three ids one is the user's own, one belongs to user 2 and one does not exist. The last
  // two are passed over without an error, and the count covers just what was deleted.
  auto deleted =
      client().PostJSON("/api/video/batch-delete", json{{"ids", {keep.ID, other.ID, 999}}}.dump());
  EXPECT_EQ(deleted.Json(), json({{"ok", true}, {"deleted", 1}}));
  EXPECT_EQ(Live(), 1);  // only the other user's task is left
}

// Deleting, in each of its three ways, removes only files whose real path
// lies inside the output folders: links are not followed out of them.
TEST_F(VideoTasksTest, DeletingNeverReachesOutsideTheOutputFolders) {
  const fs::path out = app_->paths().VideoOutput();
  const fs::path outside = app_->base() / "user-videos";
  testing_support::WriteFile(outside / "mine.mp4", "MINE");
  testing_support::WriteFile(outside / "day/through-folder.mp4", "THROUGH");
  // Each round uses its own tag in the names of links and files, so what one way of deleting
  // leaves behind cannot clash with the next.
  for (const DeleteWay& way : DeleteWays()) {
    const std::string tag = way.how;
    fs::create_symlink(outside / "mine.mp4", out / ("video_link_" + tag + ".mp4"));
    fs::create_directory_symlink(outside / "day", out / ("day_" + tag));
    std::vector<int64_t> ids;
    // Three ways to point outside: a plain outside path, a link to a file, and a path through a
    // linked folder. The last two look as if they lie inside the output folder when judged by
    // their text alone.
    for (const fs::path& stored : {outside / "mine.mp4", out / ("video_link_" + tag + ".mp4"),
                                   out / ("day_" + tag) / "through-folder.mp4"}) {
      // The row is made by hand because Stored would also write a file to the given path, and so
      // overwrite the very files that must stay untouched.
      models::VideoTask task;
      task.UserID = 1;
      task.Status = way.status;
      task.LocalPath = stored.string();
      ASSERT_TRUE(models::Create(db(), models::VideoTaskTable(), task).ok());
      ids.push_back(task.ID);
    }
    // A task with a real file of its own proves that the deletion did run; without it, a deletion
    // that removed no files at all would pass.
    ids.push_back(Stored(way.status, "video_own_" + tag + ".mp4").ID);
    ASSERT_NO_FATAL_FAILURE(testing_support::DeleteTasks(client(), "/api/video", way, ids));
    EXPECT_EQ(testing_support::ReadFile(outside / "mine.mp4"), "MINE") << tag;
    EXPECT_EQ(testing_support::ReadFile(outside / "day/through-folder.mp4"), "THROUGH") << tag;
    EXPECT_FALSE(fs::exists(out / ("video_own_" + tag + ".mp4"))) << tag;
    // The rows go even where the file is left alone, which also gives the next round an empty
    // table.
    EXPECT_EQ(Live(), 0) << tag;
  }
}

TEST_F(VideoTasksTest, ZipHoldsLocalAndRemoteVideos) {
  SetVideoKey();
  auto local = Stored("success", "video_1_20250101_000000.mp4");
  auto remote = Stored("success", "", upstream_.URL("/v1/videos/t5/content"));
  // Nothing is expected to listen on port 1, so this download fails. Its address ends in the same
  // file name as the first task's local file, which forces a name clash in the archive.
  auto same_name = Stored("success", "", "http://127.0.0.1:1/x/video_1_20250101_000000.mp4");
  auto failed = Stored("failed", "video_4_20250101_000000.mp4");
  // The first answer says the video is not ready and the second delivers it, so the download has
  // to pause and try again.
  upstream_.Enqueue("/v1/videos/t5/content",
                    FakeReply::Json(400, R"({"error":"task is not completed yet"})"));
  upstream_.Enqueue("/v1/videos/t5/content", FakeReply::Text(200, "REMOTE", "video/mp4"));

  auto reply =
      client().PostJSON("/api/video/batch-download",
                        json{{"ids", {local.ID, remote.ID, same_name.ID, failed.ID}}}.dump());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
  EXPECT_TRUE(RE2::FullMatch(reply.Header("Content-Disposition"),
                             R"(attachment; filename="videos_\d{8}_\d{6}\.zip")"))
      << reply.Header("Content-Disposition");
  auto entries = Unzip(reply.body);
  ASSERT_EQ(entries.size(), 3u);
  // Highest id first; the unreachable one stays as an empty entry, and the
  // later file of the same name is numbered.
  EXPECT_EQ(entries[0], std::make_pair(std::string("video_1_20250101_000000.mp4"), std::string()));
  // The address ends in "content", without an extension, and the entry is named content.mp4.
  EXPECT_EQ(entries[1], std::make_pair(std::string("content.mp4"), std::string("REMOTE")));
  // The number goes before the extension. The content is what Stored wrote for the first task, so
  // this entry is the local file. The failed task was asked for too but gets no entry, though it
  // has a file.
  EXPECT_EQ(entries[2], std::make_pair(std::string("video_1_20250101_000000_2.mp4"),
                                       std::string("video:video_1_20250101_000000.mp4")));
  auto fetched = upstream_.Requests("/v1/videos/t5/content");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].Header("Authorization"), "Bearer sk-video");

  // The second body repeats one id 101 times and is still refused as too many, so the limit
  // applies to the list as sent, repeats included.
  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {R"({"ids":[]})", {400, "please select videos to download"}},
      {json{{"ids", std::vector<int>(101, 1)}}.dump(), {400, "download up to 100 videos at once"}},
      {json{{"ids", {failed.ID}}}.dump(), {404, "selected records have no downloadable videos"}},
  };
  for (const auto& [body, want] : refused) {
    auto answer = client().PostJSON("/api/video/batch-download", body);
    EXPECT_EQ(answer.status, want.first) << body;
    EXPECT_EQ(answer.Json()["error"], want.second);
  }
}

TEST_F(VideoTasksTest, FilesWithoutALocalCopy) {
  auto remote = Stored("success", "", "https://cdn.example/v.mp4");
  auto nothing = Stored("failed", "");
  // The test client does not follow redirects, so the 302 and its target can be checked without
  // reaching the remote host.
  auto redirect = client().Get("/api/video/file/" + std::to_string(remote.ID));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.Header("Location"), "https://cdn.example/v.mp4");
  auto missing = client().Get("/api/video/file/" + std::to_string(nothing.ID));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "video URL not found");
  EXPECT_EQ(client().Get("/api/video/file/99").Json()["error"], "video task not found");

  // An address that is the task's own file route would send the browser
  // back here for ever.
  auto own = Stored("success", "");
  // The route contains the task's id, which is known only after the row exists, so the address is
  // written in a second step. It has no port, unlike the real server's address, and must still be
  // recognised as the task's own route.
  const std::string route = "/api/video/file/" + std::to_string(own.ID);
  ASSERT_TRUE(models::Update(db(), models::VideoTaskTable(), {.where = "id = ?", .binds = {own.ID}},
                             {{"video_url", "http://127.0.0.1" + route}})
                  .ok());
  auto looping = client().Get(route);
  EXPECT_EQ(looping.status, 404);
  EXPECT_EQ(looping.Json()["error"], "video URL not found");
}

}  // namespace
