#pragma once
// QR symbols of a text: the module matrix as a small JSON document for the
// bundle to draw, or drawn into a pixel buffer of a given size and colours.
// The symbol is libqrencode's (ISO/IEC 18004, the smallest version that
// holds the text, levels L, M, Q, H as 0 to 3). Nothing is kept between
// calls; any thread may call, also at the same time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

extern "C" {

// What qrcode_render returns: on success width, height, pixels (rows top to
// bottom, 4 bytes a pixel: red, green, blue, alpha), length and capacity; on
// failure zeros, no pixels and the failure text. Owned until
// qrcode_render_free.
struct QrRenderResult {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t* pixels;
  std::size_t length;
  std::size_t capacity;
  char* failureText;
};

// {"size":N,"modules":"<base64 of the packed modules>"} or {"error":"..."},
// as a native string result (released with native_string_free). Only the low
// 8 bits of `level` count.
char* qrcode_generate_json(const char* text, std::uint32_t level);

// The symbol stretched over width x height pixels (nearest module, no quiet
// zone); colours are 0xAARRGGBB for dark and light modules.
QrRenderResult qrcode_render(const char* text, std::uint32_t level, std::uint32_t width, std::uint32_t height,
                             std::uint32_t dark_color, std::uint32_t light_color);

// Releases what a result of qrcode_render holds (never null).
void qrcode_render_free(QrRenderResult* result);

}  // extern "C"

namespace vx::device {

// The encoded symbol: size x size modules, row-major, 1 for dark, 0 for light.
struct QrSymbol {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> dark;
};

// The symbol of a text at a level with the entries' checks (render adds the
// size check); the error's message is the entries' failure text.
Result<QrSymbol> encode_qr_symbol(const char* text, std::uint32_t level);

// The matrix packed 8 modules a byte, module i at bit i mod 8 of byte i / 8.
std::string pack_qr_modules(const QrSymbol& symbol);

}  // namespace vx::device
