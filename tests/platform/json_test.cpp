/*
 * Checks how JSON from outside is parsed: nesting is accepted up to a fixed limit, errors carry
 * readable text, and results match nlohmann's parser. Nested builds the deep inputs for the limit
 * tests, while the last test runs one long list of documents through both parsers and compares
 * acceptance and value.
 */
#include "backend/platform/json.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/json_shape.h"

namespace {

// Nested(2, '[', ']') gives "[[1]]": depth counts the containers, and the middle value adds no
// level.
std::string Nested(size_t depth, char open, char close, std::string_view middle = "1") {
  return std::string(depth, open) + std::string(middle) + std::string(depth, close);
}

TEST(OutsideJSONTest, AcceptsNestingUpToTheLimitAndRefusesOneMore) {
  const size_t limit = platform::kMaxOutsideJSONDepth;
  auto deepest = platform::ParseOutsideJSON(Nested(limit, '[', ']'));
  ASSERT_TRUE(deepest.ok()) << deepest.message();
  // What the limit protects: copying and printing the deepest accepted value.
  nlohmann::json copy = *deepest;
  EXPECT_EQ(copy.dump(), Nested(limit, '[', ']'));

  auto arrays = platform::ParseOutsideJSON(Nested(limit + 1, '[', ']'));
  ASSERT_FALSE(arrays.ok());
  EXPECT_EQ(arrays.message(), platform::kOutsideJSONTooDeep);

  std::string objects;
  // Counting from 0 up to and including limit opens limit + 1 objects, one more than allowed; the
  // closing braces below match that count, so depth is the sole reason to refuse.
  for (size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(limit + 1, '}');
  auto deep_objects = platform::ParseOutsideJSON(objects);
  ASSERT_FALSE(deep_objects.ok());
  EXPECT_EQ(deep_objects.message(), platform::kOutsideJSONTooDeep);
}

TEST(OutsideJSONTest, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  // Unclosed and closed million-level documents, mixed containers.
  for (const std::string& text : {std::string(1'000'000, '['), Nested(300'000, '[', ']'), [] {
                                    // Each round opens an array and an object, so 200,000 rounds
                                    // make 400,000 open levels.
                                    std::string mixed;
                                    for (int i = 0; i < 200'000; ++i) mixed += "[{\"k\":";
                                    return mixed;
                                  }()}) {
    auto parsed = platform::ParseOutsideJSON(text);
    ASSERT_FALSE(parsed.ok());
    // Two of these texts are also unfinished, yet the depth message wins: the limit is hit before
    // the parser reaches the missing end.
    EXPECT_EQ(parsed.message(), platform::kOutsideJSONTooDeep);
  }
}

TEST(OutsideJSONTest, SyntaxErrorsCarryTheParserTextWithoutItsPrefix) {
  // These are all shallow, so the refusal must be a syntax error and not the depth message.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{} extra"}) {
    auto parsed = platform::ParseOutsideJSON(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.message(), platform::kOutsideJSONTooDeep) << text;
    EXPECT_FALSE(parsed.message().empty()) << text;
    // nlohmann's exception texts begin with a bracketed tag such as
    // "[json.exception.parse_error.101]", so a leading bracket would mean the prefix was left on.
    EXPECT_NE(parsed.message().front(), '[') << parsed.message();
  }
  auto value = platform::ParseOutsideJSON(R"({"a":[1,{"b":null}],"c":"d"})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["a"][1]["b"], nullptr);
  EXPECT_EQ((*value)["c"], "d");
}

// Documents are read by a fast parser first; whatever it reads must come out
// exactly as nlohmann's own parser gives it, types included, and whatever it
// refuses must get nlohmann's answer.
TEST(OutsideJSONTest, EveryDocumentReadsAsNlohmannReadsIt) {
  // 3 << 20 is 3 MiB of text, far longer than the other documents, to make the parser's kept
  // memory grow.
  const std::string big_string = "\"" + std::string(3 << 20, 'A') + "\"";
  const std::string texts[] = {
      "0",
      "-0",
      "[-0, 0]",
      "-0.0",
      "1.0",
      "1e2",
      "1E400",
      "-1e-400",
      "0.1",
      "5e-324",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775807",
      "123456789012345678901234567890",
      std::string("\"a\x01\""),
      "\"\\ud800\"",
      "\"\\ud800\\udc00\"",
      "\"\\u0000\"",
      "\xEF\xBB\xBF{}",
      " {} ",
      "{}x",
      R"({"a":1,"a":2})",
      R"({"a":[1,{"b":2}],"a":{"c":3}})",
      R"({"a":{"c":3},"a":[1,{"b":2}]})",
      "\"\xff\"",
      "[1,]",
      "tru",
      "NaN",
      "[]",
      "{}",
      "\"\\/\"",
      "01",
      "\"\t\"",
      "",
      "null",
      "true",
      "false",
      R"([true,false,null,"x",-1,2.5])",
      R"({"data":[{"b64_json":"QUJD","revised_prompt":"灯塔"}],"created":1700000000})",
      big_string};
  // Twice, the second time backwards: the parser's memory is kept between
  // documents, and a short one read after a long one must read only itself.
  std::vector<std::string> order(std::begin(texts), std::end(texts));
  // The big string is last in the list and so first in the reversed half; the short documents that
  // follow it would show any leftover bytes.
  order.insert(order.end(), std::rbegin(texts), std::rend(texts));
  for (const std::string& text : order) {
    const auto got = platform::ParseOutsideJSON(text);
    // With exceptions turned off, nlohmann marks bad input as discarded instead of throwing, which
    // gives a plain yes or no to compare.
    const auto want = nlohmann::json::parse(text, nullptr, false);
    // Cut to 40 bytes so that a failure does not print megabytes.
    const std::string shown = text.substr(0, 40);
    ASSERT_EQ(got.ok(), !want.is_discarded()) << shown;
    if (got.ok()) {
      // nlohmann's == treats 1 and 1.0 as equal, so comparing the values directly would miss a
      // number read as the wrong type.
      EXPECT_EQ(testing_support::JSONShape(*got), testing_support::JSONShape(want)) << shown;
    }
  }
}

}  // namespace
