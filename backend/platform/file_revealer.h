#pragma once

#include <string>

#include "backend/platform/process.h"
#include "backend/platform/result.h"

namespace platform {

// Shows a folder in the desktop's file manager.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;

  // Starts the file manager on `folder` and returns at once. The error is
  // only that of starting it.
  virtual Status ShowFolder(const std::string& folder) const = 0;
};

// Starts "explorer.exe" (Windows) or "xdg-open" (elsewhere) with the folder as
// its only argument through `runner`. The runner's wait for the program
// happens on a thread of its own, so the caller never waits for the file
// manager; `runner` must outlive every such thread.
class ProcessFileRevealer : public FileRevealer {
 public:
  explicit ProcessFileRevealer(const ProcessRunner& runner) : runner_(runner) {}
  Status ShowFolder(const std::string& folder) const override;

  // The program started for a folder on this platform.
  static const char* Program();

 private:
  const ProcessRunner& runner_;
};

// The revealer of this machine, over SystemProcessRunner().
const FileRevealer& SystemFileRevealer();

}  // namespace platform
