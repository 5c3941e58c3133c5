#include "backend/handlers/profile.h"

#include <optional>
#include <string>

#include "backend/middleware/local_user.h"
#include "backend/models/user.h"
#include "backend/web/bind.h"

namespace handlers {
namespace {

struct ProfileUpdate {
  std::string api_key;
  std::string video_api_key;
  std::string proxy_url;
  int64_t timeout = 0;
};

}  // namespace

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
  if (state.demo) profile["demo"] = true;
  context.JSON(200, profile);
}

void UpdateProfile(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto body = web::BindJSON<ProfileUpdate>(context.request.body,
                                           {
                                               {"api_key", &ProfileUpdate::api_key},
                                               {"video_api_key", &ProfileUpdate::video_api_key},
                                               {"proxy_url", &ProfileUpdate::proxy_url},
                                               {"timeout", &ProfileUpdate::timeout},
                                           });
  if (!body.ok()) {
    context.Error(400, "参数错误");
    return;
  }
  std::vector<models::Assignment> changes;
  if (!body->api_key.empty()) changes.push_back({"api_key", body->api_key});
  if (!body->video_api_key.empty()) changes.push_back({"video_api_key", body->video_api_key});
  changes.push_back({"base_url", state.builtin.upstream_base_url});
  changes.push_back({"proxy_url", body->proxy_url});
  if (body->timeout > 0) changes.push_back({"timeout", body->timeout});
  if (!models::UpdateUser(state.db, user.ID, changes).ok()) {
    context.Error(503, "配置保存失败，请稍后重试");
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}});
}

}  // namespace handlers
