#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/orm.h"

namespace models {

// The local user and its settings.
struct User : Model {
  std::string Username;
  std::string Email;
  std::string PasswordHash;  // a placeholder; never in JSON
  std::string APIKey;
  std::string VideoAPIKey;
  std::string BaseURL;
  std::string ProxyURL;
  int64_t Timeout = 600;
  bool IsAdmin = false;
};

const Table<User>& UserTable();
nlohmann::ordered_json ToJSON(const User& user);

// The first live user by id; nothing when the table has none.
platform::Result<std::optional<User>> FirstUser(Database& db);
platform::Status CreateUser(Database& db, User& user);
// Updates the given columns of one live user and refreshes updated_at.
platform::Status UpdateUser(Database& db, int64_t id, const std::vector<Assignment>& changes);

}  // namespace models
