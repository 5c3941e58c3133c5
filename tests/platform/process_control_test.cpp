/*
 * Starts real programs detached and inspects the child through /proc: it must lead its own session
 * and hold just the three standard descriptors. A program that cannot be started must be reported
 * with its path.
 */
#include "backend/platform/process_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ProcessControl, DetachedProgramRunsInItsOwnSessionWithNothingOfOurs) {
  testing_support::TempDir dir;
  // A descriptor of ours that a careless start would hand down.
  int ours = ::open(dir.str().c_str(), O_RDONLY);
  // Above the standard 0, 1 and 2, so if it leaked it would show as an extra entry in the child's
  // list.
  ASSERT_GE(ours, 3);
  const fs::path pid_file = dir / "pid";
  // The rename makes the pid file appear complete, never half-written. exec keeps the process id,
  // so the number written by the shell is also that of sleep.
  auto started = platform::SystemProcessControl().StartDetached(
      {.program = "/bin/sh",
       .args = {"-c", "echo $$ > pid.tmp && mv pid.tmp pid && exec sleep 60"},
       .working_dir = dir.str()});
  ::close(ours);
  ASSERT_TRUE(started.ok()) << started.message();

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t pid = std::stoi(testing_support::ReadFile(pid_file));
  // The shell still has to become sleep, whose loader briefly holds its
  // libraries open: wait until it sleeps.
  const fs::path proc = "/proc/" + std::to_string(pid);
  // The name in stat is in parentheses and may itself contain some, so the state letter is sought
  // after the last one. Checking exe first keeps a sleeping shell from passing.
  auto sleeping = [&] {
    std::error_code ec;
    if (fs::read_symlink(proc / "exe", ec).filename() != "sleep") return false;
    const std::string stat = testing_support::ReadFile(proc / "stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && stat.compare(end + 1, 3, " S ") == 0;
  };
  while (!sleeping() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sleeping());
  // A session's id is the process id of its leader.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    fds.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sort before comparing.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  ::kill(pid, SIGKILL);
}

TEST(ProcessControl, StartFailureIsReported) {
  auto started = platform::SystemProcessControl().StartDetached({.program = "/nonexistent/helper"});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.message().find("/nonexistent/helper"), std::string::npos);
}

}  // namespace
