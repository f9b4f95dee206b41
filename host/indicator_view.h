#pragma once
// The "RNIndicator" view component: an animated busy indicator in three
// variants ("circle", "bounce", "wave"). Headless here: the component keeps
// its shapes (offset, size, scale) and its animation state as data that a
// renderer would draw; the frame math and the prop readers are the real ones.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/module_registry.h"

namespace vx::host {

struct IndicatorProps {
  bool animating = true;
  std::int32_t color = static_cast<std::int32_t>(0xFF0078D4);  // 0xAARRGGBB
  bool hides_when_stopped = true;
  std::int32_t preferred_frame_rate = 60;
  double size = 20.0;
  std::string variant = "circle";
};

// Reads one prop as the platform's JSON conversions would; other names are ignored.
void set_indicator_prop(IndicatorProps& props, std::string_view name, const modules::Json& value);

// The smooth pulse of one shape over its period, p in percent.
float pulse_value(float p, float rise, float fall, float rest, float peak);

struct IndicatorShape {
  enum class Kind { kDot, kBar } kind = Kind::kDot;
  float width = 0;   // physical pixels
  float height = 0;
  float x = 0;  // offset from the top-left corner
  float y = 0;
  float scale_x = 1;
  float scale_y = 1;
};

class IndicatorComponent {
 public:
  using Clock = std::chrono::steady_clock;

  IndicatorComponent();

  void update_props(const IndicatorProps& props);
  // A new point scale factor (a NaN counts as different) rebuilds the shapes.
  void update_scale_factor(float scale_factor);
  void set_mounted(bool mounted, bool animations_enabled = true);
  // The timer's tick: the frame for the time since the start.
  void tick(Clock::time_point now);
  void apply_frame(bool reset, Clock::time_point now = Clock::now());

  const std::vector<IndicatorShape>& shapes() const { return shapes_; }
  std::uint32_t brush_color() const { return brush_color_; }
  float opacity() const { return opacity_; }
  bool running() const { return running_; }
  std::chrono::milliseconds timer_interval() const { return timer_interval_; }

 private:
  void rebuild_shapes();
  void update_animation_state();

  std::optional<IndicatorProps> props_;
  float scale_factor_ = 1.0f;
  std::vector<IndicatorShape> shapes_;
  std::uint32_t brush_color_ = 0xFF0078D4;
  float opacity_ = 1.0f;
  bool mounted_ = false;
  bool animations_enabled_ = true;
  bool running_ = false;
  std::chrono::milliseconds timer_interval_{16};
  Clock::time_point start_time_ = Clock::now();
};

// Registers the view component "RNIndicator" with its props.
void register_indicator_component(modules::PackageBuilder& builder);

}  // namespace vx::host
