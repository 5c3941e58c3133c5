/*
 * Answers which models can be chosen, from the catalog or from the user's upstream, and tests the
 * connection to that upstream. The catalog handlers need no user; the remote ones build
 * UpstreamSettings from the current user and differ in which of the two keys they use.
 */
#include "backend/handlers/model_lists.h"

#include "backend/handlers/failure.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/model_lists.h"

namespace handlers {
namespace {

// The key is a parameter because a user has one for images and one for videos, while address,
// proxy and timeout are shared.
services::UpstreamSettings settingsOf(const models::User& user, std::string key) {
  return {std::move(key), user.BaseURL, user.ProxyURL, user.Timeout};
}

void answer(web::Context& context, const services::Outcome<nlohmann::json>& models) {
  if (!models.ok()) {
    AnswerFailure(context, models.error());
    return;
  }
  context.JSON(200, *models);
}

}  // namespace

void GetImageModels(web::Context& context, const services::AppState&) {
  nlohmann::json families = nlohmann::json::object();
  for (const auto& [key, family] : services::ImageModelConfig()) {
    if (key == "grok-imagine-1.0") continue;
    families[key] = family;
  }
  context.JSON(200, families);
}

void GetVideoModels(web::Context& context, const services::AppState&) {
  nlohmann::json families = nlohmann::json::object();
  for (const auto& [key, family] : services::VideoPluginUIModels()) families[key] = family;
  context.JSON(200, families);
}

void GetRemoteModels(web::Context& context, const services::AppState&) {
  const models::User& user = middleware::CurrentUser(context);
  // Trimming serves this test only: a key of blanks counts as missing, but the stored key is
  // passed on unchanged.
  if (platform::TrimSpace(user.APIKey).empty()) {
    context.Error(400, "请先填写图片 API Key");
    return;
  }
  answer(context, services::getRemoteModelsWithKey(settingsOf(user, user.APIKey), user.APIKey));
}

void GetRemoteVideoModels(web::Context& context, const services::AppState&) {
  const models::User& user = middleware::CurrentUser(context);
  if (platform::TrimSpace(user.VideoAPIKey).empty()) {
    context.Error(400, "请先填写视频 API Key");
    return;
  }
  answer(context,
         services::getRemoteModelsWithKey(settingsOf(user, user.VideoAPIKey), user.VideoAPIKey));
}

void TestAPIConnection(web::Context& context, const services::AppState&) {
  const models::User& user = middleware::CurrentUser(context);
  // Sent with 200 whatever the probes found; the result is in the body.
  context.JSON(200, services::TestUpstreamConnection(settingsOf(user, user.APIKey)));
}

}  // namespace handlers
