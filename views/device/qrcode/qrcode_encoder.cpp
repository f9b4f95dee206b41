/*
 * Turns a text into a QR symbol through libqrencode and hands it across a C interface, either as
 * JSON with packed modules or as a filled pixel buffer. Both entries run the same text and level
 * checks before encoding, and report a failure as text in their result. The renderer also checks
 * the size, then maps each pixel back to the module it falls on. Results are allocated for the
 * caller, who has to give them back through the matching release function.
 */
#include "views/device/qrcode/qrcode_encoder.h"

#include <qrencode.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/crypto.h"
#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace vx::device {

namespace {

constexpr std::string_view kNullText = "qrcode text is missing";
constexpr std::string_view kLevelOutOfRange = "qrcode level is out of range";
constexpr std::string_view kNotUtf8 = "qrcode text is not valid UTF-8";
constexpr std::string_view kZeroSize = "qrcode size must not be zero";
constexpr std::string_view kEmptyText = "qrcode text is empty";
constexpr std::string_view kEncodeFailed = "qrcode encoding failed";
constexpr std::string_view kNoPixels = "qrcode pixel buffer cannot be allocated";
constexpr std::string_view kFaulted = "qrcode encoder failed unexpectedly";
constexpr const char* kLastResort = "native_panic";

Error failure(std::string text) { return make_error("qrcode", std::move(text)); }

std::string encoder_description(int error) {
  switch (error) {
    case ERANGE: return "data too long";
    case EINVAL: return "invalid input";
    case ENOMEM: return "out of memory";
    default: return std::strerror(error);
  }
}

// A copy for the C interface; null when the text holds a zero byte.
char* native_text(std::string_view text) {
  // A C string ends at its first zero byte, so such a text would arrive cut short; it is refused
  // instead.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return ffi_into_c_string(text);
}

// Null is tested first because the later steps read the text. Only the low byte of the level
// counts: 0x102 passes as 2, while 4 fails with "qrcode level is out of range: 4".
Status check_text(const char* text, std::uint32_t level) {
  if (text == nullptr) return failure(std::string(kNullText));
  const std::uint32_t low = level & 0xFF;
  if (low > 3) return failure(std::string(kLevelOutOfRange) + ": " + std::to_string(low));
  if (auto fault = find_utf8_fault(text)) return failure(std::string(kNotUtf8) + ": " + fault->describe());
  return ok_status();
}

struct QrcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// Expects check_text to have passed: the text is dereferenced at once, and the level's low byte is
// cast to an enum that has just the values 0 to 3.
Result<QrSymbol> encode(const char* text, std::uint32_t level) {
  if (*text == '\0') return failure(std::string(kEmptyText));
  // Cleared so that a value left by an earlier call is not reported as the reason; a null result
  // with errno still 0 is described as invalid input.
  errno = 0;
  // Version 0 lets the library pick the size, QR_MODE_8 encodes the bytes as they are, and the
  // last 1 keeps upper and lower case apart.
  std::unique_ptr<QRcode, QrcodeDeleter> code(
      QRcode_encodeString(text, 0, static_cast<QRecLevel>(level & 0xFF), QR_MODE_8, 1));
  if (!code) return failure(std::string(kEncodeFailed) + ": " + encoder_description(errno == 0 ? EINVAL : errno));
  QrSymbol symbol;
  symbol.size = static_cast<std::uint32_t>(code->width);
  symbol.dark.resize(static_cast<std::size_t>(symbol.size) * symbol.size);
  // Only the lowest bit of a module byte says dark or light; libqrencode uses the higher ones for
  // its own marks.
  for (std::size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = code->data[i] & 1;
  return symbol;
}

std::string error_answer(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_json_string(out, text);
  out += '}';
  return out;
}

QrRenderResult failed_render(std::string_view text) {
  QrRenderResult result{};
  result.failureText = native_text(text);
  return result;
}

}  // namespace

Result<QrSymbol> encode_qr_symbol(const char* text, std::uint32_t level) {
  VX_TRY(check_text(text, level));
  return encode(text, level);
}

std::string pack_qr_modules(const QrSymbol& symbol) {
  // Rounded up to whole bytes: 21 x 21 = 441 modules take 56 bytes, the last holding one module
  // and seven zero bits.
  std::string packed((symbol.dark.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < symbol.dark.size(); ++i) {
    // Module 10 sets bit 2 of byte 1.
    if (symbol.dark[i]) packed[i / 8] = static_cast<char>(static_cast<unsigned char>(packed[i / 8]) | (1u << (i % 8)));
  }
  return packed;
}

}  // namespace vx::device

extern "C" char* qrcode_generate_json(const char* text, std::uint32_t level) {
  using namespace vx::device;
  return vx::ffi_guard_or(
      [&]() -> char* {
        auto symbol = encode_qr_symbol(text, level);
        if (!symbol.ok()) return native_text(error_answer(symbol.error().message));
        std::string answer = "{\"size\":" + std::to_string(symbol->size) + ",\"modules\":\"";
        // Base64 has no character that JSON must escape, so it goes between the quotes as it is.
        answer += vx::base64_encode(pack_qr_modules(*symbol));
        answer += "\"}";
        return native_text(answer);
      },
      [] { return native_text(error_answer(kFaulted)); }, static_cast<char*>(nullptr));
}

extern "C" QrRenderResult qrcode_render(const char* text, std::uint32_t level, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t dark_color, std::uint32_t light_color) {
  using namespace vx::device;
  return vx::ffi_guard_or(
      [&]() -> QrRenderResult {
        // The order decides which failure is told: a null text wins over a zero size, but a zero
        // size wins over an empty text, which only encode looks at.
        if (auto checked = check_text(text, level); !checked.ok()) return failed_render(checked.error().message);
        if (width == 0 || height == 0) return failed_render(kZeroSize);
        auto symbol = encode(text, level);
        if (!symbol.ok()) return failed_render(symbol.error().message);
        std::uint64_t pixel_count = 0;
        std::uint64_t bytes = 0;
        // Two 32-bit sides cannot overflow 64 bits, but the four bytes a pixel can: 2^31 by 2^31
        // pixels would need 2^64 bytes.
        if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixel_count) ||
            __builtin_mul_overflow(pixel_count, std::uint64_t{4}, &bytes) || bytes > SIZE_MAX) {
          return failed_render(kNoPixels);
        }
        // Blocks of any size the layout asks for: one that cannot be had is
        // a failure with its text, not a fault.
        auto* pixels = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(bytes)));
        if (pixels == nullptr) return failed_render(kNoPixels);
        // The nothrow form matters because pixels is a bare pointer: an exception here would leak
        // it. Nothing after this point allocates on the way to the result.
        std::unique_ptr<std::uint32_t[]> column(new (std::nothrow) std::uint32_t[width]);
        if (!column) {
          std::free(pixels);
          return failed_render(kNoPixels);
        }

        // Each colour's four bytes, red first, as they lie in memory.
        auto word_of = [](std::uint32_t color) {
          const std::uint8_t rgba[4] = {static_cast<std::uint8_t>(color >> 16), static_cast<std::uint8_t>(color >> 8),
                                        static_cast<std::uint8_t>(color), static_cast<std::uint8_t>(color >> 24)};
          std::uint32_t word = 0;
          std::memcpy(&word, rgba, 4);
          return word;
        };
        const std::uint32_t dark = word_of(dark_color);
        const std::uint32_t light = word_of(light_color);
        const std::uint64_t size = symbol->size;
        // Rounds down, so the result stays below size. With 21 modules over 200 pixels, x = 9
        // gives 0, x = 10 gives 1 and x = 199 gives 20. When width is smaller than size, some
        // modules are skipped.
        for (std::uint64_t x = 0; x < width; ++x) column[x] = static_cast<std::uint32_t>(size * x / width);
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        // No module row has this number, so the first pixel row is always drawn and the copy below
        // never reaches before the buffer.
        std::uint64_t previous_row = UINT64_MAX;
        for (std::uint64_t y = 0; y < height; ++y) {
          std::uint8_t* row = pixels + static_cast<std::size_t>(y) * row_bytes;
          const std::uint64_t module_row = size * y / height;
          if (module_row == previous_row) {
            // Rows of one module row are alike: copy the one above.
            std::memcpy(row, row - row_bytes, row_bytes);
            continue;
          }
          previous_row = module_row;
          const std::size_t base = static_cast<std::size_t>(module_row * size);
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t word = symbol->dark[base + column[x]] ? dark : light;
            std::memcpy(row + static_cast<std::size_t>(x) * 4, &word, 4);
          }
        }
        QrRenderResult result{};
        result.width = width;
        result.height = height;
        // Ownership passes to the result here; the buffer came from malloc and must go back
        // through std::free.
        result.pixels = pixels;
        result.length = static_cast<std::size_t>(bytes);
        result.capacity = static_cast<std::size_t>(bytes);
        result.failureText = nullptr;
        return result;
      },
      [] {
        QrRenderResult result{};
        result.failureText = native_text(kFaulted);
        // Tries a shorter text if the first cannot be had. Both may fail, so null pixels, not a
        // text, are the sure sign of failure.
        if (result.failureText == nullptr) result.failureText = native_text(kLastResort);
        return result;
      },
      QrRenderResult{0, 0, nullptr, 0, 0, nullptr});
}

extern "C" void qrcode_render_free(QrRenderResult* result) {
  if (result == nullptr) return;
  // Frees what the struct points to, not the struct itself. The fields are not reset, so each
  // result may pass through here only once, and copies of it share the same buffers.
  if (result->pixels != nullptr && result->capacity != 0) std::free(result->pixels);
  if (result->failureText != nullptr) native_string_free(result->failureText);
}
