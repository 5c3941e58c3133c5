#pragma once

#include "backend/web/context.h"

namespace handlers {

// GET /api/profile
void GetProfile(web::Context& context);
// PUT /api/profile
void UpdateProfile(web::Context& context);

}  // namespace handlers
