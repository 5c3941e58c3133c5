// The page-cache key a page sends becomes a file name under the user's
// cache folder: whatever it holds, the result is empty (refused) or a short
// name of lower-case letters, digits, "_" and "-" that cannot leave the
// folder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/services/page_cache/cache_key.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string key = services::sanitizePageCacheKey(input);
  FUZZ_CHECK(key.size() <= 80);
  for (char c : key) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (!key.empty()) FUZZ_CHECK(key.front() != '-');
  return 0;
}
