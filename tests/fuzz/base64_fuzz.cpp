// Standard Base64: any text decodes or is refused without harm, and what
// decodes comes back from encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/base64.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = platform::Base64Decode(input);
  if (decoded) {
    std::string encoded = platform::Base64Encode(*decoded);
    auto again = platform::Base64Decode(encoded);
    FUZZ_CHECK(again && *again == *decoded);
    FUZZ_CHECK(decoded->size() <= input.size());
  }
  std::string encoded = platform::Base64Encode(input);
  FUZZ_CHECK(encoded.size() % 4 == 0);
  auto round = platform::Base64Decode(encoded);
  FUZZ_CHECK(round && *round == input);
  return 0;
}
