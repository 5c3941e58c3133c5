#include "backend/platform/strings.h"

#include <charconv>

namespace platform {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

namespace {

// The UTF-8 forms of the white space characters beyond ASCII: next line,
// no-break space, ogham space, the typographic spaces U+2000 to U+200A, the
// line and paragraph separators, narrow no-break, medium mathematical and
// ideographic space (the full-width space of Chinese input methods).
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

// The length of the white space character that `s` starts with (or, with
// `at_end`, ends with); 0 for none.
size_t spaceLength(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  if (IsSpace(at_end ? s.back() : s.front())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (at_end ? s.ends_with(space) : s.starts_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpaceView(std::string_view s) {
  while (size_t n = spaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = spaceLength(s, true)) s.remove_suffix(n);
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<int64_t> LeadingInteger(std::string_view s) {
  size_t end = 0;
  if (end < s.size() && (s[end] == '-' || s[end] == '+')) ++end;
  size_t digits_start = end;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == digits_start) return std::nullopt;
  std::string_view number = s.substr(0, end);
  if (number.front() == '+') number.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace platform
