// The chat stream's server-sent-event lines: each "data:" line's payload is
// read as an answer chunk and searched for a picture and for text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/services/image/image_answer.h"
#include "backend/services/image/stream_lines.h"
#include "tests/fuzz/fuzz_check.h"

// Cuts the input at newlines and takes each line through payload, JSON parse and the two
// extractors. A line that fails a step is dropped and the loop moves on, as a reader of a live
// stream has to.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a newline the rest must become empty: npos + 1 wraps to 0, and the same line would
    // come round forever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto payload = services::sseDataFromLine(line);
    if (!payload) continue;
    FUZZ_CHECK(platform::TrimSpace(*payload) == *payload);
    // The payload is an unchanged piece of its line.
    FUZZ_CHECK(line.find(*payload) != std::string_view::npos);
    auto chunk = platform::ParseOutsideJSON(*payload);
    if (!chunk.ok()) continue;
    auto found = services::extractGeneratedImage(*chunk, "https://upstream.example/v1");
    FUZZ_CHECK(found.image.empty() || found.image.starts_with("data:") ||
               found.image.starts_with("http"));
    (void)services::extractGeneratedText(*chunk);
  }
  return 0;
}
