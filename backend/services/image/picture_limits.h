#pragma once

#include <cstdint>

namespace services {

// The most pixels we let libvips decode from any one picture (uploads,
// upstream answers, thumbnails). Checked against the header before decoding,
// so a small file that claims a huge canvas is refused instead of filling
// memory.
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

}  // namespace services
