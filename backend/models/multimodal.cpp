/*
 * Maps conversations and their messages to two tables and turns both into JSON. The table
 * descriptions supply the columns for storage and the keys for output, while the nested message
 * list is added by hand. Each message in it goes through the same conversion as a message on its
 * own.
 */
#include "backend/models/multimodal.h"

namespace models {

// Built on the first call and shared by later ones. The column model_name appears in JSON under
// the key "model".
const Table<MultimodalConversation>& MultimodalConversationTable() {
  static const Table<MultimodalConversation> table{
      "multimodal_conversations",
      {
          {"user_id", "integer", "NOT NULL", "user_id", &MultimodalConversation::UserID,
           IndexKind::kIndex},
          {"title", "text", "", "title", &MultimodalConversation::Title},
          {"model_name", "text", "", "model", &MultimodalConversation::ModelName},
      },
      {},
  };
  return table;
}

const Table<MultimodalMessage>& MultimodalMessageTable() {
  static const Table<MultimodalMessage> table{
      "multimodal_messages",
      {
          {"conversation_id", "integer", "NOT NULL", "conversation_id",
           &MultimodalMessage::ConversationID, IndexKind::kIndex},
          {"user_id", "integer", "NOT NULL", "user_id", &MultimodalMessage::UserID,
           IndexKind::kIndex},
          {"role", "text", "NOT NULL", "role", &MultimodalMessage::Role, IndexKind::kIndex},
          {"content", "text", "", "content", &MultimodalMessage::Content},
          {"images_json", "text", "", "images_json", &MultimodalMessage::ImagesJSON},
          {"image_url", "text", "", "image_url", &MultimodalMessage::ImageURL},
      },
      {"CONSTRAINT fk_multimodal_conversations_messages FOREIGN KEY (conversation_id) "
       "REFERENCES multimodal_conversations(id)"},
  };
  return table;
}

nlohmann::ordered_json ToJSON(const MultimodalMessage& message) {
  return ToJSON(MultimodalMessageTable(), message);
}

nlohmann::ordered_json ToJSON(const MultimodalConversation& conversation) {
  auto out = ToJSON(MultimodalConversationTable(), conversation);
  // Messages has no column in the table description, so the generic conversion leaves it out.
  // ordered_json keeps insertion order, which puts "messages" after the conversation's own keys.
  if (!conversation.Messages.empty()) {
    auto messages = nlohmann::ordered_json::array();
    for (const auto& message : conversation.Messages) messages.push_back(ToJSON(message));
    out["messages"] = std::move(messages);
  }
  return out;
}

}  // namespace models
