#pragma once
// The main window's lifecycle: tray icon with its two-item menu, what closing
// means (hide to the tray, ask for confirmation, or really close), the
// explicit-exit mark of the exit module, the end of the session and the
// logical client size kept across scale changes. The window itself is a
// WindowShell; this tree ships a headless one that keeps everything a window
// would show (title, sizes, placement, icon, the splash overlay's pixels) and
// answers dialogs from a setting, so tests and the headless program drive
// close clicks, tray clicks, scale changes and the answer, and read it back.
//
// Threads: every state change runs on the UI thread, the one inside run();
// other threads only post().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/raster.h"
#include "platform/window_geometry.h"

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

// The program's icon resource: the window's icons and the tray icon.
inline constexpr std::uint32_t kWindowIconResource = 1008;

enum class ShowState { kNormal, kMinimized, kMaximized };

// What a window change reports (the window system's Changed event).
struct WindowChange {
  bool position = false;
  bool size = false;
  bool visibility = false;
};

// Paints the overlay: called on the UI thread whenever the overlay needs its
// pixels again, with a surface of the overlay's size and the overlay's DPI.
using OverlayPainter = std::function<void(Bitmap& surface, std::int32_t dpi)>;

// What the lifecycle, the start-up and the boot splash ask of the window
// system. Called on the UI thread. Sizes are physical pixels; positions are
// screen coordinates.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual void show_window() = 0;  // shown, restored when minimised, in front
  virtual void hide_window() = 0;
  virtual void destroy_window() = 0;
  virtual bool add_tray_icon(std::string_view tooltip) = 0;
  virtual void remove_tray_icon() = 0;
  // Opens the close confirmation, owned by the main window or by none; the
  // answer comes back later through DesktopLifecycle::answer_confirmation
  // (the dialog is modeless here).
  virtual void open_confirmation(const CloseConfirmationTexts& texts, bool owned) = 0;
  // The open dialog's outer size; none when it cannot be read.
  virtual std::optional<Size> confirmation_size() const = 0;
  // Moves the open dialog (its size stays) and shows it, without activating it.
  virtual void place_confirmation(Point position) = 0;
  virtual void focus_confirmation() = 0;  // brought to the foreground
  virtual void close_confirmation() = 0;
  // The tray menu, with its two items; the chosen item or none.
  virtual TrayMenuItem show_tray_menu(std::string_view open_label, std::string_view exit_label) = 0;
  // A message box owned by the window.
  virtual void show_message(std::string_view caption, std::string_view text) = 0;

  // ---- The window's frame ----
  virtual void set_title(std::string_view title) = 0;
  // The overlapped presenter's switches; false (and nothing set) when the
  // window has another presenter.
  virtual bool set_presenter_options(bool resizable, bool maximizable, bool minimizable) = 0;
  // The big and small window icons from the program's icon resource, read
  // back; false when either is missing or refused.
  virtual bool set_icons(std::uint32_t resource_id) = 0;
  virtual bool visible() const = 0;
  virtual std::int32_t dpi() const = 0;  // 0 when it cannot be read
  virtual ShowState show_state() const = 0;
  virtual Point position() const = 0;     // the outer top-left corner
  virtual Size outer_size() const = 0;    // the frame included
  virtual std::optional<Size> client_size() const = 0;
  virtual std::optional<Point> client_origin() const = 0;  // the client's top-left on the screen
  // The outer size whose client area is `client` at `dpi`, for this window's styles.
  virtual std::optional<Size> outer_size_for_client(Size client, std::int32_t dpi) const = 0;
  // The work area of the monitor nearest to the window; none when unreadable.
  virtual std::optional<Rect> work_area() const = 0;
  virtual void restore() = 0;
  virtual void resize_client(Size client) = 0;
  virtual void resize(Size outer) = 0;  // the position stays
  virtual void move_and_resize(Rect outer) = 0;
  // The window's Changed and Destroying events; the token removes a handler.
  virtual std::uint64_t add_changed_handler(std::function<void(const WindowChange&)> handler) = 0;
  virtual std::uint64_t add_destroying_handler(std::function<void()> handler) = 0;
  virtual void remove_handler(std::uint64_t token) = 0;

  // ---- The boot splash's overlay: an owned, never activated popup ----
  virtual bool create_overlay(OverlayPainter painter) = 0;
  // Moves the overlay to the top of the z-order at `bounds` and shows it
  // without activating it; it is painted again when its size changed.
  virtual void place_overlay(Rect bounds) = 0;
  virtual void hide_overlay() = 0;
  virtual bool overlay_visible() const = 0;
  // Blends the overlay out over `duration` and hides it; returns when done.
  virtual void fade_out_overlay(std::chrono::milliseconds duration) = 0;
  virtual void destroy_overlay() = 0;
};

