/*
 * Checks and copies single JSON values for BindJSON, and words its errors. A reader answers
 * nothing on success and the error text on failure, so a filled optional means trouble; on a value
 * of the wrong kind it leaves `out` as it was. ParseObject comes first in a bind and guarantees
 * the readers' caller a JSON object.
 */
#include "backend/web/bind.h"

#include <cmath>
#include <limits>

#include "backend/platform/json.h"

namespace web::bind_detail {

std::string TypeError(std::string_view key, std::string_view expected) {
  return "member \"" + std::string(key) + "\" must be " + std::string(expected);
}

std::string RequiredError(std::string_view key) {
  return "member \"" + std::string(key) + "\" is required";
}

// Zero and false count as empty too, so a required number sent as 0 or a required flag sent as
// false is refused as missing.
bool IsEmptyValue(const nlohmann::json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_boolean()) return !value.get<bool>();
  return value.is_null();
}

std::optional<std::string> ReadString(const nlohmann::json& value, std::string_view key,
                                      std::string& out) {
  if (!value.is_string()) return TypeError(key, "a string");
  out = value.get<std::string>();
  return std::nullopt;
}

// A JSON float is refused even when it holds a whole number, such as 5.0.
std::optional<std::string> ReadInt(const nlohmann::json& value, std::string_view key, int64_t& out) {
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(key, "an integer in range");
    }
    out = static_cast<int64_t>(v);
    return std::nullopt;
  }
  return TypeError(key, "an integer");
}

// Integers pass as well: 5 is read as 5.0.
std::optional<std::string> ReadDouble(const nlohmann::json& value, std::string_view key, double& out) {
  if (!value.is_number()) return TypeError(key, "a number");
  out = value.get<double>();
  return std::nullopt;
}

std::optional<std::string> ReadBool(const nlohmann::json& value, std::string_view key, bool& out) {
  if (!value.is_boolean()) return TypeError(key, "true or false");
  out = value.get<bool>();
  return std::nullopt;
}

platform::Result<nlohmann::json> ParseObject(std::string_view body) {
  if (body.empty()) return platform::Error{"request body is empty"};
  auto result = platform::ParseOutsideJSON(body);
  if (!result.ok()) {
    // Told apart by the message text, so this constant must stay the one the parser reports.
    if (result.message() == platform::kOutsideJSONTooDeep) {
      return platform::Error{"request body is nested too deeply"};
    }
    return platform::Error{"request body is not valid JSON"};
  }
  nlohmann::json parsed = std::move(result).value();
  // An array or a bare string is valid JSON but has no members to look up.
  if (!parsed.is_object()) return platform::Error{"request body must be a JSON object"};
  return parsed;
}

}  // namespace web::bind_detail
