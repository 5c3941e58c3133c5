#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/orm.h"

namespace models {

// One message of an assistant conversation.
struct MultimodalMessage : Model {
  int64_t ConversationID = 0;
  int64_t UserID = 0;
  std::string Role;
  std::string Content;
  std::string ImagesJSON;
  std::string ImageURL;
};

// An assistant conversation. Messages is filled only when a query asks for it.
struct MultimodalConversation : Model {
  int64_t UserID = 0;
  std::string Title;
  std::string ModelName;
  std::vector<MultimodalMessage> Messages;
};

const Table<MultimodalConversation>& MultimodalConversationTable();
const Table<MultimodalMessage>& MultimodalMessageTable();
// "messages" is left out when the conversation carries none.
nlohmann::ordered_json ToJSON(const MultimodalConversation& conversation);
nlohmann::ordered_json ToJSON(const MultimodalMessage& message);

}  // namespace models
