/*
 * Splits uploaded file names and reduces their stems to a small ASCII set, walking the stem one
 * UTF-8 sequence at a time.
 */
#include "backend/services/reflib/file_name.h"

#include <algorithm>
#include <cstdint>

namespace services {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there do not form one.
size_t utf8SequenceLength(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty; the loop in sanitizeFilename ensures
  // that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t length = 0;
  uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  // Keeps the payload bits of the lead byte: for length 3 the mask is 0x7F >> 3 = 0x0F.
  uint32_t code = b0 & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end; C0 80 decodes to 0, below
  // its minimum of 0x80.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool isSafeNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string_view FileNameExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos && slash > dot) return {};
  return name.substr(dot);
}

std::string sanitizeFilename(std::string_view name) {
  std::string_view stem = name.substr(0, name.size() - FileNameExtension(name).size());
  // The limit counts bytes: of seven three-byte characters, six survive whole and two bytes
  // remain, giving 6 + 2 = 8 underscores.
  stem = stem.substr(0, std::min<size_t>(stem.size(), 20));
  std::string out;
  while (!stem.empty()) {
    const size_t length = utf8SequenceLength(stem);
    if (length == 1 && isSafeNameByte(stem[0])) {
      out += stem[0];
    } else {
      out += '_';
    }
    // An invalid byte still moves on by one, or the loop would not end.
    stem.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

}  // namespace services
