/*
 * Checks the indicator as data, without a renderer: how loose JSON values become props, which
 * shapes each variant lays out, when the animation runs, and the pulse curve at its turning
 * points. The component is driven through its public calls and read back through its accessors.
 * Expected sizes follow from the edge length, which is the size prop times the scale factor.
 */
#include "host/indicator_view.h"

#include <gtest/gtest.h>

namespace vx::host {
namespace {

using modules::Json;

TEST(IndicatorPropsTest, ReadsPropsAsThePlatformConvertsThem) {
  struct Case {
    std::string name;
    Json value;
    // The complete props after the one change, so a value written to the wrong field fails as
    // well.
    IndicatorProps expected;
  };
  // Builds the expected props from the defaults plus one change, which keeps each row down to what
  // it is about.
  auto with = [](auto change) {
    IndicatorProps props;
    change(props);
    return props;
  };
  // Conversions come before limits: true becomes 1, and a rate of null becomes 0 and is then
  // raised to 60. The colour 4294901760 is 0xFFFF0000 and wraps to a negative int32, while 1e30
  // and "12x" give 0. The last row differs only in letter case and must change nothing.
  const Case cases[] = {
      {"size", 0, with([](auto& p) { p.size = 1.0; })},
      {"size", -5, with([](auto& p) { p.size = 1.0; })},
      {"size", " 24 ", with([](auto& p) { p.size = 24.0; })},
      {"size", true, with([](auto& p) { p.size = 1.0; })},
      {"size", 36.5, with([](auto& p) { p.size = 36.5; })},
      {"preferredFrameRate", 30, with([](auto& p) { p.preferred_frame_rate = 60; })},
      {"preferredFrameRate", "120", with([](auto& p) { p.preferred_frame_rate = 120; })},
      {"preferredFrameRate", nullptr, with([](auto& p) { p.preferred_frame_rate = 60; })},
      {"color", nullptr, with([](auto& p) { p.color = 0; })},
      {"color", 4294901760.0, with([](auto& p) { p.color = static_cast<std::int32_t>(0xFFFF0000); })},
      {"color", "12x", with([](auto& p) { p.color = 0; })},
      {"color", true, with([](auto& p) { p.color = 1; })},
      {"color", 1e30, with([](auto& p) { p.color = 0; })},
      {"animating", nullptr, with([](auto& p) { p.animating = false; })},
      {"hidesWhenStopped", false, with([](auto& p) { p.hides_when_stopped = false; })},
      {"variant", "Wave", with([](auto& p) { p.variant = "Wave"; })},
      {"variant", nullptr, with([](auto& p) { p.variant = "null"; })},
      {"variant", Json::array(), with([](auto& p) { p.variant = ""; })},
      {"Size", 50, IndicatorProps{}},
  };
  for (const auto& c : cases) {
    IndicatorProps props;
    set_indicator_prop(props, c.name, c.value);
    EXPECT_EQ(props.size, c.expected.size) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.preferred_frame_rate, c.expected.preferred_frame_rate) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.color, c.expected.color) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.animating, c.expected.animating) << c.name;
    EXPECT_EQ(props.hides_when_stopped, c.expected.hides_when_stopped) << c.name;
    EXPECT_EQ(props.variant, c.expected.variant) << c.name;
  }
}

TEST(IndicatorComponentTest, DefaultDrawingIsTwelveStillBlueDots) {
  IndicatorComponent component;
  ASSERT_EQ(component.shapes().size(), 12u);
  EXPECT_EQ(component.brush_color(), 0xFF0078D4u);
  for (const auto& dot : component.shapes()) {
    // 0.15 of the default edge length of 20.
    EXPECT_FLOAT_EQ(dot.width, 3.0f);
    EXPECT_EQ(dot.scale_x, 1.0f) << "no rest pose without props";
    EXPECT_GE(dot.x, 0.0f);
    // The small allowance covers rounding of the positions to float.
    EXPECT_LE(dot.x + dot.width, 20.0f + 1e-4f);
  }
  // The circle the dots' corners lie on has radius 8.5, half of 20 less half a dot. Dot 0
  // therefore starts at x = 8.5 and dot 3 at 8.5 + 8.5 = 17.
  EXPECT_NEAR(component.shapes()[0].x, 8.5f, 1e-5f);  // top centre
  EXPECT_NEAR(component.shapes()[0].y, 0.0f, 1e-5f);
  EXPECT_NEAR(component.shapes()[3].x, 17.0f, 1e-5f) << "clockwise: dot 3 at the right";
}

