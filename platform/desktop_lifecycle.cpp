#include "platform/desktop_lifecycle.h"

#include <algorithm>
#include <iostream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/process.h"

namespace vx::platform {

void show_message_box(std::string_view caption, std::string_view text) {
  // The text may be a page's (an alert): escaped, it stays on its one line.
  std::cerr << "[" << log::escaped(caption) << "] " << log::escaped(text) << std::endl;
  log::error("desktop_window", text, {{"caption", std::string(caption)}});
}

// ---- HeadlessWindowShell ----

namespace {

// The frame's thickness on each side at `dpi`.
Rect frame_at(std::int32_t dpi) {
  const Rect f = HeadlessWindowShell::kFrameAt96;
  return Rect{mul_div(f.left, dpi, 96), mul_div(f.top, dpi, 96), mul_div(f.right, dpi, 96),
              mul_div(f.bottom, dpi, 96)};
}

nlohmann::ordered_json rect_json(const Rect& r) {
  return nlohmann::ordered_json{{"x", r.left}, {"y", r.top}, {"width", r.width()}, {"height", r.height()}};
}

const char* show_state_name(ShowState state) {
  switch (state) {
    case ShowState::kMinimized: return "minimized";
    case ShowState::kMaximized: return "maximized";
    case ShowState::kNormal: break;
  }
  return "normal";
}

}  // namespace

Size HeadlessWindowShell::State::client() const {
  if (show_state == ShowState::kMinimized) return Size{};
  Rect f = frame_at(dpi);
  return Size{std::max(0, window.width() - f.left - f.right), std::max(0, window.height() - f.top - f.bottom)};
}

Point HeadlessWindowShell::State::client_origin() const {
  Rect f = frame_at(dpi);
  return Point{window.left + f.left, window.top + f.top};
}

HeadlessWindowShell::HeadlessWindowShell(DesktopLifecycle& lifecycle) : HeadlessWindowShell(lifecycle, Screen()) {}

HeadlessWindowShell::HeadlessWindowShell(DesktopLifecycle& lifecycle, Screen screen)
    : lifecycle_(lifecycle),
      overlapped_presenter_(screen.overlapped_presenter),
      confirmation_size_(screen.confirmation),
      restored_window_(screen.window) {
  state_.dpi = screen.dpi;
  state_.work_area = screen.work_area;
  state_.window = screen.window;
  fade_timer_ = [](std::chrono::milliseconds step) { std::this_thread::sleep_for(step); };
}

void HeadlessWindowShell::set_confirmation_answer(std::optional<DialogAnswer> answer) {
  std::lock_guard lock(mutex_);
  answer_ = answer;
}

void HeadlessWindowShell::set_tray_menu_choice(TrayMenuItem item) {
  std::lock_guard lock(mutex_);
  menu_choice_ = item;
}

void HeadlessWindowShell::set_tray_available(bool available) {
  std::lock_guard lock(mutex_);
  tray_available_ = available;
}

void HeadlessWindowShell::set_icons_available(bool available) {
  std::lock_guard lock(mutex_);
  icons_available_ = available;
}

void HeadlessWindowShell::set_fade_timer(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(mutex_);
  fade_timer_ = std::move(wait);
}

void HeadlessWindowShell::post_scale_change(std::int32_t dpi) {
  lifecycle_.post([this, dpi] {
    {
      std::lock_guard lock(mutex_);
      if (state_.destroyed || state_.dpi == dpi) return;
      state_.dpi = dpi;
    }
    // Same pixels, another frame thickness: the client area changed size.
    changed(WindowChange{false, true, false});
  });
}

void HeadlessWindowShell::post_move(Point position) {
  lifecycle_.post([this, position] {
    Rect window;
    {
      std::lock_guard lock(mutex_);
      window = Rect::at(position, state_.window.size());
    }
    set_window(window);
  });
}

void HeadlessWindowShell::post_maximize() {
  lifecycle_.post([this] {
    Rect window;
    {
      std::lock_guard lock(mutex_);
      if (state_.show_state == ShowState::kMaximized) return;
      if (state_.show_state == ShowState::kNormal) restored_window_ = state_.window;
      window = state_.window;
      if (state_.work_area) {
        // The frame hangs past the work area, so the client area fills it.
        Rect f = frame_at(state_.dpi);
        const Rect& w = *state_.work_area;
        window = Rect{w.left - f.left, w.top - f.top, w.right + f.right, w.bottom + f.bottom};
      }
    }
    set_window(window, ShowState::kMaximized);
  });
}

void HeadlessWindowShell::post_minimize() {
  lifecycle_.post([this] {
    Rect window;
    {
      std::lock_guard lock(mutex_);
      if (state_.show_state == ShowState::kMinimized) return;
      if (state_.show_state == ShowState::kNormal) restored_window_ = state_.window;
      window = state_.window;
    }
    set_window(window, ShowState::kMinimized);
  });
}

HeadlessWindowShell::State HeadlessWindowShell::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Status HeadlessWindowShell::write_record(const std::filesystem::path& folder) const {
  State s = state();
  nlohmann::ordered_json overlay{{"created", s.overlay.created},
                                 {"destroyed", s.overlay.destroyed},
                                 {"visible", s.overlay.visible},
                                 {"bounds", rect_json(s.overlay.bounds)},
                                 {"paints", s.overlay.paints},
                                 {"fade", nlohmann::json::array()},
                                 {"bitmap", nullptr}};
  for (const auto& step : s.overlay.fade) {
    overlay["fade"].push_back(nlohmann::ordered_json{{"atMs", step.at.count()}, {"alpha", step.alpha}});
  }
  if (!s.overlay.bitmap.empty()) {
    VX_ASSIGN_OR_RETURN(std::string png, encode_png(s.overlay.bitmap));
    VX_TRY(write_file_atomic(folder / "overlay.png", png));
    overlay["bitmap"] = "overlay.png";
  }
  nlohmann::ordered_json record{{"title", s.title},
                                {"visible", s.visible},
                                {"destroyed", s.destroyed},
                                {"showState", show_state_name(s.show_state)},
                                {"dpi", s.dpi},
                                {"window", rect_json(s.window)},
                                {"client", rect_json(Rect::at(s.client_origin(), s.client()))},
                                {"workArea", s.work_area ? rect_json(*s.work_area) : nlohmann::ordered_json()},
                                {"resizable", s.resizable},
                                {"maximizable", s.maximizable},
                                {"minimizable", s.minimizable},
                                {"icon", s.icon},
                                {"trayIcon", s.tray_icon},
                                {"tooltip", s.tooltip},
                                {"overlay", overlay}};
  return write_file_atomic(folder / "window.json", record.dump(2) + "\n");
}

void HeadlessWindowShell::show_window() {
  bool shown = false;
  bool minimised = false;
  {
    std::lock_guard lock(mutex_);
    shown = !state_.visible;
    state_.visible = true;
    minimised = state_.show_state == ShowState::kMinimized;
  }
  if (minimised) restore();
  if (shown) changed(WindowChange{false, false, true});
}

void HeadlessWindowShell::hide_window() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.visible) return;
    state_.visible = false;
  }
  changed(WindowChange{false, false, true});
}

