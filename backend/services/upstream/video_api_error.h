#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace services {

// The error text of an upstream answer: the given error's text, the answer's
// error message, or "API error (status)". `result` may be null (absent).
std::string videoAPIError(const nlohmann::json& result, int status,
                          const std::optional<platform::Error>& err = std::nullopt);

}  // namespace services
