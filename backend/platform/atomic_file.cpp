#include "backend/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view data,
                           const AtomicWriteOptions& options) {
  const fs::path final_path(path);
  std::random_device device;
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // A dot in front and a suffix of its own keep the temporary file from
    // ever being taken for a finished one.
    temp = final_path.parent_path() /
           fmt::format(".{}.{:08x}.part", final_path.filename().string(), device());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) {
      return Error{fmt::format("open {}: {}", temp.string(), errnoText(errno))};
    }
  }
  if (fd < 0) return Error{fmt::format("open {}: {}", path, errnoText(EEXIST))};

  auto fail = [&](const char* step) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return Error{fmt::format("{} {}: {}", step, path, errnoText(error))};
  };
  // The mode is set outright: the process's umask must not narrow it.
  if (::fchmod(fd, options.mode) != 0) return fail("chmod");
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The bytes reach the disk before the rename, so that a crash leaves the
  // earlier content or the whole new one under the final name.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    fd = -1;
    return fail("close");
  }
  fd = -1;
  if (options.before_rename && !options.before_rename()) {
    ::unlink(temp.c_str());
    return Error{fmt::format("rename {}: interrupted", path)};
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0) return fail("rename");
  return Ok();
}

}  // namespace platform
