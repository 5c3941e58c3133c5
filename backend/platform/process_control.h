#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "backend/platform/result.h"

namespace platform {

// A program that must outlive the process that starts it.
struct DetachedCommand {
  std::string program;  // a full path, or a name looked up on the search path
  std::vector<std::string> args;
  std::string working_dir;  // empty: the current one
};

// The running process as a whole: its id, starting a program that lives on
// after it, and ending it. Tests use a fake so that they never end the test
// program.
class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  virtual int ProcessId() const = 0;

  // Starts the program in a session of its own, with standard input and
  // output from and to the null device, and does not wait for it. The error
  // is only that of starting it.
  virtual Status StartDetached(const DetachedCommand& command) const = 0;

  // Ends the process with `code` once `delay` has passed, from a thread of
  // its own; nothing else is shut down in order.
  virtual void ExitAfter(std::chrono::milliseconds delay, int code) const = 0;
};

// The real process of this machine.
const ProcessControl& SystemProcessControl();

}  // namespace platform
