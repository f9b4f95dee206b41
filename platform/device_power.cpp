#include "platform/device_power.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/decimal_text.h"
#include "common/unique_fd.h"

namespace vx::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSupplies = "sys/class/power_supply";
constexpr std::string_view kProfileFolder = "sys/firmware/acpi";
constexpr std::string_view kProfile = "platform_profile";
constexpr std::string_view kBacklights = "sys/class/backlight";
constexpr std::string_view kPressure = "proc/pressure/memory";

// A small attribute file's text without its line end; none when unreadable.
std::optional<std::string> attribute(const fs::path& file) {
  auto text = read_file(file, 4096);
  if (!text.ok()) return std::nullopt;
  std::string value = std::move(text).value();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

template <typename Number>
std::optional<Number> number_attribute(const fs::path& file) {
  auto text = attribute(file);
  if (!text) return std::nullopt;
  return parse_decimal<Number>(*text);
}

std::vector<fs::path> sorted_folders(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  std::sort(found.begin(), found.end());
  return found;
}

// A thread that waits on one descriptor until stopped; `ready` drains it and
// tells how many notices it held.
class Watcher {
 public:
  static Result<DevicePower::Revoke> start(UniqueFd watched, std::function<int(int fd)> ready,
                                           std::function<void()> notify, short events = POLLIN) {
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return make_error("watch_failed", std::string("eventfd: ") + std::strerror(errno));
    auto watcher = std::make_shared<Watcher>();
    watcher->stop_ = std::move(stop);
    try {
      watcher->thread_ = std::thread([fd = std::move(watched), stop_fd = watcher->stop_.get(), ready = std::move(ready),
                                      notify = std::move(notify), events] {
        ::pthread_setname_np(::pthread_self(), "power-watch");
        pollfd fds[2] = {{fd.get(), events, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
          if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
          }
          if (fds[1].revents != 0) return;
          if (fds[0].revents & (POLLHUP | POLLNVAL)) return;
          const int notices = ready(fd.get());
          for (int i = 0; i < notices; ++i) notify();
        }
      });
    } catch (const std::system_error& error) {
      return make_error("watch_failed", error.what());
    }
    return DevicePower::Revoke([watcher] { watcher->stop(); });
  }

  ~Watcher() { stop(); }

 private:
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  UniqueFd stop_;
  std::thread thread_;
};

// Changes of files in the watched folders: each written or moved-in file is
// one notice; a new folder is watched from then on when `follow_new` is set.
Result<DevicePower::Revoke> watch_tree(const std::vector<fs::path>& folders, std::optional<std::string> only_name,
                                       bool follow_new, std::function<void()> notify) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return make_error("watch_failed", std::string("inotify: ") + std::strerror(errno));
  constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
  for (const auto& folder : folders) {
    if (::inotify_add_watch(inotify.get(), folder.c_str(), kMask) < 0) {
      return make_error("watch_failed", "inotify on " + folder.string() + ": " + std::strerror(errno));
    }
  }
  auto ready = [only_name = std::move(only_name), follow_new, folders](int fd) {
    alignas(inotify_event) char buffer[8192];
    int notices = 0;
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (only_name && name != *only_name) continue;
        if ((event->mask & IN_CREATE) != 0) {
          if ((event->mask & IN_ISDIR) != 0 && follow_new) {
            // Watched by its folder's path: find it among the class folders.
            for (const auto& folder : folders) {
              std::error_code ec;
              if (fs::is_directory(folder / name, ec)) {
                ::inotify_add_watch(fd, (folder / name).c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
              }
            }
            ++notices;
          }
          continue;
        }
        ++notices;
      }
    }
    return notices;
  };
  return Watcher::start(std::move(inotify), std::move(ready), std::move(notify));
}

}  // namespace

std::optional<SystemPowerStatus> DevicePower::power_status() const {
  const fs::path folder = root_ / kSupplies;
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    if (ec) return std::nullopt;
    // No supply is known at all: a machine on mains without a battery.
    return SystemPowerStatus{1, 128, 255, 0};
  }
  auto supplies = sorted_folders(folder, ec);
  if (ec) return std::nullopt;
  bool has_mains = false;
  bool mains_online = false;
  int batteries = 0;
  int known_charge = 0;
  unsigned charge_sum = 0;
  bool charging = false;
  for (const auto& supply : supplies) {
    auto type = attribute(supply / "type");
    if (!type) continue;
    if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
      has_mains = true;
      if (number_attribute<int>(supply / "online").value_or(0) == 1) mains_online = true;
      continue;
    }
    if (*type != "Battery") continue;
    if (attribute(supply / "scope").value_or("System") == "Device") continue;  // a mouse, a headset
    if (number_attribute<int>(supply / "present").value_or(1) == 0) continue;
    ++batteries;
    if (auto capacity = number_attribute<unsigned>(supply / "capacity")) {
      ++known_charge;
      charge_sum += std::min(*capacity, 100u);
    }
    if (attribute(supply / "status").value_or("") == "Charging") charging = true;
  }
  SystemPowerStatus status;
  if (batteries == 0) {
    // A machine without a battery runs on mains, whether a supply says so or not.
    status.ac_line_status = !has_mains || mains_online ? 1 : 0;
    status.battery_flag = 128;
    return status;
  }
  status.ac_line_status = !has_mains ? 255 : mains_online ? 1 : 0;
  status.battery_flag = 0;
  if (known_charge == batteries) {
    status.battery_life_percent = static_cast<std::uint8_t>(charge_sum / static_cast<unsigned>(known_charge));
    const auto percent = status.battery_life_percent;
    status.battery_flag = percent > 66 ? 1 : percent < 5 ? 2 | 4 : percent < 33 ? 2 : 0;
  }
  if (charging) status.battery_flag |= 8;
  return status;
}

