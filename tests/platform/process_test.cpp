/*
 * Runs real shell commands through the system runner to check output, exit text, time limits,
 * cancellation and start errors. Most tests go through runShell, which waits for the result; Start
 * is tested apart because it returns early and the child must be watched through /proc. Waits on
 * other processes poll with a deadline, so a failure ends the test instead of hanging it.
 */
#include "backend/platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const platform::ProcessRunner& runner = platform::SystemProcessRunner();

// Running, as opposed to gone or a zombie nobody has reaped yet.
bool alive(pid_t pid) {
  // No stat file means the process is gone. In "123 (sh) S 1" the last parenthesis is at index 7
  // and the state letter two further, at 9; searching from the end copes with names that contain
  // parentheses.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Replaces any program and arguments in the options. If the start fails, the test is marked failed
// and an empty result returned, so callers can go on without dereferencing an error.
platform::ProcessResult runShell(const std::string& script, platform::ProcessOptions options = {}) {
  options.program = "sh";
  options.args = {"-c", script};
  auto result = runner.Run(options);
  EXPECT_TRUE(result.ok()) << result.message();
  return result.ok() ? *result : platform::ProcessResult{};
}

TEST(ProcessRunnerTest, CollectsOutputWithInputAndEnvironment) {
  platform::ProcessOptions options;
  // Input has to be fed while the child runs; wc reports all 200000 bytes only if the writing
  // continues past the first full pipe.
  options.input = std::string(200000, 'i');  // more than a pipe holds
  options.extra_env = {{"NIVORA_TEST_VALUE", "from parent"}, {"HOME", "/replaced"}};
  auto result =
      runShell("wc -c; echo \"$NIVORA_TEST_VALUE $HOME\"; echo oops >&2; exit 3", options);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.ExitText(), "exit status 3");
  // Standard error lands in the same output, in the order written, and the extra HOME replaces the
  // inherited one.
  EXPECT_EQ(result.output, "200000\nfrom parent /replaced\noops\n");
}

TEST(ProcessRunnerTest, RunsInTheGivenFolderWithEmptyInput) {
  testing_support::TempDir dir;
  platform::ProcessOptions options;
  options.working_dir = dir.str();
  // cat ends at once only if its input is closed; an input left open would hang the run.
  auto result = runShell("pwd; cat; echo end", options);
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(result.output, dir.path().string() + "\nend\n");
}

TEST(ProcessRunnerTest, TimeLimitKillsTheWholeGroup) {
  testing_support::TempDir dir;
  auto pid_file = dir / "child.pid";
  platform::ProcessOptions options;
  // Far shorter than the 30 second sleep, so finishing within 5 seconds proves the kill.
  options.time_limit = 300ms;
  auto started = Clock::now();
  auto result =
      runShell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait", options);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.ExitText(), "signal: killed");
  EXPECT_EQ(result.output, "started\n");
  // The background child went with its parent.
  pid_t child = std::stoi(testing_support::ReadFile(pid_file));
  // The shell's orphan is reaped by another process, so its end may show a little later than Run's
  // return.
  auto deadline = Clock::now() + 5s;
  while (alive(child) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child));
}

TEST(ProcessRunnerTest, CancellationKillsTheProcess) {
  platform::ProcessOptions options;
  // The lambda takes a copy of the token, and runShell copies the options too; cancelling works
  // because copies share one state.
  auto canceller = std::async(std::launch::async, [cancel = options.cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  auto started = Clock::now();
  auto result = runShell("sleep 30", options);
  canceller.get();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunnerTest, MissingProgramsAreStartErrors) {
  auto missing = runner.LookPath("nivora-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(),
            "exec: \"nivora-no-such-program\": executable file not found in $PATH");

  platform::ProcessOptions options;
  options.program = "nivora-no-such-program";
  auto run = runner.Run(options);
  ASSERT_FALSE(run.ok());
  // Run reports a missing program in the same words as LookPath.
  EXPECT_EQ(run.message(), missing.message());

  auto found = runner.LookPath("sh");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(found->front(), '/');
}

// Start returns while the program still runs, reports only start failures,
// and leaves no zombie behind once the program ends.
TEST(ProcessRunnerTest, StartDoesNotWaitAndReapsInTheBackground) {
  testing_support::TempDir dir;
  const std::string marker = (dir / "started").string();
  platform::ProcessOptions options;
  options.program = "sh";
  // Renaming the finished file means a reader sees either no marker or the whole pid. The closing
  // sleep keeps the program running past Start's return.
  options.args = {
      "-c", "echo $$ > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker + "'; sleep 1"};
  const auto began = Clock::now();
  ASSERT_TRUE(runner.Start(options).ok());
  // Below the script's one second sleep, so a Start that waited for the end would fail here.
  EXPECT_LT(Clock::now() - began, 900ms);

  pid_t pid = 0;
  for (auto deadline = Clock::now() + 10s; pid == 0 && Clock::now() < deadline;) {
    std::ifstream in(marker);
    // While the marker is missing the read fails and pid stays 0, which keeps the loop going.
    if (!(in >> pid)) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0) << "the program never ran";
  for (auto deadline = Clock::now() + 10s; alive(pid) && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  // A zombie also passes this check, hence the separate wait for the /proc entry to vanish.
  EXPECT_FALSE(alive(pid));
  // Reaped: no zombie entry stays behind.
  for (auto deadline = Clock::now() + 5s;
       std::ifstream("/proc/" + std::to_string(pid) + "/stat").good() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());

  // A file that exists but cannot be executed must fail in Start itself, just like a name not
  // found in the path.
  testing_support::WriteFile((dir / "not-executable").string(), "#!/bin/sh\n");
  options.program = (dir / "not-executable").string();
  options.args = {};
  EXPECT_FALSE(runner.Start(options).ok());
  options.program = "nivora-no-such-program";
  EXPECT_EQ(runner.Start(options).message(),
            "exec: \"nivora-no-such-program\": executable file not found in $PATH");
}

}  // namespace
