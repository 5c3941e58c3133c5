// Reading a picture out of an upstream answer: every answer shape, the text
// patterns, hostile nesting, and the wording of failures.
#include "backend/services/image/image_answer.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

#include "backend/services/image/chat_stream.h"

namespace {

using nlohmann::json;

const std::string kBase = "https://api.example.com/v1";

// Base64 text of `n` characters from the alphabet, as a long b64_json value.
std::string base64Text(size_t n) {
  std::string text;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; ++i) text += alphabet[i % alphabet.size()];
  return text;
}

TEST(ExtractGeneratedImageTest, FindsTheImageInEveryAnswerShape) {
  const std::string long64 = base64Text(120);
  const std::string short64 = base64Text(80);
  struct Case {
    const char* name;
    json answer;
    std::string image;
  };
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
    EXPECT_EQ(services::extractGeneratedImage(c.answer, kBase).image, c.image) << c.name;
  }
}

TEST(ExtractGeneratedImageTest, ChatMessageGivesTheMarkdownImageAndTheWholeText) {
  const std::string content =
      "Here is your picture:\n![cat](https://cdn.example.com/cat.png)\nEnjoy!";
  json answer = {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}};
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
  EXPECT_EQ(services::extractGeneratedImageFromText("url 'https://a.example.com/q.png' x", kBase),
            "https://a.example.com/q.png");
  EXPECT_EQ(services::extractGeneratedImageFromText("no image here", kBase), "");
}

// However deep a value nests, the search walks it without recursion and
// still finds what lies at the bottom, texts in order on the way.
TEST(ExtractGeneratedImageTest, DeepValuesAreWalkedWithoutRecursion) {
  nlohmann::json deep = {{"url", "https://cdn.example/deep.png"}};
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = i % 2 == 0 ? nlohmann::json::array() : nlohmann::json::object();
    if (i % 2 == 0) {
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
  ASSERT_EQ(parts.size(), 200001u);
  // The delta inside comes before the text beside it, as a recursive walk has it.
  EXPECT_EQ(parts.front(), "bottom");
  EXPECT_EQ(parts.back(), "x");
}

TEST(ExtractGeneratedImageTest, NormalizesSingleValues) {
  EXPECT_EQ(services::normalizeGeneratedImageValue("  ", kBase), "");
  EXPECT_EQ(services::normalizeGeneratedImageValue("ftp://x/y.png", kBase), "");
  // A leading "/" makes even Base64 text a path.
  EXPECT_EQ(services::normalizeGeneratedImageValue("/" + base64Text(100), "http://h:1/v1"),
            "http://h:1/" + base64Text(100));
  // Line feeds go, carriage returns stay for the decoder to skip.
  const std::string wrapped = base64Text(60) + "\r\n" + base64Text(60);
  EXPECT_EQ(services::normalizeGeneratedImageValue(wrapped, kBase),
            "data:image/png;base64," + base64Text(60) + "\r" + base64Text(60));
  // One stranger anywhere in a long value, and it is no picture.
  EXPECT_EQ(services::normalizeGeneratedImageValue(base64Text(100) + "*" + base64Text(4), kBase),
            "");
  EXPECT_EQ(services::normalizeGeneratedImageValue("\u3000 " + base64Text(100) + "\n ", kBase),
            "data:image/png;base64," + base64Text(100));
  EXPECT_EQ(services::normalizeInlineImageValue(" image/png ", "AAAA"),
            "data:image/png;base64,AAAA");
  EXPECT_EQ(services::normalizeInlineImageValue("image/png", "AA AA"), "");
  // Line feeds go; a carriage return left between them is no Base64.
  EXPECT_EQ(services::normalizeInlineImageValue("image/png", "AA\nAA"),
            "data:image/png;base64,AAAA");
  EXPECT_EQ(services::normalizeInlineImageValue("image/png", "AA\r\nAA"), "");
  EXPECT_EQ(services::normalizeInlineImageValue("", "AAAA"), "");
}

TEST(ExtractGeneratedImageTest, EveryByteIsJudgedWhereverItStands) {
  // Positions inside and between the sixteen-byte blocks the check reads at
  // once, and in the tail it reads a byte at a time.
  const std::string text = base64Text(101);
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool allowed =
        std::isalnum(byte) || c == '+' || c == '/' || c == '=' || c == '\r' || c == '\n';
    for (size_t at : {1u, 15u, 16u, 31u, 47u, 64u, 95u, 99u}) {
      std::string value = text;
      value[at] = c;
      std::string expected;
      if (allowed) {
        expected = "data:image/png;base64," + value;
        std::erase(expected, '\n');
      }
      EXPECT_EQ(services::normalizeGeneratedImageValue(value, kBase), expected)
          << "byte " << byte << " at " << at;
    }
  }
}

TEST(ImageAPIErrorTest, WordsTheFailure) {
  struct Case {
    json result;
    int status;
    std::optional<platform::Error> err;
    std::string want;
  };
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

TEST(ValidUTF8Test, ReplacesBrokenSequencesOnly) {
  EXPECT_EQ(services::ValidUTF8("ok 图片"), "ok 图片");
  EXPECT_EQ(services::ValidUTF8("a\xff"
                                "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(services::ValidUTF8("\xe5\x9b"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
