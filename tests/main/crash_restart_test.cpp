// The real server killed with tasks in flight and started again: the
// database stays sound, no task stays pending or running, and no
// half-written file survives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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
  explicit ServerProcess(const fs::path& base) : base_(base), log_(base.string() + ".log") {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      if (entry.starts_with("PORT=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("NIVORA_DEMO_LATENCY_MS="))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("PORT=0");
    env_text.push_back("NIVORA_DEMO_LATENCY_MS=100");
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
    const int spawned = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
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
  // What a kill during a save and during a command-line request leaves: the
  // hidden partial file and the payload file that may hold the key.
  testing_support::WriteFile(images / ".img_99_20250101_120000.png.0a1b2c3d.part", "\x89PNG");
  testing_support::WriteFile(base / "outputs" / "_tmp" / "nivora-image-payload-1.json", "{}");

  {
    ServerProcess second(base);
    ASSERT_TRUE(second.WaitForPort(60s)) << second.Log();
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

}  // namespace
