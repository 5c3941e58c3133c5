/*
 * Takes a streamed chat answer apart: one function unwraps an event line, the others gather the
 * strings of JSON the caller has parsed, in reading order.
 */
#include "backend/services/image/stream_lines.h"

#include "backend/platform/strings.h"

namespace services {
namespace {

using platform::TrimSpace;

bool isBlank(std::string_view text) { return TrimSpace(text).empty(); }

}  // namespace

std::optional<std::string> sseDataFromLine(std::string_view line) {
  std::string trimmed = TrimSpace(line);
  if (!trimmed.starts_with("data:")) return std::nullopt;
  // A bare "data:" line gives an empty string, not nothing.
  return TrimSpace(std::string_view(trimmed).substr(5));
}

void collectGeneratedText(const nlohmann::json& v, std::vector<std::string>& parts) {
  // In order, as a recursive walk would go, on a stack of our own: the
  // answer decides how deep it nests.
  std::vector<const nlohmann::json*> pending{&v};
  std::vector<const nlohmann::json*> children;
  while (!pending.empty()) {
    const nlohmann::json& node = *pending.back();
    pending.pop_back();
    children.clear();
    if (node.is_object()) {
      // This key order, not the document's, decides the order of the text.
      for (const char* key : {"delta", "message", "content", "text", "output_text"}) {
        auto it = node.find(key);
        if (it != node.end()) children.push_back(&*it);
      }
      auto choices = node.find("choices");
      if (choices != node.end() && choices->is_array()) {
        for (const auto& choice : *choices) children.push_back(&choice);
      }
    } else if (node.is_array()) {
      for (const auto& element : node) children.push_back(&element);
    } else if (node.is_string()) {
      const auto& text = node.get_ref<const std::string&>();
      // Kept untrimmed, so "a" and " b" join as "a b".
      if (!isBlank(text)) parts.push_back(text);
    }
    // Reversed because the back is popped first: for delta "a" and text "b" the stack holds b, a,
    // and yields a before b.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

std::string extractGeneratedText(const nlohmann::json& v) {
  std::vector<std::string> parts;
  collectGeneratedText(v, parts);
  std::string joined;
  for (const std::string& part : parts) joined += part;
  return TrimSpace(joined);
}

}  // namespace services
