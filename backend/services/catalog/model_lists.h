#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"

namespace services {

// Upstream settings the model list and the connection test use.
struct UpstreamSettings {
  std::string api_key;
  std::string base_url;
  std::string proxy_url;
  int64_t timeout_seconds = 0;
};

// An answer for the pages: a status and a JSON object.
struct JSONAnswer {
  int status = 200;
  nlohmann::json body;
};

// The base URL these endpoints use: trailing "/" removed, the built-in
// upstream when that leaves nothing. No "/v1" is added.
std::string modelListBaseURL(std::string_view baseURL);

// The upstream's model list asked with `apiKey` (trimmed), as the answer the
// pages receive: {"base_url", "models"} or an error.
JSONAnswer getRemoteModelsWithKey(const UpstreamSettings& settings, std::string_view apiKey);

// Probes the model list and an image generation, one after the other.
nlohmann::json TestUpstreamConnection(const UpstreamSettings& settings);

}  // namespace services
