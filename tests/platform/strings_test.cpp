/*
 * Checks two text helpers against tables of input and expected output: one strips ASCII and
 * multi-byte Unicode spaces from both ends, the other turns a whole text into an integer or
 * nothing. A mismatch prints the input that caused it.
 */
#include "backend/platform/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(StringsTest, TrimSpaceRemovesASCIIAndUnicodeSpaces) {
  // The em space row is split into two literals because a hex escape would otherwise swallow the
  // following "a" as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"  sk-key \t\r\n", "sk-key"},
      {"\xe3\x80\x80sk-key\xe3\x80\x80", "sk-key"},      // ideographic space
      {"\xc2\xa0 https://x.example \xc2\xa0", "https://x.example"},  // no-break space
      {"\xe2\x80\x83" "a b\xe2\x80\xaf", "a b"},          // em space, narrow no-break
      {"猫 咪", "猫 咪"},                                  // inner spaces stay
      {"\xe3\x80\x80\xe3\x80\x80", ""},
      {"", ""},
      {"\xe3\x80", "\xe3\x80"},                            // a cut sequence is not a space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::TrimSpace(in), want) << in;
}

TEST(StringsTest, ParseIntegerTakesWholeDecimalText) {
  // The twenty-digit row exceeds the int64_t maximum of about 9.2e18, so overflow must give
  // nullopt.
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"42", 42},          {"+42", 42},           {"-7", -7},  {"0", 0},
      {"", std::nullopt},  {"+", std::nullopt},   {"+-1", std::nullopt},
      {"4x", std::nullopt}, {" 4", std::nullopt}, {"3.0", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(platform::ParseInteger(in), want) << in;
}

}  // namespace
