/*
 * Checks the indicator at three levels: prop conversion and pulse values as plain functions, the
 * component with a hand-driven timer, and the registered view component driven by a script through
 * the module host. The component tests call its methods directly and read back shapes, opacity and
 * timer state, so no UI thread is involved. The last test wraps the production handlers to record
 * a snapshot after each one and compares the whole sequence, which makes the order of the events
 * part of what is checked.
 */
#include "host/ReactNativeIndicator/indicator_view.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "platform/module_host.h"
#include "testing/peers/peers.h"

namespace vx::host {
namespace {

using modules::Json;

// A frame timer the test ticks by hand.
class ManualTimer final : public FrameTimer {
 public:
  // Only remembers its state: nothing fires by itself, so a test decides when a frame happens.
  void set_interval(std::chrono::milliseconds interval) override { interval_ = interval; }
  void start() override { running_ = true; }
  void stop() override { running_ = false; }
  bool running() const override { return running_; }

 private:
  std::chrono::milliseconds interval_{0};
  bool running_ = false;
};

// By default the system setting allows animation, leaving mount state and props to decide whether
// the timer runs.
std::shared_ptr<IndicatorComponent> component_with_timer(IndicatorComponent::AnimationSetting animations = [] {
  return true;
}) {
  auto component = std::make_shared<IndicatorComponent>(std::move(animations));
  // The tick function is dropped on purpose; tests call the component's tick with a time of their
  // choosing.
  component->initialize_with([](std::function<void()>) { return std::make_unique<ManualTimer>(); });
  return component;
}

// Copies the props, so a test can go on changing its local ones while the component still holds
// the old values to compare with.
std::shared_ptr<const IndicatorProps> shared(const IndicatorProps& props) {
  return std::make_shared<const IndicatorProps>(props);
}

TEST(IndicatorPropsTest, ReadsPropsAsThePlatformConvertsThem) {
  struct Case {
    std::string name;
    Json value;
    IndicatorProps expected;
  };
  // Starts from default props and applies one change, so each expectation also states that the
  // other fields stay at their defaults.
  auto with = [](auto change) {
    IndicatorProps props;
    change(props);
    return props;
  };
  // The rows cover the conversions' edges. A size of true counts as 1, and text may have blanks
  // around its number. Colour 4294901760 is 0xFFFF0000 and wraps into the signed range, whereas
  // 1e30 is a multiple of 2^32 and wraps to 0. A null variant turns into the text "null", and
  // "Size" shows that names are case-sensitive.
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
    // Fresh props for every row, so that no row depends on an earlier one.
    IndicatorProps props;
    set_indicator_prop(props, c.name, c.value);
    // All six fields are compared, which catches a prop that writes to the wrong one; the JSON
    // text in the message identifies the row.
    EXPECT_EQ(props.size, c.expected.size) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.preferred_frame_rate, c.expected.preferred_frame_rate) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.color, c.expected.color) << c.name << "=" << c.value.dump();
    EXPECT_EQ(props.animating, c.expected.animating) << c.name;
    EXPECT_EQ(props.hides_when_stopped, c.expected.hides_when_stopped) << c.name;
    EXPECT_EQ(props.variant, c.expected.variant) << c.name;
  }
}

// Needs neither a timer nor props: the constructor alone builds the circle.
TEST(IndicatorComponentTest, DefaultDrawingIsTwelveStillBlueDots) {
  IndicatorComponent component;
  ASSERT_EQ(component.shapes().size(), 12u);
  EXPECT_EQ(component.brush_color(), 0xFF0078D4u);
  for (const auto& dot : component.shapes()) {
    // 0.15 of the default size 20.
    EXPECT_FLOAT_EQ(dot.width, 3.0f);
    EXPECT_EQ(dot.scale_x, 1.0f) << "no rest pose without props";
    EXPECT_GE(dot.x, 0.0f);
    // The small allowance absorbs the rounding of sine and cosine at the right edge.
    EXPECT_LE(dot.x + dot.width, 20.0f + 1e-4f);
  }
  EXPECT_NEAR(component.shapes()[0].x, 8.5f, 1e-5f);  // top centre
  EXPECT_NEAR(component.shapes()[0].y, 0.0f, 1e-5f);
  // Three steps of 30 degrees from the top give angle 0: 8.5 + 10 - 1.5 = 17.
  EXPECT_NEAR(component.shapes()[3].x, 17.0f, 1e-5f) << "clockwise: dot 3 at the right";
}

TEST(IndicatorComponentTest, VariantsShapesAndScaleFactor) {
  IndicatorComponent component;
  IndicatorProps props;
  props.variant = "wave";
  props.size = 40;
  component.update_props(shared(props));
  ASSERT_EQ(component.shapes().size(), 5u);
  // Size 40 gives bars 6 wide at a step of 8.5, so the fifth starts at 34 and ends at 40.
  EXPECT_FLOAT_EQ(component.shapes()[4].x + component.shapes()[4].width, 40.0f) << "bars fill the width";
  EXPECT_FLOAT_EQ(component.shapes()[0].height, 40.0f);

  props.variant = "bounce";
  component.update_props(shared(props));
  ASSERT_EQ(component.shapes().size(), 2u);
  // The default alpha of 255 times 0.6.
  EXPECT_EQ(component.brush_color() >> 24, 153u);

  props.variant = "BOUNCE";
  component.update_props(shared(props));
  EXPECT_EQ(component.shapes().size(), 12u) << "letter case selects nothing";
  component.update_scale_factor(1.5f);
  // The scale factor multiplies the size first, 40 * 1.5 = 60, and the dots take 0.15 of that.
  EXPECT_FLOAT_EQ(component.shapes()[0].width, 0.15f * 60.0f);
}

