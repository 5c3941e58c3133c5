#include "backend/platform/json.h"

namespace platform {

namespace {

struct TooDeep {};

// The library's message without its "[json.exception...] " prefix.
std::string parserText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

Result<nlohmann::json> ParseOutsideJSON(std::string_view text) {
  // The parser itself keeps its nesting on the heap; only the value it builds
  // is dangerous, so stop as soon as a container opens too deep.
  auto limit = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    if ((event == nlohmann::json::parse_event_t::object_start ||
         event == nlohmann::json::parse_event_t::array_start) &&
        depth >= kMaxOutsideJSONDepth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, limit);
  } catch (const TooDeep&) {
    return Error{std::string(kOutsideJSONTooDeep)};
  } catch (const nlohmann::json::exception& e) {
    return Error{parserText(e)};
  }
}

std::string EscapeMarkupInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace platform