void HeadlessWindowShell::destroy_window() {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return;
    for (const auto& [token, handler] : destroying_handlers_) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler();
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.destroyed = true;
  // Owned windows go with their owner.
  if (state_.overlay.created && !state_.overlay.destroyed) {
    state_.overlay.destroyed = true;
    state_.overlay.visible = false;
  }
  painter_ = nullptr;
  changed_handlers_.clear();
  destroying_handlers_.clear();
}

bool HeadlessWindowShell::add_tray_icon(std::string_view tooltip) {
  std::lock_guard lock(mutex_);
  if (!tray_available_) return false;
  state_.tray_icon = true;
  state_.tooltip = std::string(tooltip);
  return true;
}

void HeadlessWindowShell::remove_tray_icon() {
  std::lock_guard lock(mutex_);
  state_.tray_icon = false;
}

void HeadlessWindowShell::open_confirmation(const CloseConfirmationTexts&, bool owned) {
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    state_.confirmation_open = true;
    ++state_.confirmations_opened;
    state_.confirmation_owned = owned;
    state_.confirmation_bounds.reset();
    answer = answer_;
  }
  if (answer) lifecycle_.post([this, answer = *answer] { lifecycle_.answer_confirmation(answer); });
}

std::optional<Size> HeadlessWindowShell::confirmation_size() const {
  std::lock_guard lock(mutex_);
  if (!state_.confirmation_open) return std::nullopt;
  return confirmation_size_;
}

