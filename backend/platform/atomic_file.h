#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace platform {

struct AtomicWriteOptions {
  // Permission bits of the new file, whatever the process's umask.
  unsigned mode = 0644;
  // Runs after the bytes are on disk and before the rename. Returning false
  // gives up there: the temporary file is removed and the earlier content
  // under the final name stays untouched (a caller's last check, or a test
  // standing in for a crash at that point).
  std::function<bool()> before_rename;
};

// Writes `data` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so that readers see either the earlier content or
// all of the new one, never a part. Errors name the step and the path.
Status WriteFileAtomically(const std::string& path, std::string_view data,
                           const AtomicWriteOptions& options = {});

}  // namespace platform
