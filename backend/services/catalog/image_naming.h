#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "backend/services/image/image_request.h"

namespace services {

// The upstream model identifier for a base model (catalog family key or free
// model name), aspect ratio, resolution tier and variant.
std::string BuildImageModelID(std::string_view baseModel, std::string_view aspectRatio,
                              std::string_view resolution, std::string_view variant);

// The pixel size "WxH" for an aspect ratio ("16:9" or "16x9") and a tier
// ("1k", "2k", "4k"; empty or "-" means "1k"), or "" when the fixed size
// table has no entry.
std::string imageRequestSize(std::string_view aspectRatio, std::string_view resolution);

// The tier and aspect (with "x") that a model identifier spells, such as
// ("2k", "16x9") for "firefly-nano-banana-2k-16:9", or ("", "1024x1024") when
// it carries only a pixel size. Either may be empty.
struct ImageSizeHint {
  std::string resolution;
  std::string aspect;
};
ImageSizeHint imageSizeFromModelID(std::string_view modelID);

// The pixel size for a request: the identifier's own tier and aspect when
// they name a table entry, else the request's fields; "" when neither does.
std::string effectiveImageSize(const ImageGenRequest& req, std::string_view modelID);

// The aspect ("WxH", default "1x1") and tier (default "1k") to send, the
// identifier's own spelling first.
struct ImageAspectResolution {
  std::string aspect;
  std::string resolution;
};
ImageAspectResolution imagePayloadAspectResolution(const ImageGenRequest& req,
                                                   std::string_view modelID);

// Fills a blank aspect ratio or resolution from what the request's model
// identifier spells. Does nothing for a null request.
void normalizeImageParamsFromModel(ImageGenRequest* req);

// "GPT本地版..." models, served by the local GPT image path.
bool isLocalGPTImageModel(std::string_view modelID);

// The first of "1k", "2k", "4k" that the identifier mentions, or "".
std::string localGPTModelResolution(std::string_view modelID);

// The prompt with the output requirements appended that make the local GPT
// path honour the chosen ratio and tier.
std::string localGPTPromptWithResolution(std::string_view prompt, std::string_view aspectRatio,
                                         std::string_view resolution);

// The request style for a base model: the family's "api_type" when the
// catalog entry `cfg` (nullptr for names outside the catalog) has one,
// "openai" for Firefly and nano-banana names, "grok" otherwise.
std::string imageAPIType(std::string_view baseModel, const nlohmann::json* cfg);

// Firefly GPT image identifiers get a shorter time-out and no retries.
bool isFireflyGPTImageModel(std::string_view modelID);

}  // namespace services
