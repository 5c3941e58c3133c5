// The real server killed or stopped with tasks in flight and started again:
// the database stays sound, no task stays pending or running, no
// half-written file survives, and a video the upstream accepted is not
// created twice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "tests/support/http_test_client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// The server is built beside the tests: <build>/tests/<test> and <build>/bin.
fs::path serverBinary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "nivora-server";
}

// One `nivora-server --demo` on its own base, its log in a file there.
class ServerProcess {
 public:
  // `latency_ms`: how long the demo upstream takes for an answer.
  explicit ServerProcess(const fs::path& base, int latency_ms = 100)
      : base_(base), log_(base.string() + ".log") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PORT=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("NIVORA_DEMO_LATENCY_MS="))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("PORT=0");
    env_text.push_back("NIVORA_DEMO_LATENCY_MS=" + std::to_string(latency_ms));
    // A killed server has nothing to report; a leak check would only fail
    // the orderly end that never comes.
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string binary = serverBinary().string();
    std::string base_text = base.string();
    std::string demo = "--demo", base_flag = "--base";
    char* argv[] = {const_cast<char*>(binary.c_str()), demo.data(), base_flag.data(),
                    base_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The stop signals reach the server as a terminal would send them,
    // whatever this process inherited for them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &stop_signals);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int spawned =
        posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << binary;
    if (spawned != 0) pid_ = -1;
  }
  ~ServerProcess() { Kill(); }

  // The port once the server says it serves; nothing after the limit.
  std::optional<uint16_t> WaitForPort(std::chrono::seconds limit) const {
    static const RE2 kServing(R"(http://localhost:(\d+))");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(log_);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int port = 0;
      if (RE2::PartialMatch(text, kServing, &port)) return static_cast<uint16_t>(port);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  std::string Log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void Signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // The wait status once the process has ended; nothing after the limit.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  fs::path base_;
  std::string log_;
  pid_t pid_ = -1;
};

struct StatusCounts {
  int64_t unfinished = 0;
  int64_t success = 0;
};

StatusCounts countTasks(const fs::path& database) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(10000);
  StatusCounts counts;
  counts.unfinished =
      db.execAndGet("SELECT COUNT(*) FROM image_tasks WHERE status IN ('pending', 'running')")
          .getInt64();
  counts.success =
      db.execAndGet("SELECT COUNT(*) FROM image_tasks WHERE status = 'success'").getInt64();
  return counts;
}

// One column of the rows a query gives, as text.
std::vector<std::string> column(const fs::path& database, const std::string& query) {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  db.setBusyTimeout(10000);
  SQLite::Statement statement(db, query);
  std::vector<std::string> values;
  while (statement.executeStep()) values.push_back(statement.getColumn(0).getString());
  return values;
}