TEST(IndicatorComponentTest, AnimationStateFollowsPropsMountAndSystemSetting) {
  bool animations = true;
  // Captured by reference, so the test can switch the setting while the component lives.
  auto component = component_with_timer([&animations] { return animations; });
  IndicatorProps props;
  props.preferred_frame_rate = 144;
  component->update_props(shared(props));
  // 1000 / 144 is cut to whole milliseconds.
  EXPECT_EQ(component->timer_interval(), std::chrono::milliseconds(6));
  EXPECT_FALSE(component->running()) << "not mounted";
  component->set_mounted(true);
  EXPECT_TRUE(component->running());
  // A running frame: dot 0 at 300 ms of 1200 is 25 % into its rise.
  component->tick(IndicatorComponent::Clock::now() + std::chrono::milliseconds(300));
  // At 25 % of the period, with the rise ending at 40 %, the scale is near 0.69. Only a lower
  // bound is asserted because the clock has moved on a little since the start.
  EXPECT_GT(component->shapes()[0].scale_x, 0.01f);
  animations = false;
  // The component isn't told when the setting changes; repeating the mount makes it read the
  // setting again.
  component->set_mounted(true);
  EXPECT_FALSE(component->running()) << "animations switched off";
  // Animating is still true, so the indicator stays visible although nothing moves.
  EXPECT_EQ(component->opacity(), 1.0f);

  props.animating = false;
  component->update_props(shared(props));
  // Hidden, as hides_when_stopped is true by default.
  EXPECT_EQ(component->opacity(), 0.0f);
  props.hides_when_stopped = false;
  component->update_props(shared(props));
  EXPECT_EQ(component->opacity(), 1.0f);
  props.preferred_frame_rate = 2000;
  component->update_props(shared(props));
  // 1000 / 2000 truncates to zero; the component passes this on without a lower limit.
  EXPECT_EQ(component->timer_interval(), std::chrono::milliseconds(0));

  // Without a timer (no view yet) the animation state is left alone.
  IndicatorComponent bare;
  bare.update_props(shared(props));
  bare.set_mounted(true);
  EXPECT_FALSE(bare.running());
}

// Halfway up the rise the easing gives exactly 0.5, hence 0.01 + 0.5 * 0.99 = 0.505. At p = 80 the
// fall is already over, as each bound belongs to the section that follows it.
TEST(IndicatorComponentTest, PulseRisesPeaksAndRests) {
  EXPECT_FLOAT_EQ(pulse_value(0, 40, 80, 0.01f, 1.0f), 0.01f);
  EXPECT_FLOAT_EQ(pulse_value(20, 40, 80, 0.01f, 1.0f), 0.505f);
  EXPECT_FLOAT_EQ(pulse_value(40, 40, 80, 0.01f, 1.0f), 1.0f);
  EXPECT_FLOAT_EQ(pulse_value(80, 40, 80, 0.01f, 1.0f), 0.01f);
  EXPECT_FLOAT_EQ(pulse_value(99, 40, 80, 0.01f, 1.0f), 0.01f);
}

// What can be seen of a component right after one handler ran. Equality is memberwise and exact,
// floats included.
struct Snapshot {
  std::string event;
  std::size_t shapes = 0;
  float first_width = 0;
  float opacity = 0;
  std::uint32_t brush = 0;
  bool running = false;
  std::int64_t interval_ms = 0;
  bool operator==(const Snapshot&) const = default;
};

// Lets a failed comparison print readable fields; the brush is written in hex and the stream is
// then set back to decimal.
std::ostream& operator<<(std::ostream& out, const Snapshot& s) {
  return out << s.event << " shapes=" << s.shapes << " width=" << s.first_width << " opacity=" << s.opacity
             << " brush=" << std::hex << s.brush << std::dec << " running=" << s.running << " interval=" << s.interval_ms;
}

