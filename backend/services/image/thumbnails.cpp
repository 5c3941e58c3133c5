#include "backend/services/image/thumbnails.h"

#include <sys/stat.h>

#include <filesystem>
#include <semaphore>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "backend/platform/atomic_file.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/strings.h"
#include "backend/services/image/picture_limits.h"
#include "backend/services/image/vips_ready.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// WebP at this quality keeps a 256-pixel version of a detailed 4K picture
// near 10 KB, so a page of 50 stays well under a megabyte; JPEG needs about
// half as much again for the same look and has no transparency.
constexpr int kWebPQuality = 75;
// Part of every validator and kept name: a change to how small versions are
// made must not leave browsers or the folder with the old ones.
constexpr std::string_view kRecipe = "webp-q75-down-v1";
constexpr std::string_view kNotFound = "image URL not found";
constexpr std::string_view kTooLarge = "图片过大，无法生成缩略图";

// Making one is CPU-bound; more at once than there are cores only makes
// every page wait longer.
std::counting_semaphore<2>& makers() {
  static std::counting_semaphore<2> slots(2);
  return slots;
}

struct MakerSlot {
  MakerSlot() { makers().acquire(); }
  ~MakerSlot() { makers().release(); }
  MakerSlot(const MakerSlot&) = delete;
  MakerSlot& operator=(const MakerSlot&) = delete;
};

uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string ownerFolder(const Directories& dirs, ThumbnailOwner owner, int64_t id) {
  const char* kind = owner == ThumbnailOwner::kImageTask ? "images" : "ref-images";
  return platform::JoinPath(platform::JoinPath(ThumbnailRoot(dirs), kind), std::to_string(id));
}

// The loaders we let read a task's file: the picture formats a producer
// delivers. A plugin may report any file, and libvips would read many more
// formats (documents, vector drawings) than a picture list needs.
bool knownPictureLoader(const char* loader) {
  if (loader == nullptr) return false;
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (nickname == nullptr) return false;
  const std::string_view name = nickname;
  return name == "jpegload_source" || name == "pngload_source" || name == "gifload_source" ||
         name == "webpload_source";
}

Outcome<std::string> encodeThumbnail(const std::string& source, int width) {
  if (!VipsReady()) return Failure{FailureKind::kLocal, "图片处理失败"};
  try {
    // The header alone tells the canvas size; nothing is decoded yet.
    vips::VSource header_source = vips::VSource::new_from_file(source.c_str());
    if (!knownPictureLoader(vips_foreign_find_load_source(header_source.get_source()))) {
      vips_error_clear();
      return Failure{FailureKind::kNotFound, std::string(kNotFound)};
    }
    vips::VImage header = vips::VImage::new_from_source(
        header_source, "", vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    const uint64_t pixels =
        static_cast<uint64_t>(header.width()) * static_cast<uint64_t>(header.height());
    if (pixels > kMaxPicturePixels) return Failure{FailureKind::kNotFound, std::string(kTooLarge)};

    // Loaded here, failing on warnings, so a truncated or corrupt file fails
    // instead of giving a grey picture: libjpeg reports a cut file only as a
    // warning, and the thumbnail call does not hand that setting on to the
    // loader. Large pictures lose shrink-on-load, once per size.
    vips::VImage full =
        vips::VImage::new_from_file(source.c_str(), vips::VImage::option()
                                                        ->set("access", VIPS_ACCESS_SEQUENTIAL)
                                                        ->set("fail_on", VIPS_FAIL_ON_WARNING));
    vips::VImage image =
        full.thumbnail_image(width, vips::VImage::option()->set("size", VIPS_SIZE_DOWN));
    if (image.format() != VIPS_FORMAT_UCHAR ||
        (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
         image.interpretation() != VIPS_INTERPRETATION_B_W)) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    VipsBlob* blob =
        image.webpsave_buffer(vips::VImage::option()->set("Q", kWebPQuality)->set("strip", true));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string bytes(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
  } catch (const vips::VError&) {
    vips_error_clear();
    return Failure{FailureKind::kNotFound, std::string(kNotFound)};
  }
}

// Kept versions of the same width made from an earlier file of the task.
void removeOtherVersions(const std::string& folder, int width, const std::string& keep) {
  const std::string prefix = std::to_string(width) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name != keep) fs::remove(it->path(), ec);
  }
}

}  // namespace

std::optional<int> ParseThumbnailWidth(std::string_view text) {
  for (int width : kThumbnailWidths) {
    if (text == std::to_string(width)) return width;
  }
  return std::nullopt;
}

std::string ThumbnailRoot(const Directories& dirs) {
  if (!dirs.thumbnails.empty()) return dirs.thumbnails;
  return platform::JoinPath(dirs.base, "outputs/.thumbs");
}

std::optional<std::string> ThumbnailETag(const std::string& source, int width) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::string identity =
      fmt::format("{}|{}|{}|{}|{}.{}|{}", kRecipe, width, info.st_dev, info.st_ino, info.st_size,
                  info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  return fmt::format("\"{}-{:016x}\"", width, fnv1a(identity));
}

Outcome<Thumbnail> MakeThumbnail(const Directories& dirs, ThumbnailOwner owner, int64_t id,
                                 const std::string& source, int width) {
  auto etag = ThumbnailETag(source, width);
  if (!etag) return Failure{FailureKind::kNotFound, std::string(kNotFound)};
  const std::string folder = ownerFolder(dirs, owner, id);
  // The validator without its quotes names the kept file.
  const std::string name = etag->substr(1, etag->size() - 2) + ".webp";
  const std::string path = platform::JoinPath(folder, name);
  struct stat kept {};
  if (::stat(path.c_str(), &kept) == 0 && S_ISREG(kept.st_mode)) return Thumbnail{path, *etag};

  Outcome<std::string> bytes = [&] {
    MakerSlot slot;
    return encodeThumbnail(source, width);
  }();
  if (!bytes.ok()) return bytes.error();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (auto written = platform::WriteFileAtomically(path, *bytes); !written.ok()) {
    return Failure{FailureKind::kLocal, written.message()};
  }
  removeOtherVersions(folder, width, name);
  return Thumbnail{path, *etag};
}

void RemoveThumbnails(const Directories& dirs, ThumbnailOwner owner, int64_t id) {
  std::error_code ignored;
  fs::remove_all(ownerFolder(dirs, owner, id), ignored);
}

}  // namespace services
