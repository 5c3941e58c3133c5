/*
 * Pulls readable text, an image reference or an error message out of JSON answers whose layout may
 * vary. Plain text comes from a depth-limited walk that prefers text-like members; the media
 * search goes through the answer's objects for an image and lists the texts it passes. Both tell
 * images from text by normalizeImageValue, where a non-empty result means an image. Nothing is
 * kept between calls, but lists passed in are appended to, and what they already hold affects the
 * outcome.
 */
#include "backend/services/assistant/answer_extract.h"

#include <array>
#include <unordered_set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/strings.h"
#include "backend/services/image/answer_patterns.h"
#include "backend/services/image/answer_walk.h"

namespace services {
namespace {

using platform::TrimSpace;

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\n';
    out += parts[i];
  }
  return out;
}

// A pending step of the text walk. It points into the answer, which must stay alive and unchanged
// until the walk ends.
struct Frame {
  const nlohmann::json* value;
  size_t depth;
  // Set for the step that runs once an object's text-like members are done.
  bool fallback = false;
};

// The order here is the order in which an object's text-like members are read.
constexpr std::array<const char*, 4> kTextKeys = {"text", "content", "output_text", "input_text"};

bool isTextKey(const std::string& key) {
  for (const char* name : kTextKeys) {
    if (key == name) return true;
  }
  return false;
}

}  // namespace

// A status of 0 stands for no status to report: the message then goes out bare, and without a
// message the result is empty instead of quoting the raw body.
std::string extractAPIError(const nlohmann::json& answer, int status, std::string_view raw) {
  if (const nlohmann::json* error = AnswerMember(answer, "error"); error && error->is_object()) {
    if (const std::string* message = AnswerStringMember(*error, "message");
        message && !TrimSpace(*message).empty()) {
      if (status == 0) return *message;
      return fmt::format("API 错误 ({}): {}", status, *message);
    }
  }
  if (status == 0) return "";
  return fmt::format("API 错误 ({}): {}", status, TrimSpace(raw));
}

std::string extractChatText(const nlohmann::json& answer) {
  if (const nlohmann::json* choices = AnswerMember(answer, "choices");
      choices && choices->is_array()) {
    // The first choice with text wins, so alternative choices are not joined together.
    for (const auto& choice : *choices) {
      for (const char* key : {"message", "delta", "text"}) {
        const nlohmann::json* value = AnswerMember(choice, key);
        if (value == nullptr) continue;
        std::string text = extractTextRecursive(*value);
        if (!text.empty()) return text;
      }
    }
  }
  // Also reached when there are choices but none of them held text.
  if (const nlohmann::json* output = AnswerMember(answer, "output_text")) {
    return extractTextRecursive(*output);
  }
  return "";
}

std::string extractTextRecursive(const nlohmann::json& value) {
  std::vector<std::string> parts;
  collectTextRecursive(value, parts);
  return TrimSpace(join(parts));
}

// The explicit stack keeps deep nesting off the call stack. `parts` should start empty: text
// already in it turns off the fallback to other members.
void collectTextRecursive(const nlohmann::json& root, std::vector<std::string>& parts) {
  // Children are pushed in reverse so that they come off the stack in order.
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    // Copied, because the pushes below may reallocate the stack.
    Frame frame = stack.back();
    stack.pop_back();
    const nlohmann::json& value = *frame.value;
    if (frame.fallback) {
      // The text-like members gave nothing (and walking them again would give
      // nothing again), so only the other members are left to look at.
      if (!parts.empty()) continue;
      std::vector<const nlohmann::json*> rest;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!isTextKey(it.key())) rest.push_back(&it.value());
      }
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        stack.push_back({*it, frame.depth + 1});
      }
      continue;
    }
    // Checked before the depth limit, so a string at the limit still counts while an array or
    // object there is not opened.
    if (value.is_string()) {
      std::string text = TrimSpace(value.get_ref<const std::string&>());
      if (!text.empty() && normalizeImageValue(text, "").empty()) parts.push_back(std::move(text));
      continue;
    }
    if (frame.depth >= kMaxAnswerDepth) continue;
    if (value.is_array()) {
      for (auto it = value.rbegin(); it != value.rend(); ++it) {
        stack.push_back({&*it, frame.depth + 1});
      }
    } else if (value.is_object()) {
      // Pushed before the children, so it comes off only after they and everything below them are
      // done.
      stack.push_back({&value, frame.depth, true});
      for (auto key = kTextKeys.rbegin(); key != kTextKeys.rend(); ++key) {
        if (const nlohmann::json* child = AnswerMember(value, *key)) {
          stack.push_back({child, frame.depth + 1});
        }
      }
    }
  }
}

