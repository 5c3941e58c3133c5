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
  // Long enough that whole quanta and the careful tail both decode.
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  for (size_t length = 0; length <= every_byte.size(); length += 37) {
    const std::string data = every_byte.substr(0, length);
    EXPECT_EQ(platform::Base64Decode(platform::Base64Encode(data)), data) << length;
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
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"aGVsbG8g\nd29y\nbGQ=", "hello world"},  // line ends after whole quanta
      {"aGVsbG8gd29ybA==", "hello worl"},
      {"aGVsbG8gd2*ybGQ=", std::nullopt},  // a stranger after whole quanta
      {"aGVsbG8gd29ybGQ", std::nullopt},   // an open quantum after whole ones
      {"aGVsbG8", std::nullopt},           // padding missing
      {"aGVsbG8==", std::nullopt},         // too much padding
      {"aG=VsbG8", std::nullopt},          // padding inside
      {"aGVsbG8=aGVs", std::nullopt},      // data after the end
      {"aGV sbG8=", std::nullopt},         // blanks are not skipped
      {"aGVs-G8_", std::nullopt},          // URL alphabet
      {"=", std::nullopt},
      {"a===", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Base64Decode(c.text), c.want) << c.text;
}

}  // namespace
