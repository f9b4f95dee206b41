#pragma once
// The "RNIndicator" view component: an animated busy indicator in three
// variants ("circle", "bounce", "wave"). Headless here: the component keeps
// its visual (the shapes with their offset, size and scale, the brush colour
// and the opacity) as data that a renderer would draw, and animates it frame
// by frame on a repeating timer of the view's UI thread; the frame math and
// the prop readers are the real ones.
//
// Threads: everything runs on the view's UI thread (the host calls the
// handlers there, and the frame timer ticks there).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/module_registry.h"

namespace vx::host {

inline constexpr std::string_view kIndicatorComponentName = "RNIndicator";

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

// What a renderer draws: the shapes in the order they were added, all with
// one brush, over a square from the top-left corner of the view.
struct IndicatorVisual {
  std::vector<IndicatorShape> shapes;
  std::uint32_t brush_color = 0xFF0078D4;
  float opacity = 1.0f;
};

// The repeating frame timer; its tick is given when it is made.
class FrameTimer {
 public:
  virtual ~FrameTimer() = default;
  virtual void set_interval(std::chrono::milliseconds interval) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool running() const = 0;
};

// The platform's animation setting: false when the user switched animation
// effects off ("VANTORIX_ANIMATIONS=off" here, as the headless desktop has
// no such setting of its own).
bool system_animations_enabled();

class IndicatorComponent : public std::enable_shared_from_this<IndicatorComponent> {
 public:
  using Clock = std::chrono::steady_clock;
  using AnimationSetting = std::function<bool()>;

  explicit IndicatorComponent(AnimationSetting animations_enabled = system_animations_enabled);
  ~IndicatorComponent();
  IndicatorComponent(const IndicatorComponent&) = delete;
  IndicatorComponent& operator=(const IndicatorComponent&) = delete;

  // The view initializer's work: the frame timer on the view's UI thread,
  // the Mounted and Unmounted handlers, the layout metrics handler, and the
  // default circle.
  void initialize(modules::View& view);
  // The timer made from `make_timer(tick)`, for a component without a view.
  void initialize_with(const std::function<std::unique_ptr<FrameTimer>(std::function<void()> tick)>& make_timer);

  void update_props(const std::shared_ptr<const IndicatorProps>& props);
  // A new point scale factor (a NaN counts as different) rebuilds the shapes.
  void update_scale_factor(float scale_factor);
  void set_mounted(bool mounted);
  // The timer's tick: the frame for the time since the start.
  void tick(Clock::time_point now);
  void apply_frame(bool reset, Clock::time_point now = Clock::now());

  const IndicatorVisual& visual() const { return visual_; }
  const std::vector<IndicatorShape>& shapes() const { return visual_.shapes; }
  std::uint32_t brush_color() const { return visual_.brush_color; }
  float opacity() const { return visual_.opacity; }
  bool running() const { return timer_ && timer_->running(); }
  std::chrono::milliseconds timer_interval() const { return timer_interval_; }
  bool mounted() const { return mounted_; }
  // Frames applied by the timer since the component was made.
  std::uint64_t frames_ticked() const { return frames_ticked_; }

 private:
  void rebuild_shapes();
  void update_animation_state();

  AnimationSetting animations_enabled_;
  std::shared_ptr<const IndicatorProps> props_;
  float scale_factor_ = 1.0f;
  IndicatorVisual visual_;
  std::unique_ptr<FrameTimer> timer_;
  bool mounted_ = false;
  std::chrono::milliseconds timer_interval_{16};
  Clock::time_point start_time_ = Clock::now();
  std::uint64_t frames_ticked_ = 0;
};

// The view component "RNIndicator": its props, and the handlers that make an
// IndicatorComponent for every view (props factory and clone, props update,
// view initializer). The headless host composes no visuals, so there is no
// visual factory: the component's visual() is what a renderer would draw.
modules::ViewComponent indicator_view_component();
void RegisterIndicatorNativeComponent(modules::PackageBuilder& builder);

}  // namespace vx::host
