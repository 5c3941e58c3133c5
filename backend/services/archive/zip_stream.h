#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/models/time.h"
#include "backend/platform/result.h"

struct archive;

namespace services {

// Writes a ZIP archive front to back into an output function, so that it can
// be sent while it is being made: entries are Deflate-compressed, carry the
// modification time they are given and their sizes follow their data, names
// are UTF-8 (and flagged so when not plain ASCII). At most one block of compressed output
// is held at a time, whatever the size of the archive.
class ZipStreamWriter {
 public:
  // Receives the archive's bytes in order; returning false (the reader is
  // gone) makes every later call fail.
  using Output = std::function<bool(std::string_view bytes)>;

  explicit ZipStreamWriter(Output output);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Starts a new file entry, ending the one before. `modified` (Unix
  // seconds) is the time unpacking gives the file; without one, unpackers
  // show 1 January 1980.
  platform::Status OpenEntry(const std::string& name,
                             std::optional<int64_t> modified = std::nullopt);
  // Appends to the open entry.
  platform::Status Write(std::string_view data);
  // Ends the last entry and writes the central directory.
  platform::Status Finish();

  // False once the output refused bytes.
  bool OutputAlive() const { return output_alive_; }

 private:
  friend struct ZipOutputAccess;
  bool HandOn(std::string_view block);
  platform::Status Failure(std::string_view what);

  Output output_;
  struct archive* archive_ = nullptr;
  bool output_alive_ = true;
  bool entry_open_ = false;
  bool finished_ = false;
};

// A file's modification time in Unix seconds, for its entry; nothing when
// the file cannot be looked at.
std::optional<int64_t> FileModifiedTime(const std::string& path);

// The time of an entry fetched from an address, in Unix seconds: the task's
// completion time, else its last update; nothing when neither is set.
std::optional<int64_t> TaskEntryTime(const std::optional<models::Time>& completed,
                                     models::Time updated);

}  // namespace services
