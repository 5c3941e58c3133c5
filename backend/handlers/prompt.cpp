/*
 * Turns a page's text, context and images into a prompt through one InferPrompt service call. The
 * user's API key is checked first, then the body is bound, and the outcome's failure kind picks
 * the reply.
 */
#include "backend/handlers/prompt.h"

#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/prompt/prompt_infer.h"
#include "backend/web/bind.h"

namespace handlers {

void InferPrompt(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // A key made only of whitespace counts as missing.
  if (platform::TrimSpace(user.APIKey).empty()) {
    context.Error(400, "请先在设置中配置图片/API Key");
    return;
  }
  using Input = services::PromptInferInput;
  auto body = web::BindJSON<Input>(context.request.body, {{"page", &Input::Page},
                                                          {"model", &Input::Model},
                                                          {"text", &Input::Text},
                                                          {"context", &Input::Context},
                                                          {"images", &Input::Images}});
  if (!body.ok()) {
    context.Error(400, "推理参数错误: " + body.message());
    return;
  }
  // The body is moved into the call and must not be read afterwards.
  auto outcome = services::InferPrompt(state, context.request.cancel, user, std::move(*body));
  // There is no default case, so each failure kind needs its own answer here; a new one without a
  // case would leave the handler without replying.
  switch (outcome.failure) {
    case services::PromptInferFailure::kNone:
      context.JSON(200, nlohmann::ordered_json{{"text", outcome.text}, {"model", outcome.model}});
      return;
    case services::PromptInferFailure::kBadInput:
      context.Error(400, outcome.error);
      return;
    case services::PromptInferFailure::kUpstream:
      context.Error(502, outcome.error);
      return;
  }
}

}  // namespace handlers
