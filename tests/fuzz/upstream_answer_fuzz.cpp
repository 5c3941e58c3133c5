// The readers of an upstream's answers, for image generation and for the
// assistant: an answer parsed as outside JSON, then read for its error, its
// texts and its picture; the same bytes as free text and as one image value.
// Both readers walk the answer the same way, and both may only hand back an
// absolute web address or a data address, or nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/json.h"
#include "backend/services/assistant/answer_extract.h"
#include "backend/services/image/image_answer.h"
#include "backend/services/image/std_base64.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBase = "https://upstream.example/v1";

bool isImageReference(const std::string& image) {
  return image.empty() || image.starts_with("data:") || image.starts_with("http://") ||
         image.starts_with("https://");
}

void readAsImageAnswer(const nlohmann::json& answer) {
  const services::ExtractedImage found = services::extractGeneratedImage(answer, kBase);
  FUZZ_CHECK(isImageReference(found.image));
  (void)services::imageAPIError(answer, 500);
  (void)services::imageAPIError(answer, 0);
}

void readAsAssistantAnswer(const nlohmann::json& answer, std::string_view raw) {
  (void)services::extractAPIError(answer, 0, raw);
  (void)services::extractAPIError(answer, 502, raw);
  (void)services::extractChatText(answer);
  (void)services::extractTextRecursive(answer);
  const services::ResponseMedia media = services::extractResponseMedia(answer, kBase);
  FUZZ_CHECK(isImageReference(media.image));
  std::vector<std::string> texts;
  FUZZ_CHECK(isImageReference(services::findMediaRecursive(answer, kBase, texts)));
  for (const std::string& text : texts) FUZZ_CHECK(!text.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto answer = platform::ParseOutsideJSON(input); answer.ok()) {
    readAsImageAnswer(*answer);
    readAsAssistantAnswer(*answer, input);
  }
  FUZZ_CHECK(isImageReference(services::extractGeneratedImageFromText(input, kBase)));
  FUZZ_CHECK(isImageReference(services::normalizeGeneratedImageValue(input, kBase)));
  FUZZ_CHECK(isImageReference(services::extractImageURL(input, kBase)));
  FUZZ_CHECK(isImageReference(services::normalizeImageValue(input, kBase)));
  const std::string utf8 = services::ValidUTF8(input);
  FUZZ_CHECK(services::ValidUTF8(utf8) == utf8);
  if (auto decoded = services::DecodeStdBase64(input); decoded.ok()) {
    FUZZ_CHECK(decoded->size() <= input.size());
  }
  return 0;
}
