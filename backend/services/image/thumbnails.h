#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"

namespace services {

// Small versions of task and reference-library pictures for the lists and
// the gallery, made on first use and kept under outputs/.thumbs, away from
// the output folders that the task-number file search lists. One folder per
// picture, so that deleting its record removes all of its small versions at
// once.

// The widths the pages may ask for; a small set keeps the kept files few.
inline constexpr int kThumbnailWidths[] = {128, 256, 512};

// The width a query parameter names, when it is one of kThumbnailWidths.
std::optional<int> ParseThumbnailWidth(std::string_view text);

// Where the small versions are kept.
std::string ThumbnailRoot(const Directories& dirs);

// A kept small version and the validator that names its source file's
// identity (device, inode, size, modification time) and the width.
struct Thumbnail {
  std::string path;
  std::string etag;
};

// The validator alone, from the source file's identity: what a conditional
// request is checked against without opening the picture. Nothing when the
// source cannot be looked at.
std::optional<std::string> ThumbnailETag(const std::string& source, int width);

// Whose picture a small version is of; each kind keeps its own folder.
enum class ThumbnailOwner { kImageTask, kReferenceImage };

// The small version of `source` (the picture of record `id`) at most `width` pixels
// on its longer side (never enlarged), made and kept on first use as WebP.
// A missing, unreadable or corrupt source, or a format other than PNG, JPEG,
// GIF and WebP, is kNotFound; a picture whose header claims more than
// kMaxPicturePixels is refused before decoding, also as kNotFound with its
// own message. At most two are made at once.
Outcome<Thumbnail> MakeThumbnail(const Directories& dirs, ThumbnailOwner owner, int64_t id,
                                 const std::string& source, int width);

// Removes every kept small version of the record; a failure is ignored.
void RemoveThumbnails(const Directories& dirs, ThumbnailOwner owner, int64_t id);

}  // namespace services
