#include "backend/services/image/std_base64.h"

#include <fmt/format.h>

#include "backend/platform/base64.h"

namespace services {
namespace {

// Why a Base64 text did not decode, with the first offending byte as the
// standard decoders report it.
std::string base64Failure(std::string_view text) {
  size_t data = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!alphabet) return fmt::format("illegal base64 data at input byte {}", i);
    ++data;
  }
  return fmt::format("illegal base64 data at input byte {}", data == 0 ? 0 : text.size() - 1);
}

}  // namespace

platform::Result<std::string> DecodeStdBase64(std::string_view text) {
  auto bytes = platform::Base64Decode(text);
  if (!bytes) return platform::Error{base64Failure(text)};
  return std::move(*bytes);
}

}  // namespace services
