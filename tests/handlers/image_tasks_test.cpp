// The image task API through the real server: creation, the background run
// against the fake upstream, listing, viewing, deleting and uploads.
#include <gtest/gtest.h>

#include <cctype>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <SQLiteCpp/Database.h>

#include <vips/vips8>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/platform/base64.h"
#include "backend/platform/builtin_settings.h"
#include "backend/services/core/interrupted_tasks.h"
#include "backend/services/image/image_tasks.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/retry_gate.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::MultipartBody;
using testing_support::TestApp;

// A valid 1×1 PNG.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// Each pair is the text as stored and as shown. The cleaner cuts what stands before a known
// upstream phrase and what follows "; same-model fallback failed:", but leaves a text alone when
// nothing stands before that separator. "API error (" wins over an earlier phrase, so "Upstream is
// temporarily unavailable then API error (1)" becomes "API error (1)". The escaped entries are
// garbled phrases swapped for readable Chinese ones, also in mid-text, with details such as "2/3"
// kept.
TEST(CleanImageTaskErrorTest, RepairsAndTrims) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"API error (500): boom", "API error (500): boom"},
      {"post failed: Upstream is temporarily unavailable (x); same-model fallback failed: y",
       "Upstream is temporarily unavailable (x)"},
      {"prefix No available channel for model; same-model fallback failed: z",
       "No available channel for model"},
      {"; same-model fallback failed: only", "; same-model fallback failed: only"},
      {"Upstream is temporarily unavailable then API error (1)", "API error (1)"},
      {"\u9420\u56EC\u6531\u942A\u7248\u5F84\u6748\uE0A5\u0415: x", "请求失败: x"},
      {"\u5A11\u64B3\uFE65\u9416\u5241\u6362\u6D63\u54E5\u7BB9\u95BF\u6D98\u672C\u9852\u6EC8\u5D37"
       "\u928A\u3125\u6BB0\u95B8\u65BB\u5291\u9363\u54E5\u62E0?2/3",
       "上游临时不可用，正在重试 2/3"},
      {"a \u7487\u8BF2\u5F47\u5A34\u4F78\u7D21\u935D\u5D85\u7C32\u6FB6\u8FAB\u89E6 b "
       "\u5A11\u64B3\uE0C8\u5A34\u56E8\u5F84\u6748\uE0A5\u0415",
       "a 读取流式响应失败 b 图片下载失败"},
  };
  for (const auto& [stored, shown] : cases) {
    EXPECT_EQ(services::cleanImageTaskError(stored), shown) << stored;
  }
}

// Each test gets its own server, fake upstream and database state, so row numbers and totals can
// be written out as plain numbers. Helpers either go through HTTP as user 1 or write rows straight
// into the server's database.
class ImageTasksTest : public ::testing::Test {
 protected:
  // The app is made after the upstream address is in place and gone
  // before it is put back.
  void SetUp() override {
    // The runner's waits between attempts go to retry_gate_, so a test can hold the runner there
    // and later read how many seconds it asked for. The callback captures this fixture, so the app
    // must not outlive the gate.
    app_ = std::make_unique<TestApp>(TestApp::Options{
        .retry_wait = [this](std::chrono::seconds asked) { retry_gate_.Wait(asked); }});
  }

  // ASSERT_EQ returns from this helper only. If the key is refused the test is marked failed, but
  // the calling test still runs on.
  void SetKey() {
    ASSERT_EQ(client().PutJSON("/api/profile", R"({"api_key":"sk-test"})").status, 200);
  }
  testing_support::HttpTestClient client() const { return app_->client(); }

  // Returns 0 when the reply carries no task_id, which is why callers that need a real task assert
  // that the id is above 0. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  int64_t Create(const std::string& body) {
    auto reply = client().PostJSON("/api/image/generate", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.Json().value("task_id", int64_t{0});
  }

