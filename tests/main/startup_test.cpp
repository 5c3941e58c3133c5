#include "backend/main/startup.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(BaseDirTest, FindsTheInstallationFromEitherFolder) {
  TempDir tmp;
  const auto root = tmp / "install";
  WriteFile(root / "frontend/pages/dashboard.html", "<html></html>");
  WriteFile(root / "bin/nivora-server", "");
  const auto elsewhere = tmp / "elsewhere/deeper";
  std::filesystem::create_directories(elsewhere);
  const auto other = tmp / "other";
  WriteFile(other / "frontend/pages/dashboard.html", "");

  struct Case {
    std::string name;
    std::optional<std::string> cwd;
    std::optional<std::string> exe;
    std::string expected;
  };
  const Case cases[] = {
      {"started from the program folder", (root / "bin").string(), std::nullopt, root.string()},
      {"started from the root", root.string(), std::nullopt, root.string()},
      {"found through the program file", elsewhere.string(), (root / "bin/nivora-server").string(),
       root.string()},
      {"program file in the root itself", elsewhere.string(), (root / "nivora-server").string(),
       root.string()},
      {"working directory wins over program", (other / "sub").string(),
       (root / "bin/nivora-server").string(), other.string()},
      {"nothing qualifies", elsewhere.string(), (elsewhere / "x").string(), ".."},
      {"nothing readable", std::nullopt, std::nullopt, ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::resolveBaseDir({c.cwd, c.exe}), c.expected) << c.name;
  }
}

TEST(BaseDirTest, FolderWithoutDashboardIsSkipped) {
  TempDir tmp;
  WriteFile(tmp / "frontend/pages/image.html", "");
  EXPECT_FALSE(app::hasProjectLayout(tmp.str()));
  WriteFile(tmp / "frontend/pages/dashboard.html", "");
  EXPECT_TRUE(app::hasProjectLayout(tmp.str()));
}

// A port that was free a moment ago, for tests that must not use fixed ports.
uint16_t FreePort() {
  web::Server probe;
  auto listener = probe.Listen(0);
  return listener->port;
}

TEST(PortSearchTest, StartsAtThePreferredPortAndSkipsBusyOnes) {
  web::Server server;
  uint16_t start = FreePort();
  auto busy = server.Listen(start);
  ASSERT_TRUE(busy.ok()) << busy.message();

  auto next = app::listenOnAvailablePort(server, std::to_string(start) + "abc", start + 3);
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_GT(next->port, start);
  EXPECT_LE(next->port, start + 3);
}

TEST(PortSearchTest, ReportsTheRangeWhenNothingIsTried) {
  web::Server server;
  struct Case {
    std::string preferred;
    int max_port;
    std::string message;
  };
  const Case cases[] = {
      {"8080", 3110, "no free port found from 8080 to 3110"},
      {"abc", 3100, "no free port found from 3101 to 3100"},
      {"", 3100, "no free port found from 3101 to 3100"},
      {"3105abc", 3100, "no free port found from 3105 to 3100"},
  };
  for (const auto& c : cases) {
    auto result = app::listenOnAvailablePort(server, c.preferred, c.max_port);
    ASSERT_FALSE(result.ok()) << c.preferred;
    EXPECT_EQ(result.message(), c.message);
  }
}

TEST(PortSearchTest, FailsWhenEveryPortInTheRangeIsBusy) {
  web::Server server;
  uint16_t start = FreePort();
  auto busy = server.Listen(start);
  ASSERT_TRUE(busy.ok());
  auto result = app::listenOnAvailablePort(server, std::to_string(start), start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "no free port found from " + std::to_string(start) + " to " + std::to_string(start));
}

}  // namespace
