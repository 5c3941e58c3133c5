#include "backend/handlers/model_lists.h"

#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/model_lists.h"

namespace handlers {
namespace {

services::UpstreamSettings SettingsOf(const models::User& user, std::string key) {
  return {std::move(key), user.BaseURL, user.ProxyURL, user.Timeout};
}

void Answer(web::Context& context, const services::JSONAnswer& answer) {
  context.JSON(answer.status, answer.body);
}

}  // namespace

void GetImageModels(web::Context& context) {
  nlohmann::json families = nlohmann::json::object();
  for (const auto& [key, family] : services::ImageModelConfig()) {
    if (key == "grok-imagine-1.0") continue;
    families[key] = family;
  }
  context.JSON(200, families);
}

void GetVideoModels(web::Context& context) {
  nlohmann::json families = nlohmann::json::object();
  for (const auto& [key, family] : services::VideoPluginUIModels()) families[key] = family;
  context.JSON(200, families);
}

void GetRemoteModels(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  if (platform::TrimSpace(user.APIKey).empty()) {
    context.Error(400, "请先填写图片 API Key");
    return;
  }
  Answer(context, services::getRemoteModelsWithKey(SettingsOf(user, user.APIKey), user.APIKey));
}

void GetRemoteVideoModels(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  if (platform::TrimSpace(user.VideoAPIKey).empty()) {
    context.Error(400, "请先填写视频 API Key");
    return;
  }
  Answer(context,
         services::getRemoteModelsWithKey(SettingsOf(user, user.VideoAPIKey), user.VideoAPIKey));
}

void TestAPIConnection(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  context.JSON(200, services::TestUpstreamConnection(SettingsOf(user, user.APIKey)));
}

}  // namespace handlers
