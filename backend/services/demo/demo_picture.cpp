/*
 * Draws a PNG for a prompt from the prompt's own bytes. SHA-256 of the prompt picks two colours
 * and an angle, libvips computes the gradient between them, and the caption is rendered as a text
 * mask and blended on top, over its own shadow. RenderDemoPicture runs these steps in that order,
 * keeps no state between calls, and turns a vips::VError into an error result.
 */
#include "backend/services/demo/demo_picture.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fmt/format.h>
#include <vips/vips8>

#include "backend/services/image/vips_ready.h"

namespace services::demo {
namespace {

// Words are split at ASCII whitespace, so Chinese text written without spaces counts as one word
// and is cut by the character limit instead.
constexpr size_t kMaxCaptionWords = 6;
constexpr size_t kMaxCaptionChars = 32;
constexpr const char* kEmptyCaption = "Nivora 演示";

platform::Status initVips() {
  if (!VipsReady()) return platform::Error{"demo: libvips could not be initialized"};
  return platform::Ok();
}

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

struct Rgb {
  double r = 0, g = 0, b = 0;
};

struct GradientSpec {
  Rgb from;
  Rgb to;
  double angle = 0;  // radians
};

// Hue in [0, 1), saturation and value in [0, 1] to 0..255 channels.
Rgb fromHsv(double h, double s, double v) {
  // The wheel has six sectors: i is the sector, f the position inside it. For h = 0.5, s = 1, v =
  // 1: i = 3, f = 0, p = 0, q = 1, so the result is {0, 255, 255}.
  double i = std::floor(h * 6);
  double f = h * 6 - i;
  double p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  Rgb c;
  switch (static_cast<int>(i) % 6) {
    case 0:
      c = {v, t, p};
      break;
    case 1:
      c = {q, v, p};
      break;
    case 2:
      c = {p, v, t};
      break;
    case 3:
      c = {p, q, v};
      break;
    case 4:
      c = {t, p, v};
      break;
    default:
      c = {v, p, q};
      break;
  }
  return {c.r * 255, c.g * 255, c.b * 255};
}

std::array<unsigned char, 32> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

// Pango reads the caption as markup: invalid UTF-8 is repaired and markup
// characters escaped, so a prompt is always drawn as the text it is.
std::string markupText(const std::string& caption) {
  // Repair comes first because the escaping expects valid UTF-8. GLib allocates both strings, so
  // each needs its own g_free.
  gchar* valid = g_utf8_make_valid(caption.data(), static_cast<gssize>(caption.size()));
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string out(escaped);
  g_free(escaped);
  g_free(valid);
  return out;
}

// The gradient a prompt gets.
GradientSpec gradientFor(std::string_view prompt) {
  auto digest = sha256(prompt);
  // Two digest bytes, high byte first, as a number in [0, 1): 0x80 0x00 gives 32768 / 65536 = 0.5.
  auto unit = [&](size_t at) { return ((digest[at] << 8) | digest[at + 1]) / 65536.0; };
  double hue = unit(0);
  // The second colour sits a third to two thirds of the wheel away, so the
  // gradient is always visible.
  double hue2 = std::fmod(hue + 0.33 + unit(2) * 0.34, 1.0);
  // The first colour's value lies in 0.75 to 0.95 and the second's in 0.35 to 0.6, so the gradient
  // also runs from bright to dark.
  return GradientSpec{
      .from = fromHsv(hue, 0.55 + unit(4) * 0.3, 0.75 + unit(6) * 0.2),
      .to = fromHsv(hue2, 0.55 + unit(8) * 0.3, 0.35 + unit(10) * 0.25),
      .angle = unit(12) * 2 * std::numbers::pi,
  };
}

}  // namespace

std::string PictureCaption(std::string_view prompt) {
  std::string caption;
  size_t words = 0;
  size_t chars = 0;
  size_t i = 0;
  while (i < prompt.size() && words < kMaxCaptionWords && chars < kMaxCaptionChars) {
    while (i < prompt.size() && isSpace(static_cast<unsigned char>(prompt[i]))) ++i;
    size_t start = i;
    while (i < prompt.size() && !isSpace(static_cast<unsigned char>(prompt[i]))) ++i;
    std::string_view word = prompt.substr(start, i - start);
    // The demo's magic words steer the answer; they are not part of the picture.
    if (word.empty() || word.starts_with('#')) continue;
    std::string kept;
    for (size_t b = 0; b < word.size(); ++b) {
      // Continuation bytes look like 10xxxxxx, so counting the others counts characters. Stopping
      // at a lead byte keeps the last character whole.
      bool lead = (static_cast<unsigned char>(word[b]) & 0xC0) != 0x80;
      if (lead && chars >= kMaxCaptionChars) break;
      if (lead) ++chars;
      kept.push_back(word[b]);
    }
    if (!caption.empty()) caption.push_back(' ');
    caption += kept;
    ++words;
  }
  return caption.empty() ? std::string(kEmptyCaption) : caption;
}

platform::Result<std::string> RenderDemoPicture(std::string_view prompt, int width, int height) {
  if (auto ready = initVips(); !ready.ok()) return ready.error();
  width = std::clamp(width, kMinPictureSide, kMaxPictureSide);
  height = std::clamp(height, kMinPictureSide, kMaxPictureSide);
  const GradientSpec spec = gradientFor(prompt);
  try {
    // t runs from 0 to 1 along the gradient's direction across the canvas.
    const double dx = std::cos(spec.angle), dy = std::sin(spec.angle);
    const double span = std::abs(dx) * width + std::abs(dy) * height;
    // Brings negative directions back to zero: with dx = -1, dy = 0 and width 100 the offset is
    // 100, so x = 0 gives t = 1 and x = 99 gives 0.01.
    const double offset = (dx < 0 ? -dx * width : 0) + (dy < 0 ? -dy * height : 0);
    vips::VImage xy = vips::VImage::xyz(width, height);
    vips::VImage t = (xy[0] * dx + xy[1] * dy + offset) / std::max(span, 1.0);
    // Three factors applied to the one-band t produce three bands: from 200 to 80, t = 0.5 gives
    // 0.5 * -120 + 200 = 140.
    vips::VImage canvas =
        t.linear({spec.to.r - spec.from.r, spec.to.g - spec.from.g, spec.to.b - spec.from.b},
                 {spec.from.r, spec.from.g, spec.from.b})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));

