// An uploaded picture's name becomes the stem of its stored file: whatever
// the name holds, the stem is at most 20 bytes of ASCII letters, digits,
// "-" and "_", so it cannot name another folder or a hidden file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/services/reflib/file_name.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string stem = services::sanitizeFilename(input);
  FUZZ_CHECK(stem.size() <= 20);
  for (char c : stem) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-');
  }
  FUZZ_CHECK(services::sanitizeFilename(stem) == stem);
  return 0;
}
