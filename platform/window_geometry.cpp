#include "platform/window_geometry.h"

#include <algorithm>
#include <limits>

namespace vx::platform {

std::int32_t mul_div(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c == 0) return -1;
  std::int64_t product = static_cast<std::int64_t>(a) * b;
  std::int64_t half = (c < 0 ? -static_cast<std::int64_t>(c) : c) / 2;
  bool negative = (product < 0) != (c < 0);
  std::int64_t magnitude = (product < 0 ? -product : product) + half;
  std::int64_t divisor = c < 0 ? -static_cast<std::int64_t>(c) : c;
  std::int64_t result = magnitude / divisor;
  if (negative) result = -result;
  if (result > std::numeric_limits<std::int32_t>::max() || result < std::numeric_limits<std::int32_t>::min()) return -1;
  return static_cast<std::int32_t>(result);
}

Size client_size_for_dpi(Size logical, std::int32_t dpi) {
  return Size{mul_div(logical.width, dpi, 96), mul_div(logical.height, dpi, 96)};
}

Size logical_size(Size client, std::int32_t dpi) { return Size{mul_div(client.width, 96, dpi), mul_div(client.height, 96, dpi)}; }

Rect place_window(std::optional<Rect> work_area, std::int32_t x, std::int32_t y, Size outer) {
  if (!work_area) return Rect{x, y, x + outer.width, y + outer.height};
  const auto& work = *work_area;
  std::int32_t width = std::min(outer.width, work.width());
  std::int32_t height = std::min(outer.height, work.height());
  if (x > work.right - width) {
    x = work.right - width;
  } else if (x < work.left) {
    x = work.left;
  }
  if (y > work.bottom - height) {
    y = work.bottom - height;
  } else if (y < work.top) {
    y = work.top;
  }
  return Rect{x, y, x + width, y + height};
}

Rect centre_dialog(Rect main_window, Size dialog, std::optional<Rect> work_area) {
  std::int32_t x = main_window.left + (main_window.width() - dialog.width) / 2;
  std::int32_t y = main_window.top + (main_window.height() - dialog.height) / 2;
  if (work_area) {
    if (x + dialog.width > work_area->right) x = work_area->right - dialog.width;
    x = std::max(x, work_area->left);
    if (y + dialog.height > work_area->bottom) y = work_area->bottom - dialog.height;
    y = std::max(y, work_area->top);
  }
  return Rect{x, y, x + dialog.width, y + dialog.height};
}

}  // namespace vx::platform
