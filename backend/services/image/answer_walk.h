#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace services {

// The walk that both the image answers and the assistant's answers are read
// with. Answers come from outside and decide how deep they nest, so the walk
// keeps a stack of its own instead of recursing.

// The member `key` of an object; nothing for a missing member or a value
// that is no object.
const nlohmann::json* AnswerMember(const nlohmann::json& object, const char* key);
// The same, only when the member is a string.
const std::string* AnswerStringMember(const nlohmann::json& object, const char* key);

// Visits every object of `root` depth first and in document order, as a
// recursive search would, and returns the first value `visit` gives. Arrays
// and objects more than `maxDepth` levels below `root` are not entered.
std::optional<std::string> FindInAnswerObjects(
    const nlohmann::json& root,
    const std::function<std::optional<std::string>(const nlohmann::json& object)>& visit,
    size_t maxDepth = std::numeric_limits<size_t>::max());

}  // namespace services
