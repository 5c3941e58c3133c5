// The upload benchmark's baseline: one long-lived process converting the
// same picture the way the upload does (a thumbnail to at most 1024 px on
// the longer side, Lanczos-3, only when it is larger; then JPEG quality 85),
// many times over.
// Usage: bench_vips_thumbnail FILE [ROUNDS]; prints the mean milliseconds.
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

size_t Convert(const std::string& bytes) {
  constexpr int kSide = 1024;
  vips::VImage header = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  const int width = header.width();
  const int height = header.height();
  if (width <= kSide && height <= kSide) {
    vips::VImage image = header;
    if (image.has_alpha()) image = image.flatten();
    VipsBlob* jpeg = image.jpegsave_buffer(vips::VImage::option()->set("Q", 85));
    size_t size = 0;
    vips_blob_get(jpeg, &size);
    vips_area_unref(VIPS_AREA(jpeg));
    return size;
  }
  int target_w = kSide;
  int target_h = kSide;
  if (height < width) {
    target_h =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(height) * kSide / width)));
  } else {
    target_w =
        std::max(1, static_cast<int>(std::lround(static_cast<double>(width) * kSide / height)));
  }
  VipsBlob* source = vips_blob_new(nullptr, bytes.data(), bytes.size());
  vips::VImage image = vips::VImage::thumbnail_buffer(source, target_w,
                                                      vips::VImage::option()
                                                          ->set("height", target_h)
                                                          ->set("size", VIPS_SIZE_FORCE)
                                                          ->set("no_rotate", true));
  vips_area_unref(VIPS_AREA(source));
  VipsBlob* jpeg = image.jpegsave_buffer(vips::VImage::option()->set("Q", 85));
  size_t size = 0;
  vips_blob_get(jpeg, &size);
  vips_area_unref(VIPS_AREA(jpeg));
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 20;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 0; i < 3; ++i) Convert(bytes);  // warm up
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) Convert(bytes);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.2f\n", ms / rounds);
  return 0;
}
