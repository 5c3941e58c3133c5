#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"

namespace platform {

struct ProcessOptions {
  // A path, or a bare name looked up on the search path (PATH).
  std::string program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // Variables added to the inherited environment, replacing ones of the same name.
  std::vector<std::pair<std::string, std::string>> extra_env;
  // Standard input; without it the process reads an empty input.
  std::optional<std::string> input;
  // Zero means no limit. At the limit the process and every process of its
  // group are killed.
  std::chrono::milliseconds time_limit{0};
  // Firing the token kills the process the same way.
  CancelToken cancel;
  // Empty: the current working directory.
  std::string working_dir;
};

struct ProcessResult {
  int exit_code = -1;      // set when the process exited by itself
  int term_signal = 0;     // set when a signal ended it
  bool timed_out = false;  // killed at the time limit
  bool cancelled = false;  // killed because the token fired
  // Standard output and standard error together, in the order written.
  std::string output;

  bool Succeeded() const { return !timed_out && !cancelled && term_signal == 0 && exit_code == 0; }
  // How the process ended, as "exit status 1" or "signal: killed".
  std::string ExitText() const;
};

// Starts programs and waits for them. Each process runs in a process group of
// its own so that a time limit also ends the children it started.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // The full path of an executable found on the search path; a name that
  // holds a "/" is checked as it stands.
  virtual Result<std::string> LookPath(std::string_view name) const = 0;

  // Runs the program to its end (or its limit). An error only when the
  // process could not be started; a failing exit status is a result.
  virtual Result<ProcessResult> Run(const ProcessOptions& options) const = 0;

  // Starts the program and returns at once, without waiting for it; its
  // standard streams are empty and discarded, and `input`, `time_limit` and
  // `cancel` do not apply. The error is only that of starting it (program
  // not found, not executable, no process to be had). The ended process is
  // reaped in the background.
  virtual Status Start(const ProcessOptions& options) const = 0;
};

// The real runner of this machine.
const ProcessRunner& SystemProcessRunner();

}  // namespace platform
