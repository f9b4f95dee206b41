/*
 * Keeps a busy indicator as a list of scaled shapes and moves it with a repeating timer. Props are
 * converted one by one and reach the component as an immutable snapshot; a change of variant,
 * size, colour or scale factor rebuilds the shapes, while a tick only rewrites their scales from
 * the time since the start. One state function decides whether the timer runs, and it does nothing
 * until both a timer and props exist. The view owns the component, so the timer and the view's
 * handlers refer back to it weakly.
 */
#include "host/ReactNativeIndicator/indicator_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <boost/asio/steady_timer.hpp>

#include "platform/js_value.h"

namespace vx::host {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Eases from 0 to 1 with zero slope at both ends, so a pulse turns without a jerk. Input outside
// 0..1 is clamped; 0.25 gives (3 - 0.5) * 0.0625 = 0.156.
float smooth_step(float u) {
  u = std::clamp(u, 0.0f, 1.0f);
  return (3 - 2 * u) * u * u;
}

// A repeating timer of the view's UI thread: each tick runs there, and the
// next one is due an interval after it.
class UiFrameTimer final : public FrameTimer {
 public:
  UiFrameTimer(boost::asio::any_io_executor executor, std::function<void()> tick)
      : state_(std::make_shared<State>(std::move(executor), std::move(tick))) {}
  ~UiFrameTimer() override { stop(); }

  void set_interval(std::chrono::milliseconds interval) override { state_->interval = interval; }
  void start() override {
    // A second start must not queue a second chain of waits, or the tick would run twice per
    // interval.
    if (state_->running) return;
    state_->running = true;
    schedule(state_);
  }
  void stop() override {
    state_->running = false;
    ++state_->generation;  // a wait already queued finds itself outdated
    state_->timer.cancel();
  }
  bool running() const override { return state_->running; }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, std::function<void()> tick)
        : timer(std::move(executor)), tick(std::move(tick)) {}
    boost::asio::steady_timer timer;
    std::function<void()> tick;
    std::chrono::milliseconds interval{16};
    bool running = false;
    std::uint64_t generation = 0;
  };

  static void schedule(const std::shared_ptr<State>& state) {
    // A changed interval takes effect here, at the next wait; a wait already pending keeps its due
    // time.
    state->timer.expires_after(state->interval);
    state->timer.async_wait([weak = std::weak_ptr<State>(state), generation = state->generation](
                                const boost::system::error_code& error) {
      // The lock keeps the state, and the tick function inside it, alive through the call even if
      // the tick destroys the timer.
      auto live = weak.lock();
      if (error || !live || !live->running || live->generation != generation) return;
      live->tick();
      // The tick may have stopped the timer and started it again. That start queued its own wait,
      // so the changed generation ends this chain instead of leaving two.
      if (live->running && live->generation == generation) schedule(live);
    });
  }

  std::shared_ptr<State> state_;
};

// The props object the host keeps per update: the indicator's props behind it.
class IndicatorViewProps final : public modules::ViewProps {
 public:
  // A clone starts with the earlier object's values, so a prop that isn't set afterwards keeps
  // them; without one the defaults apply.
  explicit IndicatorViewProps(const IndicatorViewProps* cloned)
      : props_(cloned != nullptr ? cloned->props_ : IndicatorProps{}) {}
  void set_prop(std::string_view name, const modules::Json& value) override { set_indicator_prop(props_, name, value); }
  const IndicatorProps& props() const { return props_; }

 private:
  IndicatorProps props_;
};

// The cast is unchecked: user_data must hold what the initialize handler stored there, or be null,
// which gives a null component.
std::shared_ptr<IndicatorComponent> component_of(modules::View& view) {
  return std::static_pointer_cast<IndicatorComponent>(view.user_data);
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
    // The floor of 60 also keeps the later division 1000 / rate away from zero.
    props.preferred_frame_rate = std::max(60, platform::js_int32(value));
  } else if (name == "size") {
    // An unconvertible value, a NaN and anything up to 1 all fail the comparison and become 1.
    auto number = platform::js_number(value);
    props.size = number && *number > 1.0 ? *number : 1.0;
  } else if (name == "variant") {
    props.variant = platform::js_string(value);
  }
}

// Both rise and fall are end points on the same percent scale as p, not durations. With 40 and 80,
// p = 20 is halfway up, p = 60 halfway down, and from 80 on the shape rests.
float pulse_value(float p, float rise, float fall, float rest, float peak) {
  if (p < rise) return rest + smooth_step(p / rise) * (peak - rest);
  if (p < fall) return peak + smooth_step((p - rise) / (fall - rise)) * (rest - peak);
  return rest;
}

