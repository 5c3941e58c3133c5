#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/profile; "demo": true follows the profile's keys in demo mode.
void GetProfile(web::Context& context, const services::AppState& state);
// PUT /api/profile
void UpdateProfile(web::Context& context, const services::AppState& state);

}  // namespace handlers
