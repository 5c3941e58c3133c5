#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/services/core/app_state.h"

// The prompt-writing aid of the generation pages: the page's wording and
// parameters wrapped in a fixed instruction for the assistant's text model.
namespace services {

struct PromptInferInput {
  std::string Page;     // page kind, such as "video" or "ecommerce-image"
  std::string Model;    // assistant model name
  std::string Text;     // the user's own wording of the need
  std::string Context;  // the page's current parameters as text
  std::vector<std::string> Images;
};

// The instruction for a page kind: opening, target name, rules, content
// requirement, the image note when there are images, then the parameters
// and the need when they are not empty.
std::string buildPromptInferInstruction(std::string_view page, std::string_view text,
                                        std::string_view context, bool hasImages);

enum class PromptInferFailure { kNone, kBadInput, kUpstream };

struct PromptInferOutcome {
  PromptInferFailure failure = PromptInferFailure::kNone;
  std::string error;  // the user's text for a failure
  std::string text;   // the prompt, trimmed
  std::string model;  // the model that was asked
};

// Asks the assistant's text call for a prompt, inside the caller's request:
// `ctx` firing stops the upstream call.
PromptInferOutcome InferPrompt(const AppState& state, const platform::CancelToken& ctx,
                               const models::User& user, PromptInferInput input);

}  // namespace services