  // Polls the task until it has finished.
  nlohmann::json WaitFinished(int64_t id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The steady clock keeps the limit right even if the system time is changed during the run.
    auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json task;
    while (std::chrono::steady_clock::now() < deadline) {
      task = client().Get("/api/image/tasks/" + std::to_string(id)).Json();
      // A reply without a status, such as an error object, compares unequal to both words, so
      // polling goes on until the deadline.
      if (task["status"] == "success" || task["status"] == "failed") return task;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The last reply is still returned after the failure is recorded, so the caller's own checks
    // run against it and add to the report.
    ADD_FAILURE() << "task " << id << " did not finish: " << task.dump();
    return task;
  }

  // Stores a finished task directly, with an optional file in the output folder.
  models::ImageTask Stored(const std::string& status, const std::string& file = "") {
    // No upstream run is involved: the row is born finished. Create fills in task.ID, which
    // callers rely on for addresses and file names, so the object must be returned after the
    // insert.
    models::ImageTask task;
    task.UserID = 1;
    task.Status = status;
    task.ImageURL = "https://cdn.example/" + file;
    // LocalPath stays empty without a file name. The three bytes written are no real picture,
    // which is enough for tests that only ask whether the file is there.
    if (!file.empty()) {
      task.LocalPath = app_->paths().ImageOutput() + "/" + file;
      testing_support::WriteFile(task.LocalPath, "PNG");
    }
    EXPECT_TRUE(models::Create(app_->db(), models::ImageTaskTable(), task).ok());
    return task;
  }

  // Members are destroyed in reverse order, so this gate, used by the app's retry callback, is
  // declared first and outlives app_.
  testing_support::RetryGate retry_gate_;
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  // Must stay below upstream_, because its initializer reads the fake server's address, and above
  // app_, so that the built-in settings are restored only after the server has gone.
  testing_support::ScopedBuiltin builtin_{
      [this](platform::BuiltinSettings& s) { s.upstream_base_url = upstream_.BaseURL(); }};
  std::unique_ptr<TestApp> app_;
};

TEST_F(ImageTasksTest, KeyAndBodyAreChecked) {
  // The body is invalid too, yet the answer is about the key: the key is checked before the body
  // is parsed.
  auto no_key = client().PostJSON("/api/image/generate", "not json");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.Json()["error"], "请先在设置中配置 API Key");
  SetKey();
  // An empty model, a missing prompt, JSON that is not an object and cut-off JSON are all answered
  // as parameter errors.
  for (const char* body : {R"({"model":"","prompt":"p"})", R"({"model":"image2"})", "[]", "{"}) {
    auto reply = client().PostJSON("/api/image/generate", body);
    EXPECT_EQ(reply.status, 400) << body;
    // rfind with position 0 can only match at the start, so a result of 0 means the text begins
    // with this prefix.
    EXPECT_EQ(reply.Json()["error"].get<std::string>().rfind("参数错误: ", 0), 0u) << reply.body;
  }
  // Refused requests must leave no row behind, with or without a key.
  EXPECT_EQ(models::Count(app_->db(), models::ImageTaskTable(), {}).value(), 0);
}

