#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/services/core/app_state.h"
#include "backend/services/image/thumbnails.h"
#include "backend/web/context.h"

namespace handlers {

// Reads the optional "w" query parameter of a picture route into `width`
// (left empty when absent). False after answering 400 when it names a width
// we do not make.
bool ThumbnailWidthParam(web::Context& context, std::optional<int>& width);

// Answers with the small version of `source`, made and kept on first use.
// Browsers revalidate every time and get 304 from the source file's
// identity alone, without the picture being opened.
void ServeThumbnail(web::Context& context, const services::AppState& state,
                    services::ThumbnailOwner owner, int64_t id, const std::string& source,
                    int width);

}  // namespace handlers
