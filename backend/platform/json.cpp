#include "backend/platform/json.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <simdjson.h>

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

// The value simdjson read from `text`, built as nlohmann's parser would have
// built it (non-negative integers unsigned, the last of two equal keys kept),
// without recursion. False when nlohmann's parser must decide: a container
// opens kMaxOutsideJSONDepth deep, or a zero may have been written "-0",
// which nlohmann keeps signed.
bool buildValue(std::string_view text, simdjson::dom::element root, nlohmann::json& out) {
  using Type = simdjson::dom::element_type;
  struct Pending {
    simdjson::dom::element element;
    nlohmann::json* target;
    int depth;
  };
  std::vector<Pending> pending{{root, &out, 0}};
  std::vector<Pending> members;
  // Looked for once, at the first zero: a scan per zero would make a
  // document of many zeros quadratic.
  std::optional<bool> may_hold_negative_zero;
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    const simdjson::dom::element& element = next.element;
    nlohmann::json& target = *next.target;
    switch (element.type()) {
      case Type::ARRAY: {
        simdjson::dom::array array;
        if (next.depth >= kMaxOutsideJSONDepth || element.get(array) != simdjson::SUCCESS) {
          return false;
        }
        target = nlohmann::json::array();
        auto& items = target.get_ref<nlohmann::json::array_t&>();
        items.resize(array.size());
        // The vector is never resized again, so the slots stay put.
        size_t i = 0;
        for (simdjson::dom::element item : array) {
          pending.push_back({item, &items[i++], next.depth + 1});
        }
        break;
      }
      case Type::OBJECT: {
        simdjson::dom::object object;
        if (next.depth >= kMaxOutsideJSONDepth || element.get(object) != simdjson::SUCCESS) {
          return false;
        }
        target = nlohmann::json::object();
        members.clear();
        for (simdjson::dom::key_value_pair member : object) {
          members.push_back({member.value, &target[std::string(member.key)], next.depth + 1});
        }
        // Taken in document order, each member's own contents first, so the
        // last of two equal keys is the one that stays.
        pending.insert(pending.end(), members.rbegin(), members.rend());
        break;
      }
      case Type::STRING: {
        std::string_view value;
        if (element.get(value) != simdjson::SUCCESS) return false;
        target = std::string(value);
        break;
      }
      case Type::INT64: {
        int64_t value = 0;
        if (element.get(value) != simdjson::SUCCESS) return false;
        if (value == 0) {
          if (!may_hold_negative_zero) {
            may_hold_negative_zero = text.find("-0") != std::string_view::npos;
          }
          if (*may_hold_negative_zero) return false;
        }
        if (value >= 0) {
          target = static_cast<uint64_t>(value);
        } else {
          target = value;
        }
        break;
      }
      case Type::UINT64: {
        uint64_t value = 0;
        if (element.get(value) != simdjson::SUCCESS) return false;
        target = value;
        break;
      }
      case Type::DOUBLE: {
        double value = 0;
        if (element.get(value) != simdjson::SUCCESS) return false;
        target = value;
        break;
      }
      case Type::BOOL: {
        bool value = false;
        if (element.get(value) != simdjson::SUCCESS) return false;
        target = value;
        break;
      }
      case Type::NULL_VALUE:
        target = nullptr;
        break;
    }
  }
  return true;
}

// nlohmann's own parser, for the documents simdjson refuses: its answer and
// its error texts are the ones callers have always seen.
Result<nlohmann::json> parseSlowly(std::string_view text) {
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

// A simdjson parser with the padded copy of the text it reads. Both keep
// their memory from one document to the next: a picture's answer needs
// megabytes of it, and fresh memory costs a page fault every 4 KiB.
struct Reader {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded;
  size_t room = 0;

  simdjson::error_code Parse(std::string_view text, simdjson::dom::element& root) {
    if (room < text.size() + simdjson::SIMDJSON_PADDING) {
      room = text.size() + simdjson::SIMDJSON_PADDING;
      padded = std::make_unique_for_overwrite<char[]>(room);
    }
    std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser.parse(padded.get(), text.size(), false).get(root);
  }
};

// Readers between documents: a few, none grown past the size of an ordinary
// picture's answer.
constexpr size_t kIdleReaders = 4;
constexpr size_t kLargestKeptDocument = size_t{32} << 20;

struct IdleReaders {
  std::mutex mutex;
  std::vector<std::unique_ptr<Reader>> readers;
};

// Never destroyed: a thread may still read JSON while the process exits.
IdleReaders& idleReaders() {
  static IdleReaders* idle = new IdleReaders;
  return *idle;
}

std::unique_ptr<Reader> takeReader() {
  IdleReaders& idle = idleReaders();
  {
    std::lock_guard lock(idle.mutex);
    if (!idle.readers.empty()) {
      auto reader = std::move(idle.readers.back());
      idle.readers.pop_back();
      return reader;
    }
  }
  return std::make_unique<Reader>();
}

void returnReader(std::unique_ptr<Reader> reader) {
  if (reader->room > kLargestKeptDocument) return;
  IdleReaders& idle = idleReaders();
  std::lock_guard lock(idle.mutex);
  if (idle.readers.size() < kIdleReaders) idle.readers.push_back(std::move(reader));
}

}  // namespace

Result<nlohmann::json> ParseOutsideJSON(std::string_view text) {
  // Upstream answers carry pictures as megabytes of Base64 in one string;
  // simdjson reads them some thirty times faster than nlohmann's parser,
  // which goes one character at a time. Whatever simdjson refuses (errors,
  // numbers beyond 64 bits, a byte-order mark, nesting too deep) goes to
  // nlohmann, so every answer and error stays what it was.
  std::unique_ptr<Reader> reader = takeReader();
  simdjson::dom::element root;
  std::optional<nlohmann::json> value;
  if (reader->Parse(text, root) == simdjson::SUCCESS) {
    value.emplace();
    if (!buildValue(text, root, *value)) value.reset();
  }
  returnReader(std::move(reader));
  if (value) return std::move(*value);
  return parseSlowly(text);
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
