#pragma once

#include <string>
#include <string_view>

namespace services {

// The page key for a raw key: trimmed, "/" removed at both ends, lower-cased,
// every run of characters outside a-z, 0-9, "_" and "-" made one "-", "-"
// removed at both ends, at most 80 characters. Empty means invalid.
std::string sanitizePageCacheKey(std::string_view key);

}  // namespace services
