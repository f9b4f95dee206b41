#include "host/main_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vx::host {
namespace {

using platform::HeadlessWindowShell;
using platform::Rect;
using platform::Size;

TEST(MainWindowTest, SettingsFollowTheDpiAndTheWorkArea) {
  const Rect work{0, 0, 1920, 1040};
  struct Case {
    const char* what;
    std::int32_t dpi;
    std::optional<Rect> work_area;
    Rect initial;  // where the window appears, frame included
    Size client;
    Rect window;
  };
  // The headless frame is 8, 31, 8 and 8 pixels at 96 DPI, 12, 47, 12 and 12 at 144.
  const Case cases[] = {
      {"inside the work area", 96, work, {100, 100, 900, 700}, {400, 780}, {100, 100, 516, 919}},
      {"past the right and bottom edges", 96, work, {1800, 900, 2600, 1500}, {400, 780}, {1504, 221, 1920, 1040}},
      {"left of and above the work area", 96, work, {-50, -20, 750, 580}, {400, 780}, {0, 0, 416, 819}},
      {"at 120 DPI", 120, work, {100, 100, 900, 700}, {500, 975}, {100, 16, 620, 1040}},
      {"at 144 DPI, taller than the work area", 144, work, {300, 300, 1100, 900}, {600, 981}, {300, 0, 924, 1040}},
      {"larger than the work area", 144, Rect{0, 0, 600, 599}, {300, 300, 1100, 900}, {576, 540}, {0, 0, 600, 599}},
      {"no monitor information", 96, std::nullopt, {1800, 900, 2600, 1500}, {400, 780}, {1800, 900, 2216, 1719}},
      {"a monitor beside the primary", 96, Rect{1920, 0, 3840, 1080}, {2000, 50, 2800, 650}, {400, 780},
       {2000, 50, 2416, 869}},
  };
  for (const auto& c : cases) {
    platform::DesktopLifecycle lifecycle;
    HeadlessWindowShell::Screen screen;
    screen.dpi = c.dpi;
    screen.work_area = c.work_area;
    screen.window = c.initial;
    HeadlessWindowShell shell(lifecycle, screen);
    lifecycle.attach_main_window(shell);
    apply_main_window_settings(lifecycle, shell);
    auto state = shell.state();
    EXPECT_EQ(state.title, "Vantorix") << c.what;
    EXPECT_FALSE(state.resizable) << c.what;
    EXPECT_FALSE(state.maximizable) << c.what;
    EXPECT_TRUE(state.minimizable) << c.what;
    EXPECT_EQ(state.client(), c.client) << c.what;
    EXPECT_EQ(state.window, c.window) << c.what;
    // What the window got is the size the lifecycle keeps from then on.
    EXPECT_EQ(lifecycle.logical_client_size(), platform::logical_size(c.client, c.dpi)) << c.what;
  }
}

TEST(MainWindowTest, AnotherPresenterKeepsItsSwitches) {
  platform::DesktopLifecycle lifecycle;
  HeadlessWindowShell::Screen screen;
  screen.overlapped_presenter = false;
  HeadlessWindowShell shell(lifecycle, screen);
  lifecycle.attach_main_window(shell);
  apply_main_window_settings(lifecycle, shell);
  auto state = shell.state();
  EXPECT_TRUE(state.resizable);
  EXPECT_TRUE(state.maximizable);
  EXPECT_EQ(state.client(), (Size{400, 780}));
}

TEST(MainWindowTest, SplashUsesTheProgramsLogoOnWhite) {
  auto config = main_window_splash("/opt/vantorix");
  EXPECT_EQ(config.instance, "/opt/vantorix");
  EXPECT_EQ(config.png_resource_id, 1009u);
  EXPECT_EQ(config.background_color, 0xFFFFFFu);
  EXPECT_EQ(config.logo_width, 288.0f);
  EXPECT_EQ(config.logo_height, 288.0f);
}

// The snapshot sees the main window while the registration lives: its sizes
// and state as the window layer keeps them; after it, no window.
TEST(MainWindowTest, SnapshotReadsTheMainWindowWhileRegistered) {
  auto environment = [] {
    std::string buffer(diagnostics::kit::kSnapshotByteLimit, '\0');
    const auto length = system_snapshot_provider(buffer.data(), buffer.size());
    EXPECT_GT(length, 0);
    buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
    return nlohmann::json::parse(buffer)["environment"];
  };
  platform::DesktopLifecycle lifecycle;
  HeadlessWindowShell::Screen screen;
  screen.dpi = 144;
  screen.window = Rect{100, 50, 724, 1031};
  screen.work_area = Rect{0, 0, 2560, 1400};
  HeadlessWindowShell shell(lifecycle, screen);
  {
    const MainWindowFactsRegistration registration(shell);
    const auto seen = environment();
    EXPECT_EQ(seen["windowStatus"], "ok") << seen.dump();
    EXPECT_EQ(seen["windowCount"], 1);
    EXPECT_EQ(seen["windowDpi"], 144);
    EXPECT_EQ(seen["outerWidth"], 624);
    EXPECT_EQ(seen["outerHeight"], 981);
    // The headless frame at 144 DPI: 12 left and right, 47 top, 12 bottom.
    EXPECT_EQ(seen["clientWidth"], 600);
    EXPECT_EQ(seen["clientHeight"], 922);
    EXPECT_EQ(seen["workAreaWidth"], 2560);
    EXPECT_EQ(seen["workAreaHeight"], 1400);
    EXPECT_EQ(seen["windowVisible"], true);
    EXPECT_EQ(seen["windowMinimized"], false);

    auto state = shell.state();
    state.show_state = platform::ShowState::kMinimized;
    EXPECT_TRUE(main_window_facts(state).front().minimized);
    state.destroyed = true;
    EXPECT_TRUE(main_window_facts(state).empty());
  }
  const auto after = environment();
  EXPECT_EQ(after["windowStatus"], "unavailable") << after.dump();
  EXPECT_EQ(after["windowCount"], 0);
}

}  // namespace
}  // namespace vx::host
