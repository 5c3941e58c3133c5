#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"
#include "backend/services/catalog/video_request.h"

namespace services {

// The body of the upstream call that creates a video task, for a request
// whose media fields already hold public URLs: model, seconds, the rewritten
// prompt, the selection's extra members with the reference lists, the size
// when the selection has one, and the first frame as "input_reference" in
// first-frame mode. Members of every object come out in ascending key order.
// The request is normalized again on a copy; the caller's is not changed.
platform::Result<nlohmann::json> buildCanvasVideoPayload(const VideoGenRequest& req);

// The prompt to send for a prompt style ("plain", "seedance", anything else
// reads as "promo"), ties its image markers to the numbered input images and
// appends the notes the style needs. Applying it to its own output adds
// nothing.
std::string canvasVideoPrompt(std::string_view prompt, std::string_view style,
                              std::string_view mode, int count);

}  // namespace services