TEST_F(ImageTasksTest, NoThreadFailsTheTaskAndAStoppingServerTakesNoNewOne) {
  // A process at its thread limit: the submit is still answered, the server
  // stays up, and the task ends with its reason instead of staying pending.
  app_.reset();
  // The fixture's first app is reset beforehand, since plain assignment would build the second
  // server while the first was still alive. The replaced thread factory throws each time it is
  // asked for a thread.
  app_ = std::make_unique<TestApp>(
      TestApp::Options{.task_threads = [](std::function<void()>) -> std::thread {
        // This is the error std::thread itself reports when the system cannot start another
        // thread.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }});
  SetKey();
  const char* body = R"({"model":"image2","prompt":"p","aspect_ratio":"1x1","resolution":"1k"})";
  const int64_t id = Create(body);
  ASSERT_GT(id, 0);
  auto task = WaitFinished(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_EQ(task["error"], services::kTaskNotStarted);
  EXPECT_EQ(client().Get("/api/profile").status, 200);

  // Only the task runner is closed. The HTTP side still answers, so the refusal arrives as a 503
  // instead of a broken connection.
  app_->state().runner->Close();
  auto refused = client().PostJSON("/api/image/generate", body);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Json()["error"], services::kServerStopping);
  // The one row is the earlier failed task; the refused request did not store a pending row that
  // nobody would run.
  EXPECT_EQ(models::Count(app_->db(), models::ImageTaskTable(), {}).value(), 1);
}

TEST_F(ImageTasksTest, GeneratedImageIsSavedListedAndServed) {
  SetKey();
  // The reply is queued before the task is created, because the background run may reach the
  // upstream before Create returns.
  upstream_.Enqueue(
      "/v1/images/generations",
      FakeReply::Json(200, std::string(R"({"data":[{"b64_json":")") + kPixelPNG + "\"}]}"));
  const int64_t id =
      Create(R"({"model":"image2","prompt":"a red dot","aspect_ratio":"1x1","resolution":"1k"})");
  ASSERT_GT(id, 0);
  auto task = WaitFinished(id);
  ASSERT_EQ(task["status"], "success") << task.dump();
  EXPECT_EQ(task["error"], "");
  EXPECT_EQ(task["task_mode"], "text2image");
  EXPECT_EQ(task["model_display"], "GPT Image2(备用标准口）");
  EXPECT_FALSE(task["completed_at"].is_null());

  auto sent = upstream_.Requests("/v1/images/generations");
  ASSERT_EQ(sent.size(), 1u);
  // The key saved through the profile is the one sent upstream as a bearer token.
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].json["prompt"], "a red dot");

  const std::string local = task["local_path"];
  ASSERT_FALSE(local.empty());
  EXPECT_TRUE(std::filesystem::exists(local));
  EXPECT_EQ(std::filesystem::path(local).parent_path(),
            std::filesystem::path(app_->paths().ImageOutput()));

  auto list = client().Get("/api/image/tasks").Json();
  EXPECT_EQ(list["total"], 1);
  ASSERT_EQ(list["tasks"].size(), 1u);
  // The list points at the server's own file route, built from the task number, not at an upstream
  // address.
  EXPECT_EQ(list["tasks"][0]["image_url"], "/api/image/file/" + std::to_string(id));
  auto file = client().Get("/api/image/file/" + std::to_string(id));
  EXPECT_EQ(file.status, 200);
  // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison skips
  // byte 0.
  EXPECT_EQ(file.body.substr(1, 3), "PNG");
}

TEST_F(ImageTasksTest, AnEmptyReferenceStillMakesAnImageToImageTask) {
  SetKey();
  // The mode follows from the list having an entry, even an empty string. A model outside the
  // catalog is displayed under the name that was sent. No upstream reply is prepared, so the final
  // status is left unchecked.
  const int64_t id = Create(R"({"model":"not-in-catalog","prompt":"p","ref_images_b64":[""]})");
  auto task = WaitFinished(id);
  EXPECT_EQ(task["task_mode"], "image2image");
  EXPECT_EQ(task["model_display"], "not-in-catalog");
}

TEST_F(ImageTasksTest, UnauthorizedFailsAfterOneAttempt) {
  SetKey();
  // A default reply answers any number of requests. A wrongly repeated attempt would also get its
  // 401 and show up in the count below.
  upstream_.SetDefault("/v1/images/generations",
                       FakeReply::Json(401, R"({"error":{"message":"invalid api key"}})"));
  const int64_t id =
      Create(R"({"model":"image2","prompt":"p","aspect_ratio":"1x1","resolution":"1k"})");
  auto task = WaitFinished(id);
  EXPECT_EQ(task["status"], "failed");
  EXPECT_NE(task["error"].get<std::string>().find("invalid api key"), std::string::npos)
      << task.dump();
  EXPECT_EQ(task["image_url"], "");
  EXPECT_EQ(upstream_.Count("/v1/images/generations"), 1u);
}

TEST_F(ImageTasksTest, TransientErrorsAreRetriedWithVisibleNotices) {
  SetKey();
  // Replies are used up in order: two 503 answers, then the picture, so the task needs exactly
  // three attempts.
  upstream_.Enqueue("/v1/images/generations",
                    FakeReply::Json(503, R"({"error":{"message":"busy"}})"));
  upstream_.Enqueue("/v1/images/generations",
                    FakeReply::Json(503, R"({"error":{"message":"busy"}})"));
  upstream_.Enqueue(
      "/v1/images/generations",
      FakeReply::Json(200, std::string(R"({"data":[{"b64_json":")") + kPixelPNG + "\"}]}"));
  // The runner holds at its first wait until the notice has been seen.
  retry_gate_.Close();
  const int64_t id =
      Create(R"({"model":"image2","prompt":"p","aspect_ratio":"1x1","resolution":"1k"})");
  ASSERT_TRUE(upstream_.WaitForRequests("/v1/images/generations", 1));
  // The row holds the notice while the runner waits; the page sees it from
  // the upstream's own words on.
  std::string stored;
  // Polls the row itself for up to 500 times 20 ms, ten seconds, until the notice for attempt 2 of
  // 3 is stored. The request reaching the upstream does not yet mean the row has been updated.
  for (int i = 0; i < 500 && stored.find("2/3") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stored = models::FindUserImageTask(app_->db(), 1, id).value().value().Error;
  }
  // The gate is still closed, so the row cannot move on between reading stored and asking the API
  // for the same task.
  const nlohmann::json shown = client().Get("/api/image/tasks/" + std::to_string(id)).Json();
  EXPECT_EQ(stored.rfind("上游临时不可用，正在重试 2/3: ", 0), 0u) << stored;
  EXPECT_EQ(shown["status"], "running");
  // The view runs the stored text through the cleaner, which drops the retry notice in front and
  // starts at "API error (".
  EXPECT_EQ(shown["error"].get<std::string>().rfind("API error (503)", 0), 0u) << shown.dump();
  // The notice itself travels beside the cleaned text, as the last key of
  // both the single view and the list entry.
  EXPECT_EQ(shown["raw_error"], stored);
  // The ordered type keeps keys as they stand in the reply. Plain nlohmann::json sorts them, so it
  // could not tell which key came last.
  const nlohmann::ordered_json single =
      nlohmann::ordered_json::parse(client().Get("/api/image/tasks/" + std::to_string(id)).body);
  EXPECT_EQ(single.back(), stored);
  EXPECT_EQ(std::prev(single.end()).key(), "raw_error");
  const nlohmann::ordered_json listed =
      nlohmann::ordered_json::parse(client().Get("/api/image/tasks").body)["tasks"][0];
  EXPECT_EQ(std::prev(listed.end()).key(), "raw_error");
  EXPECT_EQ(listed["raw_error"], stored);
  EXPECT_EQ(listed["error"].get<std::string>(), shown["error"].get<std::string>());
  EXPECT_EQ(upstream_.Count("/v1/images/generations"), 1u) << "no attempt while the runner waits";
  retry_gate_.Open();
  auto task = WaitFinished(id);
  EXPECT_EQ(task["status"], "success");
  EXPECT_EQ(task["error"], "");
  EXPECT_EQ(upstream_.Count("/v1/images/generations"), 3u);
  // Two failed attempts ask for waits of 4 and then 8 seconds; the third succeeds and asks for
  // none. The empty error checked above also shows that success clears the notice.
  EXPECT_EQ(retry_gate_.Asked(), (std::vector<int64_t>{4, 8}));
}

TEST_F(ImageTasksTest, ListPagingAndFilters) {
  for (int i = 0; i < 3; ++i) Stored("failed");
  Stored("success", "img_9_done.png");
  // total defaults to all four stored rows and differs only where a status filter applies, since
  // paging must not change it.
  struct Case {
    std::string query;
    int64_t page;
    int64_t page_size;
    size_t count;
    int64_t total = 4;
  };
  // Values that are not whole positive numbers fall back to page 1 and size 50, so "3.0" and "2x"
  // are not read as 3 and 2. Sizes are capped at 999. With four rows, page 2 of size 3 holds one.
  // In the last case the offset would be 4611686018427387904 times 2, or 9223372036854775808, one
  // more than a signed 64-bit integer holds.
  const Case cases[] = {
      {"", 1, 50, 4},
      {"?limit=5000", 1, 999, 4},
      {"?limit=abc&page=0", 1, 50, 4},
      {"?limit=-3&page=-1", 1, 50, 4},
      {"?limit=3&page=2", 2, 3, 1},
      {"?limit=%2B3&page=%2B2", 2, 3, 1},  // "+3", "+2"
      {"?limit=3.0&page=2x", 1, 50, 4},
      {"?status=failed", 1, 50, 3, 3},
      {"?status=nonsense", 1, 50, 0, 0},
      // Pages whose offset does not fit a 64-bit integer are past the end.
      {"?limit=3&page=8992556920817369007", 8992556920817369007, 3, 0},
      {"?limit=999&page=9223372036854775807", 9223372036854775807, 999, 0},
      {"?limit=2&page=4611686018427387905", 4611686018427387905, 2, 0},
  };
  for (const auto& c : cases) {
    auto list = client().Get("/api/image/tasks" + c.query).Json();
    EXPECT_EQ(list["page"], c.page) << c.query;
    EXPECT_EQ(list["page_size"], c.page_size) << c.query;
    EXPECT_EQ(list["tasks"].size(), c.count) << c.query;
    EXPECT_EQ(list["total"], c.total) << c.query;
  }
  auto all = client().Get("/api/image/tasks").Json();
  EXPECT_EQ(all["total"], 4);
  // The newest task comes first. Here that is the successful one, whose file exists, so it also
  // carries the local file address.
  EXPECT_GT(all["tasks"][0]["ID"].get<int64_t>(), all["tasks"][1]["ID"].get<int64_t>());
  EXPECT_EQ(all["tasks"][0]["image_url"].get<std::string>().rfind("/api/image/file/", 0), 0u);
}

// Search by prompt text (indexed from three characters, scanned below that)
// and by model, combined with the status filter; the total counts matches.
TEST_F(ImageTasksTest, SearchByPromptTextAndModel) {
  struct Row {
    std::string prompt;
    std::string model;
    std::string status;
    int64_t user = 1;
  };
  // Rows are inserted in this order into an empty table, so the numbers on the right are their
  // IDs, and the expected lists below depend on them. Add new rows at the end only.
  const Row rows[] = {
      {"一只猫在屋顶上睡觉", "Model A", "success"},  // 1
      {"两只猫", "Model B", "failed"},               // 2
      {"a red CAT on a mat", "Model A", "success"},  // 3
      {"dog park", "Model A", "failed"},             // 4
      {"50% off_sale", "Model B", "success"},        // 5
      {"5000 offsale", "Model B", "success"},        // 6
      {"猫咪 \"quoted\"", "Model A", "success", 2},  // 7, another user's
      {"屋顶上的猫", "Model A", "success"},          // 8, deleted below
  };
  for (const auto& row : rows) {
    models::ImageTask task;
    task.UserID = row.user;
    task.Prompt = row.prompt;
    task.ModelDisplay = row.model;
    task.Status = row.status;
    ASSERT_TRUE(models::Create(app_->db(), models::ImageTaskTable(), task).ok());
  }
  ASSERT_EQ(client().Delete("/api/image/tasks/8").status, 200);

  // Encodes byte by byte, so "猫" becomes "%E7%8C%AB". The loop variable is unsigned because
  // std::isalnum is undefined for negative values, which UTF-8 bytes would give where char is
  // signed.
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  };
  // IDs keep the reply's order, so comparing them checks newest-first sorting as well as the
  // matches.
  auto ids = [&](const nlohmann::json& list) {
    std::vector<int64_t> out;
    for (const auto& task : list["tasks"]) out.push_back(task["ID"].get<int64_t>());
    return out;
  };
  struct Case {
    std::string q;
    std::string model;
    std::string extra;  // further query text
    std::vector<int64_t> want;
    int64_t total;
  };
  // "猫" finds 2 and 1, as 7 belongs to user 2 and 8 is deleted. Latin letters match in either
  // case, while a model must match whole, so "Model" finds nothing. Were "_" a wildcard, "f_s"
  // would also match "ffs" in row 6.
  const Case cases[] = {
      {"猫", "", "", {2, 1}, 2},
      {"屋顶", "", "", {1}, 1},  // two Chinese characters: below the index
      {"屋顶上", "", "", {1}, 1},
      {"cat", "", "", {3}, 1},
      {"Ca", "", "", {3}, 1},
      {"猫", "", "&status=failed", {2}, 1},
      {"猫", "Model A", "", {1}, 1},
      {"", "Model B", "", {6, 5, 2}, 3},
      {"", "Model B", "&status=success&limit=1&page=2", {5}, 2},
      {"", "Model", "", {}, 0},
      {"猫", "", "&limit=1&page=2", {1}, 2},
      // LIKE's wildcards are plain characters, short or long.
      {"%", "", "", {5}, 1},
      {"_", "", "", {5}, 1},
      {"0%", "", "", {5}, 1},
      {"f_s", "", "", {5}, 1},
      {"% off_", "", "", {5}, 1},
      // Quotes and the index's own syntax are plain text too.
      {"\"quoted", "", "", {}, 0},
      {"park OR mat", "", "", {}, 0},
      {"nothing like it", "", "", {}, 0},
  };
  for (const auto& c : cases) {
    std::string target = "/api/image/tasks?q=" + encode(c.q) + c.extra;
    if (!c.model.empty()) target += "&model=" + encode(c.model);
    auto reply = client().Get(target);
    ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    const nlohmann::json list = reply.Json();
    EXPECT_EQ(ids(list), c.want) << target;
    EXPECT_EQ(list["total"], c.total) << target;
  }

  // Kept answers stay apart from searches and follow new rows.
  EXPECT_EQ(client().Get("/api/image/tasks").Json()["total"], 6);
  // Rows 2 and 4 are the failed ones. The total of 6 above is the eight rows less the deleted one
  // and the other user's.
  EXPECT_EQ(client().Get("/api/image/tasks?status=failed").Json()["total"], 2);
  models::ImageTask later;
  later.UserID = 1;
  later.Prompt = "屋顶上的另一只猫";
  later.Status = "pending";
  ASSERT_TRUE(models::Create(app_->db(), models::ImageTaskTable(), later).ok());
  // The new row must turn up in a two-character search here and in a three-character one next, so
  // both the scan and the index see rows added after earlier answers.
  EXPECT_EQ(ids(client().Get("/api/image/tasks?q=" + encode("屋顶")).Json()),
            (std::vector<int64_t>{later.ID, 1}));
  EXPECT_EQ(client().Get("/api/image/tasks?q=" + encode("屋顶上")).Json()["total"], 2);
  EXPECT_EQ(client().Get("/api/image/tasks").Json()["total"], 7);
}

