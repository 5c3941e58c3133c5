#pragma once

#include <cstdint>
#include <string>

#include "backend/models/db.h"
#include "backend/platform/result.h"

namespace services {

// What the settings page sends. Empty keys keep the stored ones, and a time-out
// of zero or less keeps the stored one; the proxy is always taken as sent, so
// clearing the field removes it.
struct ProfileUpdate {
  std::string api_key;
  std::string video_api_key;
  std::string proxy_url;
  int64_t timeout = 0;
};

// Stores the update for the user, with the built-in upstream address as the
// user's base address.
platform::Status SaveProfile(models::Database& db, int64_t userID, const ProfileUpdate& update,
                             const std::string& upstream_base_url);

}  // namespace services
