// PNG bytes as a resource could hold them: every input decodes to one bitmap
// within the size bound, with valid premultiplied pixels, or to one error;
// a small bitmap comes back the same through the PNG writer.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/raster.h"

using namespace vx::platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bitmap = decode_png(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bitmap.ok()) {
    if (bitmap.error().code != "png_decode_failed" && bitmap.error().code != "png_too_large") std::abort();
    return 0;
  }
  const Bitmap& b = *bitmap;
  if (b.width <= 0 || b.height <= 0 || b.width > static_cast<std::int32_t>(kMaxImageSide) ||
      b.height > static_cast<std::int32_t>(kMaxImageSide) ||
      b.pixels.size() != static_cast<std::size_t>(b.width) * static_cast<std::size_t>(b.height)) {
    std::abort();
  }
  for (std::uint32_t p : b.pixels) {
    std::uint32_t a = p >> 24;
    if (((p >> 16) & 0xff) > a || ((p >> 8) & 0xff) > a || (p & 0xff) > a) std::abort();
  }
  if (b.pixels.size() <= 256 * 256) {
    auto png = encode_png(b);
    if (!png.ok()) std::abort();
    auto back = decode_png(*png);
    if (!back.ok() || back->pixels != b.pixels) std::abort();
  }
  return 0;
}