TEST_F(ImageTasksTest, MissingFileHidesTheAddressFromTheListOnly) {
  auto task = Stored("success", "img_4_gone.png");
  // Only the file goes; the row still holds its path and address, so the views have to check the
  // disk.
  std::filesystem::remove(task.LocalPath);
  auto listed = client().Get("/api/image/tasks").Json()["tasks"][0];
  EXPECT_EQ(listed["image_url"], "");
  EXPECT_EQ(listed["local_path"], "");
  auto single = client().Get("/api/image/tasks/" + std::to_string(task.ID)).Json();
  EXPECT_EQ(single["image_url"], "https://cdn.example/img_4_gone.png");
  EXPECT_EQ(single["local_path"], "");
  EXPECT_EQ(client().Get("/api/image/tasks/abc").status, 404);
  EXPECT_EQ(client().Get("/api/image/tasks/999").Json()["error"], "image task not found");
}

// Kept list answers: a settled output folder lets the list keep its answer,
// which must still follow every change to the rows and to the folder.
TEST_F(ImageTasksTest, KeptListAnswersFollowRowsAndFiles) {
  namespace fs = std::filesystem;
  const std::string out = app_->paths().ImageOutput();
  auto kept = Stored("success", "img_1_a.png");
  auto other = Stored("failed");
  // Adding or removing an entry refreshes the folder's modification time. Setting it back an hour
  // makes the folder look settled again, so this is called after such changes to let the next
  // answers be kept.
  auto settle = [&] {
    fs::last_write_time(out, fs::file_time_type::clock::now() - std::chrono::hours(1));
  };
  auto listed = [&] { return client().Get("/api/image/tasks").Json(); };
  settle();
  // The second task is newer, so kept sits at index 1 and other at index 0.
  ASSERT_EQ(listed()["tasks"][1]["local_path"], out + "/img_1_a.png");
  ASSERT_EQ(listed()["total"], 2);

  // A row changed through the server's own connection.
  ASSERT_TRUE(models::Update(app_->db(), models::ImageTaskTable(),
                             {.where = "id = ?", .binds = {other.ID}},
                             {{"error", std::string("changed")}})
                  .ok());
  EXPECT_EQ(listed()["tasks"][0]["error"], "changed");

  // A row changed by another connection to the same file.
  {
    // The server's connection takes no part in this write, so a kept answer must not rely on
    // seeing only its own changes. The block closes the connection before the list is read.
    SQLite::Database outside(app_->paths().Database(), SQLite::OPEN_READWRITE);
    outside.exec("UPDATE image_tasks SET prompt = 'from outside' WHERE id = " +
                 std::to_string(other.ID));
  }
  EXPECT_EQ(listed()["tasks"][0]["prompt"], "from outside");

  // The file removed, then another of the task's number appearing.
  fs::remove(kept.LocalPath);
  EXPECT_EQ(listed()["tasks"][1]["local_path"], "");
  settle();
  EXPECT_EQ(listed()["tasks"][1]["local_path"], "");
  // This task has failed status and no stored path, yet a file named after its number is enough
  // for the list to show one.
  testing_support::WriteFile(out + "/img_" + std::to_string(other.ID) + "_b.png", "PNG");
  settle();
  EXPECT_EQ(listed()["tasks"][0]["local_path"],
            out + "/img_" + std::to_string(other.ID) + "_b.png");

  // A task deleted through the API.
  ASSERT_EQ(client().Delete("/api/image/tasks/" + std::to_string(other.ID)).status, 200);
  EXPECT_EQ(listed()["total"], 1);

  // A stored path in a subfolder, missing at first, found by number instead;
  // then it appears, which changes nothing in the output folder itself.
  fs::create_directories(out + "/sub");
  models::ImageTask nested;
  nested.UserID = 1;
  nested.Status = "success";
  // The file name contains the task's number, which exists only after the insert, so the path is
  // stored by a second step.
  ASSERT_TRUE(models::Create(app_->db(), models::ImageTaskTable(), nested).ok());
  nested.LocalPath = out + "/sub/img_" + std::to_string(nested.ID) + "_a.png";
  ASSERT_TRUE(models::Update(app_->db(), models::ImageTaskTable(),
                             {.where = "id = ?", .binds = {nested.ID}},
                             {{"local_path", nested.LocalPath}})
                  .ok());
  const std::string by_number = out + "/img_" + std::to_string(nested.ID) + "_b.png";
  testing_support::WriteFile(by_number, "PNG");
  settle();
  EXPECT_EQ(listed()["tasks"][0]["local_path"], by_number);
  // The repeated request gives the list a chance to answer from what it kept, which the file
  // written next must make out of date.
  EXPECT_EQ(listed()["tasks"][0]["local_path"], by_number);
  // Writing inside the subfolder leaves the output folder's own modification time unchanged, so
  // that time alone cannot reveal the file. The stored path must win over the one found by number
  // once it exists.
  testing_support::WriteFile(nested.LocalPath, "PNG");
  EXPECT_EQ(listed()["tasks"][0]["local_path"], nested.LocalPath);
}

