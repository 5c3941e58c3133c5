/*
 * Follows a generated picture from the upstream answer to a stored file, and picture bytes back to
 * a JPEG data URL. The extraction tests feed JSON or plain text and compare the one address that
 * comes out. The saving tests hand such an address to saveImage with a temporary directory and,
 * for downloads, a local fake upstream. The conversion tests build their pictures in memory with
 * libvips, so the suite's set-up has to start the library first. Conversions share two places, so
 * a test that holds both has to give them up before it converts anything itself.
 */
#include "backend/services/image/image_answer.h"
#include "backend/services/image/image_save.h"
#include "backend/services/image/reference_picture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <vips/vips8>

#include "backend/platform/base64.h"
#include "backend/services/image/chat_stream.h"
#include "backend/services/image/image.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TempDir;

const std::string kBase = "https://api.example.com/v1";

// Base64 text of `n` characters from the alphabet, as a long b64_json value.
std::string base64Text(size_t n) {
  std::string text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The index wraps after 64 characters, so character 64 is "A" again. No padding is added, and
  // the text need not stand for a picture.
  for (size_t i = 0; i < n; ++i) text += alphabet[i % alphabet.size()];
  return text;
}

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  // With an error_code the iterator does not throw: a directory that cannot be opened gives an
  // empty list, the same as one without entries.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(ExtractGeneratedImageTest, FindsTheImageInEveryAnswerShape) {
  // The two lengths lie on either side of the point where b64_json text counts as a picture: 120
  // characters are taken, 80 give nothing.
  const std::string long64 = base64Text(120);
  const std::string short64 = base64Text(80);
  struct Case {
    const char* name;
    json answer;
    std::string image;
  };
  // An empty image means that nothing was found. The inline rows show that the MIME type decides:
  // text/plain with well-formed data gives nothing, while image/webp keeps its own type in the
  // data URL. In the bare url row the closing parenthesis is not part of the address.
  const std::vector<Case> cases = {
      {"data url",
       {{"data", {{{"url", "https://cdn.example.com/a.png"}}}}},
       "https://cdn.example.com/a.png"},
      {"b64_json", {{"data", {{{"b64_json", long64}}}}}, "data:image/png;base64," + long64},
      {"b64_json of 80 characters", {{"data", {{{"b64_json", short64}}}}}, ""},
      {"path under the API",
       {{"data", {{{"url", "/v1/files/a.png"}}}}},
       "https://api.example.com/v1/files/a.png"},
      {"responses result",
       {{"output", {{{"type", "image_generation_call"}, {"result", long64}}}}},
       "data:image/png;base64," + long64},
      {"nested image_url object",
       {{"choices",
         {{{"delta",
            {{"images",
              {{{"type", "image_url"},
                {"image_url", {{"url", "data:image/png;base64,iVBORw0K"}}}}}}}}}}}},
       "data:image/png;base64,iVBORw0K"},
      {"inline data broken into lines",
       {{"candidates",
         {{{"content",
            {{"parts",
              {{{"inlineData", {{"mimeType", "image/png"}, {"data", "iVBO\nRw0K\nGgo="}}}}}}}}}}}},
       "data:image/png;base64,iVBORw0KGgo="},
      {"snake-case inline data",
       {{"inline_data", {{"mime_type", "image/webp"}, {"data", "UklGRg=="}}}},
       "data:image/webp;base64,UklGRg=="},
      {"inline data that is not an image",
       {{"inlineData", {{"mimeType", "text/plain"}, {"data", "aGVsbG8="}}}},
       ""},
      {"bare url in text",
       {{"output_text", "Here: https://cdn.example.com/b.png) done"}},
       "https://cdn.example.com/b.png"},
      {"data url in text",
       {{"text", "image data:image/jpeg;base64,/9j/4AAQ== end"}},
       "data:image/jpeg;base64,/9j/4AAQ=="},
      {"api path in text",
       {{"content", "saved to /v1/files/c.png"}},
       "https://api.example.com/v1/files/c.png"},
      {"raw text is not searched", {{"raw", "<html>https://cdn.example.com/x.png</html>"}}, ""},
      {"nothing", {{"created", 1}, {"data", json::array()}}, ""},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which shape
    // failed.
    EXPECT_EQ(services::extractGeneratedImage(c.answer, kBase).image, c.image) << c.name;
  }
}

