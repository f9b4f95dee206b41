#include "platform/raster.h"

#include <pixman.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <exception>
#include <vector>

namespace vx::platform {

namespace {

std::uint32_t premultiply(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  auto scale = [a](std::uint8_t c) { return static_cast<std::uint32_t>((c * a + 127) / 255); };
  return static_cast<std::uint32_t>(a) << 24 | scale(r) << 16 | scale(g) << 8 | scale(b);
}

std::uint8_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
}

struct PixmanImageDeleter {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;

PixmanImage wrap(const Bitmap& bitmap) {
  // pixman never writes to a composite's source; the target is the only image written.
  return PixmanImage(pixman_image_create_bits(PIXMAN_a8r8g8b8, bitmap.width, bitmap.height,
                                              const_cast<std::uint32_t*>(bitmap.pixels.data()), bitmap.width * 4));
}

Error undecodable_size(png_image& image) {
  const std::string size = std::to_string(image.width) + " x " + std::to_string(image.height);
  png_image_free(&image);
  return make_error("png_decode_failed", "cannot decode the PNG: its " + size + " pixels cannot be allocated");
}

}  // namespace

Result<Bitmap> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    std::string reason = image.message;
    png_image_free(&image);
    return make_error("png_decode_failed", "cannot read the PNG: " + reason);
  }
  image.format = PNG_FORMAT_RGBA;
  // 16-bit images without colour-space chunks are sRGB like the 8-bit ones,
  // not the linear light the reader would otherwise assume.
  image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
  // One block for the pixels, asked for before decoding and left unwritten:
  // the reader fills it with RGBA rows, which become ARGB in place. A header
  // may claim more than memory holds or than the reader fills, and nothing
  // is spent on such a picture before it is refused.
  Bitmap bitmap;
  bitmap.width = static_cast<std::int32_t>(image.width);
  bitmap.height = static_cast<std::int32_t>(image.height);
  try {
    bitmap.pixels.resize(static_cast<std::size_t>(image.width) * image.height, boost::container::default_init);
  } catch (const std::exception&) {  // the allocator's bad_alloc, or the vector's own size checks
    return undecodable_size(image);
  }
  if (png_image_finish_read(&image, nullptr, bitmap.pixels.data(), 0, nullptr) == 0) {
    std::string reason = image.message;
    png_image_free(&image);
    return make_error("png_decode_failed", "cannot decode the PNG: " + reason);
  }
  png_image_free(&image);
  for (auto& pixel : bitmap.pixels) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&pixel);
    pixel = premultiply(p[0], p[1], p[2], p[3]);
  }
  return bitmap;
}

Result<std::string> encode_png(const Bitmap& bitmap) {
  if (bitmap.empty()) return make_error("png_encode_failed", "an empty bitmap has no PNG form");
  std::vector<std::uint8_t> rgba(bitmap.pixels.size() * 4);
  for (std::size_t i = 0; i < bitmap.pixels.size(); ++i) {
    std::uint32_t p = bitmap.pixels[i];
    std::uint32_t a = p >> 24;
    rgba[i * 4] = unpremultiply((p >> 16) & 0xff, a);
    rgba[i * 4 + 1] = unpremultiply((p >> 8) & 0xff, a);
    rgba[i * 4 + 2] = unpremultiply(p & 0xff, a);
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(a);
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(bitmap.width);
  image.height = static_cast<png_uint_32>(bitmap.height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr) == 0) {
    std::string reason = image.message;
    png_image_free(&image);
    return make_error("png_encode_failed", reason);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr) == 0) {
    std::string reason = image.message;
    png_image_free(&image);
    return make_error("png_encode_failed", reason);
  }
  out.resize(size);
  return out;
}

void fill(Bitmap& target, std::uint32_t rgb) {
  std::fill(target.pixels.begin(), target.pixels.end(), 0xff000000u | (rgb & 0x00ffffffu));
}

void draw_image(Bitmap& target, const Bitmap& image, Rect destination) {
  if (target.empty() || image.empty() || destination.width() <= 0 || destination.height() <= 0) return;
  PixmanImage to = wrap(target);
  PixmanImage from = wrap(image);
  if (!to || !from) return;
  if (destination.size() != Size{image.width, image.height}) {
    // Destination pixel centres map onto source pixel centres; a cubic
    // reconstruction, and a box over the covered source pixels when shrinking.
    double sx = static_cast<double>(image.width) / destination.width();
    double sy = static_cast<double>(image.height) / destination.height();
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
    if (!pixman_image_set_transform(from.get(), &transform)) return;
    int count = 0;
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy), PIXMAN_KERNEL_CUBIC, PIXMAN_KERNEL_CUBIC,
        sx > 1.0 ? PIXMAN_KERNEL_BOX : PIXMAN_KERNEL_IMPULSE, sy > 1.0 ? PIXMAN_KERNEL_BOX : PIXMAN_KERNEL_IMPULSE, 4,
        4);
    if (parameters == nullptr) return;
    bool set = pixman_image_set_filter(from.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    std::free(parameters);
    if (!set) return;
    // The edge pixels continue outward, so the border is not blended with nothing.
    pixman_image_set_repeat(from.get(), PIXMAN_REPEAT_PAD);
  }
  pixman_image_composite32(PIXMAN_OP_OVER, from.get(), nullptr, to.get(), 0, 0, 0, 0, destination.left, destination.top,
                           destination.width(), destination.height());
}

}  // namespace vx::platform
