#pragma once
// The main window's lifecycle: tray icon with its two-item menu, what closing
// means (hide to the tray, ask for confirmation, or really close), the
// explicit-exit mark of the exit module and the end of the session. The
// window itself is a WindowShell; this tree ships a headless one that keeps
// the window and tray state and answers dialogs from a setting, so tests and
// the headless program drive close clicks, tray clicks and the answer.
//
// Threads: every state change runs on the UI thread, the one inside run();
// other threads only post().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::platform {

struct CloseConfirmationTexts {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
};

enum class DialogAnswer { kConfirm, kCancel };

enum class TrayEvent { kLeftClick, kDoubleClick, kSelect, kKeySelect, kContextMenu, kOther };
enum class TrayMenuItem { kNone, kOpen, kExit };

class DesktopLifecycle;

// What the lifecycle asks of the window system. Called on the UI thread.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void show_window() = 0;  // shown, restored when minimised, in front
  virtual void hide_window() = 0;
  virtual void destroy_window() = 0;
  virtual bool add_tray_icon(std::string_view tooltip) = 0;
  virtual void remove_tray_icon() = 0;
  // Opens the close confirmation; the answer comes back later through
  // DesktopLifecycle::answer_confirmation (the dialog is modeless here).
  virtual void open_confirmation(const CloseConfirmationTexts& texts) = 0;
  virtual void focus_confirmation() = 0;
  virtual void close_confirmation() = 0;
  // The tray menu, with its two items; the chosen item or none.
  virtual TrayMenuItem show_tray_menu(std::string_view open_label, std::string_view exit_label) = 0;
  // A message box owned by the window.
  virtual void show_message(std::string_view caption, std::string_view text) = 0;
  // The boot splash over the client area.
  virtual void show_splash(bool visible) = 0;
};

// A message box for the user: stderr and the log, since there is no screen.
void show_message_box(std::string_view caption, std::string_view text);

// Keeps what a window system would show; the confirmation is answered from
// its setting (none: left open for a test to answer).
class HeadlessWindowShell final : public WindowShell {
 public:
  struct State {
    bool visible = true;
    bool destroyed = false;
    bool tray_icon = false;
    std::string tooltip;
    bool confirmation_open = false;
    int confirmations_opened = 0;
    int confirmation_focus_requests = 0;
    std::string last_menu_open_label;
    std::string last_menu_exit_label;
    bool splash_visible = false;
    std::vector<std::pair<std::string, std::string>> messages;  // caption, text
  };

  explicit HeadlessWindowShell(DesktopLifecycle& lifecycle) : lifecycle_(lifecycle) {}

  // The answer every confirmation gets; from VANTORIX_CLOSE_CONFIRMATION
  // ("exit" or "cancel") in the program.
  void set_confirmation_answer(std::optional<DialogAnswer> answer);
  // The item the next tray menu returns (a user's click on it).
  void set_tray_menu_choice(TrayMenuItem item);
  // False makes the next tray icon additions fail (the notification area is gone).
  void set_tray_available(bool available);

  State state() const;

  void show_window() override;
  void hide_window() override;
  void destroy_window() override;
  bool add_tray_icon(std::string_view tooltip) override;
  void remove_tray_icon() override;
  void open_confirmation(const CloseConfirmationTexts& texts) override;
  void focus_confirmation() override;
  void close_confirmation() override;
  TrayMenuItem show_tray_menu(std::string_view open_label, std::string_view exit_label) override;
  void show_message(std::string_view caption, std::string_view text) override;
  void show_splash(bool visible) override;

 private:
  DesktopLifecycle& lifecycle_;
  mutable std::mutex mutex_;
  State state_;
  std::optional<DialogAnswer> answer_;
  TrayMenuItem menu_choice_ = TrayMenuItem::kNone;
  bool tray_available_ = true;
};

class DesktopLifecycle {
 public:
  DesktopLifecycle() = default;
  DesktopLifecycle(const DesktopLifecycle&) = delete;
  DesktopLifecycle& operator=(const DesktopLifecycle&) = delete;

  // Start-up, before run(): the window, tray and confirmation wiring.
  void attach(WindowShell& shell);
  bool register_tray(std::string tooltip);
  void enable_confirmation(CloseConfirmationTexts texts);
  // Told once, on the UI thread, when the window has been destroyed.
  void set_on_destroyed(std::function<void()> on_destroyed);

  // ---- Any thread ----
  void post(std::function<void()> task);
  // The window's close button (explicit = carrying the exit module's mark).
  void post_close(bool explicit_exit = false);
  void post_tray_event(TrayEvent event);
  void post_session_end();
  void post_taskbar_created();
  // The application ended on its own: the window goes without asking.
  void post_destroy();
  void post_show();

  // ---- UI thread ----
  // Runs posted work until the window has been destroyed.
  void run();
  void answer_confirmation(DialogAnswer answer);
  bool request_close();
  void show_main_window();

  // ---- Reading state (any thread, for tests and the host) ----
  bool window_alive() const;
  bool tray_active() const;
  bool confirmation_pending() const;

 private:
  void close_requested(bool explicit_exit);
  void cancel_dialog();
  void destroy();
  void tray_event(TrayEvent event);
  void confirmation_message();

  mutable std::mutex mutex_;  // guards the queue and the flags read from other threads
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> on_destroyed_;

  WindowShell* shell_ = nullptr;
  bool window_alive_ = false;
  bool tray_active_ = false;
  bool tray_icon_added_ = false;
  bool session_ending_ = false;
  bool explicit_close_ = false;
  bool confirmation_enabled_ = false;
  bool confirmation_pending_ = false;
  bool dialog_open_ = false;
  std::string tooltip_;
  CloseConfirmationTexts texts_;
};

}  // namespace vx::platform
