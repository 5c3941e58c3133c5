#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// The pages' own state, one JSON document per page and user, and pictures
// kept with it.

// GET /api/page-cache/:page
void GetPageCache(web::Context& context, const services::AppState& state);
// POST /api/page-cache/:page
void SavePageCache(web::Context& context, const services::AppState& state);
// POST /api/page-cache/assets
void SavePageCacheAsset(web::Context& context, const services::AppState& state);

}  // namespace handlers