void HeadlessWindowShell::place_confirmation(Point position) {
  std::lock_guard lock(mutex_);
  if (state_.confirmation_open) state_.confirmation_bounds = Rect::at(position, confirmation_size_);
}

void HeadlessWindowShell::focus_confirmation() {
  std::lock_guard lock(mutex_);
  ++state_.confirmation_focus_requests;
}

void HeadlessWindowShell::close_confirmation() {
  std::lock_guard lock(mutex_);
  state_.confirmation_open = false;
}

TrayMenuItem HeadlessWindowShell::show_tray_menu(std::string_view open_label, std::string_view exit_label) {
  std::lock_guard lock(mutex_);
  state_.last_menu_open_label = std::string(open_label);
  state_.last_menu_exit_label = std::string(exit_label);
  return std::exchange(menu_choice_, TrayMenuItem::kNone);
}

void HeadlessWindowShell::show_message(std::string_view caption, std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    state_.messages.emplace_back(caption, text);
  }
  show_message_box(caption, text);
}

void HeadlessWindowShell::set_title(std::string_view title) {
  std::lock_guard lock(mutex_);
  state_.title = std::string(title);
}

bool HeadlessWindowShell::set_presenter_options(bool resizable, bool maximizable, bool minimizable) {
  if (!overlapped_presenter_) return false;
  std::lock_guard lock(mutex_);
  state_.resizable = resizable;
  state_.maximizable = maximizable;
  state_.minimizable = minimizable;
  return true;
}

bool HeadlessWindowShell::set_icons(std::uint32_t resource_id) {
  std::lock_guard lock(mutex_);
  if (!icons_available_ || state_.destroyed) return false;
  state_.icon = resource_id;
  return true;
}

bool HeadlessWindowShell::visible() const {
  std::lock_guard lock(mutex_);
  return state_.visible;
}

std::int32_t HeadlessWindowShell::dpi() const {
  std::lock_guard lock(mutex_);
  return state_.destroyed ? 0 : state_.dpi;
}

ShowState HeadlessWindowShell::show_state() const {
  std::lock_guard lock(mutex_);
  return state_.show_state;
}

Point HeadlessWindowShell::position() const {
  std::lock_guard lock(mutex_);
  return Point{state_.window.left, state_.window.top};
}

Size HeadlessWindowShell::outer_size() const {
  std::lock_guard lock(mutex_);
  return state_.window.size();
}

std::optional<Size> HeadlessWindowShell::client_size() const {
  std::lock_guard lock(mutex_);
  if (state_.destroyed) return std::nullopt;
  return state_.client();
}

std::optional<Point> HeadlessWindowShell::client_origin() const {
  std::lock_guard lock(mutex_);
  if (state_.destroyed) return std::nullopt;
  return state_.client_origin();
}

std::optional<Size> HeadlessWindowShell::outer_size_for_client(Size client, std::int32_t dpi) const {
  if (dpi <= 0) return std::nullopt;
  Rect f = frame_at(dpi);
  return Size{client.width + f.left + f.right, client.height + f.top + f.bottom};
}

std::optional<Rect> HeadlessWindowShell::work_area() const {
  std::lock_guard lock(mutex_);
  return state_.work_area;
}

