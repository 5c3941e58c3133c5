#include "backend/platform/file_revealer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "backend/platform/file_paths.h"
#include "tests/support/fake_process_runner.h"

namespace {

using namespace std::chrono_literals;

TEST(FileRevealerTest, StartsTheFileManagerWithoutWaitingForIt) {
  // The launch thread may outlive the test body, so the runner lives as long
  // as the process.
  static auto* runner = new testing_support::FakeProcessRunner;
  platform::ProcessFileRevealer revealer(*runner);

  auto missing = revealer.ShowFolder("/pictures");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_TRUE(runner->Runs().empty());

  runner->Install("xdg-open");
  // The file manager does not return until its window closes; the caller
  // must not wait for that.
  runner->on_run =
      [](const platform::ProcessOptions&) -> platform::Result<platform::ProcessResult> {
    std::this_thread::sleep_for(2s);
    return platform::ProcessResult{.exit_code = 0};
  };
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(revealer.ShowFolder("/pictures/day 1").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (runner->Runs().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  auto runs = runner->Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "/fake/bin/xdg-open");
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"/pictures/day 1"}));
  EXPECT_EQ(runs[0].time_limit.count(), 0) << "the file manager is never killed";
}

TEST(FilePathsTest, CleanJoinAndSplitByText) {
  struct Case {
    std::string in;
    std::string clean;
    std::string parent;
    std::string last;
  };
  const Case cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a/b/../c/./d/", "a/c/d", "a/c/d", "d"},  // a trailing separator names the folder
      {"//x//y", "/x/y", "/x", "y"},
      {"/../a", "/a", "/", "a"},
      {"../../a", "../../a", "../..", "a"},
      {"a/..", ".", "a", ".."},
      {"dir\\name.png", "dir\\name.png", ".", "name.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(platform::ParentDir(c.in), c.parent) << c.in;
    EXPECT_EQ(platform::LastPathElement(c.in), c.last) << c.in;
  }
  EXPECT_EQ(platform::JoinPath("/out", "../x.png"), "/x.png");
  EXPECT_EQ(platform::JoinPath("", "a/./b"), "a/b");
  EXPECT_EQ(platform::JoinPath("/out/", ""), "/out");
}

}  // namespace
