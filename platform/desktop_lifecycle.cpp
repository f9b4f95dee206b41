#include "platform/desktop_lifecycle.h"

#include <iostream>
#include <utility>

#include "common/log.h"

namespace vx::platform {

void show_message_box(std::string_view caption, std::string_view text) {
  std::cerr << "[" << caption << "] " << text << std::endl;
  log::error("desktop_window", text, {{"caption", std::string(caption)}});
}

// ---- HeadlessWindowShell ----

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

HeadlessWindowShell::State HeadlessWindowShell::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HeadlessWindowShell::show_window() {
  std::lock_guard lock(mutex_);
  state_.visible = true;
}

void HeadlessWindowShell::hide_window() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
}

void HeadlessWindowShell::destroy_window() {
  std::lock_guard lock(mutex_);
  state_.visible = false;
  state_.destroyed = true;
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

void HeadlessWindowShell::open_confirmation(const CloseConfirmationTexts&) {
  std::optional<DialogAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    state_.confirmation_open = true;
    ++state_.confirmations_opened;
    answer = answer_;
  }
  if (answer) lifecycle_.post([this, answer = *answer] { lifecycle_.answer_confirmation(answer); });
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

void HeadlessWindowShell::show_splash(bool visible) {
  std::lock_guard lock(mutex_);
  state_.splash_visible = visible;
}

// ---- DesktopLifecycle ----

void DesktopLifecycle::attach(WindowShell& shell) {
  std::lock_guard lock(mutex_);
  shell_ = &shell;
  window_alive_ = true;
  tray_active_ = false;
  session_ending_ = false;
  explicit_close_ = false;
  confirmation_pending_ = false;
}

bool DesktopLifecycle::register_tray(std::string tooltip) {
  std::lock_guard lock(mutex_);
  tooltip_ = std::move(tooltip);
  if (shell_ == nullptr || !window_alive_) return false;
  tray_icon_added_ = shell_->add_tray_icon(tooltip_);
  tray_active_ = tray_icon_added_;
  return tray_active_;
}

void DesktopLifecycle::enable_confirmation(CloseConfirmationTexts texts) {
  std::lock_guard lock(mutex_);
  texts_ = std::move(texts);
  confirmation_enabled_ = true;
}

void DesktopLifecycle::set_on_destroyed(std::function<void()> on_destroyed) {
  std::lock_guard lock(mutex_);
  on_destroyed_ = std::move(on_destroyed);
}

void DesktopLifecycle::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wakeup_.notify_one();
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
    tray_icon_added_ = shell_->add_tray_icon(tooltip_);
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
  shell_->open_confirmation(texts_);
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
    on_destroyed = on_destroyed_;
  }
  wakeup_.notify_all();
  if (on_destroyed) on_destroyed();
}

}  // namespace vx::platform
