#include "backend/platform/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Base64Test, RoundTripsEveryRemainder) {
  for (std::string data : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                           std::string("foob"), std::string("\x00\xff\x10\x80", 4)}) {
    auto decoded = platform::Base64Decode(platform::Base64Encode(data));
    ASSERT_TRUE(decoded) << data;
    EXPECT_EQ(*decoded, data);
  }
  EXPECT_EQ(platform::Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(platform::Base64Encode("fooba"), "Zm9vYmE=");
}

TEST(Base64Test, DecodesStandardPaddedTextOnly) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8=", "hello"},
      {"aGVsbG8", std::nullopt},       // padding missing
      {"aGVsbG8==", std::nullopt},     // too much padding
      {"aG=VsbG8", std::nullopt},      // padding inside
      {"aGVsbG8=aGVs", std::nullopt},  // data after the end
      {"aGV sbG8=", std::nullopt},     // blanks are not skipped
      {"aGVs-G8_", std::nullopt},      // URL alphabet
      {"=", std::nullopt},
      {"a===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Base64Decode(c.text), c.want) << c.text;
}

}  // namespace
