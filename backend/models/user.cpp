/*
 * Maps the user record onto the users table and wraps the generic First, Create and Update calls
 * for it. The same table description serves the queries and the JSON form.
 */
#include "backend/models/user.h"

#include "backend/platform/builtin_settings.h"

namespace models {

const Table<User>& UserTable() {
  // A separate static because the default depends on a built-in setting; it has to be initialised
  // before the table below, which uses it.
  static const std::string base_url_default =
      "DEFAULT '" + platform::Builtin().upstream_base_url + "'";
  // The empty JSON key of password_hash is what keeps that column out of the JSON.
  static const Table<User> table{
      "users",
      {
          {"username", "text", "NOT NULL", "username", &User::Username, IndexKind::kUnique},
          {"email", "text", "NOT NULL", "email", &User::Email, IndexKind::kUnique},
          {"password_hash", "text", "NOT NULL", "", &User::PasswordHash},
          {"api_key", "text", "", "api_key", &User::APIKey},
          {"video_api_key", "text", "", "video_api_key", &User::VideoAPIKey},
          {"base_url", "text", base_url_default, "base_url", &User::BaseURL},
          {"proxy_url", "text", "", "proxy_url", &User::ProxyURL},
          {"timeout", "integer", "DEFAULT 600", "timeout", &User::Timeout},
          {"is_admin", "numeric", "DEFAULT false", "is_admin", &User::IsAdmin},
      },
      {},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const User& user) { return ToJSON(UserTable(), user); }

platform::Result<std::optional<User>> FirstUser(Database& db) {
  return First(db, UserTable(), Query{.order = "id ASC"});
}

platform::Status CreateUser(Database& db, User& user) { return Create(db, UserTable(), user); }

platform::Status UpdateUser(Database& db, int64_t id, const std::vector<Assignment>& changes) {
  auto updated = Update(db, UserTable(), Query{.where = "id = ?", .binds = {id}}, changes);
  // Only an error is passed on; the value of a successful Update is dropped.
  if (!updated.ok()) return updated.error();
  return platform::Ok();
}

}  // namespace models