TEST(ExtractGeneratedImageTest, ChatMessageGivesTheMarkdownImageAndTheWholeText) {
  const std::string content =
      "Here is your picture:\n![cat](https://cdn.example.com/cat.png)\nEnjoy!";
  json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
  // One call returns both address and text. The text keeps its Markdown and line breaks, so the
  // picture's address is still in it.
  auto found = services::extractGeneratedImage(answer, kBase);
  EXPECT_EQ(found.image, "https://cdn.example.com/cat.png");
  EXPECT_EQ(found.text, content);
}

TEST(ExtractGeneratedImageTest, TextPatternsKeepTheirOrder) {
  // A Markdown image wins over an earlier bare URL; a data URL over a later URL.
  EXPECT_EQ(services::extractGeneratedImageFromText(
                "see https://a.example.com/x then ![i](https://b.example.com/y.png)", kBase),
            "https://b.example.com/y.png");
  EXPECT_EQ(services::extractGeneratedImageFromText(
                "https://a.example.com/x data:image/png;base64,AAAA", kBase),
            "data:image/png;base64,AAAA");
  // The closing quote ends the address, as the parenthesis does in the table of answer shapes.
  EXPECT_EQ(services::extractGeneratedImageFromText("url 'https://a.example.com/q.png' x", kBase),
            "https://a.example.com/q.png");
  EXPECT_EQ(services::extractGeneratedImageFromText("no image here", kBase), "");
}

// However deep a value nests, the search walks it without recursion and
// still finds what lies at the bottom, texts in order on the way.
TEST(ExtractGeneratedImageTest, DeepValuesAreWalkedWithoutRecursion) {
  // The nest is built from the inside out: the address goes in first and each round wraps it once
  // more, arrays on even rounds and objects on odd ones.
  nlohmann::json deep = {{"url", "https://cdn.example/deep.png"}};
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = i % 2 == 0 ? nlohmann::json::array() : nlohmann::json::object();
    if (i % 2 == 0) {
      // Moving hands over the nest built so far. Copying it in each of the 200000 rounds would
      // make the work grow with the square of the depth.
      outer.push_back(std::move(deep));
    } else {
      outer["text"] = "level";
      outer["x"] = std::move(deep);
    }
    deep = std::move(outer);
  }
  std::vector<std::string> texts;
  EXPECT_EQ(services::findGeneratedImageRecursive(deep, "https://api.example/v1", texts),
            "https://cdn.example/deep.png");
  // Only the odd rounds add a "text", so 200000 layers hold 100000 of them. The address at the
  // bottom is returned and not counted as text.
  EXPECT_EQ(texts.size(), 100000u);

  std::vector<std::string> parts;
  nlohmann::json chat = {{"content", "bottom"}};
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = nlohmann::json::object();
    outer["delta"] = std::move(chat);
    outer["text"] = "x";
    chat = std::move(outer);
  }
  services::collectGeneratedText(chat, parts);
  // One "x" for each of the 200000 layers and the single "bottom" in the innermost object.
  ASSERT_EQ(parts.size(), 200001u);
  // The delta inside comes before the text beside it, as a recursive walk has it.
  EXPECT_EQ(parts.front(), "bottom");
  EXPECT_EQ(parts.back(), "x");
}

