#include "platform/desktop_lifecycle.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vx::platform {
namespace {

// Runs the UI loop on its own thread; each step posts work and waits for the
// loop to have handled everything posted before it.
class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lifecycle_.attach(shell_);
    lifecycle_.set_on_destroyed([this] { ++destroyed_; });
  }
  void TearDown() override {
    if (ui_.joinable()) {
      lifecycle_.post_destroy();
      ui_.join();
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
      if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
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
  ui_.join();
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
  ui_.join();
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
  ui_.join();
  EXPECT_FALSE(shell_.state().confirmation_open);
  EXPECT_TRUE(shell_.state().destroyed);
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
  ui_.join();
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

}  // namespace
}  // namespace vx::platform
