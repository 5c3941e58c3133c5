#pragma once

#include "backend/models/user.h"
#include "backend/platform/result.h"
#include "backend/web/context.h"

namespace middleware {

// The context key under which UseLocalUser stores the user.
inline constexpr const char* kUserKey = "user";

// Loads the local user from `db` for every /api request, or answers 503 when
// the database cannot provide it. A copy is kept until the database's change
// stamp moves, so an unchanged database costs one pragma instead of a read;
// that costs no wait for the connection and is done on an I/O thread, while
// a fresh read moves the request to a worker. `db` must outlive the
// middleware.
web::Middleware UseLocalUser(models::Database& db);

// The user UseLocalUser stored for this request. Only valid under /api.
const models::User& CurrentUser(const web::Context& context);

// Finds the first live user, creating the default local user when none exists.
platform::Result<models::User> getLocalUser(models::Database& db);

// Pins the user's base URL to the built-in upstream base URL.
platform::Status enforceLockedBaseURL(models::Database& db, models::User* user);

// The record inserted when the table has no live user.
models::User DefaultLocalUser();

}  // namespace middleware
