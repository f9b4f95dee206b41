/*
 * Turns the props of a busy indicator into shapes and computes their scale for each moment of the
 * animation. Props arrive one by one through set_indicator_prop and are applied together by
 * update_props, which rebuilds the shapes if their look changed and then decides whether the
 * animation runs. Ticks compute the frame from the time since the start, not from the previous
 * frame, so late or lost ticks do not add up. The shapes stay plain data; nothing here draws.
 */
#include "host/indicator_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/js_value.h"

namespace vx::host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Eases from 0 to 1 with zero slope at both ends; 0.5 gives (3 - 1) * 0.25 = 0.5. The clamp keeps
// the result within 0 to 1.
float smooth_step(float u) {
  u = std::clamp(u, 0.0f, 1.0f);
  return (3 - 2 * u) * u * u;
}

}  // namespace

void set_indicator_prop(IndicatorProps& props, std::string_view name, const modules::Json& value) {
  if (name == "animating") {
    props.animating = platform::js_boolean(value);
  } else if (name == "hidesWhenStopped") {
    props.hides_when_stopped = platform::js_boolean(value);
  } else if (name == "color") {
    props.color = platform::js_int32(value);
  } else if (name == "preferredFrameRate") {
    // The floor of 60 also keeps zero and negative rates away from the division in
    // update_animation_state.
    props.preferred_frame_rate = std::max(60, platform::js_int32(value));
  } else if (name == "size") {
    auto number = platform::js_number(value);
    // A missing number, a NaN and anything up to 1 all end as 1, because the comparison is false
    // for NaN.
    props.size = number && *number > 1.0 ? *number : 1.0;
  } else if (name == "variant") {
    props.variant = platform::js_string(value);
  }
}

// Expects rise <= fall. The second branch is reached only with rise <= p < fall, so its divisor is
// above zero.
float pulse_value(float p, float rise, float fall, float rest, float peak) {
  if (p < rise) return rest + smooth_step(p / rise) * (peak - rest);
  if (p < fall) return peak + smooth_step((p - rise) / (fall - rise)) * (rest - peak);
  return rest;
}

IndicatorComponent::IndicatorComponent() { rebuild_shapes(); }

void IndicatorComponent::update_props(const IndicatorProps& props) {
  // The missing-props test must come first, as the rest reads the old props. A NaN size never
  // equals itself and so rebuilds each time.
  bool rebuild = !props_ || props.variant != props_->variant || !(props.size == props_->size) ||
                 props.color != props_->color;
  // Stored before the rebuild, which reads the new values from here.
  props_ = props;
  if (rebuild) rebuild_shapes();
  update_animation_state();
}

void IndicatorComponent::update_scale_factor(float scale_factor) {
  if (scale_factor == scale_factor_) return;
  scale_factor_ = scale_factor;
  rebuild_shapes();
}

void IndicatorComponent::set_mounted(bool mounted, bool animations_enabled) {
  mounted_ = mounted;
  animations_enabled_ = animations_enabled;
  update_animation_state();
}

void IndicatorComponent::tick(Clock::time_point now) {
  if (running_) apply_frame(false, now);
}

