#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "backend/services/image/image_request.h"

namespace testing_support {

// What an image generation test chooses; the rest of the request is the
// same everywhere: a 16:9 picture with a 10-second time-out.
struct ImageRequestSpec {
  std::string base_model;
  std::string prompt;
  std::string resolution;
  std::string api_key;
  std::string base_url;  // the fake upstream's
  uint64_t task_id = 0;
};

inline services::ImageGenRequest ImageRequest(ImageRequestSpec spec) {
  services::ImageGenRequest req;
  req.Prompt = std::move(spec.prompt);
  req.BaseModel = std::move(spec.base_model);
  req.AspectRatio = "16:9";
  req.Resolution = std::move(spec.resolution);
  req.APIKey = std::move(spec.api_key);
  req.BaseURL = std::move(spec.base_url);
  req.Timeout = 10;
  req.TaskID = spec.task_id;
  return req;
}

}  // namespace testing_support
