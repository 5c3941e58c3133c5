#include "backend/platform/filesystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace platform {

std::optional<std::string> CurrentDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return path.string();
}

std::optional<std::string> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path.string();
}

}  // namespace platform

namespace platform {

std::optional<std::string> SettledFolderStamp(const std::string& dir) {
  constexpr std::chrono::seconds kSettleTime{2};
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - modified < kSettleTime) return std::nullopt;
  return fmt::format("{}:{}:{}.{:09d}", info.st_dev, info.st_ino, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

void CreateOwnerOnlyFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
