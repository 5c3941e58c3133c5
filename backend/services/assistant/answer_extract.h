#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reading the assistant's upstream answers. Answers come from outside and may
// be nested without limit, so every walk here keeps its own stack and stops
// descending at kMaxAnswerDepth instead of recursing.
namespace services {

inline constexpr size_t kMaxAnswerDepth = 128;

// The error an answer carries: with `status` 0 only an `error.message` of the
// answer counts (returned alone); with any other status the result is
// "API 错误 (%d): %s" with that message, or with the trimmed raw body when
// there is none. "" means no error.
std::string extractAPIError(const nlohmann::json& answer, int status, std::string_view raw);

// The first text of a chat-completions answer: the first choice whose
// `message`, `delta` or `text` holds text, else the top-level `output_text`.
std::string extractChatText(const nlohmann::json& answer);

// The texts found in a value, joined by line feeds and trimmed.
std::string extractTextRecursive(const nlohmann::json& value);
// Appends the non-blank strings of a value that are not image values: for an
// object first its text-like members, and only when nothing was found so far
// all its other members.
void collectTextRecursive(const nlohmann::json& value, std::vector<std::string>& parts);

// The first image value of an answer, depth first, with the texts met on the
// way appended to `texts` (see appendUniqueText). Empty when none was found.
std::string findMediaRecursive(const nlohmann::json& value, std::string_view baseURL,
                               std::vector<std::string>& texts);

// Appends the trimmed text unless it is blank, an image value or already there.
void appendUniqueText(std::vector<std::string>& texts, std::string_view text);

struct ResponseMedia {
  std::string image;  // an image value, or ""
  std::string text;   // the texts of the answer, joined by line feeds
};
// The image and the texts of an answer of either call style.
ResponseMedia extractResponseMedia(const nlohmann::json& answer, std::string_view baseURL);

// A data URL or web address as it is; an upstream path "/v1/..." joined to
// the base URL; bare Base64 longer than 80 characters as a PNG data URL;
// anything else "".
std::string normalizeImageValue(std::string_view value, std::string_view baseURL);

// The first image reference in free text: a Markdown image, a data URL, a
// bare web address or an upstream path; "" when there is none.
std::string extractImageURL(std::string_view content, std::string_view baseURL);

}  // namespace services
