#include "backend/main/startup.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// A port that was free a moment ago, for tests that must not use fixed ports.
uint16_t freePort() {
  web::Server probe;
  auto listener = probe.Listen(0);
  return listener->port;
}

TEST(PortSearchTest, StartsAtThePreferredPortAndSkipsBusyOnes) {
  web::Server server;
  uint16_t start = freePort();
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
  uint16_t start = freePort();
  auto busy = server.Listen(start);
  ASSERT_TRUE(busy.ok());
  auto result = app::listenOnAvailablePort(server, std::to_string(start), start);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(),
            "no free port found from " + std::to_string(start) + " to " + std::to_string(start));
}

}  // namespace
