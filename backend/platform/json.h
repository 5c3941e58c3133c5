#pragma once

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

}  // namespace platform
