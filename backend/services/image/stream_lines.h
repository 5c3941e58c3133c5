#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace services {

// Reading a streamed chat answer, line by line and chunk by chunk.

// The data of a server-sent-event "data:" line, trimmed; nothing for any
// other line.
std::optional<std::string> sseDataFromLine(std::string_view line);

// The text of a chat answer or chunk: the strings under delta, message,
// content, text and output_text (and each of choices), joined and trimmed.
std::string extractGeneratedText(const nlohmann::json& v);
void collectGeneratedText(const nlohmann::json& v, std::vector<std::string>& parts);

}  // namespace services