// Waits until `done` holds, checking every 50 ms; false at the limit.
bool waitFor(std::chrono::seconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

testing_support::HttpReply submitImage(uint16_t port, const std::string& prompt) {
  return testing_support::HttpTestClient(port).PostJSON(
      "/api/image/generate", nlohmann::json{{"model", "image2"}, {"prompt", prompt}}.dump());
}

bool wholePNG(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::string kEnd("IEND\xAE\x42\x60\x82", 8);
  return bytes.starts_with("\x89PNG\r\n\x1a\n") && bytes.ends_with(kEnd);
}

TEST(CrashRestartTest, AKilledServerLeavesNothingStuckOrHalfWritten) {
  ASSERT_TRUE(fs::exists(serverBinary())) << serverBinary();
  TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path database = base / "database.db";
  const fs::path images = base / "outputs" / "images";

  {
    ServerProcess first(base);
    auto port = first.WaitForPort(60s);
    ASSERT_TRUE(port) << first.Log();
    testing_support::HttpTestClient client(*port);
    // Half the tasks wait on a slow upstream answer; the others finish and
    // are saved while more are still being written.
    for (int i = 0; i < 20; ++i) {
      const std::string prompt =
          i % 2 == 0 ? "fox " + std::to_string(i) + " #slow" : "fox " + std::to_string(i);
      auto reply = client.PostJSON("/api/image/generate",
                                   nlohmann::json{{"model", "image2"}, {"prompt", prompt}}.dump());
      ASSERT_EQ(reply.status, 200) << reply.body;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    StatusCounts counts;
    while (std::chrono::steady_clock::now() < deadline) {
      counts = countTasks(database);
      if (counts.success >= 3) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(counts.success, 3) << first.Log();
    first.Kill();
  }
  ASSERT_GT(countTasks(database).unfinished, 0) << "the kill must catch tasks in flight";
  // Every prompt is either in the search index or queued for it, never both.
  EXPECT_EQ(column(database,
                   "SELECT (SELECT count(*) FROM image_tasks_fts_queue) + (SELECT count(*) FROM "
                   "image_tasks_fts WHERE image_tasks_fts MATCH 'fox')")
                .at(0),
            "20");
  const std::string cut =
      column(database,
             "SELECT id FROM image_tasks WHERE status IN ('pending', 'running') "
             "ORDER BY id LIMIT 1")
          .at(0);
  // A prompt changed while the server was down waits in the queue for the
  // next start, whatever the killed server had indexed already.
  {
    SQLite::Database db(database.string(), SQLite::OPEN_READWRITE);
    db.exec("UPDATE image_tasks SET prompt = prompt || ' again' WHERE id = " + cut);
  }
  ASSERT_NE(column(database, "SELECT count(*) FROM image_tasks_fts_queue").at(0), "0");
  // What a kill during a save and during a command-line request leaves: the
  // hidden partial file of a task the kill cut short and the payload file
  // that may hold the key.
  testing_support::WriteFile(images / (".img_" + cut + "_20250101_120000.png.0a1b2c3d.part"),
                             "\x89PNG");
  testing_support::WriteFile(base / "outputs" / "_tmp" / "nivora-image-payload-1.json", "{}");

  {
    ServerProcess second(base);
    auto port = second.WaitForPort(60s);
    ASSERT_TRUE(port) << second.Log();
    testing_support::HttpTestClient client(*port);
    // The prompts the killed server had queued for the search index are
    // indexed after the start, before anyone searches, and none is lost.
    EXPECT_TRUE(waitFor(30s, [&] {
      return column(database, "SELECT count(*) FROM image_tasks_fts_queue").at(0) == "0";
    }));
    EXPECT_EQ(
        column(database, "SELECT count(*) FROM image_tasks_fts WHERE image_tasks_fts MATCH 'fox'")
            .at(0),
        "20");
    EXPECT_EQ(column(database,
                     "SELECT group_concat(rowid) FROM image_tasks_fts WHERE image_tasks_fts MATCH "
                     "'again'")
                  .at(0),
              cut);
    // The cut task has no picture, half-written or otherwise, and says so.
    EXPECT_EQ(client.Get("/api/image/file/" + cut).status, 404);
    auto listed = client.Get("/api/image/tasks?limit=999");
    ASSERT_EQ(listed.status, 200) << listed.body;
    bool shown = false;
    const nlohmann::json tasks = listed.Json()["tasks"];
    for (const auto& task : tasks) {
      if (std::to_string(task["ID"].get<int64_t>()) != cut) continue;
      shown = true;
      EXPECT_EQ(task["status"], "failed");
    }
    EXPECT_TRUE(shown) << listed.body;
    second.Kill();
  }

  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(countTasks(database).unfinished, 0);
  SQLite::Statement failed(db,
                           "SELECT error, completed_at FROM image_tasks WHERE status = 'failed'");
  int interrupted = 0;
  while (failed.executeStep()) {
    EXPECT_EQ(failed.getColumn(0).getString(), "服务重启，任务已中断，请重新提交");
    EXPECT_FALSE(failed.getColumn(1).isNull());
    ++interrupted;
  }
  EXPECT_GT(interrupted, 0);
  SQLite::Statement saved(
      db, "SELECT local_path, image_url, id FROM image_tasks WHERE status = 'success'");
  while (saved.executeStep()) {
    EXPECT_TRUE(wholePNG(images / saved.getColumn(0).getString()))
        << saved.getColumn(0).getString();
    EXPECT_EQ(saved.getColumn(1).getString(),
              "/api/image/file/" + std::to_string(saved.getColumn(2).getInt64()));
  }
  for (const auto& entry : fs::recursive_directory_iterator(base / "outputs")) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
  }
  EXPECT_TRUE(fs::is_empty(base / "outputs" / "_tmp"));
}

// A stop signal drains: new tasks are refused at once, tasks that can end
// within the wait end as they would, the rest end interrupted, and the
// process exits normally. Both signals' servers run side by side.
TEST(CrashRestartTest, AStopSignalDrainsTheTasksAndExitsCleanly) {
  ASSERT_TRUE(fs::exists(serverBinary())) << serverBinary();
  struct Stop {
    int signal;
    const char* name;
    fs::path base;
    std::unique_ptr<ServerProcess> server;
    uint16_t port = 0;
    std::vector<std::string> finished;  // successful before the signal
    std::string in_flight;              // a fast task submitted right before it
    std::chrono::steady_clock::time_point signalled;
  };
  TempDir dir;
  std::vector<Stop> stops;
  for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    stops.push_back(Stop{.signal = signal, .name = name, .base = dir.path() / name});
  }
  for (auto& stop : stops) stop.server = std::make_unique<ServerProcess>(stop.base);
  for (auto& stop : stops) {
    auto port = stop.server->WaitForPort(60s);
    ASSERT_TRUE(port) << stop.name << stop.server->Log();
    stop.port = *port;
  }

  for (auto& stop : stops) {
    for (int i = 0; i < 6; ++i) {
      auto reply = submitImage(stop.port, i % 2 == 0 ? "slow fox #slow" : "fox");
      ASSERT_EQ(reply.status, 200) << stop.name << reply.body;
    }
  }
  for (auto& stop : stops) {
    const fs::path database = stop.base / "database.db";
    ASSERT_TRUE(waitFor(60s, [&] { return countTasks(database).success == 3; }))
        << stop.name << stop.server->Log();
    stop.finished = column(database, "SELECT id FROM image_tasks WHERE status = 'success'");
    auto reply = submitImage(stop.port, "late fox");
    ASSERT_EQ(reply.status, 200) << stop.name << reply.body;
    stop.in_flight = std::to_string(reply.Json()["task_id"].get<int64_t>());
  }
  for (auto& stop : stops) {
    stop.server->Signal(stop.signal);
    stop.signalled = std::chrono::steady_clock::now();
  }

  for (auto& stop : stops) {
    // The signal is taken on a thread of its own; the refusal starts a
    // moment after it is sent.
    testing_support::HttpReply refused;
    ASSERT_TRUE(waitFor(5s, [&] {
      refused = submitImage(stop.port, "too late");
      return refused.status != 200;
    })) << stop.name;
    EXPECT_EQ(refused.status, 503) << stop.name << refused.body;
    EXPECT_EQ(refused.Json()["error"], "服务正在停止，暂不接受新任务，请稍后重新提交") << stop.name;
  }
  for (auto& stop : stops) {
    auto status = stop.server->WaitExit(20s);
    ASSERT_TRUE(status) << stop.name << " did not exit\n" << stop.server->Log();
    EXPECT_LT(std::chrono::steady_clock::now() - stop.signalled, 13s) << stop.name;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << stop.name << " wait status " << *status << "\n"
        << stop.server->Log();

    const fs::path database = stop.base / "database.db";
    EXPECT_EQ(countTasks(database).unfinished, 0) << stop.name;
    const auto succeeded =
        column(database, "SELECT id FROM image_tasks WHERE status = 'success' ORDER BY id");
    for (const auto& id : stop.finished) {
      EXPECT_NE(std::find(succeeded.begin(), succeeded.end(), id), succeeded.end())
          << stop.name << " task " << id;
    }
    EXPECT_NE(std::find(succeeded.begin(), succeeded.end(), stop.in_flight), succeeded.end())
        << stop.name << " task " << stop.in_flight << " was cut short";
    EXPECT_EQ(column(database, "SELECT DISTINCT error FROM image_tasks WHERE status = 'failed'"),
              std::vector<std::string>{"服务重启，任务已中断，请重新提交"})
        << stop.name;
    EXPECT_EQ(column(database, "SELECT status FROM image_tasks WHERE prompt LIKE '%#slow'"),
              std::vector<std::string>(3, "failed"))
        << stop.name;
  }
}

// A video the upstream accepted before a kill is polled again after the
// restart and finishes as that same upstream task: the paid-for work is not
// created a second time.
TEST(CrashRestartTest, AnAcceptedVideoFinishesAfterARestartWithoutASecondCreate) {
  ASSERT_TRUE(fs::exists(serverBinary())) << serverBinary();
  TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path database = base / "database.db";
  const std::string upstream_id =
      "SELECT upstream_task_id FROM video_tasks WHERE upstream_task_id != ''";
  std::string accepted;
  {
    // A slower demo upstream: the video is queued for a second and renders
    // for three more, time enough to kill the server in between.
    ServerProcess first(base, 1000);
    auto port = first.WaitForPort(60s);
    ASSERT_TRUE(port) << first.Log();
    auto reply = testing_support::HttpTestClient(*port).PostJSON(
        "/api/video/generate",
        R"({"model":"happyhorse-video","prompt":"fox","first_frame_b64":"https://cdn.example/f.png"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(waitFor(30s, [&] { return !column(database, upstream_id).empty(); }))
        << first.Log();
    first.Kill();
    accepted = column(database, upstream_id).at(0);
  }
  ASSERT_EQ(column(database, "SELECT status FROM video_tasks"), std::vector<std::string>{"running"})
      << "the kill must catch the video in flight";

  ServerProcess second(base);
  ASSERT_TRUE(second.WaitForPort(60s)) << second.Log();
  ASSERT_TRUE(waitFor(60s, [&] {
    return column(database, "SELECT status FROM video_tasks") ==
           std::vector<std::string>{"success"};
  })) << second.Log();
  second.Kill();
  // A second create would have stored the new upstream id over the first.
  EXPECT_EQ(column(database, "SELECT upstream_task_id FROM video_tasks"),
            std::vector<std::string>{accepted});
  const auto saved = column(database, "SELECT local_path FROM video_tasks");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_GT(fs::file_size(base / "outputs" / "videos" / saved[0]), 0u);
}

}  // namespace
