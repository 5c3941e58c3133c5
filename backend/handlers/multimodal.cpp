/*
 * Answers the assistant's routes: conversations, their messages, sending a message and opening an
 * output folder. Handlers that work inside a conversation call findConversation, which looks it up
 * under the current user, and stop if it has already answered 404. Sending runs the whole turn in
 * the request and hands over its cancel token, then turns the outcome's failure kind into a
 * status. The folder route uses neither user nor database; it works from a path and the configured
 * output directory.
 */
#include "backend/handlers/multimodal.h"

#include <optional>
#include <string>
#include <vector>

#include "backend/middleware/local_user.h"
#include "backend/services/assistant/conversations.h"
#include "backend/services/assistant/model_calls.h"
#include "backend/services/assistant/multimodal_files.h"
#include "backend/web/bind.h"

namespace handlers {
namespace {

using services::SendFailure;

// The fields of a send request. Images is optional to tell a request without "images" from one
// with an empty list; the two are handled differently below.
struct SendBody {
  std::string Content;
  std::optional<std::vector<std::string>> Images;
  std::string Model;
  std::string Mode;
  std::string Aspect;
  std::string Size;
  std::string Resolution;
  int64_t Count = 0;
};

struct OpenFolderBody {
  std::string Path;
};

// The user's conversation named by ":id"; answers 404 itself when there is none.
std::optional<models::MultimodalConversation> findConversation(web::Context& context,
                                                               const services::AppState& state) {
  // An empty result means the 404 is already written, so callers must return without answering
  // again. The ":id" segment is used as text here, unlike the numeric task ids.
  const models::User& user = middleware::CurrentUser(context);
  auto found = services::findMultimodalConversation(state.db, user.ID, context.request.Param("id"));
  if (!found) context.Error(404, "对话不存在");
  return found;
}

// A message that does not exist becomes JSON null, so its key stays present in the answer.
nlohmann::ordered_json messageJSON(const std::optional<models::MultimodalMessage>& message) {
  if (!message) return nullptr;
  return models::ToJSON(*message);
}

}  // namespace

void GetMultimodalModel(web::Context& context, const services::AppState&) {
  context.JSON(200, nlohmann::ordered_json{{"model", services::kAssistantModelName},
                                           {"display_name", services::kConversationModel}});
}

void GetMultimodalConversations(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto conversations = services::ListMultimodalConversations(state.db, user.ID);
  if (!conversations.ok()) {
    context.Error(500, "加载对话失败");
    return;
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& conversation : *conversations) list.push_back(models::ToJSON(conversation));
  context.JSON(200, nlohmann::ordered_json{{"conversations", std::move(list)}});
}

void CreateMultimodalConversation(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto created = services::NewMultimodalConversation(state.db, user.ID);
  if (!created.ok()) {
    context.Error(500, "创建对话失败");
    return;
  }
  context.JSON(200, models::ToJSON(*created));
}

void GetMultimodalMessages(web::Context& context, const services::AppState& state) {
  auto conversation = findConversation(context, state);
  if (!conversation) return;
  const models::User& user = middleware::CurrentUser(context);
  auto messages = services::ListMultimodalMessages(state.db, user.ID, conversation->ID);
  auto list = nlohmann::ordered_json::array();
  if (messages.ok()) {
    for (const auto& message : *messages) list.push_back(models::ToJSON(message));
  }
  context.JSON(200, nlohmann::ordered_json{{"conversation", models::ToJSON(*conversation)},
                                           {"messages", std::move(list)}});
}

void SendMultimodalMessage(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // The checks run in the order key, conversation, body. With a missing key and an unknown
  // conversation, the caller sees the 400 about the key.
  if (user.APIKey.empty()) {
    context.Error(400, "请先在设置中配置 API Key");
    return;
  }
  auto conversation = findConversation(context, state);
  if (!conversation) return;
  auto body =
      web::BindJSON<SendBody>(context.request.body, {
                                                        {"content", &SendBody::Content},
                                                        {"images", &SendBody::Images},
                                                        {"model", &SendBody::Model},
                                                        {"mode", &SendBody::Mode},
                                                        {"aspect", &SendBody::Aspect},
                                                        {"size", &SendBody::Size},
                                                        {"resolution", &SendBody::Resolution},
                                                        {"count", &SendBody::Count},
                                                    });
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }
  services::SendInput input;
  // Filled by position, so the order must match the fields of req. Neighbours such as mode and
  // aspect are both strings: swapping them would compile and send the wrong values.
  input.req = {body->Content,    body->Images.value_or(std::vector<std::string>{}),
               body->Model,      body->Mode,
               body->Aspect,     body->Size,
               body->Resolution, body->Count};
  // Set only when the request had the list. With "images": [] req gets an empty vector and
  // images_json the encoded empty list; without "images" req gets the same vector but images_json
  // stays at its default.
  if (body->Images) input.images_json = services::EncodeOpenAIJSON(*body->Images);