void HeadlessWindowShell::restore() {
  Rect window;
  {
    std::lock_guard lock(mutex_);
    if (state_.show_state == ShowState::kNormal) return;
    window = restored_window_;
  }
  set_window(window, ShowState::kNormal);
}

void HeadlessWindowShell::resize_client(Size client) {
  Rect window;
  {
    std::lock_guard lock(mutex_);
    Rect f = frame_at(state_.dpi);
    window = Rect::at(Point{state_.window.left, state_.window.top},
                      Size{client.width + f.left + f.right, client.height + f.top + f.bottom});
  }
  set_window(window);
}

void HeadlessWindowShell::resize(Size outer) {
  Rect window;
  {
    std::lock_guard lock(mutex_);
    window = Rect::at(Point{state_.window.left, state_.window.top}, outer);
  }
  set_window(window);
}

void HeadlessWindowShell::move_and_resize(Rect outer) { set_window(outer); }

void HeadlessWindowShell::set_window(Rect window, std::optional<ShowState> show_state) {
  WindowChange change;
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return;
    Size client_before = state_.client();
    Size outer_before = state_.window.size();
    change.position = window.left != state_.window.left || window.top != state_.window.top;
    state_.window = window;
    if (show_state) state_.show_state = *show_state;
    change.size = client_before != state_.client() || outer_before != window.size() || show_state.has_value();
    if (state_.show_state == ShowState::kNormal) restored_window_ = state_.window;
  }
  if (change.position || change.size) changed(change);
}

std::uint64_t HeadlessWindowShell::add_changed_handler(std::function<void(const WindowChange&)> handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t token = next_token_++;
  changed_handlers_.emplace(token, std::move(handler));
  return token;
}

std::uint64_t HeadlessWindowShell::add_destroying_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t token = next_token_++;
  destroying_handlers_.emplace(token, std::move(handler));
  return token;
}

void HeadlessWindowShell::remove_handler(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  changed_handlers_.erase(token);
  destroying_handlers_.erase(token);
}

void HeadlessWindowShell::changed(const WindowChange& change) {
  std::vector<std::uint64_t> tokens;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : changed_handlers_) tokens.push_back(entry.first);
  }
  // A handler may remove another one (or itself) before its turn.
  for (std::uint64_t token : tokens) {
    std::function<void(const WindowChange&)> handler;
    {
      std::lock_guard lock(mutex_);
      auto it = changed_handlers_.find(token);
      if (it == changed_handlers_.end()) continue;
      handler = it->second;
    }
    handler(change);
  }
}

bool HeadlessWindowShell::create_overlay(OverlayPainter painter) {
  std::lock_guard lock(mutex_);
  if (state_.destroyed) return false;
  state_.overlay = Overlay{};
  state_.overlay.created = true;
  state_.overlay.bounds = Rect{0, 0, 1, 1};
  painter_ = std::move(painter);
  painted_dpi_ = 0;
  return true;
}

void HeadlessWindowShell::place_overlay(Rect bounds) {
  bool repaint = false;
  {
    std::lock_guard lock(mutex_);
    auto& overlay = state_.overlay;
    if (!overlay.created || overlay.destroyed) return;
    repaint = !overlay.visible || overlay.bounds.size() != bounds.size() || painted_dpi_ != state_.dpi;
    overlay.bounds = bounds;
    overlay.visible = true;
    overlay.alpha = 255;
  }
  if (repaint) paint_overlay();
}

void HeadlessWindowShell::paint_overlay() {
  OverlayPainter painter;
  Size size;
  std::int32_t dpi = 0;
  {
    std::lock_guard lock(mutex_);
    painter = painter_;
    size = state_.overlay.bounds.size();
    dpi = state_.dpi;
  }
  if (!painter || size.width <= 0 || size.height <= 0) return;
  Bitmap surface(size.width, size.height);
  painter(surface, dpi);
  std::lock_guard lock(mutex_);
  if (state_.overlay.destroyed) return;
  state_.overlay.bitmap = std::move(surface);
  ++state_.overlay.paints;
  painted_dpi_ = dpi;
}

