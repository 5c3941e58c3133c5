/*
 * Wraps file system calls and reports failure through an empty optional or false, except
 * CreateOwnerOnlyFile(), which reports nothing. ForEachFolderEntry() gets each entry's type from
 * typeOf(), which needs a stat only when the listing leaves the type unknown.
 */
#include "backend/platform/filesystem.h"

#include <dirent.h>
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
          std::chrono::seconds(info.st_mtim.tv_sec) +
          std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
  // A folder changed at 10.0 s gives nothing at 11.5 s and a stamp from 12.0 s on. A modification
  // time in the future makes the age negative, so it gives nothing too.
  if (std::chrono::system_clock::now() - modified < kSettleTime) return std::nullopt;
  return fmt::format("{}:{}:{}.{:09d}", info.st_dev, info.st_ino, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec);
}

void CreateOwnerOnlyFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // O_EXCL makes the open fail on an existing file, so its content and mode stay as they are.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

namespace {

EntryType typeOf(int dir_fd, const dirent& entry) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryType::kFile;
    case DT_DIR:
      return EntryType::kFolder;
    case DT_LNK:
      return EntryType::kLink;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::kOther;
  }
  // Some file systems leave the type to a stat.
  struct stat info {};
  // Not following a link lets it come back as kLink, as it does from d_type. An entry removed
  // since it was listed counts as kOther.
  if (::fstatat(dir_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::kOther;
  if (S_ISREG(info.st_mode)) return EntryType::kFile;
  if (S_ISDIR(info.st_mode)) return EntryType::kFolder;
  if (S_ISLNK(info.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}

}  // namespace

bool ForEachFolderEntry(const std::string& dir,
                        const std::function<void(std::string_view, EntryType)>& visit) {
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return false;
  while (const dirent* entry = ::readdir(folder)) {
    // The view points into an entry that the next readdir() may overwrite, so `visit` must copy a
    // name it keeps.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    visit(name, typeOf(::dirfd(folder), *entry));
  }
  ::closedir(folder);
  return true;
}

}  // namespace platform
