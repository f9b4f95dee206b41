#pragma once
// The main window's geometry: its fixed logical client size at a DPI, its
// placement inside the monitor's work area, and the close confirmation's
// position over the window. Pure arithmetic, as the window system's own.

#include <cstdint>
#include <optional>

namespace vx::host {

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr Size kLogicalClientSize{400, 780};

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

}  // namespace vx::host