bool system_animations_enabled() {
  const char* setting = std::getenv("VANTORIX_ANIMATIONS");
  return setting == nullptr || std::string_view(setting) != "off";
}

IndicatorComponent::IndicatorComponent(AnimationSetting animations_enabled)
    : animations_enabled_(std::move(animations_enabled)) {
  // Without props this builds the default circle, so there is something to draw before the first
  // update.
  rebuild_shapes();
}

IndicatorComponent::~IndicatorComponent() {
  if (timer_) timer_->stop();
}

// Separate from the constructor because weak_from_this works only once a shared_ptr owns the
// component.
void IndicatorComponent::initialize(modules::View& view) {
  auto executor = view.ui_executor();
  initialize_with([&executor](std::function<void()> tick) {
    return std::make_unique<UiFrameTimer>(executor, std::move(tick));
  });
  // The handlers hold the component weakly: the view owns it.
  std::weak_ptr<IndicatorComponent> weak = weak_from_this();
  view.on_mounted([weak](modules::View&) {
    if (auto live = weak.lock()) live->set_mounted(true);
  });
  view.on_unmounted([weak](modules::View&) {
    if (auto live = weak.lock()) live->set_mounted(false);
  });
  view.on_layout_metrics_changed([weak](modules::View&, const modules::LayoutMetrics& now, const modules::LayoutMetrics&) {
    if (auto live = weak.lock()) live->update_scale_factor(now.point_scale_factor);
  });
}

void IndicatorComponent::initialize_with(
    const std::function<std::unique_ptr<FrameTimer>(std::function<void()> tick)>& make_timer) {
  std::weak_ptr<IndicatorComponent> weak = weak_from_this();
  // The component owns the timer and the timer owns this function, so a strong pointer here would
  // be a cycle that keeps both alive.
  timer_ = make_timer([weak] {
    if (auto live = weak.lock()) live->tick(Clock::now());
  });
  rebuild_shapes();
}

void IndicatorComponent::update_props(const std::shared_ptr<const IndicatorProps>& props) {
  if (!props) return;
  // Only these three props affect the geometry or the brush. A NaN size compares unequal to itself
  // and therefore rebuilds each time.
  const bool rebuild = !props_ || props->variant != props_->variant || !(props->size == props_->size) ||
                       props->color != props_->color;
  // Must precede the rebuild, which reads the new props from the member.
  props_ = props;
  if (rebuild) rebuild_shapes();
  update_animation_state();
}

void IndicatorComponent::update_scale_factor(float scale_factor) {
  if (scale_factor == scale_factor_) return;
  scale_factor_ = scale_factor;
  rebuild_shapes();
}

// Calling it again with the same value is useful: the system animation setting is read anew.
void IndicatorComponent::set_mounted(bool mounted) {
  mounted_ = mounted;
  update_animation_state();
}

void IndicatorComponent::tick(Clock::time_point now) {
  ++frames_ticked_;
  apply_frame(false, now);
}

void IndicatorComponent::rebuild_shapes() {
  auto& shapes = visual_.shapes;
  shapes.clear();
  const std::string variant = props_ ? props_->variant : "circle";
  // Points become physical pixels here: size 20 at scale 1.5 gives 30.
  const float d = static_cast<float>(scale_factor_ * (props_ ? props_->size : 20.0));
  auto color = static_cast<std::uint32_t>(props_ ? props_->color : static_cast<std::int32_t>(0xFF0078D4));
  if (variant == "bounce") {
    // The two bounce dots overlap, so they are drawn at 60 % of the colour's alpha: 255 becomes
    // 153. The colour is unsigned so that the shift brings in no sign bits.
    auto alpha = static_cast<std::uint32_t>(std::round((color >> 24) * 0.6));
    color = (alpha << 24) | (color & 0x00FFFFFF);
  }
  visual_.brush_color = color;
  const float b = 0.15f * d;
  const float c = 0.5f * d;
  const float r = 0.5f * b;
  auto add_dot = [&](float diameter, float x, float y) {
    shapes.push_back(IndicatorShape{IndicatorShape::Kind::kDot, diameter, diameter, x, y});
  };
  if (variant == "bounce") {
    add_dot(d, 0, 0);
    add_dot(d, 0, 0);
  } else if (variant == "wave") {
    for (int i = 0; i < 5; ++i) {
      // Four equal gaps share the width the five bars leave. For d = 40 a bar is 6 wide and the
      // step is 10 * 0.25 + 6 = 8.5, so the last bar runs from 34 to 40.
      shapes.push_back(IndicatorShape{IndicatorShape::Kind::kBar, b, d, ((d - 5 * b) * 0.25f + b) * static_cast<float>(i), 0});
    }
  } else {
    for (int i = 0; i < 12; ++i) {
      // Starts at the top and goes clockwise, as y grows downwards. For d = 20 the dots are 3 wide
      // and their centres lie on a radius of 8.5, which puts dot 0 at (8.5, 0).
      double angle = i * kPi / 6 - kPi / 2;
      add_dot(b, static_cast<float>(std::cos(angle) * (c - r) + c - r), static_cast<float>(std::sin(angle) * (c - r) + c - r));
    }
  }
  // Poses the new shapes at time zero. A running animation returns to its true phase at the next
  // tick, since the start time is untouched.
  apply_frame(true);
}

