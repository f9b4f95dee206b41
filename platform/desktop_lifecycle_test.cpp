#include "platform/desktop_lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

// Runs the UI loop on its own thread; each step posts work and waits for the
// loop to have handled everything posted before it.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lifecycle_.attach_main_window(shell_);
    lifecycle_.set_on_destroyed([this] { ++destroyed_; });
  }
  void TearDown() override {
    if (ui_.joinable()) {
      lifecycle_.post_destroy();
      vx::testing::join_within_limit(ui_, "the UI thread");
    }
  }
  void start() {
    ui_ = std::thread([this] { lifecycle_.run(); });
  }
  // Waits until the loop has run everything posted so far (twice: a step
  // may post a follow-up, as the confirmation does).
  void settle() {
    for (int round = 0; round < 3; ++round) {
      if (!lifecycle_.window_alive()) return;
      std::promise<void> done;
      auto future = done.get_future();
      lifecycle_.post([&] { done.set_value(); });
      if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return;
    }
  }

  DesktopLifecycle lifecycle_;
  HeadlessWindowShell shell_{lifecycle_};
  std::thread ui_;
  int destroyed_ = 0;
};

TEST_F(LifecycleTest, WithoutTrayOrConfirmationCloseEndsTheWindow) {
  start();
  lifecycle_.post_close();
  vx::testing::join_within_limit(ui_, "the UI thread");
  EXPECT_TRUE(shell_.state().destroyed);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(LifecycleTest, TrayHidesOnCloseAndClicksShowAgain) {
  ASSERT_TRUE(lifecycle_.register_tray("Vantorix"));
  start();
  lifecycle_.post_close();
  settle();
  EXPECT_FALSE(shell_.state().visible);
  EXPECT_TRUE(lifecycle_.window_alive());
  for (auto event : {TrayEvent::kLeftClick, TrayEvent::kDoubleClick, TrayEvent::kKeySelect}) {
    lifecycle_.post_close();
    settle();
    EXPECT_FALSE(shell_.state().visible);
    lifecycle_.post_tray_event(event);
    settle();
    EXPECT_TRUE(shell_.state().visible);
  }
}

TEST_F(LifecycleTest, TrayMenuExitAsksAndTheAnswerDecides) {
  ASSERT_TRUE(lifecycle_.register_tray("Vantorix"));
  lifecycle_.enable_confirmation({"Quit?", "Really quit?", "Quit", "Stay"});
  start();
  shell_.set_confirmation_answer(DialogAnswer::kCancel);
  shell_.set_tray_menu_choice(TrayMenuItem::kExit);
  lifecycle_.post_tray_event(TrayEvent::kContextMenu);
  settle();
  EXPECT_EQ(shell_.state().last_menu_exit_label, "退出 Vantorix");
  EXPECT_EQ(shell_.state().last_menu_open_label, "打开 Vantorix");
  EXPECT_EQ(shell_.state().confirmations_opened, 1);
  EXPECT_TRUE(lifecycle_.window_alive()) << "cancel leaves everything as it was";
  EXPECT_FALSE(lifecycle_.confirmation_pending());
  EXPECT_TRUE(shell_.state().tray_icon);

  shell_.set_confirmation_answer(DialogAnswer::kConfirm);
  shell_.set_tray_menu_choice(TrayMenuItem::kExit);
  lifecycle_.post_tray_event(TrayEvent::kContextMenu);
  vx::testing::join_within_limit(ui_, "the UI thread");
  EXPECT_TRUE(shell_.state().destroyed);
  EXPECT_FALSE(shell_.state().tray_icon);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(LifecycleTest, SecondRequestFocusesTheOpenDialogAndSessionEndClosesWithoutAsking) {
  lifecycle_.enable_confirmation({"Quit?", "Really quit?", "Quit", "Stay"});
  start();
  lifecycle_.post_close();  // no tray: the confirmation is asked for
  settle();
  EXPECT_TRUE(shell_.state().confirmation_open);
  lifecycle_.post_close();
  settle();
  EXPECT_EQ(shell_.state().confirmations_opened, 1);
  EXPECT_EQ(shell_.state().confirmation_focus_requests, 1);

  lifecycle_.post_session_end();
  lifecycle_.post_close();
  vx::testing::join_within_limit(ui_, "the UI thread");
  EXPECT_FALSE(shell_.state().confirmation_open);
  EXPECT_TRUE(shell_.state().destroyed);
}

// The confirmation is centred on the main window and kept inside the work
// area; a window hidden in the tray leaves it unowned and in the foreground.
TEST(ConfirmationPlacementTest, CentredOnTheWindowInsideTheWorkArea) {
  struct Row {
    const char* name;
    HeadlessWindowShell::Screen screen;
    bool hidden;  // closed to the tray before the tray menu's exit asks
    Rect bounds;
  };
  HeadlessWindowShell::Screen plain;  // window 800 x 600 at (160, 120), dialog 360 x 180
  HeadlessWindowShell::Screen right = plain;
  right.window = Rect{1700, 900, 2500, 1500};
  HeadlessWindowShell::Screen small = plain;
  small.work_area = Rect{10, 20, 310, 170};
  HeadlessWindowShell::Screen unknown = plain;
  unknown.work_area = std::nullopt;
  unknown.window = Rect{-400, -300, 400, 300};
  const Row rows[] = {
      {"visible", plain, false, Rect{380, 330, 740, 510}},
      {"hidden in the tray", plain, true, Rect{380, 330, 740, 510}},
      {"past the work area's right and bottom", right, false, Rect{1560, 860, 1920, 1040}},
      {"larger than the work area", small, false, Rect{10, 20, 370, 200}},
      {"no work area", unknown, false, Rect{-180, -90, 180, 90}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DesktopLifecycle lifecycle;
    HeadlessWindowShell shell(lifecycle, row.screen);
    lifecycle.attach_main_window(shell);
    ASSERT_TRUE(lifecycle.register_tray("Vantorix"));
    lifecycle.enable_confirmation({"Quit?", "Really quit?", "Quit", "Stay"});
    shell.set_confirmation_answer(std::nullopt);
    std::thread ui([&] { lifecycle.run(); });
    if (row.hidden) lifecycle.post_close();
    shell.set_tray_menu_choice(TrayMenuItem::kExit);
    lifecycle.post_tray_event(TrayEvent::kContextMenu);
    std::promise<void> settled;
    // The confirmation is asked on a later turn of the loop: wait past it.
    lifecycle.post([&] { lifecycle.post([&] { settled.set_value(); }); });
    ASSERT_EQ(settled.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    const auto state = shell.state();
    EXPECT_TRUE(state.confirmation_open);
    EXPECT_EQ(state.visible, !row.hidden);
    EXPECT_EQ(state.confirmation_owned, !row.hidden);
    EXPECT_EQ(state.confirmation_bounds, row.bounds);
    EXPECT_EQ(state.confirmation_focus_requests, row.hidden ? 1 : 0);
    lifecycle.post_destroy();
    vx::testing::join_within_limit(ui, "the UI thread");
  }
}

TEST_F(LifecycleTest, ExplicitExitCancelsTheDialogAndClosesDespiteTheTray) {
  ASSERT_TRUE(lifecycle_.register_tray("Vantorix"));
  lifecycle_.enable_confirmation({"Quit?", "Really quit?", "Quit", "Stay"});
  start();
  shell_.set_tray_menu_choice(TrayMenuItem::kExit);
  lifecycle_.post_tray_event(TrayEvent::kContextMenu);
  settle();
  ASSERT_TRUE(shell_.state().confirmation_open);
  lifecycle_.post_close(true);
  vx::testing::join_within_limit(ui_, "the UI thread");
  EXPECT_FALSE(shell_.state().confirmation_open);
  EXPECT_TRUE(shell_.state().destroyed);
  // A late answer to the cancelled dialog changes nothing.
  lifecycle_.answer_confirmation(DialogAnswer::kConfirm);
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(LifecycleTest, TrayComesBackWhenTheNotificationAreaRestarts) {
  shell_.set_tray_available(false);
  EXPECT_FALSE(lifecycle_.register_tray("Vantorix"));
  start();
  shell_.set_tray_available(true);
  lifecycle_.post_taskbar_created();
  settle();
  EXPECT_TRUE(lifecycle_.tray_active());
  EXPECT_TRUE(shell_.state().tray_icon);
  lifecycle_.post_close();
  settle();
  EXPECT_FALSE(shell_.state().visible) << "closing hides again once the tray is back";
}

TEST_F(LifecycleTest, WindowIconsComeWithTheTrayAndARefusalIsOnlyReported) {
  ASSERT_TRUE(lifecycle_.register_tray("Vantorix"));
  EXPECT_EQ(shell_.state().icon, kWindowIconResource);

  DesktopLifecycle other;
  HeadlessWindowShell refusing(other);
  other.attach_main_window(refusing);
  refusing.set_icons_available(false);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(other.register_tray("Vantorix")) << "the tray goes on without the icons";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[DesktopLifecycle] Failed to apply the embedded window icon.\n");
  EXPECT_EQ(refusing.state().icon, 0u);
}

// The notification area holds a tip of 127 UTF-16 units; the menu items
// carry the whole tooltip.
TEST_F(LifecycleTest, TrayTipIsCutToTheNotificationAreasSize) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string tooltip;
    std::string tip;
  };
  const Case cases[] = {
      {"Vantorix", "Vantorix"},
      {std::string(127, 'v'), std::string(127, 'v')},
      {std::string(200, 'v'), std::string(127, 'v')},
      {std::string(126, 'v') + emoji, std::string(126, 'v')},
      {std::string(125, 'v') + emoji + "x", std::string(125, 'v') + emoji},
      {std::string(130, '\x01') + "\xE4\xBD\xA0", std::string(127, '\x01')},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tip(c.tooltip), c.tip) << c.tooltip.size();

  const std::string long_tooltip = std::string(100, 'v') + std::string(40, 'w');
  ASSERT_TRUE(lifecycle_.register_tray(long_tooltip));
  EXPECT_EQ(shell_.state().tooltip, long_tooltip.substr(0, 127));
  shell_.set_tray_menu_choice(TrayMenuItem::kNone);
  start();
  lifecycle_.post_tray_event(TrayEvent::kContextMenu);
  settle();
  EXPECT_EQ(shell_.state().last_menu_exit_label, "退出 " + long_tooltip);
  lifecycle_.post_taskbar_created();
  settle();
  EXPECT_EQ(shell_.state().tooltip, long_tooltip.substr(0, 127)) << "the icon added again has the same tip";
}

// Another window takes the lifecycle over: the old one's open dialog and
// tray icon go, and closing the new one starts from a clean state.
TEST_F(LifecycleTest, AttachingAnotherWindowLeavesTheOldOnesStateBehind) {
  ASSERT_TRUE(lifecycle_.register_tray("Vantorix"));
  lifecycle_.enable_confirmation({"Quit?", "Really quit?", "Quit", "Stay"});
  shell_.set_tray_menu_choice(TrayMenuItem::kExit);
  start();
  lifecycle_.post_tray_event(TrayEvent::kContextMenu);
  settle();
  ASSERT_TRUE(shell_.state().confirmation_open);

  HeadlessWindowShell next(lifecycle_);
  std::promise<void> attached;
  lifecycle_.post([&] {
    lifecycle_.attach_main_window(next);
    lifecycle_.attach_main_window(next);  // the same window again changes nothing
    attached.set_value();
  });
  vx::testing::wait_within_limit(attached.get_future(), "the window's attach");
  auto old = shell_.state();
  EXPECT_FALSE(old.confirmation_open);
  EXPECT_FALSE(old.tray_icon);
  EXPECT_FALSE(lifecycle_.tray_active());
  EXPECT_FALSE(lifecycle_.confirmation_pending());
  lifecycle_.post_close();
  settle();
  EXPECT_TRUE(next.state().confirmation_open) << "closing the new window asks, it does not hide";
  EXPECT_EQ(next.state().confirmations_opened, 1);
  lifecycle_.post_destroy();  // while `next` is still there
  vx::testing::join_within_limit(ui_, "the UI thread");
  EXPECT_TRUE(next.state().destroyed);
}

TEST_F(LifecycleTest, LogicalClientSizeSurvivesScaleChangesAndMaximising) {
  shell_.resize_client(Size{400, 780});
  lifecycle_.set_logical_client_size(Size{400, 780});
  lifecycle_.apply_logical_client_size();
  EXPECT_EQ(shell_.state().client(), (Size{400, 780}));
  start();
  struct Step {
    std::function<void()> act;
    Size client;
    ShowState show_state;
    const char* what;
  };
  const Step steps[] = {
      {[&] { shell_.post_scale_change(144); }, {600, 1170}, ShowState::kNormal, "to a 150 % monitor"},
      {[&] { shell_.post_scale_change(120); }, {500, 975}, ShowState::kNormal, "to a 125 % monitor"},
      {[&] { shell_.post_maximize(); }, {500, 975}, ShowState::kNormal, "maximising is undone at once"},
      {[&] { shell_.post_minimize(); }, {0, 0}, ShowState::kMinimized, "minimising is left alone"},
      {[&] { lifecycle_.post_show(); }, {500, 975}, ShowState::kNormal, "shown again, restored"},
      {[&] { shell_.post_move(Point{-300, 40}); }, {500, 975}, ShowState::kNormal, "moved"},
  };
  for (const auto& step : steps) {
    step.act();
    settle();
    auto state = shell_.state();
    EXPECT_EQ(state.client(), step.client) << step.what;
    EXPECT_EQ(state.show_state, step.show_state) << step.what;
  }
  EXPECT_EQ(shell_.state().window.left, -300) << "a move keeps the position it was given";
}

TEST_F(LifecycleTest, NothingIsPostedOnceTheWindowIsGone) {
  start();
  lifecycle_.post_destroy();
  vx::testing::join_within_limit(ui_, "the UI thread");
  bool ran = false;
  EXPECT_FALSE(lifecycle_.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A message box's text can be a page's own (an alert): on standard error it
// keeps to its one line, as a log line does.
TEST(HeadlessShellTest, AMessageBoxCannotForgeLinesOnStandardError) {
  std::ostringstream captured;
  auto* const before = std::cerr.rdbuf(captured.rdbuf());
  show_message_box("Vantorix", "first\n[forged] second\r\x1b[2J\x7f");
  show_message_box("\n", "plain \xe4\xbd\xa0\xe5\xa5\xbd");
  std::cerr.rdbuf(before);
  EXPECT_EQ(captured.str(), "[Vantorix] first\\n[forged] second\\r\\x1b[2J\\x7f\n[\\n] plain \xe4\xbd\xa0\xe5\xa5\xbd\n");
}

// The overlay of the headless shell: painted at its size and DPI, faded
// step by step, and kept in the record with the window.
TEST(HeadlessShellTest, OverlayIsPaintedFadedAndRecorded) {
  DesktopLifecycle lifecycle;
  HeadlessWindowShell::Screen screen;
  screen.dpi = 144;
  HeadlessWindowShell shell(lifecycle, screen);
  lifecycle.attach_main_window(shell);
  std::vector<std::chrono::milliseconds> waits;
  shell.set_fade_timer([&](std::chrono::milliseconds step) { waits.push_back(step); });
  shell.set_title("Vantorix");
  shell.resize_client(Size{30, 20});

  std::vector<std::pair<Size, std::int32_t>> paints;
  ASSERT_TRUE(shell.create_overlay([&](Bitmap& surface, std::int32_t dpi) {
    paints.emplace_back(Size{surface.width, surface.height}, dpi);
    fill(surface, 0x336699);
  }));
  EXPECT_FALSE(shell.overlay_visible()) << "created hidden";
  auto origin = *shell.client_origin();
  shell.place_overlay(Rect::at(origin, Size{30, 20}));
  shell.place_overlay(Rect::at(Point{origin.x + 5, origin.y}, Size{30, 20}));
  EXPECT_EQ(paints.size(), 1u) << "a move alone needs no new paint";
  shell.place_overlay(Rect::at(origin, Size{12, 8}));
  ASSERT_EQ(paints.size(), 2u);
  EXPECT_EQ(paints[1], (std::pair<Size, std::int32_t>{{12, 8}, 144}));

  shell.fade_out_overlay(std::chrono::milliseconds(250));
  auto state = shell.state();
  EXPECT_FALSE(state.overlay.visible);
  ASSERT_EQ(state.overlay.fade.size(), static_cast<std::size_t>(HeadlessWindowShell::kFadeSteps));
  EXPECT_EQ(state.overlay.fade.front(), (HeadlessWindowShell::FadeStep{std::chrono::milliseconds(25), 230}));
  EXPECT_EQ(state.overlay.fade[4], (HeadlessWindowShell::FadeStep{std::chrono::milliseconds(125), 128}));
  EXPECT_EQ(state.overlay.fade.back(), (HeadlessWindowShell::FadeStep{std::chrono::milliseconds(250), 0}));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(10, std::chrono::milliseconds(25)));
  shell.fade_out_overlay(std::chrono::milliseconds(250));
  EXPECT_EQ(waits.size(), 10u) << "a hidden overlay has nothing to fade";

  vx::testing::TempDir folder("vx-window-record");
  shell.destroy_overlay();
  ASSERT_TRUE(shell.write_record(folder.path()).ok());
  auto record = nlohmann::json::parse(read_file(folder.path() / "window.json").value());
  EXPECT_EQ(record["title"], "Vantorix");
  EXPECT_EQ(record["dpi"], 144);
  EXPECT_EQ(record["client"], nlohmann::json::parse(R"({"x":172,"y":167,"width":30,"height":20})"));
  EXPECT_EQ(record["window"], nlohmann::json::parse(R"({"x":160,"y":120,"width":54,"height":79})"));
  EXPECT_EQ(record["overlay"]["destroyed"], true);
  EXPECT_EQ(record["overlay"]["fade"].size(), 10u);
  EXPECT_EQ(record["overlay"]["fade"][9], nlohmann::json::parse(R"({"atMs":250,"alpha":0})"));
  ASSERT_EQ(record["overlay"]["bitmap"], "overlay.png");
  auto bitmap = decode_png(read_file(folder.path() / "overlay.png").value());
  ASSERT_TRUE(bitmap.ok());
  EXPECT_EQ((Size{bitmap->width, bitmap->height}), (Size{12, 8})) << "the last frame stays in the record";
  EXPECT_EQ(bitmap->at(0, 0), 0xff336699u);
}

}  // namespace
}  // namespace vx::platform
