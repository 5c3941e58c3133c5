#pragma once

#include "backend/services/core/app_state.h"
#include "backend/web/context.h"

namespace handlers {

// GET /api/multimodal/model
void GetMultimodalModel(web::Context& context, const services::AppState& state);
// GET /api/multimodal/conversations
void GetMultimodalConversations(web::Context& context, const services::AppState& state);
// POST /api/multimodal/conversations
void CreateMultimodalConversation(web::Context& context, const services::AppState& state);
// GET /api/multimodal/conversations/:id/messages
void GetMultimodalMessages(web::Context& context, const services::AppState& state);
// POST /api/multimodal/conversations/:id/messages: the assistant answers
// inside this request; the page closing it cancels the turn.
void SendMultimodalMessage(web::Context& context, const services::AppState& state);
// DELETE /api/multimodal/conversations/:id
void DeleteMultimodalConversation(web::Context& context, const services::AppState& state);
// POST /api/multimodal/open-folder
void OpenMultimodalFolder(web::Context& context, const services::AppState& state);

}  // namespace handlers
