#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/app-update/check: whether the release host has a newer version.
void GetAppUpdate(web::Context& context, const services::AppState& state);

// POST /api/app-update/install: downloads, checks and stages the newer
// version, starts the hand-over helper, answers, and ends the process
// shortly after so that the helper can swap the files.
void InstallAppUpdate(web::Context& context, const services::AppState& state);

// GET /api/app-update/last-log: {"line": the helper's last log line}.
void GetAppUpdateLog(web::Context& context, const services::AppState& state);

}  // namespace handlers