  auto outcome =
      services::SendMultimodalMessage(state, context.request.cancel, user, *conversation, input);
  // There is no default case: each kind returns on its own, so a compiler that warns about
  // unhandled enum values points at a newly added kind, which would otherwise leave without an
  // answer.
  switch (outcome.failure) {
    case SendFailure::kNone:
      context.JSON(200, nlohmann::ordered_json{
                            {"user_message", messageJSON(outcome.user_message)},
                            {"assistant_message", messageJSON(outcome.assistant_message)}});
      return;
    case SendFailure::kBadInput:
      context.Error(400, outcome.error);
      return;
    case SendFailure::kStoreUser:
    case SendFailure::kStoreReply:
      context.Error(500, outcome.error);
      return;
    // Both kinds carry the messages along with the error, so the page can show what exists of the
    // exchange. 499 is the common non-standard code for a client that closed the request; 502
    // stands for a turn that failed.
    case SendFailure::kCanceled:
    case SendFailure::kTurnFailed:
      context.JSON(
          outcome.failure == SendFailure::kCanceled ? 499 : 502,
          nlohmann::ordered_json{{"error", outcome.error},
                                 {"user_message", messageJSON(outcome.user_message)},
                                 {"assistant_message", messageJSON(outcome.assistant_message)}});
      return;
  }
}

void DeleteMultimodalConversation(web::Context& context, const services::AppState& state) {
  auto conversation = findConversation(context, state);
  if (!conversation) return;
  const models::User& user = middleware::CurrentUser(context);
  services::RemoveMultimodalConversation(state.db, user.ID, conversation->ID);
  context.JSON(200, nlohmann::ordered_json{{"ok", true}});
}

void OpenMultimodalFolder(web::Context& context, const services::AppState& state) {
  auto body =
      web::BindJSON<OpenFolderBody>(context.request.body, {{"path", &OpenFolderBody::Path}});
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }
  auto outcome =
      services::OpenMultimodalFolder(state.dirs.multimodal_output, body->Path, state.revealer);
  using services::OpenFolderFailure;
  // A path that is refused is the caller's error, 400; one that cannot be resolved is 500; a
  // missing target is 404.
  switch (outcome.failure) {
    case OpenFolderFailure::kNone:
      context.JSON(200, nlohmann::ordered_json{{"ok", true}, {"folder", outcome.folder}});
      return;
    case OpenFolderFailure::kOutsidePrefix:
    case OpenFolderFailure::kBadName:
      context.Error(400, outcome.message);
      return;
    case OpenFolderFailure::kResolvePath:
    case OpenFolderFailure::kResolveFolder:
      context.Error(500, outcome.message);
      return;
    case OpenFolderFailure::kMissing:
      context.Error(404, outcome.message);
      return;
    case OpenFolderFailure::kRevealFailed:
      // The folder is sent along with the error, as on success, so the page can still name it.
      context.JSON(500,
                   nlohmann::ordered_json{{"error", outcome.message}, {"folder", outcome.folder}});
      return;
  }
}

}  // namespace handlers
