#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/multimodal.h"
#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/core/app_state.h"

// One assistant turn: the recent conversation and the new message become one
// prompt, answered with text or with one to six pictures.
namespace services {

inline constexpr const char* kMultimodalSystemText =
    "你是本地智能助手。用户可能是在聊天、生成图片、编辑图片或反推图片，请按当前输入自行判断。";

struct MultimodalTurn {
  std::string text;
  std::string first_image;          // "" for text answers
  std::vector<std::string> images;  // every picture, local addresses where saved
};

// Runs the turn for the stored user message `req` (normalized) inside the
// page's request; `ctx` fires when the page goes away, and then every
// upstream call of the turn stops and the turn fails as cancelled.
platform::Result<MultimodalTurn> callMultimodalAPI(const AppState& state,
                                                   const platform::CancelToken& ctx,
                                                   const models::User& user, int64_t conversationID,
                                                   const MultimodalSendReq& req);

// Whether an auto-mode message asks for pictures: mode "image", or a text
// holding one of the picture keywords (Latin letters compared in lower case).
bool autoModeWantsImage(const MultimodalSendReq& req);

// The one prompt text of a turn: system text, the history, the current input,
// the output settings and the mode line.
std::string buildMultimodalPrompt(std::string_view systemText,
                                  const std::vector<models::MultimodalMessage>& history,
                                  const MultimodalSendReq& req);

// The trimmed text, cut to `max` code points followed by "..." when longer.
std::string compactPromptText(std::string_view text, size_t max);

// The last messages of the conversation before the current one, oldest
// first (at most 9 of them; see the turn).
std::vector<models::MultimodalMessage> MultimodalHistory(models::Database& db, int64_t userID,
                                                         int64_t conversationID,
                                                         std::string_view currentContent);

// One picture for the turn, in the page's ratio and tier, with the message's
// pictures as references.
platform::Result<std::string> callAssistantImage(const platform::CancelToken& ctx,
                                                 const models::User& user, std::string_view baseURL,
                                                 std::string_view prompt,
                                                 const MultimodalSendReq& req);

// `n` (at most 5) further pictures made at the same time, each on a thread
// from `start`; the ones obtained, in the order they arrived. A picture whose
// thread the system refuses counts as failed.
std::vector<std::string> generateAdditionalImages(const platform::CancelToken& ctx,
                                                  const models::User& user,
                                                  std::string_view baseURL, std::string_view prompt,
                                                  int64_t n, const MultimodalSendReq& req,
                                                  const TaskThreadStarter& start);

}  // namespace services
