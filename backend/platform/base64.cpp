#include "backend/platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  // The bulk of a picture: whole quanta of four alphabet characters, decoded
  // straight into place. Line ends, padding and anything wrong go to the
  // careful loop below, from the quantum where they appear.
  char* write = out.data();
  size_t start = 0;
  for (; start + 4 <= text.size(); start += 4) {
    const int32_t a = kDecode[static_cast<unsigned char>(text[start])];
    const int32_t b = kDecode[static_cast<unsigned char>(text[start + 1])];
    const int32_t c = kDecode[static_cast<unsigned char>(text[start + 2])];
    const int32_t d = kDecode[static_cast<unsigned char>(text[start + 3])];
    if ((a | b | c | d) < 0) break;
    const uint32_t quantum = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    write[0] = static_cast<char>(quantum >> 16);
    write[1] = static_cast<char>((quantum >> 8) & 0xFF);
    write[2] = static_cast<char>(quantum & 0xFF);
    write += 3;
  }
  out.resize(static_cast<size_t>(write - out.data()));
  text.remove_prefix(start);
  uint32_t quantum = 0;
  int filled = 0;   // sextets in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  bool finished = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    // Nothing may follow a padded final quantum.
    if (finished) return std::nullopt;
    if (c == '=') {
      // Padding only completes a quantum that holds at least two sextets.
      if (filled + padding < 2) return std::nullopt;
      ++padding;
      if (filled + padding == 4) {
        if (filled == 2) {
          out += static_cast<char>((quantum >> 4) & 0xFF);
        } else {
          out += static_cast<char>((quantum >> 10) & 0xFF);
          out += static_cast<char>((quantum >> 2) & 0xFF);
        }
        finished = true;
      }
      continue;
    }
    if (padding > 0) return std::nullopt;
    int8_t value = kDecode[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    quantum = (quantum << 6) | static_cast<uint32_t>(value);
    if (++filled == 4) {
      out += static_cast<char>((quantum >> 16) & 0xFF);
      out += static_cast<char>((quantum >> 8) & 0xFF);
      out += static_cast<char>(quantum & 0xFF);
      quantum = 0;
      filled = 0;
    }
  }
  // A quantum left open means missing padding.
  if (!finished && (filled != 0 || padding != 0)) return std::nullopt;
  return out;
}

}  // namespace platform
