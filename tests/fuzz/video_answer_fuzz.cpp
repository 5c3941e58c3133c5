// The video answer readers: an upstream answer body read as the runner reads
// it (object or raw text), its state, task id and finished address; the same
// bytes as free text and as one address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/strings.h"
#include "backend/services/video/video_answers.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kBase = "https://upstream.example/v1";

bool oneOf(const std::string& kind) {
  return kind.empty() || kind == "failure" || kind == "success" || kind == "pending";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const nlohmann::json answer = services::VideoAnswerObject(input);
  FUZZ_CHECK(answer.is_object());

  const services::VideoTaskState state = services::classifyVideoTaskStatus(answer);
  FUZZ_CHECK(oneOf(state.kind));
  FUZZ_CHECK(state.kind.empty() == state.state.empty());
  for (const std::string& word : services::collectVideoStatusCandidates(answer)) {
    FUZZ_CHECK(platform::TrimSpace(word) == word);
  }
  (void)services::isTransientVideoPollError(answer);

  const std::string id = services::videoTaskID(answer);
  FUZZ_CHECK(platform::TrimSpace(id) == id);
  (void)services::findVideoURL(answer, kBase);
  (void)services::extractVideoURLFromText(input, kBase);
  const std::string normalized = services::normalizeVideoURL(input, kBase);
  if (input.starts_with("/")) FUZZ_CHECK(normalized.starts_with(kBase));
  return 0;
}
