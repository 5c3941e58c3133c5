// The assistant's answer readers: an upstream answer parsed as outside JSON,
// then read for its error, its chat text, its texts and its picture; the
// same bytes as free text and as one image value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/json.h"
#include "backend/services/assistant/answer_extract.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBase = "https://upstream.example/v1";

bool isImageReference(const std::string& image) {
  return image.empty() || image.starts_with("data:") || image.starts_with("http://") ||
         image.starts_with("https://");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto answer = platform::ParseOutsideJSON(input); answer.ok()) {
    (void)services::extractAPIError(*answer, 0, input);
    (void)services::extractAPIError(*answer, 502, input);
    (void)services::extractChatText(*answer);
    (void)services::extractTextRecursive(*answer);
    const services::ResponseMedia media = services::extractResponseMedia(*answer, kBase);
    FUZZ_CHECK(isImageReference(media.image));
    std::vector<std::string> texts;
    FUZZ_CHECK(isImageReference(services::findMediaRecursive(*answer, kBase, texts)));
    for (const std::string& text : texts) FUZZ_CHECK(!text.empty());
  }
  FUZZ_CHECK(isImageReference(services::extractImageURL(input, kBase)));
  FUZZ_CHECK(isImageReference(services::normalizeImageValue(input, kBase)));
  return 0;
}
