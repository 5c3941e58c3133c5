/*
 * Asks an image API for one picture by trying several requests in turn until one answers with an
 * image. For each candidate model it posts to /responses, then to /images/generations, and keeps
 * the error text when both come back without a picture. That text decides whether the next model
 * is tried. When the loop ends with no picture, a last request goes out with gpt-image-2, through
 * /images/edits if there are reference pictures. A failure of that request is reported together
 * with the last error of the loop.
 */
#include <fmt/format.h>

#include "backend/platform/strings.h"
#include "backend/services/image/image.h"
#include "backend/services/catalog/image_naming.h"

namespace services {
namespace {

// Serves both as the default when no model is chosen and as the second model tried, so the
// comparisons below must use exactly this text.
constexpr const char* kLocalGPTModel = "GPT本地版";

}  // namespace

// The models to try, in order and without a duplicate: a blank selection or the base name itself
// gives one entry, while "x" gives "x" and then the base model.
std::vector<std::string> localGPTUpstreamModels(std::string_view selected) {
  std::string name = platform::TrimSpace(selected);
  if (name.empty()) name = kLocalGPTModel;
  if (name == kLocalGPTModel) return {name};
  return {name, kLocalGPTModel};
}

// The base model is the last candidate, so it never asks for another round. For other models the
// message is lower-cased first, which is why the phrases here must be written in lower case.
bool shouldRetryLocalGPTWithBase(std::string_view upstreamModel, std::string_view errMsg) {
  if (upstreamModel == kLocalGPTModel) return false;
  std::string lower = platform::ToLower(errMsg);
  for (const char* phrase : {"no available channel", "under group default", "distributor"}) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// With one side empty the other is returned as it is, without a label; with both empty the result
// is empty.
std::string combineLocalGPTImageErrors(std::string_view responsesErr,
                                       std::string_view fallbackErr) {
  if (responsesErr.empty()) return std::string(fallbackErr);
  if (fallbackErr.empty()) return std::string(responsesErr);
  return fmt::format("responses failed: {}; images/generations failed: {}", responsesErr,
                     fallbackErr);
}

// Without references the input is a plain JSON string. Otherwise it is an array with one user
// message whose parts are the pictures in their order, followed by the prompt.
nlohmann::json buildLocalGPTResponsesInput(std::string_view prompt,
                                           const std::vector<std::string>& images) {
  if (images.empty()) return std::string(prompt);
  nlohmann::json parts = nlohmann::json::array();
  for (const std::string& image : images) {
    // Blank references are dropped; if all of them are blank, the message still goes out with the
    // text part alone.
    if (platform::TrimSpace(image).empty()) continue;
    parts.push_back({{"type", "input_image"}, {"image_url", image}});
  }
  parts.push_back({{"type", "input_text"}, {"text", std::string(prompt)}});
  return nlohmann::json::array({{{"role", "user"}, {"content", parts}}});
}

// Up to five requests run one after another (two for each of two models, then the fallback), and
// each is handed the full timeout, so the whole call can last far longer than one timeout.
platform::Result<std::string> generateLocalGPTImage(const ImageGenRequest& input,
                                                    std::string_view apiBaseURL,
                                                    const ImageHeaders& headers,
                                                    std::chrono::milliseconds timeout) {
  ImageGenRequest req = input;
  // A resolution implied by the model name takes precedence over the one in the request. It is set
  // before the size and the prompt are built, because both depend on it.
  if (std::string tier = localGPTModelResolution(req.BaseModel); !tier.empty()) {
    req.Resolution = tier;
  }
  std::string size = imageRequestSize(req.AspectRatio, req.Resolution);
  if (size.empty()) size = "1024x1024";
  const std::string prompt =
      localGPTPromptWithResolution(req.Prompt, req.AspectRatio, req.Resolution);
  const nlohmann::json input_value = buildLocalGPTResponsesInput(prompt, imageReferenceList(req));
  const std::string base(apiBaseURL);

  std::string lastError;
  for (const std::string& model : localGPTUpstreamModels(req.BaseModel)) {
    nlohmann::json responses_payload = {
        {"model", model},
        {"input", input_value},
        {"tools", nlohmann::json::array({{{"type", "image_generation"}, {"size", size}}})},
        {"tool_choice", {{"type", "image_generation"}}}};
    ImageJSONResponse responses =
        postImageJSON(base + "/responses", headers, req.ProxyURL, responses_payload, timeout);
    if (!responses.error && responses.Succeeded()) {
      ExtractedImage found = extractGeneratedImage(responses.result, apiBaseURL);
      if (!found.image.empty()) return found.image;
    }
    // Worked out even when the request succeeded but held no picture; a status 200 answer without
    // an error or raw member then reads "API error (200)".
    const std::string responsesError =
        imageAPIError(responses.result, responses.status, responses.error);

    nlohmann::json generations_payload = {{"model", model},
                                          {"prompt", prompt},
                                          {"size", size},
                                          {"n", 1},
                                          {"response_format", "b64_json"}};
    ImageJSONResponse generations = postImageJSON(base + "/images/generations", headers,
                                                  req.ProxyURL, generations_payload, timeout);
    std::string stepError;
    if (generations.error || !generations.Succeeded()) {
      std::string failure = generations.error
                                ? generations.error->message
                                : imageAPIError(generations.result, generations.status);
      // Both messages are kept, so a phrase that allows a retry is found whichever of the two
      // endpoints reported it.
      stepError = combineLocalGPTImageErrors(responsesError, failure);
    } else {
      ExtractedImage found = extractGeneratedImage(generations.result, apiBaseURL);
      if (!found.image.empty()) return found.image;
      // This text contains none of the retry phrases, so an answer without a picture ends the loop
      // and leads straight to the fallback.
      stepError = "no image data in response";
    }
    lastError = stepError;
    if (!shouldRetryLocalGPTWithBase(model, lastError)) break;
  }

  // Receives the changed copy, so a resolution taken from the model name applies here as well.
  auto fallback = generateImageEndpointFallback(req, "gpt-image-2", apiBaseURL, headers, timeout);
  if (fallback.ok()) return fallback;
  return platform::Error{
      combineLocalGPTImageErrors(lastError, "image2 fallback failed: " + fallback.message())};
}

platform::Result<std::string> generateImageEndpointFallback(const ImageGenRequest& input,
                                                            std::string_view modelID,
                                                            std::string_view apiBaseURL,
                                                            const ImageHeaders& headers,
                                                            std::chrono::milliseconds timeout) {
  // A copy is needed because the normalization below changes the request in place.
  ImageGenRequest req = input;
  normalizeImageParamsFromModel(&req);
  std::string size = effectiveImageSize(req, modelID);
  if (size.empty()) size = "1024x1024";
  ImageAspectResolution ar = imagePayloadAspectResolution(req, modelID);
  std::vector<std::string> refs = imageReferenceList(req);
  // References can't travel in the JSON payload below, so their presence switches the request to
  // the multipart edits endpoint.
  if (!refs.empty()) {
    return extractGeneratedImageFromMultipartEdit(apiBaseURL, headers, req.ProxyURL, req, modelID,
                                                  size, refs, timeout);
  }
  nlohmann::json payload = {{"model", std::string(modelID)},
                            {"prompt", req.Prompt},
                            {"size", size},
                            {"n", 1},
                            {"aspect_ratio", ar.aspect},
                            {"resolution", ar.resolution},
                            {"response_format", "b64_json"}};
  ImageJSONResponse answer = postImageJSON(std::string(apiBaseURL) + "/images/generations", headers,
                                           req.ProxyURL, payload, timeout);
  // A request that failed outright is returned with its own message; an answer that did arrive is
  // judged by ImageFromAnswer, which gets the text for a missing picture.
  if (answer.error) return *answer.error;
  return ImageFromAnswer(answer, apiBaseURL, "no image data in fallback response");
}

platform::Result<std::string> extractGeneratedImageFromMultipartEdit(
    std::string_view apiBaseURL, const ImageHeaders& headers, std::string_view proxyURL,
    const ImageGenRequest& req, std::string_view modelID, std::string_view size,
    const std::vector<std::string>& refs, std::chrono::milliseconds timeout) {
  ImageJSONResponse answer =
      postImageEditMultipart(std::string(apiBaseURL) + "/images/edits", headers, proxyURL, req,
                             modelID, size, refs, timeout);
  if (answer.error) return *answer.error;
  return ImageFromAnswer(answer, apiBaseURL, "no image data in image edit response");
}

}  // namespace services
