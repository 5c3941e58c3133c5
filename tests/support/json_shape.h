#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// The value written out with each node's type, so that two values compare
// equal only when nlohmann would also give them the same types (a signed and
// an unsigned 5 are equal values but not the same shape).
inline std::string JSONShape(const nlohmann::json& value) {
  std::string shape = std::to_string(static_cast<int>(value.type())) + ":";
  if (value.is_object()) {
    shape += "{";
    for (const auto& [key, member] : value.items()) {
      shape += nlohmann::json(key).dump() + "=" + JSONShape(member) + ",";
    }
    return shape + "}";
  }
  if (value.is_array()) {
    shape += "[";
    for (const auto& item : value) shape += JSONShape(item) + ",";
    return shape + "]";
  }
  return shape + value.dump();
}

}  // namespace testing_support
