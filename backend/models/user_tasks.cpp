/*
 * Builds an SQL IN condition with one placeholder for each id.
 */
#include "backend/models/user_tasks.h"

namespace models {

std::string IdListCondition(std::string_view column, const std::vector<int64_t>& ids,
                            std::vector<Value>& binds) {
  if (ids.empty()) return "0";
  std::string condition = std::string(column) + " IN (";
  for (size_t i = 0; i < ids.size(); ++i) {
    condition += i == 0 ? "?" : ", ?";
    // Placeholders bind by position, so callers must push the values of earlier conditions first.
    binds.push_back(ids[i]);
  }
  return condition + ")";
}

}  // namespace models
