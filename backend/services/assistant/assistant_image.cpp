/*
 * Builds one images API call and turns its answer into a picture reference. The request is copied
 * so that the caller's cancellation can be attached, and size, base URL, timeout, headers and
 * reference pictures are all derived from that copy. The presence of references decides between a
 * multipart edit and a JSON generation. Both fill the same answer, so errors and the reading of
 * the picture are handled once at the end.
 */
#include "backend/services/assistant/assistant_image.h"

#include <chrono>
#include "backend/platform/limits.h"

#include "backend/services/catalog/image_naming.h"
#include "backend/services/image/image.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

constexpr const char* kAssistantImageModel = "gpt-image-2";
constexpr auto kDefaultTimeout = std::chrono::seconds(600);

}  // namespace

platform::Result<std::string> GenerateAssistantImage(const platform::CancelToken& ctx,
                                                     const ImageGenRequest& input) {
  ImageGenRequest req = input;
  // The multipart call takes no token of its own, so this copy is what carries the cancellation to
  // it.
  req.Context = ctx;
  // The model name carries no size, so only the table's size for the ratio
  // and tier applies; without one the size stays empty.
  const std::string size = effectiveImageSize(req, kAssistantImageModel);
  const std::string apiBase = imageV1BaseURL(req.BaseURL);
  // A timeout of 0 or less selects the 600 second default.
  const std::chrono::milliseconds timeout = req.Timeout > 0
                                                ? platform::TimeoutFromSeconds(req.Timeout)
                                                : std::chrono::milliseconds(kDefaultTimeout);
  const ImageHeaders headers = {{"Content-Type", "application/json"},
                                {"Authorization", "Bearer " + req.APIKey}};
  const std::vector<std::string> refs = imageReferenceList(req);

  ImageJSONResponse answer;
  if (!refs.empty()) {
    answer = postImageEditMultipart(apiBase + "/images/edits", headers, req.ProxyURL, req,
                                    kAssistantImageModel, size, refs, timeout);
  } else {
    nlohmann::json payload = {{"model", kAssistantImageModel},
                              {"prompt", req.Prompt},
                              {"n", 1},
                              {"size", size},
                              {"response_format", "b64_json"}};
    answer = postImageJSONContext(ctx, apiBase + "/images/generations", headers, req.ProxyURL,
                                  payload, timeout);
  }
  // A failed call ends here, so ImageFromAnswer is reached only by answers without a call error.
  if (answer.error) return *answer.error;
  return ImageFromAnswer(answer, apiBase, "模型没有返回图片");
}

}  // namespace services
