/*
 * Turns a prompt with optional pictures into upstream requests and the JSON answers into text.
 * callReasoningText drives the path: it may first replace the pictures by uploaded ones, then
 * tries chat completions and falls back to the responses style. Both styles go through
 * postOpenAIJSON, which adds the user's key, timeout and proxy and reduces a failed call to one
 * error text. The cancellation token travels with the request and is checked again between the two
 * attempts, so a cancelled turn does not start the second.
 */
#include "backend/services/assistant/model_calls.h"

#include <chrono>

#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/upstream/media_upload.h"

namespace services {
namespace {

using platform::TrimSpace;

constexpr auto kDefaultTimeout = std::chrono::seconds(600);
// Text answers are small; an answer beyond this is not one worth reading.
constexpr size_t kMaxAnswerBytes = size_t{256} << 20;
// Returned when the token has fired between two attempts, and also the text isRequestCanceled
// searches for. It has to stay in lower case, because the message is lowered before the search.
constexpr const char* kCanceled = "context canceled";

std::chrono::milliseconds userTimeout(const models::User& user) {
  if (user.Timeout > 0) return platform::TimeoutFromSeconds(user.Timeout);
  return kDefaultTimeout;
}

// A list holding only blank entries counts as no pictures, so buildResponsesInput then sends the
// plain prompt.
bool hasImage(const std::vector<std::string>& images) {
  for (const auto& image : images) {
    if (!TrimSpace(image).empty()) return true;
  }
  return false;
}

}  // namespace

std::string EncodeOpenAIJSON(const nlohmann::json& body) {
  // The `replace` handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  // Markup is escaped in the finished text because dump leaves "<", ">" and "&" as they are.
  return platform::EscapeMarkupInJSON(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string AssistantBaseURL(std::string_view userBaseURL, std::string_view defaultBaseURL) {
  std::string_view base = userBaseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Tested after the slashes are gone, so a user value of "/" falls back to the default too.
  if (base.empty()) {
    base = defaultBaseURL;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  }
  std::string out(base);
  // "host/v1/" has lost its slash by now and stays "host/v1", while "host/api" becomes
  // "host/api/v1".
  if (!out.ends_with("/v1")) out += "/v1";
  return out;
}

bool isRequestCanceled(const platform::CancelToken& ctx, const platform::Error* error) {
  // Without an error nothing has failed, so even a fired token does not count as a cancellation
  // here.
  if (error == nullptr) return false;
  if (ctx.Cancelled()) return true;
  return platform::ToLower(error->message).find(kCanceled) != std::string::npos;
}

nlohmann::json buildResponsesInput(std::string_view prompt,
                                   const std::vector<std::string>& images) {
  if (!hasImage(images)) return std::string(prompt);
  nlohmann::json content = nlohmann::json::array();
  for (const auto& image : images) {
    if (TrimSpace(image).empty()) continue;
    content.push_back({{"type", "input_image"}, {"image_url", image}});
  }
  content.push_back({{"type", "input_text"}, {"text", std::string(prompt)}});
  // The array is spelled out because a braced list around a single object can collapse into that
  // object, depending on the compiler.
  return nlohmann::json::array({{{"role", "user"}, {"content", std::move(content)}}});
}

platform::Result<nlohmann::json> postOpenAIJSON(const platform::CancelToken& ctx,
                                                const models::User& user, const std::string& url,
                                                const nlohmann::json& body) {
  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + user.APIKey}};
  request.body = EncodeOpenAIJSON(body);
  request.cancel = ctx;
  request.read_limit = kMaxAnswerBytes;
  auto sent = NewHTTPClient(userTimeout(user), user.ProxyURL).Do(request);
  if (!sent.ok()) return platform::Error{"请求失败: " + sent.message()};
  const HTTPResponse& response = *sent;
  // Read errors and cut-off bodies are handled before parsing; otherwise a partial body would fail
  // to parse and pass for an answer without content.
  if (response.body_error) return *response.body_error;
  if (response.truncated) {
    return platform::Error{"POST \"" + url + "\": answer larger than 256 MiB"};
  }
  auto parsed = platform::ParseOutsideJSON(response.body);
  nlohmann::json answer = nlohmann::json::object();
  // Anything but a JSON object leaves `answer` as {}, so the code below can look up members
  // without checking the type. The raw body is still passed on for the error text.
  if (parsed.ok() && parsed->is_object()) answer = std::move(parsed).value();
  // A 2xx answer can carry an error too; status 0 asks for its `error.message` alone. A 502 with a
  // plain page as body instead gives "API 错误 (502): " and the trimmed page.
  if (response.status >= 200 && response.status <= 299) {
    std::string error = extractAPIError(answer, 0, response.body);
    if (!error.empty()) return platform::Error{std::move(error)};
    return answer;
  }
  return platform::Error{extractAPIError(answer, response.status, response.body)};
}

platform::Result<std::string> callChatCompletion(const platform::CancelToken& ctx,
                                                 const models::User& user, std::string_view baseURL,
                                                 std::string_view prompt,
                                                 const MultimodalSendReq& req) {
  nlohmann::json content = nlohmann::json::array();
  for (const auto& image : req.Images) {
    if (TrimSpace(image).empty()) continue;
    // This style wraps the address in an object with a `url` member, whereas buildResponsesInput
    // writes it as a plain string.
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
  }
  content.push_back({{"type", "text"}, {"text", std::string(prompt)}});
  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"role", "user"}, {"content", std::move(content)}}})},
      {"model", normalizeMultimodalModel(req.Model)},
      {"stream", false}};
  auto answer = postOpenAIJSON(ctx, user, std::string(baseURL) + "/chat/completions", body);
  if (!answer.ok()) return answer.error();
  std::string text = extractChatText(*answer);
  // When no choice holds text, the wider search over the whole answer gets a turn before the
  // answer counts as empty.
  if (text.empty()) text = extractResponseMedia(*answer, baseURL).text;
  if (text.empty()) return platform::Error{kNoTextAnswer};
  return text;
}

