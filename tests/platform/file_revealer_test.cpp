/*
 * Checks that showing a folder looks up the opener, hands it the path and returns without waiting,
 * using a fake runner that records starts and runs separately. Path cleaning, joining and
 * splitting are compared with tables of expected text.
 */
#include "backend/platform/file_revealer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "backend/platform/file_paths.h"
#include "tests/support/fake_process_runner.h"

namespace {

TEST(FileRevealerTest, StartsTheFileManagerWithoutWaitingForIt) {
  testing_support::FakeProcessRunner runner;
  platform::ProcessFileRevealer revealer(runner);

  // Must come before Install: with no opener known to the fake, the lookup error comes back and
  // nothing is started.
  auto missing = revealer.ShowFolder("/pictures");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_TRUE(runner.Starts().empty());

  runner.Install("xdg-open");
  ASSERT_TRUE(revealer.ShowFolder("/pictures/day 1").ok());
  auto starts = runner.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, "/fake/bin/xdg-open");
  // The space stays inside one argument, so the path is not split the way a shell would split it.
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/pictures/day 1"}));
  EXPECT_TRUE(runner.Runs().empty()) << "the file manager is started, never waited for";
}

TEST(FilePathsTest, CleanJoinAndSplitByText) {
  struct Case {
    std::string in;
    std::string clean;
    std::string parent;
    std::string last;
  };
  // Parent and last element are cut from the text as given: "a/.." cleans to "." yet splits into
  // "a" and "..". A backslash ends a folder for LastPathElement but not for ParentDir.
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
  // Paths that are clean already come back as they are; one odd element
  // anywhere takes the full cleaning.
  const std::pair<std::string, std::string> cleaned[] = {
      {"/a/b.png", "/a/b.png"},
      {"a", "a"},
      {".", "."},
      {"..", ".."},
      {"./a", "a"},
      {"a/.", "a"},
      {"/a/", "/a"},
      {"a//b", "a/b"},
      {"a/b/..", "a"},
      {"/..", "/"},
      {"a/.b/c", "a/.b/c"},
      {"a/..b", "a/..b"},
  };
  for (const auto& [in, clean] : cleaned) EXPECT_EQ(platform::CleanPath(in), clean) << in;
  // Joining cleans the combined text, so "/out/../x.png" becomes "/x.png": the result may lie
  // outside the base.
  EXPECT_EQ(platform::JoinPath("/out", "../x.png"), "/x.png");
  EXPECT_EQ(platform::JoinPath("", "a/./b"), "a/b");
  EXPECT_EQ(platform::JoinPath("/out/", ""), "/out");
}

}  // namespace
