#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/result.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/video_request.h"

namespace services {

// Checks a video request against the catalog and fills its empty choices
// (sub-model, mode, aspect ratio, resolution, duration) with the sub-model's
// defaults. Fails with the message for the user; fields filled before the
// failing check stay filled. Accepting a request it has already accepted
// changes nothing. Never touches the reference material.
platform::Status NormalizeCanvasVideoRequest(VideoGenRequest* req);
// The same checks against the given video families instead of the
// catalog's.
platform::Status NormalizeCanvasVideoRequest(VideoGenRequest* req, const CatalogFamilies& videos);

// The model name stored with a video task and sent upstream: `variant` when
// the family lists it, else the family's first sub-model. For a family the
// catalog lacks, or one without sub-models, `variant` as given.
std::string BuildVideoModelID(std::string_view baseModel, std::string_view aspectRatio,
                              int64_t duration, std::string_view resolution,
                              std::string_view variant);

}  // namespace services
