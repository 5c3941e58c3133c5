/*
 * Answers picture requests that ask for a small version. A route first calls ThumbnailWidthParam,
 * then passes a found width to ServeThumbnail, which tries to settle the request by ETag before it
 * makes or opens a thumbnail.
 */
#include "backend/handlers/thumbnails.h"

#include <string_view>

#include "backend/handlers/failure.h"
#include "backend/platform/strings.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

// Whether an If-None-Match list names `etag` (weak or strong, or "*").
bool noneMatchNames(std::string_view header, std::string_view etag) {
  // Each round cuts off one entry; without a comma, the rest is the last entry and header becomes
  // empty, ending the loop. The list W/"a", "b" is compared as "a" and then "b", quotes included.
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string tag = platform::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

bool ThumbnailWidthParam(web::Context& context, std::optional<int>& width) {
  width.reset();
  auto asked = context.request.Query("w");
  if (!asked) return true;
  width = services::ParseThumbnailWidth(*asked);
  if (!width) {
    context.Error(400, "w must be 128, 256 or 512");
    return false;
  }
  return true;
}

void ServeThumbnail(web::Context& context, const services::AppState& state,
                    services::ThumbnailOwner owner, int64_t id, const std::string& source,
                    int width) {
  context.response.headers.set(web::http::field::cache_control, "no-cache");
  const std::string asked = context.request.Header("If-None-Match");
  if (!asked.empty()) {
    // If no ETag can be had, the request goes on to MakeThumbnail, which then reports any failure.
    if (auto etag = services::ThumbnailETag(source, width); etag && noneMatchNames(asked, *etag)) {
      context.response.headers.set(web::http::field::etag, *etag);
      context.Status(304);
      return;
    }
  }
  auto thumbnail = services::MakeThumbnail(state.dirs, owner, id, source, width);
  if (!thumbnail.ok()) {
    // The caching header was meant for the picture, so it is taken off the error reply.
    context.response.headers.erase(web::http::field::cache_control);
    AnswerFailure(context, thumbnail.error());
    return;
  }
  context.response.headers.set(web::http::field::etag, thumbnail->etag);
  web::ServeFile(context, thumbnail->path);
}

}  // namespace handlers
