/*
 * Writes a file under a temporary name and moves it to its final one as the last step. Opening
 * comes first: writing, restarting and committing fail without an open descriptor. The descriptor
 * and the temporary path are tracked separately, so cleanup still removes the file once the
 * descriptor is closed.
 */
#include "backend/platform/pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "backend/platform/file_paths.h"

namespace platform {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

PendingFile::~PendingFile() { Discard(); }

Status PendingFile::Open(const std::string& final_path) {
  Discard();
  final_ = final_path;
  const std::string folder = ParentDir(final_path);
  const std::string name = LastPathElement(final_path);
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = JoinPath(folder, fmt::format(".{}.{:08x}.part", name, device()));
    // O_EXCL refuses a name that already exists, so another writer's file is not reused; only that
    // refusal leads to a new random name.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = candidate;
      return Ok();
    }
    if (errno != EEXIST) return Error{fmt::format("open {}: {}", candidate, errnoText(errno))};
  }
  return Error{fmt::format("open {}: {}", final_path, errnoText(EEXIST))};
}

Status PendingFile::Restart() {
  if (fd_ < 0) return Error{fmt::format("write {}: file not open", final_)};
  // Truncating does not move the offset; without the seek the next write would leave a gap of
  // zeros at the start.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    return Error{fmt::format("truncate {}: {}", final_, errnoText(errno))};
  }
  return Ok();
}

Status PendingFile::Write(std::string_view data) {
  if (fd_ < 0) return Error{fmt::format("write {}: file not open", final_)};
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error{fmt::format("write {}: {}", final_, errnoText(errno))};
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status PendingFile::Commit() {
  if (fd_ < 0) return Error{fmt::format("write {}: file not open", final_)};
  // Flushed before the rename, so that a crash leaves either no file or the
  // whole one under the final name.
  if (::fsync(fd_) != 0) return Error{fmt::format("sync {}: {}", final_, errnoText(errno))};
  // The process umask must not narrow the mode readers rely on.
  (void)::fchmod(fd_, 0644);
  int fd = fd_;
  // Cleared before closing, so that Discard cannot close the same number again after a failure.
  fd_ = -1;
  if (::close(fd) != 0) return Error{fmt::format("close {}: {}", final_, errnoText(errno))};
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    return Error{fmt::format("rename {}: {}", final_, errnoText(errno))};
  }
  // The temporary name is gone now; Discard must not unlink it.
  temp_.clear();
  return Ok();
}

void PendingFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace platform
