#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/services/core/outcome.h"

namespace services {

// Upstream settings the model list and the connection test use.
struct UpstreamSettings {
  std::string api_key;
  std::string base_url;
  std::string proxy_url;
  int64_t timeout_seconds = 0;
};

// The base URL these endpoints use: trailing "/" removed, the built-in
// upstream when that leaves nothing. No "/v1" is added.
std::string ModelListBaseURL(std::string_view baseURL);

// The upstream's model list asked with `apiKey` (trimmed), as the answer the
// pages receive: {"base_url", "models"}, or why it could not be had.
Outcome<nlohmann::json> getRemoteModelsWithKey(const UpstreamSettings& settings,
                                               std::string_view apiKey);

// Probes the model list and an image generation, one after the other.
nlohmann::json TestUpstreamConnection(const UpstreamSettings& settings);

}  // namespace services
