#include "backend/services/archive/zip_stream.h"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

namespace services {
namespace {

// Compressed output is handed on in blocks of this size.
constexpr int kBlockBytes = 64 * 1024;

}  // namespace

// The archive library's output callback, forwarding to the writer.
struct ZipOutputAccess {
  static la_ssize_t WriteBlock(struct archive*, void* self, const void* data, size_t size) {
    auto* writer = static_cast<ZipStreamWriter*>(self);
    if (!writer->HandOn(std::string_view(static_cast<const char*>(data), size))) return -1;
    return static_cast<la_ssize_t>(size);
  }
};

ZipStreamWriter::ZipStreamWriter(Output output) : output_(std::move(output)) {
  archive_ = archive_write_new();
  archive_write_set_format_zip(archive_);
  // Names are given as UTF-8; the writer flags the non-ASCII ones.
  archive_write_set_options(archive_, "zip:compression=deflate,zip:hdrcharset=UTF-8");
  archive_write_set_bytes_per_block(archive_, kBlockBytes);
  // No padding of the last block: the archive ends with its last byte.
  archive_write_set_bytes_in_last_block(archive_, 1);
  if (archive_write_open2(archive_, this, nullptr, &ZipOutputAccess::WriteBlock, nullptr,
                          nullptr) != ARCHIVE_OK) {
    output_alive_ = false;
  }
}

ZipStreamWriter::~ZipStreamWriter() {
  // archive_write_free closes an unfinished archive, which writes to the
  // output; an abandoned archive must not reach it any more.
  output_alive_ = false;
  output_ = nullptr;
  archive_write_free(archive_);
}

bool ZipStreamWriter::HandOn(std::string_view block) {
  if (!output_alive_ || !output_) return false;
  if (!output_(block)) output_alive_ = false;
  return output_alive_;
}

platform::Status ZipStreamWriter::Failure(std::string_view what) {
  const char* detail = archive_error_string(archive_);
  std::string message(what);
  if (detail != nullptr) message += std::string(": ") + detail;
  return platform::Error{message};
}

std::optional<int64_t> FileModifiedTime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_mtim.tv_sec);
}

std::optional<int64_t> TaskEntryTime(const std::optional<models::Time>& completed,
                                     models::Time updated) {
  const models::Time when = completed ? *completed : updated;
  if (when == models::Time{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

platform::Status ZipStreamWriter::OpenEntry(const std::string& name,
                                            std::optional<int64_t> modified) {
  if (finished_) return platform::Error{"zip: archive already finished"};
  if (!output_alive_) return platform::Error{"zip: output closed"};
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      &archive_entry_free);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  if (modified) archive_entry_set_mtime(entry.get(), static_cast<time_t>(*modified), 0);
  // Without a size the writer streams the entry and records its sizes after
  // the data.
  archive_entry_unset_size(entry.get());
  entry_open_ = false;
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK) {
    return Failure("zip: cannot open entry " + name);
  }
  entry_open_ = true;
  return platform::Ok();
}

platform::Status ZipStreamWriter::Write(std::string_view data) {
  if (!entry_open_) return platform::Error{"zip: no open entry"};
  while (!data.empty()) {
    la_ssize_t written = archive_write_data(archive_, data.data(), data.size());
    if (written <= 0) return Failure("zip: write failed");
    data.remove_prefix(static_cast<size_t>(written));
  }
  return platform::Ok();
}

platform::Status ZipStreamWriter::Finish() {
  if (finished_) return platform::Ok();
  finished_ = true;
  entry_open_ = false;
  if (archive_write_close(archive_) != ARCHIVE_OK) return Failure("zip: finish failed");
  return platform::Ok();
}

}  // namespace services
