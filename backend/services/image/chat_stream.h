#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"
#include "backend/services/image/image.h"
#include "backend/services/image/stream_lines.h"

namespace services {

// The chat style of a generation: a streaming chat-completions request whose
// chunks are searched for the image as they arrive, reporting "Generating"
// from 15 up to 90, one step per chunk. A stream without an image is followed
// by one non-streaming request (not for Firefly GPT identifiers). The error
// is the text the user sees.
platform::Result<std::string> GenerateChatStreamImage(const ImageGenRequest& req,
                                                      std::string_view modelID,
                                                      std::string_view apiBaseURL,
                                                      const ImageHeaders& headers,
                                                      std::chrono::milliseconds timeout,
                                                      const ImageProgress& onProgress);

// The user message content: one image_url part per reference, then the prompt.
nlohmann::json BuildChatImageContent(const ImageGenRequest& req);

// The same chat request without streaming; the image of its answer.
platform::Result<std::string> generateChatImageNonStreamFallback(const nlohmann::json& payload,
                                                                 std::string_view apiBaseURL,
                                                                 const ImageHeaders& headers,
                                                                 std::string_view proxyURL,
                                                                 std::chrono::milliseconds timeout);

}  // namespace services