void HeadlessWindowShell::hide_overlay() {
  std::lock_guard lock(mutex_);
  state_.overlay.visible = false;
}

bool HeadlessWindowShell::overlay_visible() const {
  std::lock_guard lock(mutex_);
  return state_.overlay.created && !state_.overlay.destroyed && state_.overlay.visible;
}

void HeadlessWindowShell::fade_out_overlay(std::chrono::milliseconds duration) {
  std::function<void(std::chrono::milliseconds)> wait;
  {
    std::lock_guard lock(mutex_);
    if (!state_.overlay.created || state_.overlay.destroyed || !state_.overlay.visible) return;
    state_.overlay.fade.clear();
    wait = fade_timer_;
  }
  for (int step = 1; step <= kFadeSteps; ++step) {
    if (wait) wait(duration / kFadeSteps);
    std::lock_guard lock(mutex_);
    auto alpha = static_cast<std::uint8_t>(255 - 255 * step / kFadeSteps);
    state_.overlay.alpha = alpha;
    state_.overlay.fade.push_back(FadeStep{duration * step / kFadeSteps, alpha});
  }
  std::lock_guard lock(mutex_);
  state_.overlay.visible = false;
}

void HeadlessWindowShell::destroy_overlay() {
  std::lock_guard lock(mutex_);
  if (!state_.overlay.created || state_.overlay.destroyed) return;
  state_.overlay.destroyed = true;
  state_.overlay.visible = false;
  painter_ = nullptr;
}

// ---- DesktopLifecycle ----

void DesktopLifecycle::attach_main_window(WindowShell& shell) {
  WindowShell* previous = nullptr;
  {
    std::lock_guard lock(mutex_);
    previous = shell_;
  }
  if (previous != &shell) {
    // The old window's dialog and tray icon go with it; the new one starts
    // with none of the old one's state.
    cancel_dialog();
    bool icon = false;
    std::uint64_t previous_handler = 0;
    {
      std::lock_guard lock(mutex_);
      icon = std::exchange(tray_icon_added_, false);
      previous_handler = std::exchange(size_handler_, 0);
      shell_ = &shell;
      window_alive_ = true;
      loop_ended_ = false;
      tray_active_ = false;
      session_ending_ = false;
      explicit_close_ = false;
      confirmation_pending_ = false;
    }
    if (previous != nullptr && icon) previous->remove_tray_icon();
    if (previous != nullptr && previous_handler != 0) previous->remove_handler(previous_handler);
  }
  {
    std::lock_guard lock(mutex_);
    if (size_handler_ != 0) return;  // attached again: the handler is in place
  }
  // The window's size messages: the logical client size is kept whatever moved it.
  auto handler = shell.add_changed_handler([this](const WindowChange& change) {
    if (change.size) apply_logical_client_size();
  });
  std::lock_guard lock(mutex_);
  size_handler_ = handler;
}

std::string tray_tip(std::string_view tooltip) {
  std::u16string units = utf8_to_utf16_lenient(tooltip);
  if (units.size() <= kTrayTipUnits) return std::string(tooltip);
  units.resize(kTrayTipUnits);
  // A character cut in half is left out whole.
  if (units.back() >= 0xD800 && units.back() <= 0xDBFF) units.pop_back();
  return utf16_to_utf8_lenient(units);
}

bool DesktopLifecycle::register_tray(std::string tooltip) {
  WindowShell* shell = nullptr;
  {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(tooltip);
    if (shell_ == nullptr || !window_alive_) return false;
    shell = shell_;
  }
  if (!shell->set_icons(kWindowIconResource)) debug_output("[DesktopLifecycle] Failed to apply the embedded window icon.");
  bool added = shell->add_tray_icon(tray_tip(tooltip_));
  std::lock_guard lock(mutex_);
  tray_icon_added_ = added;
  tray_active_ = added;
  return added;
}

