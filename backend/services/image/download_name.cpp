/*
 * Builds the file name under which a browser saves a task's picture. The file's leading bytes
 * decide the extension, with the stored name's suffix as the fallback, and the prompt is reduced
 * to words joined by hyphens that stand before the task number. A missing or unreadable file is no
 * error here: it yields no bytes, so the fallback decides.
 */
#include "backend/services/image/download_name.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include <fmt/format.h>

#include "backend/platform/file_paths.h"

namespace services {
namespace {

constexpr size_t kMaxNameCharacters = 40;
constexpr size_t kSniffBytes = 16;

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one.
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before any further byte is read, as the sequence may be cut off at the end of the
  // text.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms are refused too: C1 81 decodes to 0x41, below the 0x80 that two bytes must
  // reach.
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // Characters that separate words or are not shown count as separators.
  if (code < 0xA0 || code == 0x3000 || (code >= 0x2000 && code <= 0x206F) ||
      (code >= 0x3001 && code <= 0x3003) || (code >= 0xFF00 && code <= 0xFF0F)) {
    return 0;
  }
  return length;
}

// Letters and digits of the prompt, every other run as one "-".
std::string promptWords(std::string_view prompt) {
  std::string words;
  size_t characters = 0;
  bool gap = false;
  while (!prompt.empty() && characters < kMaxNameCharacters) {
    const unsigned char c = static_cast<unsigned char>(prompt.front());
    size_t length = 0;
    if (c < 0x80) {
      length = std::isalnum(c) ? 1 : 0;
    } else {
      length = utf8SequenceLength(prompt);
    }
    if (length == 0) {
      // A gap is written only once a further character follows, so "Red, blue!" becomes
      // "Red-blue". Skipping one byte is enough: the rest of a longer separator are continuation
      // bytes, which start no sequence and extend the same gap.
      gap = !words.empty();
      prompt.remove_prefix(1);
      continue;
    }
    if (gap) {
      words += '-';
      ++characters;
      gap = false;
    }
    words.append(prompt.substr(0, length));
    ++characters;
    prompt.remove_prefix(length);
  }
  while (words.ends_with('-')) words.pop_back();
  return words;
}

}  // namespace

std::string PictureExtension(std::string_view head) {
  auto at = [&](size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "\xff\xd8\xff")) return "jpg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  // RIFF is a container for other formats as well, so the type at byte 8 has to match too.
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  return "";
}

std::string ImageDownloadName(std::string_view prompt, int64_t taskID, const std::string& path) {
  std::string head(kSniffBytes, '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A short or missing file gives fewer bytes than asked for, and the zero filling must not be
  // sniffed.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  std::string extension = PictureExtension(head);
  if (extension.empty()) {
    // Not a picture format we know: the file's own extension, if it has one.
    const std::string name = platform::LastPathElement(path);
    const size_t dot = name.rfind('.');
    // A name such as ".png" has no suffix, as its only dot comes first.
    if (dot != std::string::npos && dot > 0) extension = promptWords(name.substr(dot + 1));
  }
  std::string words = promptWords(prompt);
  std::string name =
      words.empty() ? fmt::format("image_{}", taskID) : fmt::format("{}_{}", words, taskID);
  if (!extension.empty()) name += "." + extension;
  return name;
}

}  // namespace services
