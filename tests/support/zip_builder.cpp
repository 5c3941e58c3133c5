/*
 * Builds ZIP archives in memory with libarchive and hashes byte strings to SHA-256 hex for tests.
 * MakeZip streams its entries through Append into one string, closes the writer so that the
 * central directory gets written, and only then lets setUnixMode patch that directory for
 * character devices. The patch overwrites bytes in place and never changes the length, so the
 * offsets stored in the archive stay right.
 */
#include "tests/support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace testing_support {
namespace {

// Goes from the highest byte down, so the bytes 34 12 with width 2 give 0x12 and then 0x1234. The
// unsigned cast keeps bytes from 0x80 up from being sign-extended, and at() throws when the field
// runs past the end.
uint32_t readLE(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  }
  return value;
}

void writeLE32(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Sets the Unix mode of the central directory entry named `name`. The ZIP
// writer only makes files, folders and links; readers that trust the central
// directory take the type from there.
void setUnixMode(std::string& zip, const std::string& name, uint32_t mode) {
  // The end record sits last, so the search runs backwards. It holds the entry count at offset 10
  // and the start of the central directory at 16.
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("zip without an end record");
  const uint32_t entries = readLE(zip, end + 10, 2);
  size_t at = readLE(zip, end + 16, 4);
  for (uint32_t i = 0; i < entries; ++i) {
    if (zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) {
      throw std::runtime_error("zip central directory out of step");
    }
    const size_t name_size = readLE(zip, at + 28, 2);
    if (zip.compare(at + 46, name_size, name) == 0) {
      zip.at(at + 5) = 3;  // made on Unix: the high half of the attributes is the mode
      // S_IFCHR|0644 is 0x21A4, so the field becomes 0x21A40000.
      writeLE32(zip, at + 38, mode << 16);
      return;
    }
    // A central header is 46 fixed bytes, then the name, the extra field and the comment, whose
    // lengths stand at 28, 30 and 32.
    at += 46 + name_size + readLE(zip, at + 30, 2) + readLE(zip, at + 32, 2);
  }
  throw std::runtime_error("zip entry not found: " + name);
}

la_ssize_t Append(archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  // Reporting the full length tells libarchive that nothing is left to hand in again.
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // A last block of 1 byte keeps libarchive from padding the archive with zeros.
  archive_write_set_bytes_in_last_block(writer, 1);
  if (archive_write_open(writer, &out, nullptr, &Append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(writer));
  }
  for (const ZipEntry& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.name.c_str());
    switch (item.kind) {
      case ZipEntry::Kind::kFile:
      case ZipEntry::Kind::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
        break;
      case ZipEntry::Kind::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case ZipEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, item.content.c_str());
        break;
    }
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(writer));
    }
    if (item.kind != ZipEntry::Kind::kDirectory && item.kind != ZipEntry::Kind::kSymlink &&
        !item.content.empty()) {
      archive_write_data(writer, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing flushes the central directory into the string, which setUnixMode needs below.
  archive_write_close(writer);
  archive_write_free(writer);
  for (const ZipEntry& item : entries) {
    if (item.kind == ZipEntry::Kind::kCharDevice) setUnixMode(out, item.name, S_IFCHR | 0644);
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), sum, &size, EVP_sha256(), nullptr);
  std::string hex;
  // Two digits with a leading zero keep the width fixed: byte 0x0a gives "0a", and 32 bytes give
  // 64 digits.
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

}  // namespace testing_support
