// PNG bytes as a resource could hold them: every input decodes to one bitmap
// of the size its header gives, with valid premultiplied pixels, or to one
// error; a small bitmap comes back the same through the PNG writer. The
// decoder takes any size; inputs whose header asks for more than 16 million
// pixels are left out, so a run stays within the fuzzer's memory.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/raster.h"

using namespace vx::platform;

namespace {

constexpr std::uint64_t kMostPixelsTried = 4096 * 4096;

// The width and height of the IHDR chunk, which follows the signature.
std::uint64_t header_pixels(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  auto word = [data](std::size_t at) {
    return std::uint64_t{data[at]} << 24 | std::uint64_t{data[at + 1]} << 16 | std::uint64_t{data[at + 2]} << 8 |
           data[at + 3];
  };
  return word(16) * word(20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (header_pixels(data, size) > kMostPixelsTried) return 0;
  auto bitmap = decode_png(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bitmap.ok()) {
    if (bitmap.error().code != "png_decode_failed") std::abort();
    return 0;
  }
  const Bitmap& b = *bitmap;
  if (b.width <= 0 || b.height <= 0 ||
      static_cast<std::uint64_t>(b.width) * static_cast<std::uint64_t>(b.height) != header_pixels(data, size) ||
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
