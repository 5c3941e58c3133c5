// Turning an uploaded reference picture into a bounded JPEG: picture bombs
// and broken data refused, two conversions at once, a leaving client.
#include "backend/services/image/reference_picture.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>

#include <vips/vips8>

#include "backend/platform/base64.h"

namespace {

class ImageReaderToBase64Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("reference_picture_test"), 0); }

  static std::string Encode(int width, int height, const char* suffix, int bands = 3) {
    vips::VImage image =
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 128;
    image = image.cast(VIPS_FORMAT_UCHAR);
    if (bands == 4)
      image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
  }

  // The JPEG inside the data URL, with its size.
  static void ExpectJPEG(const platform::Result<std::string>& url, int width, int height) {
    ASSERT_TRUE(url.ok()) << url.message();
    const std::string prefix = "data:image/jpeg;base64,";
    ASSERT_EQ(url->rfind(prefix, 0), 0u);
    auto bytes = platform::Base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GT(bytes->size(), 2u);
    EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
    vips::VImage decoded = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    EXPECT_EQ(decoded.width(), width);
    EXPECT_EQ(decoded.height(), height);
  }
};

// A PNG whose header claims a canvas of `width` x `height`: the IHDR of a
// small one rewritten, with its checksum made right again.
std::string pngClaiming(std::string png, uint32_t width, uint32_t height) {
  auto put32 = [&png](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put32(16, width);
  put32(20, height);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {  // the chunk type and its 13 bytes of data
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  return png;
}

// Noise does not compress, so a cut file really lacks most of its picture.
std::string noiseJPEG(int width, int height) {
  vips::VImage noise = vips::VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR);
  noise = noise.bandjoin({noise, noise});
  void* buffer = nullptr;
  size_t size = 0;
  noise.write_to_buffer(".jpg", &buffer, &size);
  std::string bytes(static_cast<const char*>(buffer), size);
  g_free(buffer);
  return bytes;
}

TEST_F(ImageReaderToBase64Test, RefusesPictureBombsAndBrokenData) {
  const std::string small = Encode(64, 48, ".png");
  auto bomb = services::ImageBytesToBase64(pngClaiming(small, 20000, 20000));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.message(), "image: 20000x20000 is more than 100000000 pixels");
  // Right at the limit the header passes; the missing data then fails.
  auto at_limit = services::ImageBytesToBase64(pngClaiming(small, 10000, 10000));
  ASSERT_FALSE(at_limit.ok());
  EXPECT_NE(at_limit.message(), "image: 10000x10000 is more than 100000000 pixels");

  const std::string jpeg = noiseJPEG(600, 400);
  ASSERT_GT(jpeg.size(), 20000u);
  ExpectJPEG(services::ImageBytesToBase64(jpeg), 600, 400);
  for (size_t cut : {size_t{2000}, jpeg.size() / 2}) {
    EXPECT_FALSE(services::ImageBytesToBase64(std::string_view(jpeg).substr(0, cut)).ok())
        << "a JPEG cut after " << cut << " bytes";
  }
  // A large JPEG decodes at a fraction of its size; cut data still fails.
  const std::string large = noiseJPEG(2400, 1800);
  ExpectJPEG(services::ImageBytesToBase64(large), 1024, 768);
  EXPECT_FALSE(
      services::ImageBytesToBase64(std::string_view(large).substr(0, large.size() / 2)).ok());
}

TEST(JPEGLoadShrinkTest, KeepsTheLongerSideAtLeastTheTarget) {
  struct Case {
    int longer, target, want;
  };
  const Case cases[] = {{1024, 1024, 1},  {2047, 1024, 1}, {2048, 1024, 2},
                        {4000, 1024, 2},  {4096, 1024, 4}, {8192, 1024, 8},
                        {65000, 1024, 8}, {500, 1024, 1},  {4000, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(services::detail::JPEGLoadShrink(c.longer, c.target), c.want)
        << c.longer << " to " << c.target;
  }
}

// Two conversions at once; a third waits for a place, and gives up when its
// client leaves.
TEST_F(ImageReaderToBase64Test, AtMostTwoConversionsAtOnce) {
  const std::string picture = Encode(200, 100, ".png");
  platform::CancelToken left;
  std::future<platform::Result<std::string>> waiting;
  {
    services::detail::ConversionSlot first{platform::CancelToken()};
    services::detail::ConversionSlot second{platform::CancelToken()};
    ASSERT_TRUE(first.held() && second.held());
    waiting =
        std::async(std::launch::async, [&] { return services::ImageBytesToBase64(picture, left); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    left.Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  auto gave_up = waiting.get();
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.message(), "image: conversion cancelled");
  ExpectJPEG(services::ImageBytesToBase64(picture), 200, 100);
}

// A conversion whose client leaves stops instead of running to its end.
TEST_F(ImageReaderToBase64Test, ALeavingClientStopsTheConversion) {
  const std::string big = noiseJPEG(4000, 3000);
  platform::CancelToken left;
  auto running =
      std::async(std::launch::async, [&] { return services::ImageBytesToBase64(big, left); });
  left.Cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto stopped = running.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "image: conversion cancelled");
}

TEST_F(ImageReaderToBase64Test, ShrinksToTheLongerSide) {
  struct Case {
    int width, height;
    const char* suffix;
    int want_width, want_height;
  };
  const Case cases[] = {
      {4000, 3000, ".jpg", 1024, 768},  {3000, 3000, ".png", 1024, 1024},
      {3000, 4000, ".png", 768, 1024},  {500, 400, ".jpg", 500, 400},
      {1024, 1024, ".png", 1024, 1024}, {3000, 4000, ".jpg", 768, 1024},
      {8200, 1000, ".jpg", 1024, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + c.suffix);
    std::istringstream reader(Encode(c.width, c.height, c.suffix));
    ExpectJPEG(services::ImageReaderToBase64(reader), c.want_width, c.want_height);
  }
}

TEST_F(ImageReaderToBase64Test, ReadsGIFAndTransparentPNG) {
  ExpectJPEG(services::ImageBytesToBase64(Encode(300, 200, ".gif")), 300, 200);
  ExpectJPEG(services::ImageBytesToBase64(Encode(2048, 1024, ".png", 4)), 1024, 512);
}

TEST_F(ImageReaderToBase64Test, OtherFormatsDoNotDecode) {
  // A 1x1 24-bit BMP: libvips could read it through ImageMagick, the
  // converter must not.
  std::string bmp =
      std::string("BM") + std::string("\x3a\0\0\0\0\0\0\0\x36\0\0\0", 12) +
      std::string("\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x04\0\0\0", 24) +
      std::string(16, '\0') + std::string("\x00\x00\xff\x00", 4);
  const std::string inputs[] = {Encode(64, 64, ".webp"), bmp, "not a picture", ""};
  for (const auto& input : inputs) {
    auto url = services::ImageBytesToBase64(input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.message(), "image: unknown format");
  }
  // A PNG signature followed by garbage is a decoding error of its own.
  auto broken = services::ImageBytesToBase64(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  EXPECT_FALSE(broken.ok());
}

}  // namespace