TEST(IndicatorComponentTest, VariantsShapesAndScaleFactor) {
  IndicatorComponent component;
  IndicatorProps props;
  props.variant = "wave";
  props.size = 40;
  component.update_props(props);
  ASSERT_EQ(component.shapes().size(), 5u);
  EXPECT_FLOAT_EQ(component.shapes()[4].x + component.shapes()[4].width, 40.0f) << "bars fill the width";
  EXPECT_FLOAT_EQ(component.shapes()[0].height, 40.0f);

  props.variant = "bounce";
  component.update_props(props);
  ASSERT_EQ(component.shapes().size(), 2u);
  // The default alpha 255 times 0.6; the top byte of the colour holds it.
  EXPECT_EQ(component.brush_color() >> 24, 153u);

  // An unknown variant falls back to the twelve dots.
  props.variant = "BOUNCE";
  component.update_props(props);
  EXPECT_EQ(component.shapes().size(), 12u) << "letter case selects nothing";
  component.update_scale_factor(1.5f);
  // The edge length is now 40 * 1.5 = 60, so a dot is 9 pixels wide. The size of 40 is still in
  // force from the first update.
  EXPECT_FLOAT_EQ(component.shapes()[0].width, 0.15f * 60.0f);
}

TEST(IndicatorComponentTest, AnimationStateFollowsPropsMountAndSystemSetting) {
  IndicatorComponent component;
  IndicatorProps props;
  props.preferred_frame_rate = 144;
  component.update_props(props);
  // 1000 / 144 is 6.94, and integer division drops the fraction.
  EXPECT_EQ(component.timer_interval(), std::chrono::milliseconds(6));
  EXPECT_FALSE(component.running()) << "not mounted";
  component.set_mounted(true);
  EXPECT_TRUE(component.running());
  // A running frame: dot 0 at 300 ms of 1200 is 25 % into its rise.
  component.tick(IndicatorComponent::Clock::now() + std::chrono::milliseconds(300));
  EXPECT_GT(component.shapes()[0].scale_x, 0.01f);
  component.set_mounted(true, false);
  EXPECT_FALSE(component.running()) << "animations switched off";
  // Still visible, because opacity follows the animating prop and not whether the timer runs.
  EXPECT_EQ(component.opacity(), 1.0f);

  props.animating = false;
  component.update_props(props);
  EXPECT_EQ(component.opacity(), 0.0f);
  props.hides_when_stopped = false;
  component.update_props(props);
  EXPECT_EQ(component.opacity(), 1.0f);
  // Set directly in the struct, so the limits of set_indicator_prop play no part; 1000 / 2000 is 0
  // in integers.
  props.preferred_frame_rate = 2000;
  component.update_props(props);
  EXPECT_EQ(component.timer_interval(), std::chrono::milliseconds(0));
}

// Each bound belongs to the branch after it: p = 40 is no longer rising and starts the fall at the
// peak, and p = 80 is already at rest. Halfway up, at p = 20, the easing gives 0.5, hence 0.01 +
// 0.5 * 0.99 = 0.505.
TEST(IndicatorComponentTest, PulseRisesPeaksAndRests) {
  EXPECT_FLOAT_EQ(pulse_value(0, 40, 80, 0.01f, 1.0f), 0.01f);
  EXPECT_FLOAT_EQ(pulse_value(20, 40, 80, 0.01f, 1.0f), 0.505f);
  EXPECT_FLOAT_EQ(pulse_value(40, 40, 80, 0.01f, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(pulse_value(80, 40, 80, 0.01f, 1.0f), 0.01f);
  EXPECT_FLOAT_EQ(pulse_value(99, 40, 80, 0.01f, 1.0f), 0.01f);
}

TEST(IndicatorComponentTest, RegistersTheViewComponent) {
  modules::ModuleRegistry registry;
  register_indicator_component(registry);
  // Must be an ASSERT, as the next line dereferences the same lookup.
  ASSERT_NE(registry.find_view_component("RNIndicator"), nullptr);
  EXPECT_EQ(registry.find_view_component("RNIndicator")->props.size(), 6u);
}

}  // namespace
}  // namespace vx::host
