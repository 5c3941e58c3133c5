#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// White space as the upstream's and the pages' texts use it: ASCII blanks,
// tabs, line breaks, vertical tab and form feed.
bool IsSpace(char c);
// The text without the white space around it: the ASCII blanks above and the
// Unicode spaces (no-break, ideographic and the like) in UTF-8.
std::string TrimSpace(std::string_view s);
// The same, as a view into `s`: nothing is copied.
std::string_view TrimSpaceView(std::string_view s);
std::string ToLower(std::string_view s);
std::vector<std::string> Split(std::string_view s, char separator);

// Reads a decimal integer from the start of `s` (an optional sign, then
// digits); "3105abc" reads as 3105. Nothing when no digit starts the text or
// the value does not fit.
std::optional<int64_t> LeadingInteger(std::string_view s);

// The whole text as a decimal integer with an optional sign ("+5", "-5"),
// nothing otherwise.
std::optional<int64_t> ParseInteger(std::string_view s);

}  // namespace platform
