#include "backend/middleware/local_user.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/platform/builtin_settings.h"
#include "backend/platform/strings.h"

namespace middleware {

models::User DefaultLocalUser() {
  models::User user;
  user.Username = "local";
  user.Email = "local@nivora.invalid";
  user.PasswordHash = "local-user-without-login";
  user.BaseURL = platform::Builtin().upstream_base_url;
  user.Timeout = 600;
  user.IsAdmin = false;
  return user;
}

platform::Status enforceLockedBaseURL(models::Database& db, models::User* user) {
  if (user == nullptr) return platform::Ok();
  const std::string& locked = platform::Builtin().upstream_base_url;
  if (platform::TrimSpace(user->BaseURL) == locked) return platform::Ok();
  user->BaseURL = locked;
  return models::UpdateUser(db, user->ID, {{"base_url", locked}});
}

platform::Result<models::User> getLocalUser(models::Database& db) {
  auto found = models::FirstUser(db);
  if (!found.ok()) return found.error();
  if (found->has_value()) {
    models::User user = std::move(**found);
    if (auto pinned = enforceLockedBaseURL(db, &user); !pinned.ok()) return pinned.error();
    return user;
  }
  models::User user = DefaultLocalUser();
  auto created = models::CreateUser(db, user);
  if (created.ok()) return user;
  // Two first requests may race to create the user; the loser finds the
  // winner's row instead of failing.
  auto again = models::FirstUser(db);
  if (again.ok() && again->has_value()) {
    models::User winner = std::move(**again);
    if (auto pinned = enforceLockedBaseURL(db, &winner); !pinned.ok()) return pinned.error();
    return winner;
  }
  return created.error();
}

namespace {

// The local user as last read, with the database's change stamp taken just
// before that read: while the stamp stays, no row has changed since, so the
// kept copy is what a fresh read would give.
struct KeptUser {
  std::mutex mutex;
  std::string stamp;
  std::optional<models::User> user;
};

// The kept copy when it is still what a fresh read would give, and the stamp
// to keep a fresh read under otherwise (nothing when it cannot be named).
struct Probe {
  std::optional<models::User> user;
  std::optional<std::string> stamp;
};

Probe probe(models::Database& db, KeptUser& kept) {
  auto stamp = db.ChangeStamp();
  if (!stamp.ok()) return {};
  std::lock_guard lock(kept.mutex);
  // The pinned address is checked as a fresh read would check it.
  if (kept.user && kept.stamp == *stamp &&
      platform::TrimSpace(kept.user->BaseURL) == platform::Builtin().upstream_base_url) {
    return {kept.user, std::nullopt};
  }
  return {std::nullopt, std::move(stamp).value()};
}

platform::Result<models::User> readAndKeep(models::Database& db, KeptUser& kept,
                                           const std::optional<std::string>& stamp) {
  auto user = getLocalUser(db);
  if (user.ok() && stamp) {
    std::lock_guard lock(kept.mutex);
    kept.stamp = *stamp;
    kept.user = *user;
  }
  return user;
}

}  // namespace

web::Middleware UseLocalUser(models::Database& db) {
  auto kept = std::make_shared<KeptUser>();
  return [&db, kept](web::Context& context, const web::Next& next) {
    Probe found = probe(db, *kept);
    if (found.user) {
      context.Set(kUserKey, std::move(*found.user));
      next();
      return;
    }
    // Reading the row waits for the connection: not on an I/O thread.
    if (context.OnIOThread()) {
      context.MoveToWorker();
      return;
    }
    auto user = readAndKeep(db, *kept, found.stamp);
    if (!user.ok()) {
      context.Error(503, "本地数据库暂时不可用，请稍后重试");
      return;
    }
    context.Set(kUserKey, std::move(user).value());
    next();
  };
}

const models::User& CurrentUser(const web::Context& context) {
  const auto* user = context.Get<models::User>(kUserKey);
  if (user == nullptr) throw std::logic_error("CurrentUser called outside the /api group");
  return *user;
}

}  // namespace middleware