TEST_F(ImageTasksTest, DeletionRemovesFilesAndHidesRows) {
  auto one = Stored("success", "img_1_a.png");
  auto two = Stored("success", "img_2_b.png");
  auto failed = Stored("failed", "img_3_c.png");
  models::ImageTask foreign;
  // Belongs to another user, so user 1 must neither delete it nor see it in a total.
  foreign.UserID = 77;
  ASSERT_TRUE(models::Create(app_->db(), models::ImageTaskTable(), foreign).ok());

  EXPECT_EQ(client().Delete("/api/image/tasks/" + std::to_string(one.ID)).Json()["ok"], true);
  EXPECT_FALSE(std::filesystem::exists(one.LocalPath));
  // A deleted task is gone for the API.
  EXPECT_EQ(client().Delete("/api/image/tasks/" + std::to_string(one.ID)).status, 404);
  // A task whose file is already gone is still deleted.
  auto gone = Stored("success", "img_4_d.png");
  std::filesystem::remove(gone.LocalPath);
  EXPECT_EQ(client().Delete("/api/image/tasks/" + std::to_string(gone.ID)).body, R"({"ok":true})");
  EXPECT_EQ(client().Get("/api/image/tasks/" + std::to_string(gone.ID)).status, 404);

  std::string many = R"({"ids":[)";
  // Builds the numbers 1 to 201, one over the limit; the last one gets the closing brackets
  // instead of a comma. The request is refused whole: task 2 is on the list and is still there for
  // the batch below.
  for (int i = 0; i < 201; ++i) many += std::to_string(i + 1) + (i < 200 ? "," : "]}");
  EXPECT_EQ(client().PostJSON("/api/image/batch-delete", many).Json()["error"],
            "delete up to 200 records at once");
  for (const char* bad : {R"({"ids":[]})", "{}", "nonsense", R"({"ids":[-1]})"}) {
    EXPECT_EQ(client().PostJSON("/api/image/batch-delete", bad).Json()["error"],
              "请选择要删除的记录")
        << bad;
  }
  // Another user's task is passed over like an unknown number: the reply is ok with a count of 0,
  // not an error.
  auto other = client().PostJSON("/api/image/batch-delete",
                                 R"({"ids":[)" + std::to_string(foreign.ID) + "]}");
  EXPECT_EQ(other.body, R"({"deleted":0,"ok":true})");

  // Unknown numbers do not stop a batch, and the count covers only rows really deleted, here one
  // of two.
  auto batch = client().PostJSON("/api/image/batch-delete",
                                 R"({"ids":[)" + std::to_string(two.ID) + ",424242]}");
  EXPECT_EQ(batch.body, R"({"deleted":1,"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(two.LocalPath));

  auto cleared = client().Send(boost::beast::http::verb::post, "/api/image/clear-failed");
  EXPECT_EQ(cleared.body, R"({"deleted":1,"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(failed.LocalPath));
  EXPECT_EQ(client().Get("/api/image/tasks").Json()["total"], 0);
  // The rows stay in the file, marked deleted; the other user's is untouched.
  EXPECT_EQ(app_->db().With([](SQLite::Database& db) {
    // The four are one, two, failed and gone. The count reads the table directly because the API
    // no longer shows these rows.
    return db.execAndGet("SELECT count(*) FROM image_tasks WHERE deleted_at IS NOT NULL").getInt();
  }),
            4);
}

