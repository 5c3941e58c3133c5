/*
 * Turns the body of a video API answer into a JSON object and reads a task state, a task id or a
 * video address out of it. Nothing is kept between calls: each reader works from the answer it is
 * given. State words are collected first and then ranked, while the id and address searches stop
 * at the first hit, so the order of the name tables and text patterns decides the result.
 * Addresses found in text end in normalizeVideoURL, which puts relative ones under the base.
 */
#include "backend/services/video/video_answers.h"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/video_states.h"
#include "backend/services/upstream/video_api_error.h"

namespace services {

using nlohmann::json;

namespace {

// Deeper nesting than this is not searched: an answer decides its own shape,
// and no real answer nests its address this far down.
constexpr int kMaxDepth = 32;

// This order is also the order of the collected words, and the first of them is the one reported
// for a pending task.
constexpr std::array<const char*, 6> kStateMembers = {"status",     "state",      "task_status",
                                                      "taskStatus", "job_status", "jobStatus"};
// Ordered by preference: an object with both "url" and "video_url" yields the "video_url" address,
// wherever they stand in the answer.
constexpr std::array<const char*, 6> kAddressMembers = {"final_url",  "final_urls",   "video_url",
                                                        "result_url", "download_url", "url"};
constexpr std::array<const char*, 3> kTextMembers = {"content", "text", "output_text"};
// Must stay in lower case, because they are looked up in a text that was lowered first.
constexpr std::array<std::string_view, 5> kTransientPhrases = {
    "not found", "not exist", "not_exist", "no access to model", "token"};

// Accepts a value of any type, so callers need not test for an object first. The pointer leads
// into the answer and is valid only while that lives.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A numeric state counts too: 2 becomes the word "2". Null, booleans and nested values turn into
// "" and are skipped. Only ASCII letters are raised, so the bytes of other scripts stay intact.
void addStateWords(const json& object, std::vector<std::string>& out) {
  for (const char* key : kStateMembers) {
    const json* value = member(object, key);
    if (value == nullptr) continue;
    std::string word = platform::TrimSpace(stringFromAny(*value));
    if (word.empty()) continue;
    for (char& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back(std::move(word));
  }
}

// The free-text forms of an address, in the order they are tried.
const std::array<const RE2*, 5>& textPatterns() {
  static const RE2 markdownVideo(R"(!\[[^\]]*video[^\]]*\]\(([^)]+)\))");
  static const RE2 videoElement(R"(<video[^>]*\ssrc=["']([^"']+)["'])");
  static const RE2 sourceElement(R"(<source[^>]*\ssrc=["']([^"']+)["'])");
  static const RE2 absolute(R"((https?://[^\s<>"'\x60)]+))");
  static const RE2 relative(R"((/v1/videos/[^\s<>"'\x60)]+))");
  static const std::array<const RE2*, 5> patterns = {&markdownVideo, &videoElement, &sourceElement,
                                                     &absolute, &relative};
  return patterns;
}

// Searches depth first. An empty string means nothing was found, so each caller moves on to its
// next candidate.
std::string findURL(const json& value, std::string_view baseURL, int depth) {
  if (depth > kMaxDepth) return "";
  if (value.is_string())
    return extractVideoURLFromText(value.get_ref<const std::string&>(), baseURL);
  if (value.is_array()) {
    for (const json& element : value) {
      std::string found = findURL(element, baseURL, depth + 1);
      if (!found.empty()) return found;
    }
    return "";
  }
  if (!value.is_object()) return "";
  for (const char* key : kAddressMembers) {
    const json* candidate = member(value, key);
    if (candidate == nullptr) continue;
    if (candidate->is_array()) {
      std::string found = findURL(*candidate, baseURL, depth + 1);
      if (!found.empty()) return found;
    } else if (candidate->is_string()) {
      std::string found =
          extractVideoURLFromText(candidate->get_ref<const std::string&>(), baseURL);
      if (!found.empty()) return found;
    }
  }
  for (const char* key : kTextMembers) {
    const json* candidate = member(value, key);
    if (candidate == nullptr || !candidate->is_string()) continue;
    std::string found = extractVideoURLFromText(candidate->get_ref<const std::string&>(), baseURL);
    if (!found.empty()) return found;
  }
  // This pass also reaches objects held under the preferred names, such as {"video_url": {"url":
  // "..."}}, which the loops above leave alone because they take only strings and arrays.
  for (const auto& [key, child] : value.items()) {
    (void)key;
    std::string found = findURL(child, baseURL, depth + 1);
    if (!found.empty()) return found;
  }
  return "";
}

}  // namespace

json VideoAnswerObject(std::string_view body) {
  // An answer nested too deeply to copy or print safely is kept as text.
  auto parsed = platform::ParseOutsideJSON(body);
  if (parsed.ok() && parsed->is_object()) return std::move(parsed).value();
  return json{{"raw", platform::TrimSpace(body)}};
}

// The unsigned test has to come first: the library also calls unsigned numbers integers, and one
// above the signed 64-bit range would come out wrong through int64_t. A float of 2.6 gives "3";
// infinity and NaN give "".
std::string stringFromAny(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return fmt::format("{}", value.get<uint64_t>());
  if (value.is_number_integer()) return fmt::format("{}", value.get<int64_t>());
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (!std::isfinite(number)) return "";
    return fmt::format("{:.0f}", number);
  }
  return "";
}

// Looks just one "data" level down, unlike videoTaskID, which follows nested ones.
std::vector<std::string> collectVideoStatusCandidates(const json& result) {
  std::vector<std::string> words;
  addStateWords(result, words);
  if (const json* data = member(result, "data"); data != nullptr && data->is_object()) {
    addStateWords(*data, words);
  }
  return words;
}

// Two full passes make the ranking independent of word order: a success word at the top level
// still loses to a failure word inside "data". The lookups rely on the words being upper-cased
// already.
VideoTaskState classifyVideoTaskStatus(const json& result) {
  const std::vector<std::string> words = collectVideoStatusCandidates(result);
  for (const auto& word : words) {
    if (videoFailureStates().count(word) > 0) return {"failure", word};
  }
  for (const auto& word : words) {
    if (videoSuccessStates().count(word) > 0) return {"success", word};
  }
  if (!words.empty()) return {"pending", words.front()};
  return {};
}

// Matches by substring, so an error text such as "Task does not exist" is caught by "not exist".
bool isTransientVideoPollError(const json& result) {
  const std::string text = platform::ToLower(videoAPIError(result, 0));
  for (std::string_view phrase : kTransientPhrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// Walks down the "data" chain in a loop, at most 33 levels, and ends when "data" is absent or not
// an object. Numeric ids are passed over. {"id": " ", "data": {"task_id": "t1"}} gives "t1", since
// a blank id does not count.
std::string videoTaskID(const json& result) {
  const json* level = &result;
  for (int depth = 0; depth <= kMaxDepth && level->is_object(); ++depth) {
    for (const char* key : {"id", "request_id", "task_id"}) {
      const json* value = member(*level, key);
      if (value == nullptr || !value->is_string()) continue;
      std::string id = platform::TrimSpace(value->get_ref<const std::string&>());
      if (!id.empty()) return id;
    }
    const json* data = member(*level, "data");
    if (data == nullptr) break;
    level = data;
  }
  return "";
}

std::string findVideoURL(const json& value, std::string_view baseURL) {
  return findURL(value, baseURL, 0);
}

std::string extractVideoURLFromText(std::string_view text, std::string_view baseURL) {
  const std::string trimmed = platform::TrimSpace(text);
  if (trimmed.empty()) return "";
  // A text that begins like an address is taken whole, without running the patterns.
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://") ||
      trimmed.starts_with("/")) {
    return normalizeVideoURL(trimmed, baseURL);
  }
  for (const RE2* pattern : textPatterns()) {
    std::string captured;
    if (RE2::PartialMatch(trimmed, *pattern, &captured))
      return normalizeVideoURL(captured, baseURL);
  }
  return "";
}

std::string normalizeVideoURL(std::string_view value, std::string_view baseURL) {
  std::string trimmed = platform::TrimSpace(value);
  if (trimmed.empty()) return "";
  if (!trimmed.starts_with("/")) return trimmed;
  std::string_view base = baseURL;
  while (base.ends_with("/")) base.remove_suffix(1);
  return std::string(base) + trimmed;
}

}  // namespace services