TEST(ExtractGeneratedImageTest, NormalizesSingleValues) {
  EXPECT_EQ(services::normalizeGeneratedImageValue("  ", kBase), "");
  // An address with the ftp scheme is not taken and gives the same empty string as blank input.
  EXPECT_EQ(services::normalizeGeneratedImageValue("ftp://x/y.png", kBase), "");
  // A leading "/" makes even Base64 text a path.
  EXPECT_EQ(services::normalizeGeneratedImageValue("/" + base64Text(100), "http://h:1/v1"),
            "http://h:1/" + base64Text(100));
  // Line feeds go, carriage returns stay for the decoder to skip.
  const std::string wrapped = base64Text(60) + "\r\n" + base64Text(60);
  // The length is judged over the whole wrapped text: 60 characters alone would be too few, as
  // even 80 are in the table of answer shapes.
  EXPECT_EQ(services::normalizeGeneratedImageValue(wrapped, kBase),
            "data:image/png;base64," + base64Text(60) + "\r" + base64Text(60));
  // Blanks around the MIME type are trimmed, but a blank inside the data makes the value unusable.
  // An empty type gives nothing either; no picture type is assumed for it.
  EXPECT_EQ(services::normalizeInlineImageValue(" image/png ", "AAAA"),
            "data:image/png;base64,AAAA");
  EXPECT_EQ(services::normalizeInlineImageValue("image/png", "AA AA"), "");
  EXPECT_EQ(services::normalizeInlineImageValue("", "AAAA"), "");
}

TEST(ImageAPIErrorTest, WordsTheFailure) {
  struct Case {
    json result;
    int status;
    std::optional<platform::Error> err;
    std::string want;
  };
  // A blank error message gives way to the raw text. Status 0 drops the "API error" prefix, and an
  // empty detail drops the colon, so 429 with empty raw text reads "API error (429)". With neither
  // status nor detail in the answer, the platform error's own words are used, or an empty string
  // if there is none.
  const std::vector<Case> cases = {
      {{{"error", {{"message", "quota exceeded"}}}},
       403,
       std::nullopt,
       "API error (403): quota exceeded"},
      {{{"error", {{"message", "quota exceeded"}}}}, 0, std::nullopt, "quota exceeded"},
      {{{"raw", "<html>Bad Gateway</html>"}},
       502,
       std::nullopt,
       "API error (502): <html>Bad Gateway</html>"},
      {{{"error", {{"message", "  "}}}, {"raw", "text"}},
       500,
       std::nullopt,
       "API error (500): text"},
      {json::object(), 0, std::nullopt, ""},
      {{{"raw", ""}}, 429, std::nullopt, "API error (429)"},
      {json::object(), 0, platform::Error{"POST \"x\": connection refused"},
       "POST \"x\": connection refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::imageAPIError(c.result, c.status, c.err), c.want) << c.result.dump();
  }
}

// GoogleTest builds a new fixture for each test, so each starts with its own dir_ and the
// directory listings see only what that test saved.
class SaveImageTest : public ::testing::Test {
 protected:
  // The download test looks for this made-up key in the Authorization header, so the two have to
  // agree.
  services::ImageHeaders Headers() const { return services::ImageRequestHeaders("sk-secret"); }

  testing_support::NoProxyEnvironment no_proxy_;
  TempDir dir_;
};

TEST_F(SaveImageTest, WritesADataURLUnderTheTaskName) {
  // The bytes only begin like a PNG. Saving them succeeds, so it writes what the Base64 holds and
  // does not depend on a picture that decodes.
  const std::string bytes = "\x89PNG\r\n\x1a\nimage-bytes";
  auto saved = services::saveImage("data:image/png;base64," + platform::Base64Encode(bytes),
                                   dir_.str(), 42, Headers(), kBase);
  ASSERT_TRUE(saved.ok()) << saved.message();
  // Task 42 gives a name such as img_42_20250101_120000.png. The result is the bare file name
  // without a directory, which is why it is joined to dir_ before reading.
  EXPECT_TRUE(RE2::FullMatch(*saved, R"(img_42_\d{8}_\d{6}\.png)")) << *saved;
  EXPECT_EQ(testing_support::ReadFile(dir_ / *saved), bytes);
  // Only the final file: the temporary one was renamed into place.
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{*saved});
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / *saved).c_str(), &info), 0);
  // The mask 0022 holds the write bits of the group and of others. Neither may be set, so only the
  // owner has write permission.
  EXPECT_EQ(info.st_mode & 0022, 0u);
}

