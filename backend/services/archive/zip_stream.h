#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backend/platform/result.h"

struct archive;

namespace services {

// Writes a ZIP archive front to back into an output function, so that it can
// be sent while it is being made: entries are Deflate-compressed, carry no
// modification time and their sizes follow their data, names are UTF-8 (and
// flagged so when not plain ASCII). At most one block of compressed output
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

  // Starts a new file entry, ending the one before.
  platform::Status OpenEntry(const std::string& name);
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

}  // namespace services
