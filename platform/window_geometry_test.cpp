/*
 * Pins the window geometry helpers with worked numbers: scaling a size with the DPI, placing a
 * window in a work area and centring a dialog over its owner. Each expectation is a literal, so a
 * change in rounding or clamping shows up as a failed comparison.
 */
#include "platform/window_geometry.h"

#include <gtest/gtest.h>

namespace vx::platform {
namespace {

TEST(WindowGeometryTest, ClientSizeFollowsTheDpi) {
  // Sizes scale by dpi / 96: at 120 the height is 780 * 120 / 96 = 975. logical_size is the way
  // back.
  const Size kLogicalClientSize{400, 780};
  EXPECT_EQ(client_size_for_dpi(kLogicalClientSize, 96), (Size{400, 780}));
  EXPECT_EQ(client_size_for_dpi(kLogicalClientSize, 144), (Size{600, 1170}));
  EXPECT_EQ(client_size_for_dpi(kLogicalClientSize, 120), (Size{500, 975}));
  EXPECT_EQ(logical_size(Size{600, 1170}, 144), kLogicalClientSize);
  EXPECT_EQ(mul_div(5, 1, 2), 3) << "halves round away from zero";
  EXPECT_EQ(mul_div(-5, 1, 2), -3);
  EXPECT_EQ(mul_div(1, 1, 0), -1);
}

TEST(WindowGeometryTest, PlacementKeepsTheWindowInsideTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  // With this size the furthest corner that fits the work area is 1920 - 416 = 1504 across and
  // 1040 - 819 = 221 down.
  const Size outer{416, 819};
  struct Case {
    std::int32_t x, y;
    std::optional<Rect> work;
    Size size;
    Rect placed;
  };
  const Case cases[] = {
      {100, 100, work, outer, {100, 100, 516, 919}},
      {1800, 900, work, outer, {1504, 221, 1920, 1040}},          // past right and bottom: moved back
      {-50, -20, work, outer, {0, 0, 416, 819}},                   // left of / above: to the edges
      {300, 300, work, Size{2500, 1500}, {0, 0, 1920, 1040}},     // larger: shrunk, top-left corner
      {1800, 900, std::nullopt, outer, {1800, 900, 2216, 1719}},  // no monitor: size only
      {2000, 50, Rect{1920, 0, 3840, 1080}, outer, {2000, 50, 2416, 869}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_window(c.work, c.x, c.y, c.size), c.placed) << c.x << "," << c.y;
}

TEST(WindowGeometryTest, DialogIsCentredAndClamped) {
  // The owner is 416 by 819, so the dialog starts (416 - 300) / 2 = 58 right of it and 309 below,
  // the half pixel dropped.
  EXPECT_EQ(centre_dialog(Rect{100, 100, 516, 919}, Size{300, 200}, Rect{0, 0, 1920, 1040}), (Rect{158, 409, 458, 609}));
  EXPECT_EQ(centre_dialog(Rect{100, 100, 516, 919}, Size{3000, 2000}, Rect{0, 0, 1920, 1040}), (Rect{0, 0, 3000, 2000}))
      << "larger than the work area: its top-left corner";
  // Centring alone would give 1758, 1209; the clamp pulls it back to 1920 - 300 and 1040 - 200.
  EXPECT_EQ(centre_dialog(Rect{1700, 900, 2116, 1719}, Size{300, 200}, Rect{0, 0, 1920, 1040}),
            (Rect{1620, 840, 1920, 1040}));
}

}  // namespace
}  // namespace vx::platform