    const int font_px = std::max(10, std::min(width, height) / 10);
    vips::VImage mask =
        vips::VImage::text(markupText(PictureCaption(prompt)).c_str(),
                           vips::VImage::option()
                               ->set("font", fmt::format("sans bold {}", font_px).c_str())
                               ->set("width", std::max(8, width * 4 / 5))
                               ->set("align", VIPS_ALIGN_CENTRE)
                               ->set("dpi", 72));
    // Text can come out taller than the canvas; cropping first keeps the centring offsets from
    // going negative.
    const int mw = std::min(mask.width(), width), mh = std::min(mask.height(), height);
    if (mw > 0 && mh > 0) {
      mask = mask.crop(0, 0, mw, mh).embed((width - mw) / 2, (height - mh) / 2, width, height);
      // A dark shadow one step down-right keeps the white words readable on
      // light and dark gradients alike.
      const int shift = std::max(1, font_px / 16);
      vips::VImage shadow = mask.embed(shift, shift, width, height);
      // With blend the mask acts as opacity. The shadow goes first so that the white words lie
      // over it.
      canvas = shadow.ifthenelse(std::vector<double>{20, 20, 30}, canvas,
                                 vips::VImage::option()->set("blend", true));
      canvas = mask.ifthenelse(std::vector<double>{255, 255, 255}, canvas,
                               vips::VImage::option()->set("blend", true));
    }
    // libvips computes pixels on demand, so drawing errors can surface here; the save has to stay
    // inside the try.
    VipsBlob* blob = canvas.pngsave_buffer(vips::VImage::option()->set("compression", 1));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string png(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return png;
  } catch (const vips::VError& error) {
    // libvips collects messages in a shared buffer; left there, this one would turn up in later
    // errors.
    vips_error_clear();
    return platform::Error{fmt::format("demo: picture could not be drawn: {}", error.what())};
  }
}

}  // namespace services::demo
