// The multipart/form-data reader. The first line of the input is the
// Content-Type header, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/web/multipart.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  std::string_view content_type = input.substr(0, line_end);
  std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  if (auto boundary = web::MultipartBoundary(content_type)) {
    FUZZ_CHECK(!boundary->empty());
  }
  auto form = web::ParseMultipartView(content_type, body);
  if (form.ok()) {
    size_t total = 0;
    for (const auto& part : form->parts) {
      total += part.data.size() + part.name.size();
      // Parts are cut out of the body, never made up or copied.
      const std::string_view data = part.data;
      FUZZ_CHECK(data.empty() || (data.data() >= body.data() &&
                                  data.data() + data.size() <= body.data() + body.size()));
    }
    FUZZ_CHECK(total <= body.size());
    for (const auto& part : form->parts) {
      if (part.IsFile()) FUZZ_CHECK(form->File(part.name) != nullptr);
    }
  } else {
    FUZZ_CHECK(!form.message().empty());
  }
  return 0;
}
