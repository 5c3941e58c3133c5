#pragma once

#include <string>
#include <vector>

namespace testing_support {

// One entry of a test ZIP archive.
struct ZipEntry {
  // kCharDevice: a character device (Unix mode S_IFCHR|0644 in the central
  // directory), as no honest package holds.
  enum class Kind { kFile, kDirectory, kSymlink, kCharDevice };
  std::string name;
  std::string content;  // the file's bytes, or the link's target
  Kind kind = Kind::kFile;
};

// The bytes of a ZIP archive holding `entries` in order, written by
// libarchive.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// The SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::string& data);

}  // namespace testing_support