void IndicatorComponent::apply_frame(bool reset, Clock::time_point now) {
  if (!props_) return;
  double t = reset ? 0.0
                   : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_time_).count());
  auto& shapes = visual_.shapes;
  if (shapes.empty()) return;
  const bool bounce = props_->variant == "bounce";
  const bool wave = props_->variant == "wave";
  const double period = bounce ? 2000 : 1200;
  const double stagger = bounce ? 1000 : 100;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    // Each shape lags the one before it. Adding a period keeps the phase from going negative:
    // circle dot 11 at t = 0 is at 1200 - 1100 = 100 ms, or 8.3 %.
    double phase = std::fmod(t - stagger * static_cast<double>(i) + period, period);
    auto p = static_cast<float>(phase * 100 / period);
    if (wave) {
      shapes[i].scale_x = 1;
      shapes[i].scale_y = pulse_value(p, 20, 40, 0.4f, 1.0f);
    } else {
      // A bounce dot falls until the period ends, while a circle dot rests for the last 20 %.
      float s = bounce ? pulse_value(p, 45, 100, 0.01f, 1.0f) : pulse_value(p, 40, 80, 0.01f, 1.0f);
      shapes[i].scale_x = s;
      shapes[i].scale_y = s;
    }
  }
}

void IndicatorComponent::update_animation_state() {
  if (!timer_ || !props_) return;
  // The system setting is read only when it could matter.
  const bool run = mounted_ && props_->animating && animations_enabled_ && animations_enabled_();
  // Follows the prop, not the timer: with system animations off, an animating indicator stays
  // visible but still.
  visual_.opacity = props_->animating || !props_->hides_when_stopped ? 1.0f : 0.0f;
  // Whole milliseconds, rounded down: 144 frames per second gives 6.
  timer_interval_ = std::chrono::milliseconds(1000 / props_->preferred_frame_rate);
  timer_->set_interval(timer_interval_);
  if (run) {
    if (!timer_->running()) {
      // Set only on a real start, so that a prop update during the animation doesn't throw it back
      // to its beginning.
      start_time_ = Clock::now();
      timer_->start();
    }
  } else if (timer_->running()) {
    timer_->stop();
    apply_frame(true);
  }
}

modules::ViewComponent indicator_view_component() {
  modules::ViewComponentHandlers handlers;
  handlers.create_props = [](const modules::ViewProps* clone_from) -> std::shared_ptr<modules::ViewProps> {
    // A null pointer or props of another type cast to null, which yields the defaults.
    return std::make_shared<IndicatorViewProps>(dynamic_cast<const IndicatorViewProps*>(clone_from));
  };
  handlers.update_props = [](modules::View& view, const std::shared_ptr<modules::ViewProps>& props,
                             const std::shared_ptr<modules::ViewProps>&) {
    auto component = component_of(view);
    const auto* indicator = dynamic_cast<const IndicatorViewProps*>(props.get());
    if (component && indicator != nullptr) {
      // The component gets its own copy, so later writes to the host's props object can't change
      // what it compares against.
      component->update_props(std::make_shared<const IndicatorProps>(indicator->props()));
    }
  };
  handlers.initialize = [](modules::View& view) {
    auto component = std::make_shared<IndicatorComponent>();
    component->initialize(view);
    // This shared pointer is what keeps the component alive after the handler returns.
    view.user_data = component;
  };
  return modules::ViewComponent{std::string(kIndicatorComponentName),
                                {{"animating", "boolean"},
                                 {"color", "color"},
                                 {"hidesWhenStopped", "boolean"},
                                 {"preferredFrameRate", "number"},
                                 {"size", "number"},
                                 {"variant", "string"}},
                                std::move(handlers)};
}

void RegisterIndicatorNativeComponent(modules::PackageBuilder& builder) {
  builder.add_view_component(indicator_view_component());
}

}  // namespace vx::host
