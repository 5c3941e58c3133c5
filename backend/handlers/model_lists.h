#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/models/image: the image families of the catalog.
void GetImageModels(web::Context& context, const services::AppState& state);
// GET /api/models/video: the video families the pages offer, by "video_order".
void GetVideoModels(web::Context& context, const services::AppState& state);
// GET /api/models/remote: the upstream's model list with the image key.
void GetRemoteModels(web::Context& context, const services::AppState& state);
// GET /api/models/remote-video: the same with the video key.
void GetRemoteVideoModels(web::Context& context, const services::AppState& state);
// POST /api/connection/test: two probes of the upstream.
void TestAPIConnection(web::Context& context, const services::AppState& state);

}  // namespace handlers
