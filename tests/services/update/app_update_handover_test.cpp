// The whole hand-over on this system: a temporary installation, a stand-in
// for the running server, the real helper started detached, and the new
// stand-in server it starts.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "backend/services/update/app_update.h"
#include "backend/services/update/app_update_package.h"
#include "tests/support/fake_process_control.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawnp so
// that the child gets the environment of the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace services;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A stand-in server: it notes who it is and where it runs, and says
// something on its output.
std::string StandInServer(const std::string& who) {
  // The marker is written under a temporary name and then moved, so a test that sees "started" can
  // read its full content. Both names are relative, which places the marker in the directory the
  // server was started in.
  return "#!/bin/sh\necho \"" + who + " server output\"\necho \"" + who +
         " $(pwd)\" > started.tmp && mv started.tmp started\n";
}

// Polls every 20 ms for up to 30 seconds, since the helper and the new server run detached and
// cannot be waited for as child processes.
bool WaitFor(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, for a condition that came true during the last pause.
  return condition();
}

// A test calls Install to schedule the update, then EndServer to let the helper go on, and then
// waits for the marker of whichever server is started.
class AppUpdateHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running server is a mere sleep: only its process id matters. The limit of 120 seconds
    // ends it even if the test process dies before TearDown.
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
    ASSERT_EQ(posix_spawnp(&server_pid_, "sleep", nullptr, nullptr, argv, environ), 0);
    // One file that the package replaces besides the server, and one that it does not contain and
    // that must come through unchanged.
    for (auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
             {kAppUpdateServerExecutable, StandInServer("old")},
             {"frontend/pages/updates.html", "old page"},
             {"frontend/keep.txt", "untouched"}}) {
      WriteFile(install_ / path, content);
    }
    ::chmod((install_ / kAppUpdateServerExecutable).c_str(), 0755);
  }
  void TearDown() override { EndServer(); }

  // The running server ends; the helper may go on.
  void EndServer() {
    // TearDown calls this again after the test has done so. The check matters, because kill with
    // id 0 would signal the whole process group of the test.
    if (server_pid_ <= 0) return;
    ::kill(server_pid_, SIGKILL);
    // Collecting the exit status removes the zombie, which would otherwise go on holding the
    // process id the helper is waiting for.
    int status = 0;
    ::waitpid(server_pid_, &status, 0);
    server_pid_ = 0;
  }

  void Install(const std::string& address) {
    host_ = std::make_unique<testing_support::ReleaseHost>(address);
    std::string zip = testing_support::MakeZip({{kAppUpdateServerExecutable, StandInServer("new")},
                                                {"frontend/pages/updates.html", "new page"},
                                                {"frontend/added.js", "added"}});
    const std::string package = std::string(kAppUpdateReleasesPrefix) + "n-2.0.0.zip";
    // The manifest carries the checksum of the very bytes served below, so the archive must be
    // built before it.
    host_->Set(kAppUpdateManifestPath,
               {.content_type = "application/json",
                .body = nlohmann::json{{"product", "morvane-nivora"},
                                       {"version", "2.0.0"},
                                       {"download_url", "https://" + address + package},
                                       {"sha256", testing_support::Sha256Hex(zip)}}
                            .dump()});
    host_->Set(package, {.body = zip});
    // The test host uses a certificate of its own, which the updater accepts because it is given
    // as the CA bundle.
    auto bundle = LoadReleaseCABundle(testing_support::LoopbackCertificate().cert_file);
    ASSERT_TRUE(bundle.ok()) << bundle.message();
    // Hands over the id of the sleeping process, so the helper waits for that one and not for the
    // test program.
    process_.emplace(static_cast<int>(server_pid_), true);
    // The updater is gone when Install returns. The rest of the update is up to the helper, as it
    // would be after the real server has ended.
    AppUpdater updater({.base_dir = install_.str(),
                        .release_host = address,
                        .ca_bundle = *bundle,
                        .process = &*process_});
    auto status = updater.ScheduleAppUpdate({});
    ASSERT_TRUE(status.ok()) << status.message();
    // The helper waits for the server to end before it touches anything.
    EXPECT_EQ(ReadFile(install_ / "frontend/pages/updates.html"), "old page");
  }

  fs::path WorkRoot() const { return install_ / ".runtime/app-updates"; }

  // Takes the first entry, which is enough as each test runs one update in a new installation. An
  // empty path means that there was no backup.
  fs::path BackupFolder() const {
    for (const auto& entry : fs::directory_iterator(WorkRoot() / "backups")) return entry.path();
    return {};
  }

  testing_support::NoProxyEnvironment no_proxy_;
  testing_support::TempDir install_;
  pid_t server_pid_ = 0;
  std::optional<testing_support::FakeProcessControl> process_;
  std::unique_ptr<testing_support::ReleaseHost> host_;
};