void IndicatorComponent::rebuild_shapes() {
  shapes_.clear();
  const std::string variant = props_ ? props_->variant : "circle";
  // Edge length in physical pixels; before the first props it is 20 times the scale factor.
  const float d = static_cast<float>(scale_factor_ * (props_ ? props_->size : 20.0));
  auto color = static_cast<std::uint32_t>(props_ ? props_->color : static_cast<std::int32_t>(0xFF0078D4));
  if (variant == "bounce") {
    // Both bounce dots overlap at full size, so they are drawn translucent: alpha 255 becomes 153.
    // The colour is taken afresh from the props, so repeated rebuilds do not fade it further.
    auto alpha = static_cast<std::uint32_t>(std::round((color >> 24) * 0.6));
    color = (alpha << 24) | (color & 0x00FFFFFF);
  }
  brush_color_ = color;
  const float b = 0.15f * d;
  const float c = 0.5f * d;
  const float r = 0.5f * b;
  auto add_dot = [&](float diameter, float x, float y) {
    shapes_.push_back(IndicatorShape{IndicatorShape::Kind::kDot, diameter, diameter, x, y});
  };
  if (variant == "bounce") {
    add_dot(d, 0, 0);
    add_dot(d, 0, 0);
  } else if (variant == "wave") {
    for (int i = 0; i < 5; ++i) {
      // Four equal gaps share the width the bars leave. With d = 40 a bar is 6 wide and the step
      // is 8.5, so the last starts at 34 and ends at 40.
      shapes_.push_back(IndicatorShape{IndicatorShape::Kind::kBar, b, d, ((d - 5 * b) * 0.25f + b) * static_cast<float>(i), 0});
    }
  } else {
    for (int i = 0; i < 12; ++i) {
      // Starts at the top and goes clockwise, as y grows downwards. With d = 20 the radius c - r
      // is 8.5, which puts dot 0 at (8.5, 0) and dot 3 at (17, 8.5).
      double angle = i * kPi / 6 - kPi / 2;
      add_dot(b, static_cast<float>(std::cos(angle) * (c - r) + c - r), static_cast<float>(std::sin(angle) * (c - r) + c - r));
    }
  }
  apply_frame(true);
}

void IndicatorComponent::apply_frame(bool reset, Clock::time_point now) {
  // Without props the shapes keep scale 1, which is how the constructor's dots stay at full size.
  if (!props_ || shapes_.empty()) return;
  double t = reset ? 0.0
                   : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_time_).count());
  const bool bounce = props_->variant == "bounce";
  const bool wave = props_->variant == "wave";
  const double period = bounce ? 2000 : 1200;
  const double stagger = bounce ? 1000 : 100;
  for (std::size_t i = 0; i < shapes_.size(); ++i) {
    // Adding one period keeps the value positive from t = 0 on, since the largest stagger, 1100 of
    // 1200 ms, is below it. At t = 0 the second bounce dot is at 1000 of 2000 ms, so p is 50.
    double phase = std::fmod(t - stagger * static_cast<double>(i) + period, period);
    auto p = static_cast<float>(phase * 100 / period);
    if (wave) {
      shapes_[i].scale_x = 1;
      shapes_[i].scale_y = pulse_value(p, 20, 40, 0.4f, 1.0f);
    } else {
      float s = bounce ? pulse_value(p, 45, 100, 0.01f, 1.0f) : pulse_value(p, 40, 80, 0.01f, 1.0f);
      shapes_[i].scale_x = s;
      shapes_[i].scale_y = s;
    }
  }
}

void IndicatorComponent::update_animation_state() {
  // A mount before the first props is only remembered; update_props calls this again.
  if (!props_) return;
  bool run = mounted_ && props_->animating && animations_enabled_;
  // Depends on the props alone: with system animations off, an animating indicator remains visible
  // but still.
  opacity_ = props_->animating || !props_->hides_when_stopped ? 1.0f : 0.0f;
  timer_interval_ = std::chrono::milliseconds(1000 / props_->preferred_frame_rate);
  // Only a change of state acts, so a prop update during a run does not restart the clock.
  if (run && !running_) {
    start_time_ = Clock::now();
    running_ = true;
  } else if (!run && running_) {
    running_ = false;
    apply_frame(true);
  }
}

void register_indicator_component(modules::PackageBuilder& builder) {
  // These names must match the ones set_indicator_prop compares with, letter for letter.
  builder.add_view_component(modules::ViewComponent{"RNIndicator",
                                                    {{"animating", "boolean"},
                                                     {"color", "color"},
                                                     {"hidesWhenStopped", "boolean"},
                                                     {"preferredFrameRate", "number"},
                                                     {"size", "number"},
                                                     {"variant", "string"}}});
}

}  // namespace vx::host
