#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/platform/process.h"
#include "backend/platform/result.h"
#include "backend/services/image/image_answer.h"
#include "backend/services/image/image_command_fallback.h"
#include "backend/services/image/image_request.h"
#include "backend/services/image/image_save.h"

namespace services {

// The start of the error of a picture that was produced but not saved; the
// reason follows.
inline constexpr std::string_view kImageSaveFailed = "图片已生成，保存失败: ";

// The outcome of one image generation. On failure `Error` is set, and
// `ImageURL` only when a produced picture at a web address was not saved.
struct ImageGenResult {
  std::string LocalPath;  // file name of the saved image, the plugin's path, or ""
  std::string ImageURL;   // the image as the upstream gave it, or the local file endpoint
  std::string Error;      // "" on success; otherwise the text the user sees
};

// Progress of a generation: a short message and a percentage.
using ImageProgress = std::function<void(const std::string& message, int percent)>;

// The outside effects of a generation besides the upstream itself.
struct ImageGenTools {
  // The command-line transports of the grok style.
  CommandTools commands;
  // Starts the plugin interpreter.
  const platform::ProcessRunner* plugins = &platform::SystemProcessRunner();
  // Where the plugins and their interpreter are looked for (project_roots.h).
  std::string plugin_root;
};

// Generates one image: picks the request style for the model (plugin,
// GPT-local, grok, images API or streaming chat), sends it, finds the image in
// the answer and saves it under the request's output directory. Never fails
// other than through the result's `Error`; a generated image that could not
// be saved fails with kImageSaveFailed and the reason. Once saved, a data
// address is replaced by the task's file route.
ImageGenResult GenerateImage(const ImageGenRequest& req, const ImageProgress& onProgress = {},
                             const ImageGenTools& tools = {});

// An upstream answer of the image request functions: the body as a JSON
// object ({"raw": text} when it is not one) and the status. `error` is set
// when no answer arrived (status 0) or its body could not be read.
struct ImageJSONResponse {
  nlohmann::json result = nlohmann::json::object();
  int status = 0;
  std::optional<platform::Error> error;

  bool Succeeded() const { return status >= 200 && status <= 299; }
};

// The image of an answer that arrived: the upstream's error text for a status
// outside 2xx, else the image found in the body, else `noImage` as the error.
platform::Result<std::string> ImageFromAnswer(const ImageJSONResponse& answer,
                                              std::string_view apiBaseURL,
                                              std::string_view noImage);

// POSTs the payload as JSON with the headers through a new client with the
// given overall time-out and proxy setting.
ImageJSONResponse postImageJSONContext(const platform::CancelToken& ctx, const std::string& url,
                                       const ImageHeaders& headers, std::string_view proxyURL,
                                       const nlohmann::json& payload,
                                       std::chrono::milliseconds timeout);

// The same without cancellation.
ImageJSONResponse postImageJSON(const std::string& url, const ImageHeaders& headers,
                                std::string_view proxyURL, const nlohmann::json& payload,
                                std::chrono::milliseconds timeout);

// POSTs an images/edits form: the text fields of the request and one "image"
// file part per reference. A reference that does not decode ends the call
// before anything is sent. Runs under the request's Context, if any.
ImageJSONResponse postImageEditMultipart(const std::string& url, const ImageHeaders& headers,
                                         std::string_view proxyURL, const ImageGenRequest& req,
                                         std::string_view modelID, std::string_view size,
                                         const std::vector<std::string>& refs,
                                         std::chrono::milliseconds timeout);

// A reference (data URL or bare Base64) as a file: "reference_<n>" with the
// extension of its data-URL type (".png" otherwise) and the decoded bytes.
struct ReferenceFile {
  std::string name;
  std::string bytes;
};
platform::Result<ReferenceFile> decodeReferenceImage(std::string_view dataURL, int index);

// ".gif", ".jpg", ".webp" for those image types, ".png" for anything else.
std::string imageExtensionByMime(std::string_view mimeType);

// The request's references, trimmed, blank ones dropped: RefImagesB64 when it
// has entries, else RefImageB64.
std::vector<std::string> imageReferenceList(const ImageGenRequest& req);

// The header map every request of one generation carries.
ImageHeaders ImageRequestHeaders(std::string_view apiKey);

// The overall limit of each request of a generation: the user's time-out
// (600 s when not positive), at most 90 s for Firefly GPT identifiers.
std::chrono::milliseconds ImageRequestTimeout(int64_t timeoutSeconds, std::string_view modelID);

// The local GPT ladder: the Responses API, then the generations endpoint,
// for the selected model and then the plain local model, and finally an
// ordinary "gpt-image-2" request. Returns the first image found.
platform::Result<std::string> generateLocalGPTImage(const ImageGenRequest& req,
                                                    std::string_view apiBaseURL,
                                                    const ImageHeaders& headers,
                                                    std::chrono::milliseconds timeout);

// The selected model, then the plain local model unless they are the same.
std::vector<std::string> localGPTUpstreamModels(std::string_view selected);

// Whether an error of the selected model is worth repeating with the plain
// local model (no channel for the model's group).
bool shouldRetryLocalGPTWithBase(std::string_view upstreamModel, std::string_view errMsg);

std::string combineLocalGPTImageErrors(std::string_view responsesErr, std::string_view fallbackErr);

// The Responses API input: the prompt alone, or one user message with the
// references as input images followed by the prompt.
nlohmann::json buildLocalGPTResponsesInput(std::string_view prompt,
                                           const std::vector<std::string>& images);

// An ordinary images API request for `modelID`: the edits form when the
// request has references, the generations endpoint otherwise.
platform::Result<std::string> generateImageEndpointFallback(const ImageGenRequest& req,
                                                            std::string_view modelID,
                                                            std::string_view apiBaseURL,
                                                            const ImageHeaders& headers,
                                                            std::chrono::milliseconds timeout);

platform::Result<std::string> extractGeneratedImageFromMultipartEdit(
    std::string_view apiBaseURL, const ImageHeaders& headers, std::string_view proxyURL,
    const ImageGenRequest& req, std::string_view modelID, std::string_view size,
    const std::vector<std::string>& refs, std::chrono::milliseconds timeout);

}  // namespace services
