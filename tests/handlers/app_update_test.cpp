// The update routes through the real server against a local HTTPS release
// host trusted through MORVANE_RELEASE_CA_FILE.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "backend/services/update/app_update.h"
#include "backend/services/update/app_update_package.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReleaseHost;
using testing_support::TestApp;

// Drives the update check, the install and the last-log route of a running application against a
// release host inside the test. A test calls Start first, which brings up host, address override
// and application in that order, and then Publish, which puts a manifest and its package on the
// host. The replies are compared as exact bodies, so key order counts too.
const std::string kPackagePath = std::string(services::kAppUpdateReleasesPrefix) + "n-1.0.5.zip";

// Holds the host, the settings override and the application as optionals and a pointer, because
// they are made in Start, once the test has chosen its address.
class AppUpdateRoutes : public ::testing::Test {
 protected:
  // The override has to be in place before the application is constructed. The old executable
  // comes last because its folder belongs to the application.
  void Start(const std::string& address) {
    host_.emplace(address);
    builtin_.emplace([&](platform::BuiltinSettings& s) { s.release_host = address; });
    app_ = std::make_unique<TestApp>();
    testing_support::WriteFile(app_->base() / services::kAppUpdateServerExecutable, "old");
  }
  // Undoes Start backwards: the application ends while the override still holds, and the host
  // outlives both until the fixture is destroyed.
  void TearDown() override {
    app_.reset();
    builtin_.reset();
  }

  // The manifest's checksum is computed from the same bytes that are served, so package and
  // manifest agree. The bytes need not be an archive in tests that never reach unpacking.
  void Publish(const std::string& version, const std::string& zip) {
    host_->Set(
        services::kAppUpdateManifestPath,
        {.content_type = "application/json",
         .body = nlohmann::json{{"product", "morvane-nivora"},
                                {"version", version},
                                {"download_url", "https://" + host_->address() + kPackagePath},
                                {"sha256", testing_support::Sha256Hex(zip)},
                                {"changelog", "新功能"}}
                     .dump()});
    host_->Set(kPackagePath, {.body = zip});
  }

  testing_support::NoProxyEnvironment no_proxy_;
  // Set while the fixture is constructed, so the certificate path is in the environment before
  // Start makes the application.
  testing_support::ScopedEnv ca_{"MORVANE_RELEASE_CA_FILE",
                                 testing_support::LoopbackCertificate().cert_file.c_str()};
  std::optional<ReleaseHost> host_;
  std::optional<testing_support::ScopedBuiltin> builtin_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(AppUpdateRoutes, CheckAnswersTheStatusOrTheError) {
  Start("127.0.0.40");
  Publish("1.0.5", "zip");
  auto reply = app_->client().Get("/api/app-update/check");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"product":"morvane-nivora","local_version":"1.0.4","remote_version":"1.0.5",)"
            R"("has_update":true,"changelog":"新功能"})");

  // The second Set replaces the manifest. The host's 503 reaches the client as a 502 that still
  // names the local version.
  host_->Set(services::kAppUpdateManifestPath, {.status = 503, .body = ""});
  reply = app_->client().Get("/api/app-update/check");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, R"({"error":"获取应用更新清单失败: HTTP 503","local_version":"1.0.4"})");
}

TEST_F(AppUpdateRoutes, InstallWithoutNewerVersionIsRefused) {
  Start("127.0.0.41");
  // Published and local version are both 1.0.4, so the comparison alone has to refuse.
  Publish("1.0.4", "zip");
  auto reply = app_->client().Send(boost::beast::http::verb::post, "/api/app-update/install");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"当前已是最新版本","local_version":"1.0.4"})");
  // The refusal comes before the download: the package was not requested and no exit was
  // scheduled.
  EXPECT_EQ(host_->Requests(kPackagePath), 0);
  EXPECT_TRUE(app_->process().Exits().empty());
}

TEST_F(AppUpdateRoutes, InstallAnswersAndEndsTheProcessAfterTheDelay) {
  Start("127.0.0.42");
  Publish("1.0.5", testing_support::MakeZip({{services::kAppUpdateServerExecutable, "new"}}));
  auto reply = app_->client().Send(boost::beast::http::verb::post, "/api/app-update/install");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"local_version":"1.0.4","ok":true,"remote_version":"1.0.5","restarting":true})");
  // The process object records starts and exits instead of performing them, so the test survives
  // its own restart.
  ASSERT_EQ(app_->process().Starts().size(), 1u);
  auto exits = app_->process().Exits();
  ASSERT_EQ(exits.size(), 1u);
  // The exit is put off by 1.5 seconds, which leaves time for the reply to go out.
  EXPECT_EQ(exits[0].delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(exits[0].code, 0);
}

TEST_F(AppUpdateRoutes, LastLogLineTellsTheHandOversOutcome) {
  Start("127.0.0.43");
  auto reply = app_->client().Get("/api/app-update/last-log");
  ASSERT_EQ(reply.status, 200);
  // With no log written yet the route answers an empty line, not an error.
  EXPECT_EQ(reply.body, R"({"line":""})");
  // The log ends in a blank line, so the last line with text has to be found behind it.
  testing_support::WriteFile(app_->base() / ".runtime/app-updates/last-update.log",
                             "[2026-01-01 10:00:00] 应用更新已安装，正在启动新版本。\n"
                             "[2026-01-02 10:00:00] 应用更新失败，尝试恢复备份：disk full\n\n");
  reply = app_->client().Get("/api/app-update/last-log");
  EXPECT_EQ(reply.Json()["line"], "[2026-01-02 10:00:00] 应用更新失败，尝试恢复备份：disk full");
}

}  // namespace