void DesktopLifecycle::enable_confirmation(CloseConfirmationTexts texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
  confirmation_enabled_ = true;
}

void DesktopLifecycle::set_logical_client_size(Size logical) {
  std::lock_guard lock(mutex_);
  logical_client_size_ = logical;
}

void DesktopLifecycle::set_on_destroyed(std::function<void()> on_destroyed) {
  std::lock_guard lock(mutex_);
  on_destroyed_ = std::move(on_destroyed);
}

bool DesktopLifecycle::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(task));
  }
  wakeup_.notify_one();
  return true;
}

void DesktopLifecycle::post_close(bool explicit_exit) {
  post([this, explicit_exit] { close_requested(explicit_exit); });
}

void DesktopLifecycle::post_tray_event(TrayEvent event) {
  post([this, event] { tray_event(event); });
}

void DesktopLifecycle::post_session_end() {
  post([this] {
    std::lock_guard lock(mutex_);
    session_ending_ = true;
  });
  post([this] { cancel_dialog(); });
}

void DesktopLifecycle::post_taskbar_created() {
  post([this] {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr || !window_alive_) return;
    tray_icon_added_ = false;
    tray_icon_added_ = shell_->add_tray_icon(tray_tip(tooltip_));
    tray_active_ = tray_icon_added_;
  });
}

void DesktopLifecycle::post_destroy() {
  post([this] { destroy(); });
}

void DesktopLifecycle::post_show() {
  post([this] { show_main_window(); });
}

