#pragma once
// Window geometry: sizes at a DPI, a window's placement inside the monitor's
// work area, and the close confirmation's position over the window. Pure
// arithmetic, as the window system's own; the window shell, the main
// window's lifecycle and the start-up share it.

#include <cstdint>
#include <optional>

namespace vx::platform {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  Size size() const { return Size{width(), height()}; }
  static Rect at(Point origin, Size size) {
    return Rect{origin.x, origin.y, origin.x + size.width, origin.y + size.height};
  }
  bool operator==(const Rect&) const = default;
};

// a × b / c rounded half away from zero; -1 when c is 0 or the result overflows.
std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c);

// The client size in physical pixels at `dpi` (96 per inch is 1:1).
Size client_size_for_dpi(Size logical, std::int32_t dpi);
// Back to device-independent pixels.
Size logical_size(Size client, std::int32_t dpi);

// Where the window goes: shrunk to the work area and moved inside it. Without
// a work area only the size is set and the position stays.
Rect place_window(std::optional<Rect> work_area, std::int32_t x, std::int32_t y, Size outer);

// The confirmation centred on the main window and kept inside the work area.
Rect centre_dialog(Rect main_window, Size dialog, std::optional<Rect> work_area);

}  // namespace vx::platform