TEST_F(SaveImageTest, BadDataURLsLeaveNoFile) {
  // A data URL without a comma has no border between header and data and gets a message of its
  // own. The "@@@@" case has the comma and fails only when its data is decoded.
  auto no_comma = services::saveImage("data:image/png;base64", dir_.str(), 1, Headers(), kBase);
  ASSERT_FALSE(no_comma.ok());
  EXPECT_EQ(no_comma.message(), "无效的 base64 图片数据");

  auto not_base64 =
      services::saveImage("data:image/png;base64,@@@@", dir_.str(), 1, Headers(), kBase);
  ASSERT_FALSE(not_base64.ok());
  EXPECT_NE(not_base64.message().find("illegal base64 data"), std::string::npos);
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SaveImageTest, DownloadSendsTheKeyOnlyToTheAPIHost) {
  FakeUpstream upstream;
  // Both downloads fetch this one path, so a single default reply serves them.
  upstream.SetDefault("/files/a.png", FakeReply::Text(200, "png-bytes", "image/png"));
  const std::string apiBase = upstream.BaseURL() + "/v1";

  auto same_host =
      services::saveImage(upstream.URL("/files/a.png"), dir_.str(), 5, Headers(), apiBase);
  ASSERT_TRUE(same_host.ok()) << same_host.message();
  EXPECT_EQ(testing_support::ReadFile(dir_ / *same_host), "png-bytes");

  // The name localhost with the same port reaches the same fake upstream, yet it is not the host
  // written in apiBase. The key is held back because of the host's name, not because of where the
  // request lands.
  const std::string other_host = "http://localhost:" + std::to_string(upstream.Port());
  auto other = services::saveImage(other_host + "/files/a.png", dir_.str(), 6, Headers(), apiBase);
  ASSERT_TRUE(other.ok()) << other.message();

  // The requests are in the order of the two calls: sent[0] went to the API host, sent[1] through
  // localhost.
  auto sent = upstream.Requests("/files/a.png");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(sent[0].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  // Only the key is withheld from the other host; the Accept and User-Agent headers still go
  // along.
  EXPECT_FALSE(sent[1].HasHeader("Authorization"));
  EXPECT_EQ(sent[1].Header("Accept"), "application/json");
  EXPECT_EQ(sent[1].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
}

TEST_F(SaveImageTest, FailedDownloadsLeaveNoFile) {
  FakeUpstream upstream;
  upstream.Enqueue("/missing.png", FakeReply::Json(404, R"({"error":"gone"})"));
  // This reply starts with status 200, so the check that stops the 404 cannot catch it. The
  // failure has to come from the transfer of the body, after part of it may already have been
  // written.
  upstream.Enqueue("/broken.png",
                   FakeReply::BreakOff(200, {std::string(100000, 'x'), std::string(1000, 'y')}));
  const std::string apiBase = upstream.BaseURL() + "/v1";

  auto missing =
      services::saveImage(upstream.URL("/missing.png"), dir_.str(), 9, Headers(), apiBase);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "图片下载失败 HTTP 404");

  auto broken = services::saveImage(upstream.URL("/broken.png"), dir_.str(), 9, Headers(), apiBase);
  EXPECT_FALSE(broken.ok());
  // Neither the final name nor a partial temporary file stays behind.
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

// Pictures for the converter, made with libvips in memory.
class ImageReaderToBase64Test : public ::testing::Test {
 protected:
  // libvips must be initialised before its first operation. This hook runs once, ahead of the
  // suite's first test, and a result other than 0 means that the start failed.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("image_result_test"), 0); }

  static std::string Encode(int width, int height, const char* suffix, int bands = 3) {
    vips::VImage image =
        vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + 128;
    // Adding 128 turns the black picture grey but also its pixels into floating point, so they are
    // cast back to 8 bits for the encoders.
    image = image.cast(VIPS_FORMAT_UCHAR);
    // The sRGB tag makes the fourth band count as alpha. It holds 128 like the others, so the
    // picture is about half transparent.
    if (bands == 4)
      image = image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void* buffer = nullptr;
    size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    // libvips allocates the buffer and leaves it to the caller, so it is freed once its bytes have
    // been copied into the string.
    g_free(buffer);
    return bytes;
  }

  // The JPEG inside the data URL, with its size.
  static void ExpectJPEG(const platform::Result<std::string>& url, int width, int height) {
    ASSERT_TRUE(url.ok()) << url.message();
    const std::string prefix = "data:image/jpeg;base64,";
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // prefix without scanning the long text.
    ASSERT_EQ(url->rfind(prefix, 0), 0u);
    auto bytes = platform::Base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GT(bytes->size(), 2u);
    // FF D8 is the marker that opens a JPEG. The full decoding after it shows that the rest is a
    // picture too, and of the expected size.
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
    // PNG numbers have the highest byte first: 20000 is 0x4E20 and is written as 00 00 4E 20.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // After the 8-byte signature come the chunk's length at 8 and its type at 12, so the width lies
  // at 16 and the height at 20. Five more bytes of data end at 28, and the checksum starts at 29.
  put32(16, width);
  put32(20, height);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 12; i < 29; ++i) {  // the chunk type and its 13 bytes of data
    crc ^= static_cast<unsigned char>(png[i]);
    // The subtraction makes a mask from the lowest bit, all ones if it is set and zero if not, so
    // the polynomial is mixed in only for a set bit. The register starts as all ones and is
    // inverted when stored, as PNG requires.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, ~crc);
  return png;
}

// Noise does not compress, so a cut file really lacks most of its picture.
std::string noiseJPEG(int width, int height) {
  vips::VImage noise = vips::VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR);
  // The single noise band is joined with two copies of itself to make the three colour bands.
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
  // 20000 times 20000 is 400 million pixels, four times the limit, while the data behind the
  // header is still that of a 64x48 picture. The refusal names the claimed size, so it rests on
  // the header.
  auto bomb = services::ImageBytesToBase64(pngClaiming(small, 20000, 20000));
  ASSERT_FALSE(bomb.ok());
  EXPECT_EQ(bomb.message(), "image: 20000x20000 is more than 100000000 pixels");
  // Right at the limit the header passes; the missing data then fails.
  auto at_limit = services::ImageBytesToBase64(pngClaiming(small, 10000, 10000));
  ASSERT_FALSE(at_limit.ok());
  // 10000 times 10000 is exactly 100000000, which is not more than the limit, so the failure must
  // carry some other message.
  EXPECT_NE(at_limit.message(), "image: 10000x10000 is more than 100000000 pixels");

  const std::string jpeg = noiseJPEG(600, 400);
  // With more than 20000 bytes in the file, the cut at 2000 keeps less than a tenth of it.
  ASSERT_GT(jpeg.size(), 20000u);
  // The uncut file has to convert first, so that the failures after it can be put down to the cut.
  ExpectJPEG(services::ImageBytesToBase64(jpeg), 600, 400);
  for (size_t cut : {size_t{2000}, jpeg.size() / 2}) {
    EXPECT_FALSE(services::ImageBytesToBase64(std::string_view(jpeg).substr(0, cut)).ok())
        << "a JPEG cut after " << cut << " bytes";
  }
  // A large JPEG decodes at a fraction of its size; cut data still fails.
  const std::string large = noiseJPEG(2400, 1800);
  // By the rule of JPEGLoadShrink the decoder may halve 2400x1800 to 1200x900, which is still
  // above the target. The end size follows from the longer side: 1800 * 1024 / 2400 = 768.
  ExpectJPEG(services::ImageBytesToBase64(large), 1024, 768);
  EXPECT_FALSE(
      services::ImageBytesToBase64(std::string_view(large).substr(0, large.size() / 2)).ok());
}

TEST(JPEGLoadShrinkTest, KeepsTheLongerSideAtLeastTheTarget) {
  struct Case {
    int longer, target, want;
  };
  // The factor grows in steps of 1, 2, 4 and 8 as long as the longer side stays at or above the
  // target. 4000 / 2 = 2000 is enough but 4000 / 4 = 1000 is not, so the answer is 2. 65000 stops
  // at 8, and a target of 0 gives 1, which leaves the size alone.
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
  // Declared outside the block, so the slots go first if an assertion leaves early; the future's
  // destructor waits for its thread, which may itself be waiting for a slot. It stands after
  // picture and left because the thread refers to both.
  std::future<platform::Result<std::string>> waiting;
  {
    // The slots get tokens of their own that nobody cancels, so left can end only the waiting
    // conversion.
    services::detail::ConversionSlot first{platform::CancelToken()};
    services::detail::ConversionSlot second{platform::CancelToken()};
    ASSERT_TRUE(first.held() && second.held());
    waiting =
        std::async(std::launch::async, [&] { return services::ImageBytesToBase64(picture, left); });
    // The timeout is the wanted outcome: the third conversion must still be waiting while both
    // places are taken.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Cancelled while both slots are still held, so the future can become ready only by giving up
    // and not by getting a place.
    left.Cancel();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  auto gave_up = waiting.get();
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.message(), "image: conversion cancelled");
  // Both slots are gone with the block above, so this conversion finds a place and the same
  // picture converts normally.
  ExpectJPEG(services::ImageBytesToBase64(picture), 200, 100);
}

// A conversion whose client leaves stops instead of running to its end.
TEST_F(ImageReaderToBase64Test, ALeavingClientStopsTheConversion) {
  // Noise of 4000x3000 is slow to decode, which gives the cancellation time to arrive before the
  // end. Whether it comes before or during the work, the message is the same.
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
  // The longer side becomes 1024 and the other follows: 3000 * 1024 / 4000 = 768, and 1000 * 1024
  // / 8200 = 124.9 is rounded to 125. The 500x400 picture is not enlarged. A width of 8200 can be
  // loaded at an eighth, 1025 pixels, just above the target.
  const Case cases[] = {
      {4000, 3000, ".jpg", 1024, 768},  {3000, 3000, ".png", 1024, 1024},
      {3000, 4000, ".png", 768, 1024},  {500, 400, ".jpg", 500, 400},
      {1024, 1024, ".png", 1024, 1024}, {3000, 4000, ".jpg", 768, 1024},
      {8200, 1000, ".jpg", 1024, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + c.suffix);
    // These cases go through the stream entry point, while the neighbouring tests pass the bytes
    // directly.
    std::istringstream reader(Encode(c.width, c.height, c.suffix));
    ExpectJPEG(services::ImageReaderToBase64(reader), c.want_width, c.want_height);
  }
}

TEST_F(ImageReaderToBase64Test, ReadsGIFAndTransparentPNG) {
  ExpectJPEG(services::ImageBytesToBase64(Encode(300, 200, ".gif")), 300, 200);
  // JPEG has no alpha channel, so a transparent picture must still come out as an ordinary one,
  // here halved from 2048x1024.
  ExpectJPEG(services::ImageBytesToBase64(Encode(2048, 1024, ".png", 4)), 1024, 512);
}

TEST_F(ImageReaderToBase64Test, OtherFormatsDoNotDecode) {
  // A 1x1 24-bit BMP: libvips could read it through ImageMagick, the
  // converter must not.
  std::string bmp =
      std::string("BM") + std::string("\x3a\0\0\0\0\0\0\0\x36\0\0\0", 12) +
      std::string("\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x04\0\0\0", 24) +
      std::string(16, '\0') + std::string("\x00\x00\xff\x00", 4);
  // The WebP is a complete picture written by libvips, so it is refused for its format and not for
  // damage. Plain text and empty input end with the same message.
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

TEST(ValidUTF8Test, ReplacesBrokenSequencesOnly) {
  EXPECT_EQ(services::ValidUTF8("ok 图片"), "ok 图片");
  // The literal is split because a hex escape swallows every hex digit after it, and "b" would
  // become part of \xff.
  EXPECT_EQ(services::ValidUTF8("a\xff"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Each stray byte is replaced on its own: the first two bytes of a three-byte character give two
  // replacement characters, not one.
  EXPECT_EQ(services::ValidUTF8("\xe5\x9b"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