void DesktopLifecycle::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!window_alive_) return;
      wakeup_.wait(lock, [this] { return !queue_.empty() || !window_alive_; });
      if (!window_alive_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

bool DesktopLifecycle::window_alive() const {
  std::lock_guard lock(mutex_);
  return window_alive_;
}

bool DesktopLifecycle::tray_active() const {
  std::lock_guard lock(mutex_);
  return tray_active_;
}

bool DesktopLifecycle::confirmation_pending() const {
  std::lock_guard lock(mutex_);
  return confirmation_pending_;
}

Size DesktopLifecycle::logical_client_size() const {
  std::lock_guard lock(mutex_);
  return logical_client_size_;
}

void DesktopLifecycle::apply_logical_client_size() {
  WindowShell* shell = nullptr;
  Size logical;
  {
    std::lock_guard lock(mutex_);
    if (shell_ == nullptr || !window_alive_ || applying_size_) return;
    shell = shell_;
    logical = logical_client_size_;
  }
  if (logical.width <= 0 || logical.height <= 0) return;
  ShowState show_state = shell->show_state();
  if (show_state == ShowState::kMinimized) return;
  // Maximising is undone at once; restoring calls back in here with the old size.
  if (show_state == ShowState::kMaximized) shell->restore();
  auto client = shell->client_size();
  std::int32_t dpi = shell->dpi();
  if (!client || dpi <= 0) return;
  Size target = client_size_for_dpi(logical, dpi);
  if (*client == target) return;
  auto outer = shell->outer_size_for_client(target, dpi);
  if (!outer) return;
  {
    std::lock_guard lock(mutex_);
    applying_size_ = true;
  }
  shell->resize(*outer);
  std::lock_guard lock(mutex_);
  applying_size_ = false;
}

void DesktopLifecycle::cancel_dialog() {
  bool was_open = false;
  {
    std::lock_guard lock(mutex_);
    was_open = std::exchange(dialog_open_, false);
    if (was_open) confirmation_pending_ = false;
  }
  if (was_open && shell_ != nullptr) shell_->close_confirmation();
}

void DesktopLifecycle::show_main_window() {
  if (shell_ == nullptr || !window_alive()) return;
  shell_->show_window();
}

bool DesktopLifecycle::request_close() {
  std::unique_lock lock(mutex_);
  if (explicit_close_ || session_ending_) {
    lock.unlock();
    cancel_dialog();
    return false;
  }
  if (!confirmation_enabled_ || !window_alive_) return false;
  if (confirmation_pending_) {
    bool open = dialog_open_;
    lock.unlock();
    if (open) shell_->focus_confirmation();
    return true;
  }
  // Asked on a later turn of the loop, as the window would on its own message.
  confirmation_pending_ = true;
  queue_.push_back([this] { confirmation_message(); });
  lock.unlock();
  wakeup_.notify_one();
  return true;
}

void DesktopLifecycle::close_requested(bool explicit_exit) {
  if (!window_alive()) return;
  if (explicit_exit) {
    {
      std::lock_guard lock(mutex_);
      explicit_close_ = true;
    }
    cancel_dialog();
    if (!request_close()) destroy();
    return;
  }
  bool hide = false;
  {
    std::lock_guard lock(mutex_);
    hide = tray_active_ && !session_ending_;
  }
  if (hide) {
    shell_->hide_window();
    return;
  }
  if (!request_close()) destroy();
}

void DesktopLifecycle::confirmation_message() {
  {
    std::lock_guard lock(mutex_);
    if (!confirmation_pending_) return;
    if (explicit_close_ || session_ending_ || !window_alive_) {
      confirmation_pending_ = false;
      return;
    }
    dialog_open_ = true;
  }
  // Owned by the main window while it shows; a window hidden in the tray
  // leaves the dialog without an owner.
  shell_->open_confirmation(texts_, shell_->visible());
  confirmation_created();
}

void DesktopLifecycle::confirmation_created() {
  // Centred on the main window, hidden or not, and kept inside the work area
  // of its monitor; left where it is when a size cannot be read.
  if (auto dialog = shell_->confirmation_size()) {
    const Rect main = Rect::at(shell_->position(), shell_->outer_size());
    const Rect placed = centre_dialog(main, *dialog, shell_->work_area());
    shell_->place_confirmation(Point{placed.left, placed.top});
  }
  // Nothing of the program is on screen to lead the user to it.
  if (!shell_->visible()) shell_->focus_confirmation();
}

void DesktopLifecycle::answer_confirmation(DialogAnswer answer) {
  bool close = false;
  {
    std::lock_guard lock(mutex_);
    if (!dialog_open_) return;  // already cancelled
    dialog_open_ = false;
    confirmation_pending_ = false;
    close = answer == DialogAnswer::kConfirm && !explicit_close_ && !session_ending_ && window_alive_;
  }
  shell_->close_confirmation();
  if (close) post_close(true);
}

void DesktopLifecycle::tray_event(TrayEvent event) {
  switch (event) {
    case TrayEvent::kLeftClick:
    case TrayEvent::kDoubleClick:
    case TrayEvent::kSelect:
    case TrayEvent::kKeySelect:
      show_main_window();
      return;
    case TrayEvent::kContextMenu: {
      if (!window_alive()) return;
      auto item = shell_->show_tray_menu("打开 " + tooltip_, "退出 " + tooltip_);
      if (item == TrayMenuItem::kOpen) show_main_window();
      if (item == TrayMenuItem::kExit && !request_close()) destroy();
      return;
    }
    case TrayEvent::kOther:
      return;
  }
}

void DesktopLifecycle::destroy() {
  std::function<void()> on_destroyed;
  std::deque<std::function<void()>> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (!window_alive_) return;
  }
  cancel_dialog();
  if (tray_icon_added_) shell_->remove_tray_icon();
  shell_->destroy_window();
  {
    std::lock_guard lock(mutex_);
    tray_icon_added_ = false;
    tray_active_ = false;
    window_alive_ = false;
    loop_ended_ = true;
    size_handler_ = 0;  // the window's handlers went with it
    dropped.swap(queue_);
    on_destroyed = on_destroyed_;
  }
  wakeup_.notify_all();
  if (on_destroyed) on_destroyed();
}

}  // namespace vx::platform
