#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"

namespace services {

// Turning an uploaded reference picture into the data address a request
// carries.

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

// The largest factor of 2, 4 or 8 by which a JPEG of `longerSide` pixels can
// be decoded while its longer side stays at least `target`; 1 for none.
int JPEGLoadShrink(int longerSide, int target);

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

}  // namespace services