std::string findMediaRecursive(const nlohmann::json& root, std::string_view baseURL,
                               std::vector<std::string>& texts) {
  // The texts already listed, so that a long answer does not cost a scan of
  // the whole list per text.
  std::unordered_set<std::string> seen(texts.begin(), texts.end());
  auto imageOf = [&](const nlohmann::json& value) -> std::optional<std::string> {
    // These come before the texts: an object that yields an image here returns without its own
    // texts being listed.
    for (const char* key : {"url", "image_url", "b64_json", "result", "image_b64"}) {
      if (const std::string* candidate = AnswerStringMember(value, key)) {
        std::string image = normalizeImageValue(*candidate, baseURL);
        if (!image.empty()) return image;
      }
    }
    for (const char* key : {"text", "content", "output_text"}) {
      const std::string* text = AnswerStringMember(value, key);
      if (text == nullptr || TrimSpace(*text).empty()) continue;
      std::string trimmed = TrimSpace(*text);
      // A text that is itself an image is not listed, but is still searched below. The empty base
      // does not matter, as only emptiness is tested.
      if (normalizeImageValue(trimmed, "").empty() && seen.insert(trimmed).second) {
        texts.push_back(trimmed);
      }
      std::string image = extractImageURL(*text, baseURL);
      if (!image.empty()) return image;
    }
    return std::nullopt;
  };
  return FindInAnswerObjects(root, imageOf, kMaxAnswerDepth).value_or("");
}

void appendUniqueText(std::vector<std::string>& texts, std::string_view text) {
  std::string value = TrimSpace(text);
  if (value.empty() || !normalizeImageValue(value, "").empty()) return;
  for (const auto& existing : texts) {
    if (existing == value) return;
  }
  texts.push_back(std::move(value));
}

ResponseMedia extractResponseMedia(const nlohmann::json& answer, std::string_view baseURL) {
  std::vector<std::string> texts;
  std::string image = findMediaRecursive(answer, baseURL, texts);
  std::string content = TrimSpace(join(texts));
  if (!image.empty()) return {std::move(image), std::move(content)};
  // The text keeps any link found in it; the image is returned in addition.
  std::string found = extractImageURL(content, baseURL);
  return {std::move(found), std::move(content)};
}

std::string normalizeImageValue(std::string_view input, std::string_view baseURL) {
  std::string value = TrimSpace(input);
  if (value.empty()) return "";
  if (value.starts_with("data:image/") || value.starts_with("http://") ||
      value.starts_with("https://")) {
    return value;
  }
  if (value.starts_with("/v1/")) {
    std::string_view base = baseURL;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // Drops the path's own /v1, so the base has to bring it: a base ending in /v1/ and the path
    // /v1/files/a give one /v1/files/a at the end.
    return std::string(base) + value.substr(3);
  }
  // The length test keeps short words made only of base64 letters from passing as image data; 80
  // characters are still refused.
  if (value.size() > 80 && RE2::FullMatch(value, BareBase64Pattern())) {
    std::string clean;
    clean.reserve(value.size());
    for (char c : value) {
      if (c != '\n') clean += c;
    }
    // The data is not decoded, so it is labelled PNG whatever its format.
    return "data:image/png;base64," + clean;
  }
  return "";
}

std::string extractImageURL(std::string_view content, std::string_view baseURL) {
  // The order of the patterns decides, not the position in the text: a Markdown image near the end
  // beats a bare address before it.
  for (const RE2* pattern :
       {&MarkdownImagePattern(), &DataURLPattern(), &BareURLPattern(), &APIPathPattern()}) {
    std::string match;
    if (RE2::PartialMatch(content, *pattern, &match)) {
      // A path means nothing without its host, so only this kind of match needs the base.
      if (match.starts_with("/")) return normalizeImageValue(match, baseURL);
      return match;
    }
  }
  return "";
}

}  // namespace services
