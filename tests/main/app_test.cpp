// The application as served: pages, static trees, redirect, cross-origin
// policy, profile and local user, against a real server on a loopback port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <future>

#include <SQLiteCpp/Database.h>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/orm.h"
#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/platform/builtin_settings.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::HttpReply;
using testing_support::TestApp;
using testing_support::WriteFile;

// Returns -1 when the count fails, a value that no expected count can equal, so a database error
// fails the test instead of passing for an empty table.
int64_t userCount(const TestApp& app) {
  auto count = models::Count(app.db(), models::UserTable(), {});
  return count.ok() ? *count : -1;
}

TEST(AppTest, RootRedirectsAndPagesAreServed) {
  TestApp app;
  auto client = app.client();
  auto root = client.Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/dashboard");

  // Each page's body is its own name in a title tag, so a route that served the wrong page would
  // be noticed.
  for (const char* page : {"dashboard", "image", "ecommerce-image", "emergency-image", "video",
                           "gpt", "tasks", "settings", "updates", "reflib"}) {
    auto reply = client.Get(std::string("/") + page);
    EXPECT_EQ(reply.status, 200) << page;
    EXPECT_EQ(reply.body, std::string("<title>") + page + "</title>");
    EXPECT_EQ(reply.Header("Content-Type"), "text/html; charset=utf-8");
  }
  // HEAD must announce the length that GET would send, here 24 bytes for the dashboard page, and
  // send no body.
  auto head = client.Head("/dashboard");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"),
            std::to_string(std::string("<title>dashboard</title>").size()));
  EXPECT_TRUE(head.body.empty());
}

TEST(AppTest, MissingPagesAnswer404WhileTheApiWorks) {
  // The server starts without page files: a missing page costs just its own route, and the API
  // does not depend on it.
  TestApp app(TestApp::Options{.with_pages = false});
  auto client = app.client();
  EXPECT_EQ(client.Get("/dashboard").status, 404);
  EXPECT_EQ(client.Get("/api/profile").status, 200);
}

