/*
 * Looks up members of answer JSON, giving null rather than throwing on a wrong type, and searches
 * nested answers for a first match. Returned pointers lead into the caller's JSON, which must
 * outlive them.
 */
#include "backend/services/image/answer_walk.h"

#include <utility>
#include <vector>

namespace services {

const nlohmann::json* AnswerMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* AnswerStringMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = AnswerMember(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

std::optional<std::string> FindInAnswerObjects(
    const nlohmann::json& root,
    const std::function<std::optional<std::string>(const nlohmann::json& object)>& visit,
    size_t maxDepth) {
  // Children are pushed in reverse so that they come off the stack in order.
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    // Copied rather than bound by reference, because pop_back destroys the entry.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (node->is_object()) {
      if (auto found = visit(*node)) return found;
    }
    // With maxDepth 1, the root's children are still visited, but their own children are never
    // pushed.
    if (depth >= maxDepth || !node->is_structured()) continue;
    for (auto it = node->rbegin(); it != node->rend(); ++it) pending.emplace_back(&*it, depth + 1);
  }
  return std::nullopt;
}

}  // namespace services
