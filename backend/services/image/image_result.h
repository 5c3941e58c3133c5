#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"

namespace services {

// The headers of one image generation, by name (see imageRequestHeaders).
using ImageHeaders = std::map<std::string, std::string>;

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

// Writes the image (a data URL, or a URL that is downloaded) to
// "img_<task id>_<YYYYMMDD_HHMMSS>.png" in `outputDir` and returns that file
// name. The bytes go to a temporary file that is renamed into place, so the
// final name never holds a partial image. The Authorization header of
// `headers` only goes to the host of `apiBaseURL`.
platform::Result<std::string> saveImage(std::string_view imageURL, std::string_view outputDir,
                                        uint64_t taskID, const ImageHeaders& headers,
                                        std::string_view apiBaseURL);

// A JPEG, PNG or GIF (first frame) re-encoded as a JPEG data URL of quality
// 85, shrunk to at most 1024 pixels on its longer side. Other formats fail
// to decode.
platform::Result<std::string> ImageReaderToBase64(std::istream& reader);
// The same over bytes in memory. A picture of more than kMaxPicturePixels
// (read from its header) or with truncated or corrupt data fails; at most
// detail::kMaxConversions run at once, and `cancel` stops a waiting or
// running conversion (the client left).
platform::Result<std::string> ImageBytesToBase64(std::string_view bytes,
                                                 const platform::CancelToken& cancel = {});

namespace detail {

// Decoding a picture takes a core and its memory; more at once only slows
// every one of them.
inline constexpr std::ptrdiff_t kMaxConversions = 2;

// One of the kMaxConversions places, held for the life of the object;
// waiting gives up when the token fires (then held() is false).
class ConversionSlot {
 public:
  explicit ConversionSlot(const platform::CancelToken& cancel);
  ~ConversionSlot();
  ConversionSlot(const ConversionSlot&) = delete;
  ConversionSlot& operator=(const ConversionSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

}  // namespace detail

// Decodes standard Base64 with padding (line breaks skipped); the error
// names the first byte that does not belong.
platform::Result<std::string> decodeStdBase64(std::string_view text);

// The text with every byte sequence that is not valid UTF-8 replaced by
// U+FFFD, so that upstream texts can be written as JSON.
std::string validUTF8(std::string_view text);

}  // namespace services
