// The image answer readers: an upstream answer parsed as outside JSON, then
// searched for its picture and its error text; the same bytes read as free
// text and as one answer value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/json.h"
#include "backend/services/image/image_result.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBase = "https://upstream.example/v1";

// The readers promise an absolute web address or a data address, or nothing.
bool IsImageReference(const std::string& image) {
  return image.empty() || image.starts_with("data:") || image.starts_with("http://") ||
         image.starts_with("https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto answer = platform::ParseOutsideJSON(input); answer.ok()) {
    services::ExtractedImage found = services::extractGeneratedImage(*answer, kBase);
    FUZZ_CHECK(IsImageReference(found.image));
    (void)services::imageAPIError(*answer, 500);
    (void)services::imageAPIError(*answer, 0);
  }
  FUZZ_CHECK(IsImageReference(services::extractGeneratedImageFromText(input, kBase)));
  FUZZ_CHECK(IsImageReference(services::normalizeGeneratedImageValue(input, kBase)));
  std::string utf8 = services::validUTF8(input);
  FUZZ_CHECK(services::validUTF8(utf8) == utf8);
  if (auto decoded = services::decodeStdBase64(input); decoded.ok()) {
    FUZZ_CHECK(decoded->size() <= input.size());
  }
  return 0;
}
