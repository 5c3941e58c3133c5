#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace services {

// Reading an image generation's upstream answer: its error text and the
// picture it carries, whatever the answer's shape.

// The error text of an upstream answer: the transport error's text, the
// answer's error message, its raw text, or "API error (status)"; "" when an
// answer with status 0 says nothing.
std::string imageAPIError(const nlohmann::json& result, int statusCode,
                          const std::optional<platform::Error>& err = std::nullopt);

// The image an upstream answer carries, whatever its shape, as an absolute
// URL or a data URL ("" when there is none), and the texts met on the way
// joined with line feeds.
struct ExtractedImage {
  std::string image;
  std::string text;
};
ExtractedImage extractGeneratedImage(const nlohmann::json& result, std::string_view apiBaseURL);

// Searches one value depth first; texts met under "text", "content" and
// "output_text" are appended to `texts`. Nothing when no image was found.
std::optional<std::string> findGeneratedImageRecursive(const nlohmann::json& v,
                                                       std::string_view apiBaseURL,
                                                       std::vector<std::string>& texts);

// "data:<type>;base64,<data>" for an image media type and clean Base64 data
// (line feeds removed), else "".
std::string normalizeInlineImageValue(std::string_view mimeType, std::string_view data);

// An image reference from one answer value: data and http(s) URLs as they
// are, paths made absolute against the API root, long bare Base64 as a PNG
// data URL; else "".
std::string normalizeGeneratedImageValue(std::string_view value, std::string_view apiBaseURL);

// The first image reference in free text: a Markdown image, a data URL, a
// bare URL or a path under "/v1/"; else "".
std::string extractGeneratedImageFromText(std::string_view text, std::string_view apiBaseURL);

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, so that upstream texts can be written as JSON.
std::string ValidUTF8(std::string_view text);

}  // namespace services
