/*
 * Gathers the columns to change in a list and writes them with one UpdateUser call. The base
 * address and proxy are added unconditionally, so the list is never empty, while a blank key
 * leaves its column out.
 */
#include "backend/services/core/profile.h"

#include <vector>

#include "backend/models/user.h"

namespace services {

platform::Status SaveProfile(models::Database& db, int64_t userID, const ProfileUpdate& update,
                             const std::string& upstream_base_url) {
  std::vector<models::Assignment> changes;
  if (!update.api_key.empty()) changes.push_back({"api_key", update.api_key});
  if (!update.video_api_key.empty()) changes.push_back({"video_api_key", update.video_api_key});
  changes.push_back({"base_url", upstream_base_url});
  changes.push_back({"proxy_url", update.proxy_url});
  if (update.timeout > 0) changes.push_back({"timeout", update.timeout});
  return models::UpdateUser(db, userID, changes);
}

}  // namespace services
