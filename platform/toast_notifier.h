#pragma once
// The toast notifier of the program's application identity. Shown toasts
// sit in the notification history and scheduled toasts in the schedule,
// both kept in one state file under the notifier's folder so a later run
// finds them. With a notification service on a session bus, a shown toast
// also goes to it (Notify with its texts and buttons, CloseNotification on
// removal) and a pressed one comes back as ActionInvoked; without one the
// notifier is headless and the window layer or a test presses a toast
// through `activate`. Either way the handler its show registered runs. The
// notification setting (0 enabled, 1 disabled for the application, 2 for
// the user, 3 by group policy, 4 by manifest) is the "setting" member of
// "settings.json" in the same folder, 0 when there is none.
//
// Threads: any; one lock per notifier guards the state file and handlers.
// Handlers run outside the lock, on the thread that calls `activate` or on
// the notifier's bus thread "toast-bus".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vx::platform {

struct ToastRecord {
  std::string group;
  std::string tag;
  std::string xml;
  // Scheduled toasts: when they are due, in 100-nanosecond units since
  // 1601-01-01 00:00 UTC; 0 for shown toasts.
  std::int64_t delivery_time = 0;
  bool operator==(const ToastRecord&) const = default;
};

class ToastNotifier {
 public:
  // The activation's argument text (launch or button arguments, unescaped).
  using ActivationHandler = std::function<void(const std::string& arguments)>;

  // Headless when `bus_address` is empty; otherwise the notification
  // service on that bus, when the bus can be reached and the service's name
  // has an owner (headless else).
  explicit ToastNotifier(std::filesystem::path folder, const std::string& bus_address = {});
  ~ToastNotifier();
  ToastNotifier(const ToastNotifier&) = delete;
  ToastNotifier& operator=(const ToastNotifier&) = delete;

  // The notifier of the program's own identity: its folder is
  // "Notifications" under the local application data folder; the session
  // bus of DBUS_SESSION_BUS_ADDRESS when set. Errors when there is no such
  // folder.
  static Result<std::shared_ptr<ToastNotifier>> for_application();

  Result<int> setting() const;

  // Shows a toast: it replaces one of the same group and tag in the history.
  Status show(const ToastRecord& toast, ActivationHandler on_activated);
  Status add_to_schedule(const ToastRecord& toast);
  Result<std::vector<ToastRecord>> scheduled() const;
  Result<std::vector<ToastRecord>> history() const;
  // Removes from the schedule each toast equal to `toast` in group and tag.
  Status remove_from_schedule(const std::string& group, const std::string& tag);
  Status remove_from_history(const std::string& group, const std::string& tag);
  Status remove_group_from_history(const std::string& group);

  // Presses a shown toast of this run with `arguments`; false when no
  // handler of this run is registered for it.
  bool activate(const std::string& group, const std::string& tag, const std::string& arguments);

  const std::filesystem::path& folder() const { return folder_; }
  // True when toasts go to a notification service.
  bool on_bus() const { return bus_ != nullptr; }

 private:
  struct State {
    std::vector<ToastRecord> shown;
    std::vector<ToastRecord> scheduled;
  };
  Result<State> load() const;
  Status store(const State& state) const;

  // The service's action for a shown toast of (group, tag).
  void on_action(std::uint32_t id, const std::string& key);
  void close_on_bus(const std::string& group, const std::string& tag);

  class Bus;
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, ActivationHandler> handlers_;
  // Service ids of the shown toasts of this run, with their launch arguments.
  struct BusToast {
    std::uint32_t id = 0;
    std::string launch;
  };
  std::map<std::pair<std::string, std::string>, BusToast> bus_toasts_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace vx::platform
