#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace services {

// Readers of the upstream's video answers. Many model back-ends stand behind
// the one API, so a state, a task id or an address may sit under several
// names, inside a nested "data" object, or in free text. Each reader is a
// plain function of the answer, never recursing deeper than a fixed bound.

// An answer body as an object: the parsed object, else {"raw": trimmed text}.
nlohmann::json VideoAnswerObject(std::string_view body);

// A state value as text: strings as they are, integers in decimal, other
// numbers rounded to a whole; "" for anything else.
std::string stringFromAny(const nlohmann::json& value);

// The state words of an answer, trimmed and upper-cased: the six state
// members at the top level, then inside a top-level "data" object.
std::vector<std::string> collectVideoStatusCandidates(const nlohmann::json& result);

struct VideoTaskState {
  std::string kind;   // "failure", "success", "pending" or ""
  std::string state;  // the word that decided it ("" when the kind is "")
};
// A failure word anywhere beats a success word; any other word is pending.
VideoTaskState classifyVideoTaskStatus(const nlohmann::json& result);

// Whether a refused status request is worth repeating (an id the upstream
// does not know yet, a token hiccup).
bool isTransientVideoPollError(const nlohmann::json& result);

// The first non-blank string of "id", "request_id", "task_id", trimmed; else
// the same inside "data"; else "".
std::string videoTaskID(const nlohmann::json& result);

// The finished video's address anywhere in a value: preferred address
// members first, then text members, then every other member.
std::string findVideoURL(const nlohmann::json& value, std::string_view baseURL);
// An address in free text: the whole text when it is one, else a Markdown
// video link, an HTML video or source element, an absolute address, or a
// relative address of the video API.
std::string extractVideoURLFromText(std::string_view text, std::string_view baseURL);
// A relative address ("/...") put under `baseURL`; anything else unchanged.
std::string normalizeVideoURL(std::string_view value, std::string_view baseURL);

}  // namespace services
