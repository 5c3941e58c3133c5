/*
 * Finds a generated picture in an upstream answer of varying shape, and words the error of an
 * answer that failed. Each object visited is tested for inline data, then for members whose whole
 * value may be an image, then for text that contains one. Candidates pass through the normalize
 * functions, where an empty string means that the value is no image. Texts met on the way are
 * collected in one vector, which becomes the answer's text and the last place searched.
 */
#include "backend/services/image/image_answer.h"

#include <algorithm>
#include <array>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/strings.h"
#include "backend/services/image/answer_patterns.h"
#include "backend/services/image/answer_walk.h"

namespace services {
namespace {

using platform::TrimSpace;

bool isBlank(std::string_view text) { return platform::TrimSpaceView(text).empty(); }

std::string removeChar(std::string_view text, char c) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), c), out.end());
  return out;
}

// Whether every byte is a Base64 character, padding or a line end. A
// picture is megabytes: sixteen bytes at a time where the processor can.
bool base64Text(std::string_view text) {
  static constexpr std::array<bool, 256> kAllowed = [] {
    std::array<bool, 256> allowed{};
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = allowed[c - 'A' + 'a'] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    for (unsigned char c : std::string_view("+/=\r\n")) allowed[c] = true;
    return allowed;
  }();
  // Both loops share i: the vector loop stops after the last whole block and the byte loop
  // finishes the rest. For 35 bytes that is 32 and then 3; without SSE2 the byte loop does
  // everything.
  size_t i = 0;
#if defined(__SSE2__)
  // Bytes lo..hi: (byte - lo), unsigned, is at most hi - lo.
  auto within = [](__m128i bytes, char lo, char hi) {
    const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(lo));
    // SSE2 has no unsigned "at most", so the minimum stands in: 'C' - 'A' is 2 and min(2, 25) is
    // still 2, a match, whereas '@' - 'A' wraps to 255 and the minimum 25 differs.
    return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(hi - lo))), offset);
  };
  auto is = [](__m128i bytes, char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
  __m128i all = _mm_set1_epi8(-1);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i letters = _mm_or_si128(within(bytes, 'A', 'Z'), within(bytes, 'a', 'z'));
    const __m128i signs = _mm_or_si128(_mm_or_si128(is(bytes, '+'), is(bytes, '/')),
                                       _mm_or_si128(is(bytes, '='), within(bytes, '0', '9')));
    const __m128i breaks = _mm_or_si128(is(bytes, '\r'), is(bytes, '\n'));
    all = _mm_and_si128(all, _mm_or_si128(letters, _mm_or_si128(signs, breaks)));
  }
  // A foreign byte clears its bits in all for good, so one test after the loop is enough; a text
  // under 16 bytes leaves it all ones.
  if (_mm_movemask_epi8(all) != 0xFFFF) return false;
#endif
  for (; i < text.size(); ++i) {
    if (!kAllowed[static_cast<unsigned char>(text[i])]) return false;
  }
  return true;
}

// A whole value of Base64 text (line ends allowed) as a PNG data address
// without its line feeds, or "" when anything else is in it.
std::string bareBase64Picture(std::string_view text) {
  if (!base64Text(text)) return "";
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  std::string out;
  out.reserve(kPrefix.size() + text.size());
  out.append(kPrefix);
  // Most answers carry the picture on one line.
  if (text.find('\n') == std::string_view::npos) {
    out.append(text);
  } else {
    std::remove_copy(text.begin(), text.end(), std::back_inserter(out), '\n');
  }
  return out;
}

// Drops one trailing "/v1", because a path found in an answer is joined to the root; a base with
// another ending is kept as it is.
std::string apiRoot(std::string_view apiBaseURL) {
  std::string_view root = apiBaseURL;
  if (root.ends_with("/v1")) root.remove_suffix(3);
  return std::string(root);
}

// The image one answer object names itself, before its members are searched.
std::optional<std::string> imageOfObject(const nlohmann::json& v, std::string_view apiBaseURL,
                                         std::vector<std::string>& texts) {
  for (const char* key : {"inlineData", "inline_data"}) {
    const nlohmann::json* inline_part = AnswerMember(v, key);
    if (inline_part == nullptr || !inline_part->is_object()) continue;
    std::string mime;
    if (const std::string* m = AnswerStringMember(*inline_part, "mimeType")) {
      mime = *m;
    } else if (const std::string* m2 = AnswerStringMember(*inline_part, "mime_type")) {
      mime = *m2;
    }
    if (const std::string* data = AnswerStringMember(*inline_part, "data")) {
      std::string image = normalizeInlineImageValue(mime, *data);
      if (!image.empty()) return image;
    }
  }
  for (const char* key : {"url", "image_url", "b64_json", "result", "image_b64"}) {
    if (const std::string* value = AnswerStringMember(v, key)) {
      std::string image = normalizeGeneratedImageValue(*value, apiBaseURL);
      if (!image.empty()) return image;
    }
  }
  for (const char* key : {"text", "content", "output_text"}) {
    const std::string* value = AnswerStringMember(v, key);
    if (value == nullptr || isBlank(*value)) continue;
    // Kept before the search, so the answer's text includes the text in which the picture was
    // found.
    texts.push_back(*value);
    std::string image = extractGeneratedImageFromText(*value, apiBaseURL);
    if (!image.empty()) return image;
  }
  return std::nullopt;
}

}  // namespace

