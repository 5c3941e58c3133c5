#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// POST /api/prompt/infer: the page closing the request cancels the call.
void InferPrompt(web::Context& context, const services::AppState& state);

}  // namespace handlers
