// Any text and level through both QR entries: a JSON answer with either a
// matrix of the stated size or an error, and a rendering that is either
// pixels of the asked size or a failure text; the two agree on refusals.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/ffi.h"
#include "views/device/qrcode/qrcode_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t level = data[0] % 6;  // beyond 3 as well
  const std::uint32_t width = data[1] % 48;
  const std::uint32_t height = data[2] % 48;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);  // c_str() stops at a zero byte

  vx::OwnedNativeString answer(qrcode_generate_json(text.c_str(), level));
  if (!answer.has_value()) std::abort();
  auto json = nlohmann::json::parse(answer.view(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) std::abort();
  const bool encoded = json.contains("size");
  if (encoded) {
    const auto side = json["size"].get<std::uint32_t>();
    auto packed = vx::base64_decode(json["modules"].get<std::string>());
    if (side < 21 || side > 177 || (side - 17) % 4 != 0 || !packed.ok() ||
        packed->size() != (std::size_t{side} * side + 7) / 8) {
      std::abort();
    }
  } else if (!json["error"].is_string() || json.size() != 1) {
    std::abort();
  }

  QrRenderResult rendered = qrcode_render(text.c_str(), level, width, height, 0xFF000000, 0xFFFFFFFF);
  if (rendered.pixels != nullptr) {
    if (!encoded || rendered.failureText != nullptr || rendered.width != width || rendered.height != height ||
        rendered.length != std::size_t{width} * height * 4) {
      std::abort();
    }
  } else if (rendered.failureText == nullptr || (width != 0 && height != 0 && encoded)) {
    std::abort();
  }
  qrcode_render_free(&rendered);
  return 0;
}