TEST_F(AppUpdateHandOver, SwapsTheFilesAndStartsTheNewServer) {
  Install("127.0.0.60");
  EndServer();
  // The marker in the backend folder also shows that the server was started with that folder as
  // its working directory.
  const fs::path marker = install_ / "backend/started";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); })) << "the new server never started";
  EXPECT_EQ(ReadFile(marker), "new " + (install_ / "backend").string() + "\n");

  EXPECT_EQ(ReadFile(install_ / "frontend/pages/updates.html"), "new page");
  EXPECT_EQ(ReadFile(install_ / "frontend/added.js"), "added");
  EXPECT_EQ(ReadFile(install_ / "frontend/keep.txt"), "untouched");
  struct stat info {};
  ASSERT_EQ(::stat((install_ / kAppUpdateServerExecutable).c_str(), &info), 0);
  // The new server is a script started directly, so it needs its execute permission after the
  // swap.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // The replaced files are kept; added ones have nothing to keep.
  fs::path backup = BackupFolder();
  ASSERT_FALSE(backup.empty());
  EXPECT_TRUE(backup.filename().string().starts_with("1.0.4-")) << backup;
  EXPECT_EQ(ReadFile(backup / "frontend/pages/updates.html"), "old page");
  EXPECT_EQ(ReadFile(backup / kAppUpdateServerExecutable), StandInServer("old"));
  EXPECT_FALSE(fs::exists(backup / "frontend/added.js"));

  std::string log = ReadFile(WorkRoot() / "last-update.log");
  // FullMatch covers the whole log, so a second entry would fail the test as well.
  EXPECT_TRUE(RE2::FullMatch(
      log, R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] 应用更新已安装，正在启动新版本。\n)"))
      << log;
  // The output of the detached server goes to a file of its own, apart from the log of the update.
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(WorkRoot() / "server.log").find("new server output") != std::string::npos;
  }));
}

TEST_F(AppUpdateHandOver, FailedCopyRestoresTheBackupAndStartsTheOldServer) {
  // A link to nowhere where a staged file goes: copying onto it fails.
  fs::create_symlink("/nonexistent/nivora-target", install_ / "frontend/added.js");
  // Scheduling still succeeds with the link in place; the failure comes only when the helper
  // copies the files after the server has ended.
  Install("127.0.0.61");
  EndServer();
  const fs::path marker = install_ / "backend/started";
  ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); })) << "no server was started again";
  // "old" shows that the restored server is the one that runs, started in the same folder as a new
  // one would be.
  EXPECT_EQ(ReadFile(marker), "old " + (install_ / "backend").string() + "\n");
  EXPECT_EQ(ReadFile(install_ / "frontend/pages/updates.html"), "old page");
  EXPECT_EQ(ReadFile(install_ / kAppUpdateServerExecutable), StandInServer("old"));

  std::string log = ReadFile(WorkRoot() / "last-update.log");
  // The entry must name the file that could not be copied. A dot does not match a line break here,
  // so the log still has to be a single line.
  EXPECT_TRUE(RE2::FullMatch(
      log,
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] 应用更新失败，尝试恢复备份：.*added\.js.*\n)"))
      << log;
}

}  // namespace