// The first source that applies wins: the transport error, the answer's error.message, the raw
// text that sendImageRequest stores for a non-JSON body, then the bare status. With status 0 and
// none of these the result is empty, which GenerateImage replaces by a general text.
std::string imageAPIError(const nlohmann::json& result, int statusCode,
                          const std::optional<platform::Error>& err) {
  if (err) return err->message;
  if (const nlohmann::json* error = AnswerMember(result, "error")) {
    if (const std::string* message = AnswerStringMember(*error, "message");
        message && !isBlank(*message)) {
      if (statusCode == 0) return *message;
      return fmt::format("API error ({}): {}", statusCode, *message);
    }
  }
  if (const std::string* raw = AnswerStringMember(result, "raw"); raw && !raw->empty()) {
    return fmt::format("API error ({}): {}", statusCode, *raw);
  }
  if (statusCode == 0) return "";
  return fmt::format("API error ({})", statusCode);
}

// The collected texts are joined by line feeds and trimmed even when a picture was found, as the
// caller receives both. Without a picture the joined text is searched in a last pass.
ExtractedImage extractGeneratedImage(const nlohmann::json& result, std::string_view apiBaseURL) {
  std::vector<std::string> texts;
  auto found = findGeneratedImageRecursive(result, apiBaseURL, texts);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  ExtractedImage out{"", TrimSpace(joined)};
  out.image = found ? std::move(*found) : extractGeneratedImageFromText(out.text, apiBaseURL);
  return out;
}

std::optional<std::string> findGeneratedImageRecursive(const nlohmann::json& v,
                                                       std::string_view apiBaseURL,
                                                       std::vector<std::string>& texts) {
  return FindInAnswerObjects(
      v, [&](const nlohmann::json& object) { return imageOfObject(object, apiBaseURL, texts); });
}

// The type is compared in lower case but written as it came: "image/PNG" with "iVBO", a line feed
// and "Rw0K" gives "data:image/PNG;base64,iVBORw0K". A missing type or empty data gives "".
std::string normalizeInlineImageValue(std::string_view mimeType, std::string_view data) {
  std::string mime = TrimSpace(mimeType);
  std::string clean = removeChar(TrimSpace(data), '\n');
  if (mime.empty() || clean.empty()) return "";
  if (!std::string_view(platform::ToLower(mime)).starts_with("image/")) return "";
  // Line feeds are gone; a carriage return has no place here either.
  if (clean.find('\r') != std::string::npos || !base64Text(clean)) return "";
  return "data:" + mime + ";base64," + clean;
}

std::string normalizeGeneratedImageValue(std::string_view value, std::string_view apiBaseURL) {
  const std::string_view v = platform::TrimSpaceView(value);
  if (v.empty()) return "";
  if (v.starts_with("data:image/") || v.starts_with("http://") || v.starts_with("https://")) {
    return std::string(v);
  }
  if (v.starts_with("/")) return apiRoot(apiBaseURL) + std::string(v);
  // Bare text is tried as a picture from 81 bytes on; a short value such as "ok" consists of
  // Base64 characters too and would otherwise become a data address.
  if (v.size() > 80) return bareBase64Picture(v);
  return "";
}

// The first pattern that matches decides: its capture is returned even when normalizing leaves it
// empty, and the later patterns are not tried. Their order is therefore part of the result.
std::string extractGeneratedImageFromText(std::string_view text, std::string_view apiBaseURL) {
  for (const RE2* pattern :
       {&MarkdownImagePattern(), &DataURLPattern(), &BareURLPattern(), &APIPathPattern()}) {
    std::string match;
    if (RE2::PartialMatch(text, *pattern, &match)) {
      return normalizeGeneratedImageValue(match, apiBaseURL);
    }
  }
  return "";
}

// Copies well-formed sequences and puts U+FFFD for each byte that starts none. Since an error
// advances by one byte, a character cut off after E4 BD becomes two replacements, and reading
// resumes at the next valid start.
std::string ValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (c < 0x80) {
      out += text[i++];
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      lowest = 0x10000;
    }
    bool valid = length > 0 && i + length <= text.size();
    uint32_t code = length > 0 ? (c & (0x7F >> length)) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // The lower bound refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and
    // values past 0x10FFFF are not valid in UTF-8 either.
    if (valid && code >= lowest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace services