// The tray icon's tip: the tooltip cut to the notification area's 127
// UTF-16 units (the menu items carry it whole).
inline constexpr std::size_t kTrayTipUnits = 127;
std::string tray_tip(std::string_view tooltip);

// A message box for the user: stderr and the log, since there is no screen.
void show_message_box(std::string_view caption, std::string_view text);

// Keeps what a window system would show; the confirmation is answered from
// its setting (none: left open for a test to answer).
class HeadlessWindowShell final : public WindowShell {
 public:
  // The screen the window appears on.
  struct Screen {
    std::int32_t dpi = 96;
    std::optional<Rect> work_area = Rect{0, 0, 1920, 1040};
    Rect window{160, 120, 960, 720};  // where a new window appears, frame included
    bool overlapped_presenter = true;
    Size confirmation{360, 180};  // the close confirmation's outer size
  };
  // The frame around the client area at 96 DPI (left, top, right, bottom);
  // it scales with the DPI.
  static constexpr Rect kFrameAt96{8, 31, 8, 8};
  // The fade: this many steps, evenly spaced over its duration.
  static constexpr int kFadeSteps = 10;

  struct FadeStep {
    std::chrono::milliseconds at{0};  // since the fade began, as scheduled
    std::uint8_t alpha = 255;
    bool operator==(const FadeStep&) const = default;
  };

  struct Overlay {
    bool created = false;
    bool destroyed = false;
    bool visible = false;
    Rect bounds;
    std::uint8_t alpha = 255;
    int paints = 0;
    // What it shows; kept after the overlay is destroyed as its last frame.
    Bitmap bitmap;
    std::vector<FadeStep> fade;
  };

  struct State {
    bool visible = true;
    bool destroyed = false;
    bool tray_icon = false;
    std::string tooltip;
    bool confirmation_open = false;
    int confirmations_opened = 0;
    int confirmation_focus_requests = 0;
    bool confirmation_owned = false;  // owned by the main window (placed relative to it)
    std::optional<Rect> confirmation_bounds;  // where the open dialog was placed
    std::string last_menu_open_label;
    std::string last_menu_exit_label;
    std::vector<std::pair<std::string, std::string>> messages;  // caption, text

    std::string title;
    std::int32_t dpi = 96;
    std::optional<Rect> work_area;
    Rect window;  // the outer rectangle on the screen
    ShowState show_state = ShowState::kNormal;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    std::uint32_t icon = 0;  // resource of the window icons; 0 for none
    Overlay overlay;

    Size client() const;
    Point client_origin() const;
  };

  explicit HeadlessWindowShell(DesktopLifecycle& lifecycle);
  HeadlessWindowShell(DesktopLifecycle& lifecycle, Screen screen);

  // The answer every confirmation gets; from VANTORIX_CLOSE_CONFIRMATION
  // ("exit" or "cancel") in the program.
  void set_confirmation_answer(std::optional<DialogAnswer> answer);
  // The item the next tray menu returns (a user's click on it).
  void set_tray_menu_choice(TrayMenuItem item);
  // False makes the next tray icon additions fail (the notification area is gone).
  void set_tray_available(bool available);
  // False makes the window refuse its icons.
  void set_icons_available(bool available);
  // How the fade waits for its timer between steps (a real wait by default).
  void set_fade_timer(std::function<void(std::chrono::milliseconds)> wait);

  // ---- What the user and the system do, posted to the UI thread ----
  // The window is dragged to a monitor with another scale: it keeps its
  // pixel size, so its client area no longer matches its logical size.
  void post_scale_change(std::int32_t dpi);
  void post_move(Point position);
  void post_maximize();
  void post_minimize();

  State state() const;
  // The record of what the screen shows: "window.json" and, once the
  // overlay has painted, "overlay.png" in `folder`.
  Status write_record(const std::filesystem::path& folder) const;

  void show_window() override;
  void hide_window() override;
  void destroy_window() override;
  bool add_tray_icon(std::string_view tooltip) override;
  void remove_tray_icon() override;
  void open_confirmation(const CloseConfirmationTexts& texts, bool owned) override;
  std::optional<Size> confirmation_size() const override;
  void place_confirmation(Point position) override;
  void focus_confirmation() override;
  void close_confirmation() override;
  TrayMenuItem show_tray_menu(std::string_view open_label, std::string_view exit_label) override;
  void show_message(std::string_view caption, std::string_view text) override;