TEST_F(ImageTasksTest, UploadTurnsAPictureIntoABoundedJPEG) {
  // libvips has to be started in this process before the test makes its own image.
  VIPS_INIT("nivora-test");
  // The black image supplies only the size; new_from_image fills that size with a constant
  // three-band colour.
  auto big = vips::VImage::black(2400, 1200).new_from_image(std::vector<double>{200, 30, 30});
  void* buffer = nullptr;
  size_t length = 0;
  big.write_to_buffer(".png", &buffer, &length);
  // The copy takes an explicit length because PNG data contains zero bytes. The buffer was
  // allocated by libvips for the caller, so it is released with g_free once copied.
  std::string png(static_cast<char*>(buffer), length);
  g_free(buffer);

  auto upload = [&](const MultipartBody& body) {
    return client().Send(boost::beast::http::verb::post, "/api/upload/image", body.Finish(),
                         {{"Content-Type", body.ContentType()}});
  };
  auto reply = upload(MultipartBody().File("image", "big.png", "image/png", png));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string url = reply.Json()["b64"];
  ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  // 23 is the length of the "data:image/jpeg;base64," prefix checked just before, so only the
  // encoded data is decoded.
  auto jpeg = platform::Base64Decode(url.substr(23));
  ASSERT_TRUE(jpeg.has_value());
  // libvips reads from this memory without copying it, so jpeg must stay alive as long as decoded
  // is used.
  auto decoded = vips::VImage::new_from_buffer(jpeg->data(), jpeg->size(), "");
  // The longer side is brought down to 1024 and the shape is kept: 1200 times 1024 / 2400 gives
  // 512.
  EXPECT_EQ(decoded.width(), 1024);
  EXPECT_EQ(decoded.height(), 512);

  // The part claims to be a PNG by name and type, but its bytes decide, and data that cannot be
  // decoded is a 400.
  auto garbage = upload(MultipartBody().File("image", "x.png", "image/png", "not a picture"));
  EXPECT_EQ(garbage.status, 400);
  EXPECT_EQ(garbage.Json()["error"], "图片处理失败");
  // A well-formed form without an "image" part gets its own message, distinct from that for an
  // unreadable picture.
  auto missing = upload(MultipartBody().Field("other", "x"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Json()["error"], "请选择图片");
}

}  // namespace
