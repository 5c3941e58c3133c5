/*
 * Serves a user's stored page documents and the pictures kept beside them. Each handler takes the
 * current user, checks its input, builds a services::PageCache from the application state and
 * hands the work to one service call. Input that fails here is answered with 400 before the
 * service is reached. A service that gives no result fills in a PageCacheError, whose kind sets
 * the status and whose message becomes the reply.
 */
#include "backend/handlers/pagecache.h"

#include <string>

#include "backend/middleware/local_user.h"
#include "backend/services/library/task_files.h"
#include "backend/services/page_cache/page_cache.h"
#include "backend/web/bind.h"

namespace handlers {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// The task_file callback holds state by reference, so the returned value must not outlive it. The
// handlers pass it straight into a service call as a temporary, which keeps within that limit.
services::PageCache cacheOf(const services::AppState& state) {
  return services::PageCache{
      .db = state.db,
      .root = state.dirs.page_cache,
      .task_file = [&state](const std::string& stored) {
        return services::safeImageLocalPath(state.dirs, stored);
      },
      .before_rename = {}};
}

// Only kBadInput is the caller's fault and gives 400; every other kind, including one added later,
// becomes 500.
int statusOf(const services::PageCacheError& error) {
  return error.kind == services::PageCacheErrorKind::kBadInput ? 400 : 500;
}

}  // namespace

void GetPageCache(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  const std::string key = services::sanitizePageCacheKey(context.request.Param("page"));
  // The service gets the sanitized key, not the raw path segment, and an empty key means the
  // segment had nothing usable in it.
  if (key.empty()) {
    context.Error(400, "缓存页面名无效");
    return;
  }
  services::PageCacheError error;
  auto document = services::GetPageCache(cacheOf(state), user.ID, key, &error);
  if (!document) {
    context.Error(statusOf(error), error.message);
    return;
  }
  // The stored value goes back in the document's own form, numbers and
  // escapes included.
  auto body = services::EncodePageCacheJSON(
      nlohmann::json{{"data", std::move(document->data)}, {"path", document->path}}, false);
  // When the stored data cannot be encoded, the page still gets a 200 with an empty object as its
  // data. Only data was moved out above; path was copied, so it can be used again here.
  if (!body) {
    body = services::EncodePageCacheJSON(
        nlohmann::json{{"data", nlohmann::json::object()}, {"path", document->path}}, false);
  }
  context.Text(200, std::move(*body), kJSONType);
}

void SavePageCache(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  const std::string key = services::sanitizePageCacheKey(context.request.Param("page"));
  if (key.empty()) {
    context.Error(400, "缓存页面名无效");
    return;
  }
  struct pageCacheReq {
    nlohmann::json Data;
  };
  auto body = web::BindJSON<pageCacheReq>(context.request.body, {{"data", &pageCacheReq::Data}});
  if (!body.ok()) {
    context.Error(400, "缓存参数错误: " + body.message());
    return;
  }
  services::PageCacheError error;
  auto path = services::SavePageCache(cacheOf(state), user.ID, key, body->Data, &error);
  if (!path) {
    context.Error(statusOf(error), error.message);
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"path", *path}});
}

void SavePageCacheAsset(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  using Req = services::pageCacheAssetReq;
  auto body = web::BindJSON<Req>(context.request.body, {{"page", &Req::Page},
                                                        {"name", &Req::Name},
                                                        {"data_url", &Req::DataURL},
                                                        {"source_url", &Req::SourceURL},
                                                        {"task_id", &Req::TaskID}});
  if (!body.ok()) {
    context.Error(400, "图片缓存参数错误: " + body.message());
    return;
  }
  // TaskID is a signed field, so a negative number can get through binding: -1 is refused here,
  // while 0 goes on to the service.
  if (body->TaskID < 0) {
    context.Error(400, "图片缓存参数错误: task_id must be an unsigned integer");
    return;
  }
  // The service gets just the user's id, timeout and proxy address, not the whole user record.
  services::PageCacheUser owner{.id = user.ID, .timeout = user.Timeout, .proxy_url = user.ProxyURL};
  services::PageCacheError error;
  auto asset = services::SavePageCacheAsset(cacheOf(state), owner, *body, &error);
  if (!asset) {
    context.Error(statusOf(error), error.message);
    return;
  }
  context.JSON(
      200, nlohmann::json{
               {"ok", true}, {"b64", asset->b64}, {"path", asset->path}, {"name", asset->name}});
}

}  // namespace handlers
