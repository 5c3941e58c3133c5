#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/user.h"
#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/assistant/answer_extract.h"
#include "backend/services/assistant/multimodal_request.h"

// The assistant's text calls to the upstream: chat completions first, the
// responses style second. `baseURL` always ends in "/v1" (see
// AssistantBaseURL); `ctx` is the cancellation of the page's request.
namespace services {

inline constexpr const char* kNoTextAnswer = "模型没有返回文字内容";
inline constexpr const char* kImageInsteadOfText =
    "模型返回了图片链接，但当前自动模式未命中生图关键词。如需生图，请在消息里加入“生成、图片、风格"
    "、尺寸、比例”等关键词。";

// The text answer for a prompt and the request's images.
platform::Result<std::string> callReasoningText(const platform::CancelToken& ctx,
                                                const models::User& user, std::string_view baseURL,
                                                std::string_view prompt,
                                                const MultimodalSendReq& req);

platform::Result<std::string> callChatCompletion(const platform::CancelToken& ctx,
                                                 const models::User& user, std::string_view baseURL,
                                                 std::string_view prompt,
                                                 const MultimodalSendReq& req);

platform::Result<std::string> callResponsesText(const platform::CancelToken& ctx,
                                                const models::User& user, std::string_view baseURL,
                                                std::string_view prompt,
                                                const MultimodalSendReq& req);

// One responses-style call: the image value and the text it answered.
platform::Result<ResponseMedia> callResponsesImage(const platform::CancelToken& ctx,
                                                   const models::User& user,
                                                   std::string_view baseURL,
                                                   std::string_view prompt,
                                                   const MultimodalSendReq& req);

// The prompt alone, or one user message with the non-blank images as input
// images followed by the prompt.
nlohmann::json buildResponsesInput(std::string_view prompt, const std::vector<std::string>& images);

// POSTs the body as JSON with the user's key and returns the answer object
// (empty when the body is not one), or the error text of the call.
platform::Result<nlohmann::json> postOpenAIJSON(const platform::CancelToken& ctx,
                                                const models::User& user, const std::string& url,
                                                const nlohmann::json& body);

// The request bodies as the upstream expects them: keys in ascending order,
// "<", ">" and "&" written as \u003c, \u003e and \u0026.
std::string EncodeOpenAIJSON(const nlohmann::json& body);

// The versioned base of the assistant's calls: the user's base URL without
// trailing "/", the default when that is empty, "/v1" appended unless it
// already ends so.
std::string AssistantBaseURL(std::string_view userBaseURL, std::string_view defaultBaseURL);

// Whether a failure of the page's request is its cancellation: the token
// fired, or the error text says the context was cancelled.
bool isRequestCanceled(const platform::CancelToken& ctx, const platform::Error* error);

}  // namespace services
