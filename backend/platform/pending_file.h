#pragma once

#include <string>
#include <string_view>

#include "backend/platform/result.h"

namespace platform {

// A file written beside its final name under a hidden temporary name and
// renamed into place once complete, so that readers of the folder never see
// it half-written; removed again unless committed.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file in the folder of `final_path`.
  Status Open(const std::string& final_path);
  // Drops everything written so far, for a download that starts again.
  Status Restart();
  Status Write(std::string_view data);
  // Flushes to disk, gives the file mode 0644 and renames it into place.
  Status Commit();

 private:
  void Discard();

  std::string final_;
  std::string temp_;
  int fd_ = -1;
};

}  // namespace platform
