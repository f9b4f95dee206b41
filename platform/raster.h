#pragma once
// The raster layer: what the window system's drawing library does for the
// program's own windows (decode a PNG, fill with a colour, draw an image
// scaled with high-quality bicubic interpolation). Drawing reaches pixels
// only through here, so a real window replaces this layer and nothing above.
//
// Threads: plain functions on caller-owned bitmaps; no shared state.

#include <cstdint>
#include <string>
#include <string_view>
#include <boost/container/vector.hpp>

#include "common/result.h"
#include "platform/window_geometry.h"

namespace vx::platform {

// A vector that can also be sized without writing its elements, so that a
// block of pixels is asked for before anything is decoded into it.
using Pixels = boost::container::vector<std::uint32_t>;

// 32 bits per pixel, premultiplied ARGB (alpha in bits 24-31, then red,
// green, blue), rows top to bottom without padding.
struct Bitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Pixels pixels;

  Bitmap() = default;
  Bitmap(std::int32_t w, std::int32_t h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, 0) {}
  bool empty() const { return pixels.empty(); }
  std::uint32_t at(std::int32_t x, std::int32_t y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Decodes a whole PNG (any colour type, palette and transparency chunk
// included, of any size the decoder fills: 4 GiB of pixels) into
// premultiplied ARGB. The pixels' block is asked for once, from the header,
// before any is decoded, and filled only as rows arrive. Errors:
// "png_decode_failed", also when that block cannot be had.
Result<Bitmap> decode_png(std::string_view bytes);

// Encodes as an 8-bit RGBA PNG (straight alpha), for records and checks.
Result<std::string> encode_png(const Bitmap& bitmap);

// Fills the whole bitmap with an opaque colour given as 0xRRGGBB (bits 24-31
// ignored).
void fill(Bitmap& target, std::uint32_t rgb);

// Draws `image` over `target` into `destination` (which may reach past the
// target's edges: what falls outside is clipped), scaled with bicubic
// interpolation and blended source-over. An unscaled draw copies the pixels
// exactly.
void draw_image(Bitmap& target, const Bitmap& image, Rect destination);

}  // namespace vx::platform
