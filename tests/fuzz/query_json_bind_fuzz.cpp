// Request targets (path and query) and JSON bodies bound into a record with
// every kind of member.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/strings.h"
#include "backend/web/bind.h"
#include "backend/web/server.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Splits each input at its first newline and tests two readers on the halves: the first line goes
// to ParseTarget and the query lookups, the rest to BindJSON. The halves are independent, so a
// refused target does not keep the body from being bound. Record is the binding's destination,
// with most value types present both plain and optional.
struct Record {
  std::string text;
  std::optional<std::string> maybe_text;
  int64_t number = 0;
  std::optional<int64_t> maybe_number;
  double real = 0;
  std::optional<double> maybe_real;
  bool flag = false;
  std::optional<bool> maybe_flag;
  std::vector<std::string> texts;
  std::optional<std::vector<std::string>> maybe_texts;
  std::vector<int64_t> numbers;
  // Takes raw JSON, so its shape and nesting come from the input; it is written out again after a
  // successful bind.
  nlohmann::json anything;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  // Without a newline, find gives npos and the whole input becomes the target, with an empty body;
  // "/a?page=2\n{}" gives "/a?page=2" and "{}".
  std::string_view target = input.substr(0, line_end);
  std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  web::Request request;
  request.target = std::string(target);
  if (web::detail::ParseTarget(request)) {
    FUZZ_CHECK(!request.path.empty());
    for (const char* name : {"page", "limit", "status", "id"}) {
      // Both integer readers get the raw value, numeric or not; their results are dropped because
      // refusing it is a valid outcome.
      if (auto value = request.Query(name)) {
        (void)platform::LeadingInteger(*value);
        (void)platform::ParseInteger(*value);
      }
    }
  }

  // Only "text" carries the true flag, and the non-empty check after a successful bind belongs to
  // that entry.
  auto bound = web::BindJSON<Record>(body, {
                                               {"text", &Record::text, true},
                                               {"maybe_text", &Record::maybe_text},
                                               {"number", &Record::number},
                                               {"maybe_number", &Record::maybe_number},
                                               {"real", &Record::real},
                                               {"maybe_real", &Record::maybe_real},
                                               {"flag", &Record::flag},
                                               {"maybe_flag", &Record::maybe_flag},
                                               {"texts", &Record::texts},
                                               {"maybe_texts", &Record::maybe_texts},
                                               {"numbers", &Record::numbers},
                                               {"anything", &Record::anything},
                                           });
  if (bound.ok()) {
    // A bind that succeeds with {"text":""} would abort here, while {"text":"a"} passes.
    FUZZ_CHECK(!bound->text.empty());
    // What was bound can be written out again: the depth cap keeps it shallow.
    (void)bound->anything.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    FUZZ_CHECK(!bound.message().empty());
  }
  return 0;
}
