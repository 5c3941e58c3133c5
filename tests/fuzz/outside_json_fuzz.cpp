// Outside JSON: whatever the fast parser reads comes out exactly as
// nlohmann's own parser reads it (types included), and whatever it refuses
// gets nlohmann's answer and error text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/json.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/support/json_shape.h"

namespace {

struct TooDeep {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = platform::ParseOutsideJSON(text);
  auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= platform::kMaxOutsideJSONDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    nlohmann::json want = nlohmann::json::parse(text, limit);
    FUZZ_CHECK(got.ok());
    FUZZ_CHECK(testing_support::JSONShape(*got) == testing_support::JSONShape(want));
  } catch (const TooDeep&) {
    FUZZ_CHECK(!got.ok() && got.message() == platform::kOutsideJSONTooDeep);
  } catch (const nlohmann::json::exception& e) {
    FUZZ_CHECK(!got.ok());
    FUZZ_CHECK(std::string_view(e.what()).ends_with(got.message()));
  }
  return 0;
}