// The bundle creates, mounts, lays out, updates and destroys an indicator
// through the module host; the registered handlers are the production ones,
// wrapped only to take a look at the component after each of them, on the
// UI thread where it lives.
TEST(IndicatorViewTest, TheBundleDrivesAnIndicatorThroughItsLife) {
  vx::testing::TempDir dir("vx-indicator");
  // The script polls for a tick up to 1000 times with 10 ms pauses, so a slow machine gets about
  // ten seconds before it reports false. Each awaited step finishes before the next begins, which
  // fixes the order of the snapshots.
  std::ofstream(dir.path() / "index.bundle") << R"JS(
    const {UIManager, NativeModules} = require('react-native');
    (async () => {
      const view = UIManager.createView('RNIndicator', {variant: 'wave', size: 24, preferredFrameRate: 120});
      await view.created;
      await view.mount();
      await view.layout({width: 24, height: 24, pointScaleFactor: 1.5});
      // The frame timer ticks on the UI thread; wait until it has.
      let ticked = false;
      for (let i = 0; i < 1000 && !ticked; ++i) {
        ticked = await view.command('ticked');
        if (!ticked) await new Promise((resolve) => setTimeout(resolve, 10));
      }
      await view.setProps({animating: false});
      await view.setProps({hidesWhenStopped: false, color: null});
      await view.unmount();
      await view.destroy();
      NativeModules.Report.report({ticked});
    })();
  )JS";

  // Guards both vectors while the host runs. The checks at the end read them without it, after run
  // has returned.
  std::mutex mutex;
  std::vector<Snapshot> snapshots;
  std::vector<Json> reports;
  auto look = [&](std::string event, modules::View& view) {
    auto component = std::static_pointer_cast<IndicatorComponent>(view.user_data);
    // Taking shape 0 relies on every variant building at least two shapes.
    Snapshot s{std::move(event), component->shapes().size(), component->shapes().at(0).width, component->opacity(),
               component->brush_color(), component->running(), component->timer_interval().count()};
    std::lock_guard lock(mutex);
    snapshots.push_back(s);
  };
  // This registry only serves to obtain the production component; the host gets a second one with
  // the wrapped copy.
  modules::ModuleRegistry built;
  RegisterIndicatorNativeComponent(built);
  ASSERT_NE(built.find_view_component("RNIndicator"), nullptr);
  modules::ViewComponent component = *built.find_view_component("RNIndicator");
  EXPECT_EQ(component.props.size(), 6u);
  // A copy of the original handlers, taken before two of them are replaced, so that the wrappers
  // have something to forward to.
  auto handlers = component.handlers;
  ASSERT_TRUE(handlers.create_props && handlers.update_props && handlers.initialize);
  component.handlers.initialize = [handlers, look](modules::View& view) {
    handlers.initialize(view);
    // Registered after the component's own, so they see what it made of each.
    view.on_mounted([look](modules::View& v) { look("mounted", v); });
    view.on_unmounted([look](modules::View& v) { look("unmounted", v); });
    view.on_layout_metrics_changed(
        [look](modules::View& v, const modules::LayoutMetrics&, const modules::LayoutMetrics&) { look("layout", v); });
  };
  component.handlers.update_props = [handlers, look](modules::View& view, const std::shared_ptr<modules::ViewProps>& props,
                                                     const std::shared_ptr<modules::ViewProps>& old) {
    // The original goes first: the snapshot must show the component after the update.
    handlers.update_props(view, props, old);
    look("props", view);
  };
  // Answers the script's poll, and is true once the real timer has applied a frame.
  component.handlers.custom_command = [](modules::View& view, std::string_view command, const Json&) {
    auto live = std::static_pointer_cast<IndicatorComponent>(view.user_data);
    return command == "ticked" && live->frames_ticked() > 0;
  };
  modules::ModuleRegistry registry;
  registry.add_view_component(std::move(component));
  // Gives the script a way to hand its result back to the test.
  registry.add_module("Report", [&](const modules::ModuleContext&) {
    return modules::ModuleDefinition{"Report", {}, {modules::Method::fire("report", 1, [&](const modules::Arguments& a) {
                                                      std::lock_guard lock(mutex);
                                                      reports.push_back(a.at(0));
                                                    })}};
  });
  platform::ModuleHost host(registry);
  auto node = platform::find_node_program();
  // Node runs the bundle, so the test fails here if no Node program is found.
  ASSERT_TRUE(node.ok()) << node.error().message;
  auto exit_code = host.run(platform::RuntimeOptions{
      *node, std::filesystem::path(VANTORIX_SOURCE_DIR) / "platform/module_host_bridge.js", dir.path() / "index.bundle", {}});
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);

  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["ticked"], true) << "the timer ticked while the indicator ran";
  // Width of a wave bar at scale 1, about 3.6; the layout event raises it to 5.4.
  const float bar = 0.15f * 24;
  // The first props come before the mount, hence not running, and 1000 / 120 gives 8 ms. Stopping
  // hides the indicator; the next update shows it again and turns the null colour into 0.
  // Destroying the view adds no entry.
  const std::vector<Snapshot> expected{
      {"props", 5, bar, 1.0f, 0xFF0078D4, false, 8},
      {"mounted", 5, bar, 1.0f, 0xFF0078D4, true, 8},
      {"layout", 5, bar * 1.5f, 1.0f, 0xFF0078D4, true, 8},
      {"props", 5, bar * 1.5f, 0.0f, 0xFF0078D4, false, 8},
      {"props", 5, bar * 1.5f, 1.0f, 0x0, false, 8},
      {"unmounted", 5, bar * 1.5f, 1.0f, 0x0, false, 8},
  };
  EXPECT_EQ(snapshots, expected);
}

}  // namespace
}  // namespace vx::host
