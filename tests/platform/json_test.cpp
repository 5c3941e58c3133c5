#include "backend/platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  for (size_t i = 0; i <= limit; ++i) objects += "{\"a\":";
  objects += "1" + std::string(limit + 1, '}');
  auto deep_objects = platform::ParseOutsideJSON(objects);
  ASSERT_FALSE(deep_objects.ok());
  EXPECT_EQ(deep_objects.message(), platform::kOutsideJSONTooDeep);
}

TEST(OutsideJSONTest, HostileDepthIsRefusedWithoutExhaustingTheStack) {
  // Unclosed and closed million-level documents, mixed containers.
  for (const std::string& text : {std::string(1'000'000, '['), Nested(300'000, '[', ']'), [] {
                                    std::string mixed;
                                    for (int i = 0; i < 200'000; ++i) mixed += "[{\"k\":";
                                    return mixed;
                                  }()}) {
    auto parsed = platform::ParseOutsideJSON(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.message(), platform::kOutsideJSONTooDeep);
  }
}

TEST(OutsideJSONTest, SyntaxErrorsCarryTheParserTextWithoutItsPrefix) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{} extra"}) {
    auto parsed = platform::ParseOutsideJSON(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_NE(parsed.message(), platform::kOutsideJSONTooDeep) << text;
    EXPECT_FALSE(parsed.message().empty()) << text;
    EXPECT_NE(parsed.message().front(), '[') << parsed.message();
  }
  auto value = platform::ParseOutsideJSON(R"({"a":[1,{"b":null}],"c":"d"})");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["a"][1]["b"], nullptr);
  EXPECT_EQ((*value)["c"], "d");
}

}  // namespace