Result<EnergySaverStatus> DevicePower::energy_saver() const {
  auto profile = attribute(root_ / kProfileFolder / kProfile);
  if (!profile) return make_error("energy_saver_unavailable", "no platform profile to read");
  return *profile == "low-power" ? EnergySaverStatus::kOn : EnergySaverStatus::kOff;
}

namespace {

std::optional<fs::path> first_backlight(const fs::path& root) {
  std::error_code ec;
  auto devices = sorted_folders(root / kBacklights, ec);
  if (ec || devices.empty()) return std::nullopt;
  return devices.front();
}

}  // namespace

std::optional<BrightnessRange> DevicePower::brightness() const {
  auto device = first_backlight(root_);
  if (!device) return std::nullopt;
  auto maximum = number_attribute<std::uint32_t>(*device / "max_brightness");
  auto current = number_attribute<std::uint32_t>(*device / "actual_brightness");
  if (!current) current = number_attribute<std::uint32_t>(*device / "brightness");
  if (!maximum || !current) return std::nullopt;
  return BrightnessRange{0, *current, *maximum};
}

bool DevicePower::set_brightness(std::uint32_t value) const {
  auto device = first_backlight(root_);
  if (!device) return false;
  UniqueFd fd(::open((*device / "brightness").c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC));
  if (!fd) return false;
  const std::string text = std::to_string(value) + "\n";
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<double> parse_memory_pressure(std::string_view text) {
  // "some avg10=1.23 avg60=... avg300=... total=..." on the first line.
  constexpr std::string_view kLead = "some avg10=";
  if (text.substr(0, kLead.size()) != kLead) return std::nullopt;
  text.remove_prefix(kLead.size());
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || (end != text.data() + text.size() && *end != ' ')) {
    return std::nullopt;
  }
  if (!(value >= 0)) return std::nullopt;
  return value;
}

std::optional<double> DevicePower::memory_pressure() const {
  auto text = read_file(root_ / kPressure, 4096);
  if (!text.ok()) return std::nullopt;
  return parse_memory_pressure(*text);
}

Result<DevicePower::Revoke> DevicePower::watch_power_supplies(std::function<void()> notify) const {
  if (root_ != "/") {
    const fs::path folder = root_ / kSupplies;
    std::error_code ec;
    std::vector<fs::path> folders{folder};
    for (const auto& supply : sorted_folders(folder, ec)) folders.push_back(supply);
    if (ec) return make_error("watch_failed", "cannot list " + folder.string() + ": " + ec.message());
    return watch_tree(folders, std::nullopt, true, std::move(notify));
  }
  std::shared_ptr<udev> context(::udev_new(), ::udev_unref);
  if (!context) return make_error("watch_failed", "udev context unavailable");
  std::shared_ptr<udev_monitor> monitor(::udev_monitor_new_from_netlink(context.get(), "udev"), ::udev_monitor_unref);
  if (!monitor || ::udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "power_supply", nullptr) < 0 ||
      ::udev_monitor_enable_receiving(monitor.get()) < 0) {
    return make_error("watch_failed", "udev monitor unavailable");
  }
  UniqueFd fd(::fcntl(::udev_monitor_get_fd(monitor.get()), F_DUPFD_CLOEXEC, 0));
  if (!fd) return make_error("watch_failed", std::string("udev monitor: ") + std::strerror(errno));
  auto ready = [context, monitor](int) {
    int notices = 0;
    while (udev_device* device = ::udev_monitor_receive_device(monitor.get())) {
      ::udev_device_unref(device);
      ++notices;
    }
    return notices;
  };
  return Watcher::start(std::move(fd), std::move(ready), std::move(notify));
}

Result<DevicePower::Revoke> DevicePower::watch_energy_saver(std::function<void()> notify) const {
  const fs::path folder = root_ / kProfileFolder;
  if (root_ != "/") return watch_tree({folder}, std::string(kProfile), false, std::move(notify));
  UniqueFd fd(::open((folder / kProfile).c_str(), O_RDONLY | O_CLOEXEC));
  // Without a profile nothing can change: a watch that never fires.
  if (!fd) return Revoke([] {});
  auto rearm = [](int profile) {
    char buffer[64];
    ::lseek(profile, 0, SEEK_SET);
    while (::read(profile, buffer, sizeof buffer) > 0) {
    }
  };
  rearm(fd.get());
  auto ready = [rearm](int profile) {
    rearm(profile);
    return 1;
  };
  return Watcher::start(std::move(fd), std::move(ready), std::move(notify), POLLPRI | POLLERR);
}

std::optional<std::uint64_t> process_cpu_time_us() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
  auto micros = [](const timeval& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1000000u + static_cast<std::uint64_t>(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace vx::platform