  void set_title(std::string_view title) override;
  bool set_presenter_options(bool resizable, bool maximizable, bool minimizable) override;
  bool set_icons(std::uint32_t resource_id) override;
  bool visible() const override;
  std::int32_t dpi() const override;
  ShowState show_state() const override;
  Point position() const override;
  Size outer_size() const override;
  std::optional<Size> client_size() const override;
  std::optional<Point> client_origin() const override;
  std::optional<Size> outer_size_for_client(Size client, std::int32_t dpi) const override;
  std::optional<Rect> work_area() const override;
  void restore() override;
  void resize_client(Size client) override;
  void resize(Size outer) override;
  void move_and_resize(Rect outer) override;
  std::uint64_t add_changed_handler(std::function<void(const WindowChange&)> handler) override;
  std::uint64_t add_destroying_handler(std::function<void()> handler) override;
  void remove_handler(std::uint64_t token) override;

  bool create_overlay(OverlayPainter painter) override;
  void place_overlay(Rect bounds) override;
  void hide_overlay() override;
  bool overlay_visible() const override;
  void fade_out_overlay(std::chrono::milliseconds duration) override;
  void destroy_overlay() override;

 private:
  // Sets the outer rectangle and tells the Changed handlers what moved.
  void set_window(Rect window, std::optional<ShowState> show_state = std::nullopt);
  void changed(const WindowChange& change);
  void paint_overlay();

  DesktopLifecycle& lifecycle_;
  const bool overlapped_presenter_;
  const Size confirmation_size_;
  mutable std::mutex mutex_;
  State state_;
  Rect restored_window_;  // where a maximised or minimised window returns to
  std::optional<DialogAnswer> answer_;
  TrayMenuItem menu_choice_ = TrayMenuItem::kNone;
  bool tray_available_ = true;
  bool icons_available_ = true;
  std::function<void(std::chrono::milliseconds)> fade_timer_;
  OverlayPainter painter_;
  std::int32_t painted_dpi_ = 0;  // the DPI of the overlay's last paint
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, std::function<void(const WindowChange&)>> changed_handlers_;
  std::map<std::uint64_t, std::function<void()>> destroying_handlers_;
};

class DesktopLifecycle {
 public:
  DesktopLifecycle() = default;
  DesktopLifecycle(const DesktopLifecycle&) = delete;
  DesktopLifecycle& operator=(const DesktopLifecycle&) = delete;

  // Start-up, before run(): the window, tray and confirmation wiring. Another
  // window takes over without the old one's dialog, tray icon or state; the
  // same window again changes nothing.
  void attach_main_window(WindowShell& shell);
  // The window's icons and the tray icon; true when the tray icon is active.
  bool register_tray(std::string tooltip);
  void enable_confirmation(CloseConfirmationTexts texts);
  // The client size to keep, in device-independent pixels (96 per inch); 0
  // or less in either dimension keeps none.
  void set_logical_client_size(Size logical);
  // Told once, on the UI thread, when the window has been destroyed.
  void set_on_destroyed(std::function<void()> on_destroyed);

  // ---- Any thread ----
  // False, with the task dropped, once the window has been destroyed: its
  // loop will never run it.
  bool post(std::function<void()> task);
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
  // Brings the client area back to the logical size at the window's DPI;
  // a maximised window is restored first, a minimised one left alone.
  void apply_logical_client_size();

  // ---- Reading state (any thread, for tests and the host) ----
  bool window_alive() const;
  bool tray_active() const;
  bool confirmation_pending() const;
  Size logical_client_size() const;

 private:
  void close_requested(bool explicit_exit);
  void cancel_dialog();
  void destroy();
  void tray_event(TrayEvent event);
  void confirmation_message();
  void confirmation_created();

  mutable std::mutex mutex_;  // guards the queue and the flags read from other threads
  std::condition_variable wakeup_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> on_destroyed_;

  WindowShell* shell_ = nullptr;
  std::uint64_t size_handler_ = 0;
  bool window_alive_ = false;
  bool loop_ended_ = false;
  bool tray_active_ = false;
  bool tray_icon_added_ = false;
  bool session_ending_ = false;
  bool explicit_close_ = false;
  bool confirmation_enabled_ = false;
  bool confirmation_pending_ = false;
  bool dialog_open_ = false;
  Size logical_client_size_;
  bool applying_size_ = false;
  std::string tooltip_;
  CloseConfirmationTexts texts_;
};

}  // namespace vx::platform
