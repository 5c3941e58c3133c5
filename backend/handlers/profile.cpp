/*
 * Reads and updates the current user's profile. Reading builds the reply from the user record plus
 * two values of the application state, the upstream base URL and the demo flag. Updating binds
 * four fields and passes them to SaveProfile together with that same base URL, which a client sees
 * but cannot send.
 */
#include "backend/handlers/profile.h"

#include <optional>
#include <string>

#include "backend/middleware/local_user.h"
#include "backend/services/core/profile.h"
#include "backend/web/bind.h"

namespace handlers {

void GetProfile(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // The profile's keys in the byte order its map always had, so the demo
  // flag can follow them.
  nlohmann::ordered_json profile = {
      {"api_key", user.APIKey},     {"base_url", state.builtin.upstream_base_url},
      {"email", user.Email},        {"id", user.ID},
      {"proxy_url", user.ProxyURL}, {"timeout", user.Timeout},
      {"username", user.Username},  {"video_api_key", user.VideoAPIKey},
  };
  // An ordered_json keeps insertion order, so the flag lands after username and video_api_key;
  // outside demo mode the key is absent, not false.
  if (state.demo) profile["demo"] = true;
  context.JSON(200, profile);
}

void UpdateProfile(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  using Update = services::ProfileUpdate;
  auto body =
      web::BindJSON<Update>(context.request.body, {
                                                      {"api_key", &Update::api_key},
                                                      {"video_api_key", &Update::video_api_key},
                                                      {"proxy_url", &Update::proxy_url},
                                                      {"timeout", &Update::timeout},
                                                  });
  if (!body.ok()) {
    context.Error(400, "参数错误");
    return;
  }
  // A failed save is reported as 503 with a request to retry, and its cause is not sent to the
  // client.
  if (!services::SaveProfile(state.db, user.ID, *body, state.builtin.upstream_base_url).ok()) {
    context.Error(503, "配置保存失败，请稍后重试");
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}});
}

}  // namespace handlers
