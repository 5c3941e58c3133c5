/*
 * Picks one readable message from the places where an upstream answer may carry it, going from the
 * most specific source to a generic text.
 */
#include "backend/services/upstream/video_api_error.h"

#include <fmt/format.h>

#include "backend/platform/strings.h"

namespace services {
namespace {

bool notBlankString(const nlohmann::json& value) {
  return value.is_string() && !platform::TrimSpace(value.get_ref<const std::string&>()).empty();
}

}  // namespace

std::string videoAPIError(const nlohmann::json& result, int status,
                          const std::optional<platform::Error>& err) {
  if (err) return err->message;
  if (result.is_object()) {
    auto error = result.find("error");
    // An "error" object without a usable "message" falls through to the flat keys, where "error"
    // is tried again, this time as plain text.
    if (error != result.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && notBlankString(*message)) return message->get<std::string>();
    }
    for (const char* key : {"error", "error_message", "message", "raw"}) {
      auto it = result.find(key);
      if (it != result.end() && notBlankString(*it)) return it->get<std::string>();
    }
  }
  // A status of zero or less is left out of the text, while 502 gives "API error (502)".
  if (status > 0) return fmt::format("API error ({})", status);
  return "API error";
}

}  // namespace services