TEST(AppTest, StaticTreesServeFilesOnlyAndStayInsideTheirRoot) {
  TestApp app;
  auto client = app.client();
  WriteFile(app.base() / "frontend/assets/site.css", "body{}");
  WriteFile(app.base() / "outputs/multimodal/a/pic.png", "PNGDATA");
  // Lies beside the frontend and outputs folders, one level above the served trees, so the
  // climbing paths below would reach it if they were followed.
  WriteFile(app.base() / "secret.txt", "do not serve");

  auto css = client.Get("/static/assets/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(client.Get("/generated/multimodal/a/pic.png").body, "PNGDATA");

  // Folders and missing files come first, then attempts to climb out with plain dots,
  // percent-encoded dots in both letter cases, and encoded backslashes. For example,
  // /static/assets/%2E%2E/%2E%2E/secret.txt goes up from assets and from frontend and would land
  // on the secret file.
  for (const char* bad : {"/static/", "/static/assets", "/static/assets/", "/static/missing.js",
                          "/static/../secret.txt", "/static/%2e%2e/secret.txt",
                          "/static/assets/%2E%2E/%2E%2E/secret.txt", "/static/..%5csecret.txt",
                          "/static/assets%5c..%5c..%5csecret.txt", "/generated/multimodal/",
                          "/generated/multimodal/../../secret.txt"}) {
    auto reply = client.Get(bad);
    EXPECT_EQ(reply.status, 404) << bad;
    // The body is searched as well, since a 404 status alone would not show that the file's
    // content stayed out of the answer.
    EXPECT_EQ(reply.body.find("do not serve"), std::string::npos) << bad;
  }
}

TEST(AppTest, FileAnswersHonourRangesAndConditionalRequests) {
  TestApp app;
  auto client = app.client();
  const auto file = app.base() / "frontend/assets/clip.mp4";
  WriteFile(file, "0123456789abcdef");

  auto full = client.Get("/static/assets/clip.mp4");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.Header("Content-Type"), "video/mp4");
  EXPECT_EQ(full.Header("Content-Length"), "16");
  // Kept as sent, because the conditional requests below hand this exact date back to the server.
  const std::string modified = full.Header("Last-Modified");
  EXPECT_FALSE(modified.empty());

  // Both ends of a range are inclusive, so 4-7 is four bytes out of the 16.
  auto part = client.Get("/static/assets/clip.mp4", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "4567");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 4-7/16");

  // A range without a start counts from the end: the last 3 of 16 bytes, offsets 13 to 15.
  auto tail = client.Get("/static/assets/clip.mp4", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.body, "def");
  // A start past the end cannot be met. The 416 answer still tells the real size, so a client can
  // ask again with a proper range.
  auto beyond = client.Get("/static/assets/clip.mp4", {{"Range", "bytes=99-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */16");

  auto unchanged = client.Get("/static/assets/clip.mp4", {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  auto stale = client.Get("/static/assets/clip.mp4",
                          {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);

  auto head = client.Head("/static/assets/clip.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "16");
  EXPECT_TRUE(head.body.empty());

  // A range for the copy last seen is honoured; one for an older copy gets the whole file.
  auto same =
      client.Get("/static/assets/clip.mp4", {{"Range", "bytes=4-7"}, {"If-Range", modified}});
  EXPECT_EQ(same.status, 206);
  auto older = client.Get("/static/assets/clip.mp4",
                          {{"Range", "bytes=4-7"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, "0123456789abcdef");

  // A name without a known extension: the type comes from the first bytes.
  WriteFile(app.base() / "frontend/assets/picture", std::string("\x89PNG\r\n\x1a\n0000", 12));
  // The file begins with the eight-byte PNG signature, and that is enough to name the type.
  EXPECT_EQ(client.Get("/static/assets/picture").Header("Content-Type"), "image/png");
}

// A known path with the wrong method, here POST on the profile, gets the same plain 404 as an
// unknown path. The user count at the end shows that such requests do not create the local user,
// although a matched API request does.
TEST(AppTest, UnmatchedPathsGetThePlain404WithoutTheLocalUser) {
  TestApp app;
  auto client = app.client();
  for (const auto& [method, path] : std::vector<std::pair<boost::beast::http::verb, std::string>>{
           {boost::beast::http::verb::get, "/api/unknown"},
           {boost::beast::http::verb::post, "/api/profile"},
           {boost::beast::http::verb::get, "/nothing/here"}}) {
    auto reply = client.Send(method, path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, "404 page not found");
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(userCount(app), 0);
}

TEST(AppTest, CrossOriginAndHostPolicy) {
  TestApp app;
  auto client = app.client();
  // The port is part of an origin, and the server's port is known only at run time, so the headers
  // below are built from it.
  const std::string port = std::to_string(app.port());

  auto preflight = client.Send(
      boost::beast::http::verb::options, "/api/profile", "",
      {{"Origin", "http://localhost:" + port}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "http://localhost:" + port);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");

  // An origin that is not local is refused outright with an empty body, rather than answered
  // without the allowing header.
  auto foreign = client.Get("/api/profile", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(foreign.body.empty());

  auto same = client.Get("/api/profile", {{"Origin", "http://127.0.0.1:" + port}});
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.HasHeader("Access-Control-Allow-Origin"));

  auto cross = client.Get("/dashboard", {{"Origin", "http://localhost:" + port}});
  EXPECT_EQ(cross.status, 200);
  EXPECT_EQ(cross.Header("Access-Control-Allow-Origin"), "http://localhost:" + port);

  // A page on another name that resolves to this machine must not read the API.
  auto rebound = client.Get("/api/profile", {{"Host", "attacker.example:" + port}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_TRUE(rebound.body.empty());
  EXPECT_EQ(client.Get("/dashboard", {{"Host", "localhost:" + port}}).status, 200);
}

TEST(AppTest, FirstRequestCreatesTheLocalUser) {
  TestApp app;
  auto reply = app.client().Get("/api/profile");
  ASSERT_EQ(reply.status, 200);
  // Keys in ascending byte order, the key in full, the built-in base URL.
  EXPECT_EQ(reply.body,
            R"({"api_key":"","base_url":")" + platform::Builtin().upstream_base_url +
                R"(","email":"local@nivora.invalid","id":1,"proxy_url":"","timeout":600,)"
                R"("username":"local","video_api_key":""})");
  EXPECT_EQ(userCount(app), 1);
  // The result has two layers, an error or an optional user, and both are checked before the
  // double dereference below.
  auto user = models::FirstUser(app.db());
  ASSERT_TRUE(user.ok() && user->has_value());
  EXPECT_EQ((*user)->BaseURL, platform::Builtin().upstream_base_url);
  EXPECT_FALSE((*user)->IsAdmin);
}

TEST(AppTest, ConcurrentFirstRequestsBothSucceedWithOneUser) {
  TestApp app;
  auto client = app.client();
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 6; ++i) {
    // The async policy forces real threads; a deferred call would run inside get(), one after the
    // other, and nothing would race. The threads share the one client by reference.
    replies.push_back(std::async(std::launch::async, [&] { return client.Get("/api/profile"); }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get().status, 200);
  // Each of the six requests may find the table empty, yet just one may leave a user behind.
  EXPECT_EQ(userCount(app), 1);
}

TEST(AppTest, UpdateProfileRules) {
  TestApp app;
  auto client = app.client();
  ASSERT_EQ(
      client
          .PutJSON(
              "/api/profile",
              R"({"api_key":"sk-1","video_api_key":"vk-1","proxy_url":"http://p:1","timeout":30})")
          .status,
      200);
  // What is expected after the request. The rows share one server and build on each other, so
  // their order matters.
  struct Case {
    std::string body;
    int status;
    std::string api_key;
    std::string proxy;
    int64_t timeout;
  };
  const Case cases[] = {
      {R"({"api_key":""})", 200, "sk-1", "", 30},
      {R"({"proxy_url":"socks5://h:9","timeout":0})", 200, "sk-1", "socks5://h:9", 30},
      {R"({"timeout":-5})", 200, "sk-1", "", 30},
      {R"({"api_key":" sk-2 ","timeout":7200,"extra":true})", 200, " sk-2 ", "", 7200},
      {R"({"timeout":"60"})", 400, " sk-2 ", "", 7200},
      {R"({"api_key":5})", 400, " sk-2 ", "", 7200},
      {"not json", 400, " sk-2 ", "", 7200},
      {"", 400, " sk-2 ", "", 7200},
  };
  for (const auto& c : cases) {
    auto reply = client.PutJSON("/api/profile", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"ok":true})");
    } else {
      EXPECT_EQ(reply.body, R"({"error":"参数错误"})");
    }
    // The profile is read back after refused bodies too, so a partly applied update would be
    // caught.
    auto profile = client.Get("/api/profile").Json();
    EXPECT_EQ(profile["api_key"], c.api_key) << c.body;
    EXPECT_EQ(profile["video_api_key"], "vk-1") << c.body;
    EXPECT_EQ(profile["proxy_url"], c.proxy) << c.body;
    EXPECT_EQ(profile["timeout"], c.timeout) << c.body;
  }
}

TEST(AppTest, StoredBaseURLIsPinnedToTheBuiltInOne) {
  TestApp app;
  auto client = app.client();
  // Creates the user row; without it the updates below would match nothing.
  ASSERT_EQ(client.Get("/api/profile").status, 200);
  const std::string locked = platform::Builtin().upstream_base_url;

  auto read_user = [&app] { return models::FirstUser(app.db()).value().value(); };
  // Sets an old updated_at along with the address, so that any later save by the server shows up
  // as a newer time.
  auto force = [&app](const std::string& value, const std::string& updated_at) {
    ASSERT_TRUE(
        app.db().Exec("UPDATE users SET base_url = ?, updated_at = ?", {value, updated_at}).ok());
  };

  force("https://elsewhere.example/v1", "2001-01-01 00:00:00+00:00");
  ASSERT_EQ(client.Get("/api/profile").status, 200);
  auto pinned = read_user();
  EXPECT_EQ(pinned.BaseURL, locked);
  EXPECT_GT(pinned.UpdatedAt, models::ParseDBTime("2001-01-01 00:00:00+00:00").value());

  // Spaces and line breaks around the right address do not count as a difference. The row must not
  // be written again, which the unchanged text and the unchanged old time both prove.
  force("  " + locked + "\n", "2001-01-01 00:00:00+00:00");
  ASSERT_EQ(client.Get("/api/profile").status, 200);
  auto untouched = read_user();
  EXPECT_EQ(untouched.BaseURL, "  " + locked + "\n");
  EXPECT_EQ(untouched.UpdatedAt, models::ParseDBTime("2001-01-01 00:00:00+00:00").value());
}

TEST(AppTest, TheLocalUserIsReadAfreshAfterEveryChange) {
  TestApp app;
  auto client = app.client();
  // The return type is a plain json value, so the name is copied out before the parsed answer it
  // came from is destroyed.
  auto username = [&] { return client.Get("/api/profile").Json()["username"]; };
  EXPECT_EQ(username(), "local");
  EXPECT_EQ(username(), "local");
  // A change through the server's own connection.
  ASSERT_TRUE(app.db().Exec("UPDATE users SET username = 'same connection'").ok());
  EXPECT_EQ(username(), "same connection");
  // A change committed by another process.
  {
    // A second connection to the same file stands in for another process. The scope closes it
    // before the next request is made.
    SQLite::Database other(app.paths().Database(), SQLite::OPEN_READWRITE);
    other.exec("UPDATE users SET username = 'other connection'");
  }
  EXPECT_EQ(username(), "other connection");
  // A row change elsewhere moves the stamp too; the answer stays right.
  ASSERT_TRUE(app.db().Exec("UPDATE users SET timeout = 42").ok());
  EXPECT_EQ(client.Get("/api/profile").Json()["timeout"], 42);
}

// Holds the database connection from another thread, as a long statement
// would, until released.
class DatabaseHold {
 public:
  // Returns only when the other thread is inside With and has the connection, so a test can count
  // on the database being held from the next line on.
  explicit DatabaseHold(models::Database& db)
      : holder_(std::async(std::launch::async, [this, &db] {
          db.With([&](SQLite::Database&) {
            held_.set_value();
            // The wait is limited to 20 seconds, so a test that never gets to release the hold
            // ends in a failure rather than hanging for good.
            release_.get_future().wait_for(std::chrono::seconds(20));
            return 0;
          });
        })) {
    held_.get_future().wait();
  }
  // Frees the database when a failed assertion leaves the test early.
  ~DatabaseHold() { Release(); }
  // Can be called again without harm, which the destructor relies on: a second set_value on the
  // promise would throw. It waits for the holding thread to finish, so the connection is free once
  // this returns.
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    holder_.get();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  bool released_ = false;
  // Declared last because its thread uses both promises as soon as it starts, and members are
  // built in the order of declaration.
  std::future<void> holder_;
};

// An unchanged user is answered from the kept copy on the I/O thread, even
// while a long statement holds the database; a change is still seen next.
TEST(AppTest, TheProfileIsAnsweredWhileALongStatementHoldsTheDatabase) {
  TestApp app;
  auto client = app.client();
  // The first request creates the user, so the copy it keeps is already
  // stale; the second keeps one that holds.
  const std::string before = client.Get("/api/profile").body;
  ASSERT_NE(before.find("\"username\":\"local\""), std::string::npos) << before;
  ASSERT_EQ(client.Get("/api/profile").body, before);

  DatabaseHold hold(app.db());
  // The request gets its own thread so that the test can give up waiting after 5 seconds. That is
  // well below the hold's 20, so an answer in time cannot be due to the hold running out.
  auto reply = std::async(std::launch::async, [&] { return client.Get("/api/profile"); });
  const bool answered = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Released before the checks, because a request that did wait for the database could not finish
  // otherwise and get() below would block.
  hold.Release();
  EXPECT_TRUE(answered) << "the profile waited for the database";
  EXPECT_EQ(reply.get().body, before);

  ASSERT_TRUE(app.db().Exec("UPDATE users SET username = 'renamed'").ok());
  EXPECT_EQ(client.Get("/api/profile").Json()["username"], "renamed");
}

// A kept list page is answered on the I/O thread even while a long
// statement holds the database; a page that is not kept waits for the
// database on a worker, without holding up the kept one. With one worker,
// taken by that wait, only the I/O thread can answer the kept page.
TEST(AppTest, KeptTaskListPagesAnswerWhileALongStatementHoldsTheDatabase) {
  // The single worker is what gives the test its force: once the page that is not kept has taken
  // it, an answer to the kept page cannot come from a worker.
  TestApp app(TestApp::Options{.max_workers = 1});
  auto client = app.client();
  auto other = app.client();
  ASSERT_EQ(client.Get("/api/profile").status, 200);  // makes the local user
  // Three tasks of each kind with a limit of 2 give a full first page and a second page with one
  // task.
  for (int i = 0; i < 3; ++i) {
    models::ImageTask image;
    image.UserID = 1;
    image.Status = "failed";
    ASSERT_TRUE(models::Create(app.db(), models::ImageTaskTable(), image).ok());
    models::VideoTask video;
    video.UserID = 1;
    video.Status = "failed";
    ASSERT_TRUE(models::Create(app.db(), models::VideoTaskTable(), video).ok());
  }
  // Answers are kept only for output folders that have settled.
  const auto settled = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  // Creating the folders has just changed their times, so both are set back by an hour to count as
  // settled.
  for (const auto& dir : {app.paths().ImageOutput(), app.paths().VideoOutput()}) {
    std::filesystem::last_write_time(dir, settled);
  }
  for (const std::string kind : {"image", "video"}) {
    SCOPED_TRACE(kind);
    const std::string kept_path = "/api/" + kind + "/tasks?limit=2&page=1";
    // This first read fills the kept copy that the later request must be answered from.
    const std::string kept = client.Get(kept_path).body;
    ASSERT_NE(kept.find("\"total\":3"), std::string::npos) << kept;

    DatabaseHold hold(app.db());
    // Started before the kept page is asked for again, so that it already occupies the worker.
    auto unkept = std::async(std::launch::async,
                             [&] { return other.Get("/api/" + kind + "/tasks?limit=2&page=2"); });
    // A timeout is the wanted result here: still having no answer after 300 ms shows that this
    // page went to the database.
    const bool waited =
        unkept.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout;
    auto again = std::async(std::launch::async, [&] { return client.Get(kept_path); });
    const bool answered = again.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Both requests must be able to finish before their futures are read, so the hold ends before
    // the checks.
    hold.Release();
    EXPECT_TRUE(waited) << "a page that was not kept did not read the tasks";
    EXPECT_TRUE(answered) << "the kept page waited for the database";
    EXPECT_EQ(again.get().body, kept);
    EXPECT_EQ(unkept.get().Json()["tasks"].size(), 1u);
  }
}

TEST(AppTest, DatabaseFailureAnswers503OnEveryApiRoute) {
  TestApp app;
  auto client = app.client();
  // The table goes before the first request, so there is no kept user that could hide the failure.
  ASSERT_TRUE(app.db().Exec("DROP TABLE users").ok());
  auto reply = client.Get("/api/profile");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.Json()["error"], "本地数据库暂时不可用，请稍后重试");
  // An empty object is a valid body, so the 503 here comes from the database and not from the body
  // check.
  EXPECT_EQ(client.PutJSON("/api/profile", "{}").status, 503);
}

}  // namespace
