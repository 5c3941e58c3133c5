#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace platform {

// The deepest nesting of arrays and objects accepted from outside. Copying,
// printing and comparing a parsed value recurse once per level, so a deeper
// document could exhaust the stack long after it was read.
inline constexpr int kMaxOutsideJSONDepth = 512;

// The error text of a document nested too deeply.
inline constexpr std::string_view kOutsideJSONTooDeep = "JSON nesting deeper than 512 levels";

// Parses JSON that came from outside the process (request bodies, upstream and
// plugin answers). Refuses nesting deeper than kMaxOutsideJSONDepth. The error
// is the parser's own text, without the library's bracketed prefix.
Result<nlohmann::json> ParseOutsideJSON(std::string_view text);

// JSON text with every "<", ">" and "&" written as a \u escape, so the text
// can sit inside a page's markup. The three never occur outside strings in
// JSON text, so this escapes exactly the string contents.
std::string EscapeMarkupInJSON(std::string_view json);

}  // namespace platform
