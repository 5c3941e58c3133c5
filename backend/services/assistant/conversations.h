#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/multimodal.h"
#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/core/app_state.h"

// The user's assistant conversations and their messages.
namespace services {

inline constexpr const char* kNewConversationTitle = "新对话";
inline constexpr const char* kConversationModel = "本地智能助手";
inline constexpr const char* kAssistantModelName = "Tarvik推理";
inline constexpr const char* kCanceledReply = "已手动取消。";
inline constexpr size_t kTitleCodePoints = 24;

// The user's conversations, most recently changed first, at most 100.
platform::Result<std::vector<models::MultimodalConversation>> ListMultimodalConversations(
    models::Database& db, int64_t userID);

// A new empty conversation of the user.
platform::Result<models::MultimodalConversation> NewMultimodalConversation(models::Database& db,
                                                                           int64_t userID);

// The user's conversation with the id written in `idText` (anything that is
// not a number names none); nothing when there is none.
std::optional<models::MultimodalConversation> findMultimodalConversation(models::Database& db,
                                                                         int64_t userID,
                                                                         std::string_view idText);

// Every message of the conversation, oldest first.
platform::Result<std::vector<models::MultimodalMessage>> ListMultimodalMessages(
    models::Database& db, int64_t userID, int64_t conversationID);

// Removes the conversation and its messages (the pictures stay on disk).
void RemoveMultimodalConversation(models::Database& db, int64_t userID, int64_t conversationID);

// The title a first message gives: the text cut to 24 code points, "..."
// added when it was longer.
std::string ConversationTitle(std::string_view content);

// How sending a message ended.
enum class SendFailure {
  kNone,
  kBadInput,    // the request itself is refused
  kStoreUser,   // the user's message could not be stored
  kCanceled,    // the page went away during the turn
  kTurnFailed,  // the turn failed
  kStoreReply,  // the answer could not be stored
};

struct SendOutcome {
  SendFailure failure = SendFailure::kNone;
  std::string error;  // the user's text for a failure
  std::optional<models::MultimodalMessage> user_message;
  std::optional<models::MultimodalMessage> assistant_message;
};

// What the page sent, as bound from its body.
struct SendInput {
  MultimodalSendReq req;
  // The `images` member as the page sent it, for storing: "null" when the
  // body had none.
  std::string images_json = "null";
};

// Stores the message, runs the assistant's turn inside the caller's request
// and stores the answer (or the failure) beside it.
SendOutcome SendMultimodalMessage(const AppState& state, const platform::CancelToken& ctx,
                                  const models::User& user,
                                  models::MultimodalConversation& conversation,
                                  const SendInput& input);

}  // namespace services
