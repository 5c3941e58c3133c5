/*
 * Keeps the assistant conversations in the database and takes a message through its whole course.
 * Queries on stored rows bind the user's id, so the id of another user's conversation matches
 * nothing. Sending checks the input, stores the user's message, may derive the title, runs the
 * model turn and stores a reply for a failed turn as well as for a good one. The order matters:
 * the user's row is written before the turn starts, so it is still there when the turn fails.
 */
#include "backend/services/assistant/conversations.h"

#include <fmt/format.h>

#include "backend/platform/base64.h"
#include "backend/platform/strings.h"
#include "backend/services/assistant/model_calls.h"
#include "backend/services/assistant/turn.h"
#include "backend/services/image/answer_patterns.h"

namespace services {
namespace {

using platform::TrimSpace;

constexpr size_t kMaxImages = 6;
constexpr int64_t kMaxConversations = 100;
// The page refuses bigger files before sending them.
constexpr size_t kMaxImageBytes = 8u << 20;

// Why the picture at `index` (from 0) cannot go with a message, or nothing
// when it can: a web address, or a Base64 image data address of at most 8 MB.
std::optional<std::string> pictureProblem(std::string_view image, size_t index) {
  // A web address passes by its prefix alone and is not fetched here, so the size limit applies
  // only to embedded data.
  if (image.starts_with("http://") || image.starts_with("https://")) return std::nullopt;
  const size_t comma = image.find(',');
  std::optional<std::string> bytes;
  // The part before the first comma must match the pattern as a whole. Without a comma or a match
  // `bytes` stays unset, and the picture is refused below as invalid data.
  if (comma != std::string_view::npos &&
      RE2::FullMatch(image.substr(0, comma), DataURLHeadPattern())) {
    bytes = platform::Base64Decode(image.substr(comma + 1));
  }
  if (!bytes || bytes->empty()) return fmt::format("第 {} 张图片不是有效的图片数据", index + 1);
  // The limit counts decoded bytes, not Base64 characters: 8388608 bytes pass, one more is
  // refused. `index + 1` makes the message count pictures from 1.
  if (bytes->size() > kMaxImageBytes) return fmt::format("第 {} 张图片超过 8 MB", index + 1);
  return std::nullopt;
}

// The filter for one conversation, shared by lookup, update and removal. The binds follow the
// order of the placeholders, so the conversation id comes before the user id although the
// parameters are the other way round.
models::Query userConversation(int64_t userID, int64_t conversationID) {
  models::Query query;
  query.where = "id = ? AND user_id = ?";
  query.binds = {conversationID, userID};
  return query;
}

}  // namespace

platform::Result<std::vector<models::MultimodalConversation>> ListMultimodalConversations(
    models::Database& db, int64_t userID) {
  models::Query query;
  query.where = "user_id = ?";
  query.binds = {userID};
  query.order = "updated_at DESC";
  query.limit = kMaxConversations;
  return models::Find(db, models::MultimodalConversationTable(), query);
}

platform::Result<models::MultimodalConversation> NewMultimodalConversation(models::Database& db,
                                                                           int64_t userID) {
  models::MultimodalConversation conversation;
  conversation.UserID = userID;
  conversation.Title = kNewConversationTitle;
  conversation.ModelName = kConversationModel;
  if (auto created = models::Create(db, models::MultimodalConversationTable(), conversation);
      !created) {
    return created.error();
  }
  return conversation;
}

std::optional<models::MultimodalConversation> findMultimodalConversation(models::Database& db,
                                                                         int64_t userID,
                                                                         std::string_view idText) {
  // Text that is no number becomes id 0. A failed query and a missing row both come back as
  // nothing, so callers have one case to handle.
  const int64_t id = platform::ParseInteger(idText).value_or(0);
  auto found =
      models::First(db, models::MultimodalConversationTable(), userConversation(userID, id));
  if (!found.ok()) return std::nullopt;
  return *found;
}

platform::Result<std::vector<models::MultimodalMessage>> ListMultimodalMessages(
    models::Database& db, int64_t userID, int64_t conversationID) {
  models::Query query;
  query.where = "conversation_id = ? AND user_id = ?";
  query.binds = {conversationID, userID};
  query.order = "id ASC";
  return models::Find(db, models::MultimodalMessageTable(), query);
}

void RemoveMultimodalConversation(models::Database& db, int64_t userID, int64_t conversationID) {
  // Messages need a filter of their own: they point to the conversation through `conversation_id`,
  // while userConversation matches the conversation row's own `id`.
  models::Query messages;
  messages.where = "conversation_id = ? AND user_id = ?";
  messages.binds = {conversationID, userID};
  (void)models::SoftDelete(db, models::MultimodalMessageTable(), messages);
  (void)models::SoftDelete(db, models::MultimodalConversationTable(),
                           userConversation(userID, conversationID));
}

std::string ConversationTitle(std::string_view content) {
  return compactPromptText(content, kTitleCodePoints);
}

SendOutcome SendMultimodalMessage(const AppState& state, const platform::CancelToken& ctx,
                                  const models::User& user,
                                  models::MultimodalConversation& conversation,
                                  const SendInput& input) {
  // Trimming and normalizing change this copy only; `input.images_json` is still stored as the
  // page sent it.
  MultimodalSendReq req = input.req;
  req.Content = TrimSpace(req.Content);
  if (req.Content.empty() && req.Images.empty()) {
    return {SendFailure::kBadInput, "请输入文字或上传图片", {}, {}};
  }
  if (req.Images.size() > kMaxImages) {
    return {SendFailure::kBadInput, "一次最多上传 6 张图片", {}, {}};
  }
  // The first bad picture ends the check. This runs before anything is stored, so a refused
  // message leaves no row behind.
  for (size_t i = 0; i < req.Images.size(); ++i) {
    if (auto problem = pictureProblem(req.Images[i], i)) {
      return {SendFailure::kBadInput, std::move(*problem), {}, {}};
    }
  }
  req = NormalizeMultimodalSendReq(std::move(req));

  models::MultimodalMessage userMessage;
  userMessage.ConversationID = conversation.ID;
  userMessage.UserID = user.ID;
  userMessage.Role = "user";
  userMessage.Content = req.Content;
  userMessage.ImagesJSON = input.images_json;
  if (!models::Create(state.db, models::MultimodalMessageTable(), userMessage).ok()) {
    return {SendFailure::kStoreUser, "保存消息失败", {}, {}};
  }

  // The title is replaced only while it is still the initial one. A first message with pictures
  // alone leaves it for a later message with text. The title in memory changes only after the
  // update succeeded, and a failed update does not stop the turn.
  if (conversation.Title == kNewConversationTitle && !req.Content.empty()) {
    std::string title = ConversationTitle(req.Content);
    auto updated = models::Update(state.db, models::MultimodalConversationTable(),
                                  userConversation(user.ID, conversation.ID), {{"title", title}});
    if (updated.ok()) conversation.Title = std::move(title);
  }

  auto turn = callMultimodalAPI(state, ctx, user, conversation.ID, req);

  models::MultimodalMessage reply;
  reply.ConversationID = conversation.ID;
  reply.UserID = user.ID;
  reply.Role = "assistant";
  if (!turn.ok()) {
    // A cancelled and a failed turn both leave an assistant row, so the stored conversation shows
    // how the message ended; the text and the outcome code tell them apart.
    const bool canceled = isRequestCanceled(ctx, &turn.error());
    reply.Content = canceled ? std::string(kCanceledReply) : "调用失败: " + turn.message();
    (void)models::Create(state.db, models::MultimodalMessageTable(), reply);
    return {canceled ? SendFailure::kCanceled : SendFailure::kTurnFailed, turn.message(),
            std::move(userMessage), std::move(reply)};
  }

  reply.Content = turn->text;
  reply.ImageURL = turn->first_image;
  // `first_image` has its own column, so the loop starts at index 1: three pictures leave two in
  // the array, a single one leaves "[]", and none at all gives "null".
  if (turn->images.empty()) {
    reply.ImagesJSON = "null";
  } else {
    nlohmann::json rest = nlohmann::json::array();
    for (size_t i = 1; i < turn->images.size(); ++i) rest.push_back(turn->images[i]);
    reply.ImagesJSON = EncodeOpenAIJSON(rest);
  }
  // When the reply cannot be stored, the outcome still carries the user's message, which is
  // already in the database, and the conversation update below is skipped.
  if (!models::Create(state.db, models::MultimodalMessageTable(), reply).ok()) {
    return {SendFailure::kStoreReply, "保存回复失败", std::move(userMessage), {}};
  }
  (void)models::Update(state.db, models::MultimodalConversationTable(),
                       userConversation(user.ID, conversation.ID), {});
  return {SendFailure::kNone, "", std::move(userMessage), std::move(reply)};
}

}  // namespace services
