#include "backend/services/image/reference_picture.h"

#include <chrono>
#include <iterator>
#include <semaphore>

#include <fmt/format.h>
#include <vips/vips8>

#include "backend/platform/base64.h"
#include "backend/platform/strings.h"
#include "backend/services/image/picture_limits.h"
#include "backend/services/image/vips_ready.h"

namespace services {
namespace {

using platform::TrimSpace;

constexpr int kMaxReferenceSide = 1024;
constexpr int kJPEGQuality = 85;

platform::Status initVips() {
  if (!VipsReady()) return platform::Error{"image: libvips could not be initialized"};
  return platform::Ok();
}

std::string vipsErrorText(const vips::VError& error) {
  std::string text = TrimSpace(error.what());
  return text.empty() ? "image: decoding failed" : text;
}

constexpr std::string_view kConversionCancelled = "image: conversion cancelled";

// Sets the kill flag of an image under evaluation once the token fires;
// libvips then stops the computation at its next tile.
class StopWhenCancelled {
 public:
  StopWhenCancelled(const vips::VImage& image, const platform::CancelToken& cancel)
      : image_(image.get_image()), cancel_(cancel) {
    vips_image_set_progress(image_, TRUE);
    handler_ = g_signal_connect(image_, "eval", G_CALLBACK(onEval), &cancel_);
  }
  ~StopWhenCancelled() { g_signal_handler_disconnect(image_, handler_); }
  StopWhenCancelled(const StopWhenCancelled&) = delete;
  StopWhenCancelled& operator=(const StopWhenCancelled&) = delete;

 private:
  static void onEval(VipsImage* image, VipsProgress*, void* data) {
    if (static_cast<const platform::CancelToken*>(data)->Cancelled()) {
      vips_image_set_kill(image, TRUE);
    }
  }

  VipsImage* image_;
  platform::CancelToken cancel_;
  gulong handler_ = 0;
};

}  // namespace

namespace detail {

namespace {
std::counting_semaphore<kMaxConversions>& conversionSlots() {
  static std::counting_semaphore<kMaxConversions> slots(kMaxConversions);
  return slots;
}
}  // namespace

int JPEGLoadShrink(int longerSide, int target) {
  int shrink = 1;
  while (shrink < 8 && target > 0 && longerSide / (shrink * 2) >= target) shrink *= 2;
  return shrink;
}

ConversionSlot::ConversionSlot(const platform::CancelToken& cancel) {
  while (!cancel.Cancelled()) {
    if (conversionSlots().try_acquire_for(std::chrono::milliseconds(50))) {
      held_ = true;
      return;
    }
  }
}

ConversionSlot::~ConversionSlot() {
  if (held_) conversionSlots().release();
}

}  // namespace detail

platform::Result<std::string> ImageReaderToBase64(std::istream& reader) {
  std::string bytes((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  if (reader.bad()) return platform::Error{"read image: input error"};
  return ImageBytesToBase64(bytes);
}

platform::Result<std::string> ImageBytesToBase64(std::string_view bytes,
                                                 const platform::CancelToken& cancel) {
  if (bytes.empty()) return platform::Error{"image: unknown format"};
  if (auto ready = initVips(); !ready) return ready.error();
  // Only the three formats the reference library accepts; libvips would
  // read many more.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  vips_error_clear();
  const char* nickname = loader == nullptr ? nullptr : vips_nickname_find(g_type_from_name(loader));
  std::string_view name = nickname == nullptr ? "" : nickname;
  if (name != "jpegload_buffer" && name != "pngload_buffer" && name != "gifload_buffer") {
    return platform::Error{"image: unknown format"};
  }
  detail::ConversionSlot slot(cancel);
  if (!slot.held()) return platform::Error{std::string(kConversionCancelled)};
  try {
    // The loader reads straight from `bytes`, which outlives the image.
    // Only the header is read here; truncated or corrupt data fails the
    // conversion later instead of turning grey.
    auto load = [&](int shrink) {
      auto* options = vips::VImage::option()->set("access", "sequential")->set("fail_on", "error");
      if (shrink > 1) options->set("shrink", shrink);
      return vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "", options);
    };
    vips::VImage image = load(1);
    const int width = image.width();
    const int height = image.height();
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPicturePixels) {
      return platform::Error{
          fmt::format("image: {}x{} is more than {} pixels", width, height, kMaxPicturePixels)};
    }
    if (width > kMaxReferenceSide || height > kMaxReferenceSide) {
      int target_w = kMaxReferenceSide;
      int target_h = kMaxReferenceSide;
      if (height < width) {
        target_h = std::max(1, static_cast<int>(std::lround(static_cast<double>(height) *
                                                            kMaxReferenceSide / width)));
      } else {
        target_w = std::max(1, static_cast<int>(std::lround(static_cast<double>(width) *
                                                            kMaxReferenceSide / height)));
      }
      // A JPEG decodes straight to a half, quarter or eighth of its size
      // for a fraction of the work, as long as that stays at least the
      // target size; Lanczos-3 does the rest.
      if (name == "jpegload_buffer") {
        const int shrink = detail::JPEGLoadShrink(std::max(width, height), kMaxReferenceSide);
        if (shrink > 1) image = load(shrink);
      }
      // Lanczos-3 to exactly the computed size, without turning the
      // picture by its orientation tag. It shrinks the image loaded above,
      // whose loader fails on truncated or corrupt data; a thumbnail loaded
      // afresh would not.
      image = image.thumbnail_image(target_w, vips::VImage::option()
                                                  ->set("height", target_h)
                                                  ->set("size", VIPS_SIZE_FORCE)
                                                  ->set("no_rotate", true));
    }
    if (image.has_alpha()) image = image.flatten();
    if (image.format() != VIPS_FORMAT_UCHAR ||
        (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
         image.interpretation() != VIPS_INTERPRETATION_B_W)) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // The decoding happens while the JPEG is written; a client that leaves
    // meanwhile stops it.
    StopWhenCancelled stopper(image, cancel);
    VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", kJPEGQuality));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string encoded =
        platform::Base64Encode(std::string_view(static_cast<const char*>(data), size));
    vips_area_unref(VIPS_AREA(blob));
    return "data:image/jpeg;base64," + encoded;
  } catch (const vips::VError& error) {
    vips_error_clear();
    if (cancel.Cancelled()) return platform::Error{std::string(kConversionCancelled)};
    return platform::Error{vipsErrorText(error)};
  }
}

}  // namespace services