platform::Result<ResponseMedia> callResponsesImage(const platform::CancelToken& ctx,
                                                   const models::User& user,
                                                   std::string_view baseURL,
                                                   std::string_view prompt,
                                                   const MultimodalSendReq& req) {
  nlohmann::json body = {{"input", buildResponsesInput(prompt, req.Images)},
                         {"model", normalizeMultimodalModel(req.Model)}};
  auto answer = postOpenAIJSON(ctx, user, std::string(baseURL) + "/responses", body);
  if (!answer.ok()) return answer.error();
  // An answer with neither picture nor text is still a success here; callResponsesText is where
  // that becomes an error.
  return extractResponseMedia(*answer, baseURL);
}

platform::Result<std::string> callResponsesText(const platform::CancelToken& ctx,
                                                const models::User& user, std::string_view baseURL,
                                                std::string_view prompt,
                                                const MultimodalSendReq& req) {
  MultimodalSendReq chat = req;
  chat.Mode = "chat";
  auto media = callResponsesImage(ctx, user, baseURL, prompt, chat);
  if (!media.ok()) return media.error();
  if (std::string text = TrimSpace(media->text); !text.empty()) return text;
  // The hint is returned as a successful text, so callReasoningText passes it on as the answer
  // instead of reporting an error.
  if (!media->image.empty()) return std::string(kImageInsteadOfText);
  return platform::Error{kNoTextAnswer};
}

platform::Result<std::string> callReasoningText(const platform::CancelToken& ctx,
                                                const models::User& user, std::string_view baseURL,
                                                std::string_view prompt,
                                                const MultimodalSendReq& input) {
  MultimodalSendReq req = input;
  req.Model = normalizeMultimodalModel(req.Model);
  // The family test needs the normalized name, hence the step above. Models outside this family
  // get the pictures as they came.
  if (req.Model.starts_with(kReasoningModelFamily) && !req.Images.empty()) {
    std::string key = TrimSpace(user.VideoAPIKey);
    // The upload prefers the video key when one is set; the model calls themselves use `APIKey`.
    if (key.empty()) key = user.APIKey;
    auto uploaded = UploadReasoningImages(ctx, req.Images, key, user.ProxyURL,
                                          platform::TimeoutFromSeconds(user.Timeout));
    if (!uploaded.ok()) return uploaded.error();
    // Replacing the list in the copy gives both attempts below the uploaded pictures, with one
    // upload for the two.
    req.Images = std::move(*uploaded);
  }

  auto chat = callChatCompletion(ctx, user, baseURL, prompt, req);
  if (chat.ok() && !TrimSpace(*chat).empty()) return chat;
  if (ctx.Cancelled()) return platform::Error{kCanceled};

  auto responses = callResponsesText(ctx, user, baseURL, prompt, req);
  if (responses.ok() && !TrimSpace(*responses).empty()) return responses;
  // The first attempt's error is the one reported. If that attempt succeeded with blank text, the
  // general message is returned, whatever the second attempt said.
  if (!chat.ok()) return chat.error();
  return platform::Error{kNoTextAnswer};
}

}  // namespace services
