/*
 * Unpacks a ZIP through libarchive in one pass, writing each file before the next header is read.
 * An entry's name is cleaned first, then its type and the allow list are checked, then the
 * declared size, and only after that is anything created for it on disk. The first failure returns
 * at once and leaves the files already written, so the destination is complete only when the
 * result is Ok.
 */
#include "backend/services/update/app_update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace services {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "应用更新包解压后超过允许大小";
constexpr const char* kUnpackFailed = "解压应用更新文件失败";

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string errnoText(int err) { return std::strerror(err); }

// Owns one descriptor, so that the early returns during unpacking close it too. -1 stands for
// closed; copying is barred because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool Close() {
    // Clearing fd_ first keeps the destructor from closing the number again, when another open may
    // already have been given it.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked: if 4 of 10 are taken, data moves on by 4 and size drops
// to 6. An interrupted call is simply repeated.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

platform::Status extractAppUpdatePackage(const std::string& packageFile,
                                         const std::string& destination, int64_t maxUnpackedBytes) {
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  if (!reader) return platform::Error{"打开应用更新包失败: out of memory"};
  // The seekable reader takes names, sizes and types from the central
  // directory, as other ZIP readers do.
  archive_read_support_format_zip_seekable(reader.get());
  if (archive_read_open_filename(reader.get(), packageFile.c_str(), 65536) != ARCHIVE_OK) {
    return platform::Error{std::string("打开应用更新包失败: ") +
                           archive_error_string(reader.get())};
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return platform::Error{"创建应用更新暂存目录失败: " + ec.message()};
  ::chmod(destination.c_str(), 0755);

  // Both totals run over the whole archive, not per file. With a limit of 100, files declaring 60
  // and 50 bytes fail at the second header, before that file is created; a sum of exactly 100
  // passes.
  int64_t declared_total = 0;
  int64_t written_total = 0;
  const fs::path root(destination);
  archive_entry* entry = nullptr;
  while (true) {
    int read = archive_read_next_header(reader.get(), &entry);
    if (read == ARCHIVE_EOF) break;
    if (read != ARCHIVE_OK && read != ARCHIVE_WARN) {
      return platform::Error{std::string("打开应用更新包失败: ") +
                             archive_error_string(reader.get())};
    }
    const char* raw_name = archive_entry_pathname(entry);
    // A missing name is passed as "", which the cleaning refuses as an empty path.
    auto clean = cleanAppUpdateArchivePath(raw_name == nullptr ? "" : raw_name);
    if (!clean.ok()) return clean.error();

    const mode_t type = archive_entry_filetype(entry);
    // Folders are made from the parents of the files, so directory entries can be skipped and
    // empty ones never appear. Their names have been checked by now, so a bad one still fails the
    // package.
    if (type == AE_IFDIR) continue;
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) {
      return platform::Error{"应用更新包不允许符号链接: " + *clean};
    }
    // Hard links, devices, pipes: nothing but plain files comes in.
    if (type != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        !isAllowedAppUpdateFile(*clean)) {
      return platform::Error{"应用更新包包含不允许的文件: " + *clean};
    }
    // An entry without a declared size adds nothing here and is counted only as it is written.
    if (archive_entry_size_is_set(entry)) declared_total += archive_entry_size(entry);
    if (declared_total > maxUnpackedBytes) return platform::Error{kTooLarge};

    fs::path target = root / fs::path(*clean);
    fs::path relative = target.lexically_relative(root);
    if (relative.empty() || relative == ".." || relative.string().starts_with("../")) {
      return platform::Error{kAppUpdateEscapingPath};
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return platform::Error{"创建应用更新目录失败: " + ec.message()};

    const mode_t mode = *clean == kAppUpdateServerExecutable ? 0755 : 0644;
    // Never through a link that something else put there.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return platform::Error{"写入应用更新文件失败: " + errnoText(errno)};
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t position = 0;
    while (true) {
      int status = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return platform::Error{kUnpackFailed};
      // Sparse holes are written as zeros: the target is a plain file.
      if (offset > position) {
        // ftruncate fills the gap with zeros but does not move the write position, so the seek is
        // needed as well. With position 1000 and offset 4096, the 3096 zeros count towards the
        // limit.
        if (::ftruncate(out.get(), offset) != 0 || ::lseek(out.get(), offset, SEEK_SET) < 0) {
          return platform::Error{kUnpackFailed};
        }
        written_total += offset - position;
      }
      written_total += static_cast<int64_t>(size);
      // A declared size may lie: what is written counts as well.
      if (written_total > maxUnpackedBytes) return platform::Error{kTooLarge};
      if (!writeAll(out.get(), static_cast<const char*>(block), size)) {
        return platform::Error{kUnpackFailed};
      }
      position = offset + static_cast<la_int64_t>(size);
    }
    // The mode given to open is narrowed by the umask and ignored for a file that already exists,
    // so it is set again here: under umask 077, 0644 would have become 0600. Closing explicitly
    // lets an error reported only at close fail the update.
    if (::fchmod(out.get(), mode) != 0 || !out.Close()) return platform::Error{kUnpackFailed};
  }
  if (archive_read_close(reader.get()) != ARCHIVE_OK) return platform::Error{kUnpackFailed};
  return platform::Ok();
}

}  // namespace services
