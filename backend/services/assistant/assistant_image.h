#pragma once

#include <string>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/image/image_request.h"

namespace services {

// One "gpt-image-2" picture for the assistant through the images API, bound
// to `ctx`: the edits form when the request has references, the generations
// endpoint otherwise. Returns a web address or a data URL; nothing is saved
// and nothing is retried.
platform::Result<std::string> GenerateAssistantImage(const platform::CancelToken& ctx,
                                                     const ImageGenRequest& req);

}  // namespace services
