/*
 * Takes one snapshot of the machine and this process and writes it as JSON into the caller's
 * buffer. system_snapshot_provider catches exceptions and calls take_system_snapshot, which copies
 * the configured sources, runs the collectors in turn and hands their results to
 * build_snapshot_document. Each collector records its own status, so a failed section does not
 * stop the others. Network comes before service, because tunnel devices refer to adapters by their
 * position in the network section. The sources and the resource history are the state kept between
 * calls; the history has its own mutex.
 */
#include "diagnostics/kit/system_snapshot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/utf8.h"
#include "common/unique_fd.h"
#include "diagnostics/kit/internal/observed_at.h"
#include "diagnostics/kit/internal/sources_cell.h"
#include "platform/event_log.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/single_instance.h"

namespace vx::diagnostics::kit {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using Address = std::array<std::uint8_t, 16>;

// Budgets are tested between steps and do not interrupt a call already running, so a slow call can
// overrun them. What was gathered by then is kept and marked truncated.
constexpr auto kWindowBudget = std::chrono::milliseconds(100);
// collect_network shares one such budget among its steps. collect_tunnel_devices starts a new one
// of the same length.
constexpr auto kNetworkBudget = std::chrono::milliseconds(500);
// Also the highest interfaceAlias that service_object writes for a tunnel device.
constexpr std::size_t kMaxAdapters = 8;
// Caps the counted IP addresses of one adapter, and also the resolvers counted for it in
// collect_dns.
constexpr std::size_t kMaxAddressesPerAdapter = 64;
constexpr std::size_t kMaxDnsServers = 16;
constexpr std::size_t kMaxRoutes = 16;
// Counts rows of the main table that were examined. It is much larger than kMaxRoutes so that a
// default route late in a long table can still be found.
constexpr std::size_t kMaxRouteRows = 4096;
constexpr std::size_t kMaxTunnelDevices = 8;
constexpr std::size_t kMaxDeviceIndexes = 128;
constexpr std::size_t kMaxWindows = 256;
// Not among the numbers classify_error_number lists, so it comes out as read_error.
constexpr std::int32_t kDataTypeMismatch = 1629;
// Windows interface types the adapters are reported with.
constexpr std::uint32_t kIfTypeOther = 1;
// These numbers are written to the document as interfaceType, so readers of the document depend on
// their values.
constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypeLoopback = 24;
constexpr std::uint32_t kIfTypeVirtual = 53;

// Statuses are held as plain numbers in the structs below; status_word turns the same numbers into
// the document's words.
std::uint32_t code(SnapshotStatus status) { return static_cast<std::uint32_t>(status); }

// An absent value leaves its key out of the object altogether; null is not written. A reader can
// thus tell "not known" from 0 or false.
template <typename T>
void put_optional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

// ---- Sources and history (the only shared state) ----
// Never destroyed: the collector thread is detached and may still be asking
// for a snapshot while the process exits.

using Sources = internal::SourcesCell<SnapshotSources>;

// Figures of one reading. An absent optional means that the single value could not be read, which
// can happen while the status of its group is still ok.
struct ResourceFigures {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::uint32_t memory_status = code(SnapshotStatus::unsupported);
  std::uint32_t cpu_status = code(SnapshotStatus::unsupported);
  std::uint32_t disk_status = code(SnapshotStatus::unsupported);
  std::optional<std::uint64_t> total_memory, available_memory, resident_memory, private_memory, handle_count,
      process_uptime_ms, system_uptime_ms, user_cpu_ms, system_cpu_ms, disk_free;
};

// One entry of the history: the figures with the times and the number that place them in the
// process's sequence of samples.
struct ResourceSample {
  ResourceFigures figures;
  std::uint64_t pid = 0;
  std::uint64_t observed_at_ms = 0;
  std::uint64_t monotonic_ms = 0;
  std::uint64_t sampling_duration_ms = 0;
  std::uint64_t sequence = 0;
};

// The newest samples, oldest first, with counters over the whole life of the process. After each
// sample, total equals the samples held plus dropped, until total stops at its maximum.
struct ResourceHistory {
  std::deque<ResourceSample> samples;
  std::uint64_t total = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t dropped = 0;
};

// Guards history_cell. Code that touches the history holds this lock for as long as it uses the
// reference.
std::mutex& history_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}
// Returns a reference into shared state, so it is valid to use only under history_mutex. Code that
// needs the history for longer takes a copy, as sample_resources does for its result.
ResourceHistory& history_cell() {
  static auto* history = new ResourceHistory();
  return *history;
}

// ---- Small readers ----

// A failed read leaves the system's errno for the step's classification,
// whatever stands at the name; a file past 64 KiB was cut short (ERANGE).
std::optional<std::string> read_small_file(const fs::path& path, int& error) {
  // The out parameter is written only on failure, so a caller looks at it only when nothing was
  // returned.
  std::string text;
  const int failed = read_file_bytes(path, 65536, text);
  if (failed == 0) return text;
  // read_file_bytes has two results of its own that are not errno values. They are mapped here so
  // that classify_errno gives truncated for a file over the cap and read_error for something that
  // is not a regular file.
  error = failed == kLargerThanCap ? ERANGE : failed == kNotRegularFile ? EINVAL : failed;
  return std::nullopt;
}

// Reads the decimal number after the first occurrence of key. Blanks before the digits are skipped
// by strtoull, and a unit after them is ignored: "VmRSS:     2048 kB" with the key "VmRSS:" gives
// 2048. Nothing is returned when the key is missing, no digits follow, or the number does not fit.
std::optional<std::uint64_t> number_after(const std::string& text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  const char* start = text.c_str() + at + key.size();
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so a value left
  // by an earlier call would look like a failure.
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 10);
  if (end == start || errno != 0) return std::nullopt;
  return value;
}

// Milliseconds since boot: the clock the Windows tick count stands for.
std::uint64_t tick_ms() {
  timespec now{};
  // CLOCK_BOOTTIME goes on counting while the machine is suspended, which CLOCK_MONOTONIC on Linux
  // does not.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

// Milliseconds since the Unix epoch. This clock can be set back or forward, so durations in this
// code are taken from tick_ms instead.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---- OS ----

struct OsInfo {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::uint32_t major = 0, minor = 0, build = 0, processors = 0;
  std::uint8_t architecture = 0;  // 0 unknown, 1 x86, 2 x64, 3 arm64
};

// The words for the numbers collect_os assigns; a machine name it does not recognise stays 0 and
// becomes "unknown".
std::string_view architecture_word(std::uint8_t architecture) {
  switch (architecture) {
    case 1: return "x86";
    case 2: return "x64";
    case 3: return "arm64";
    default: return "unknown";
  }
}

// Takes the version from the kernel release by reading up to three numbers, each but the last
// needing a dot after it to go on. "6.8.0-45-generic" gives 6, 8 and 0 and stops at the hyphen;
// "5.15" gives 5 and 15 and leaves the build at 0.
OsInfo collect_os() {
  OsInfo os;
  utsname names{};
  if (uname(&names) != 0) {
    os.status = code(SnapshotStatus::read_error);
    return os;
  }
  std::array<std::uint32_t, 3> parts{};
  const char* p = names.release;
  for (auto& part : parts) {
    char* end = nullptr;
    part = static_cast<std::uint32_t>(std::strtoul(p, &end, 10));
    // The number is stored before this test, so the part in front of a hyphen or at the end of the
    // text still counts.
    if (end == p || *end != '.') break;
    p = end + 1;
  }
  os.status = code(SnapshotStatus::ok);
  os.major = parts[0];
  os.minor = parts[1];
  os.build = parts[2];
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, which must not become a huge unsigned count; 0 stands
  // for unknown.
  os.processors = online > 0 ? static_cast<std::uint32_t>(online) : 0;
  const std::string_view machine = names.machine;
  if (machine == "x86_64") os.architecture = 2;
  if (machine == "aarch64") os.architecture = 3;
  if (machine == "i386" || machine == "i686") os.architecture = 1;
  return os;
}

// ---- Window ----

// A system error number as a status; 2 and 1168 are "unavailable" only
// where the reading step says so.
SnapshotStatus classify_error_number(int number, bool not_found_is_unavailable = false) {
  switch (number) {
    case 5: return SnapshotStatus::permission_denied;
    case 111:
    case 122:
    case 234: return SnapshotStatus::truncated;
    case 232:
    case 1060: return SnapshotStatus::unavailable;
    case 2:
    case 1168: return not_found_is_unavailable ? SnapshotStatus::unavailable : SnapshotStatus::read_error;
    default: return SnapshotStatus::read_error;
  }
}

// The fields start as "not known" and are filled step by step, so an early return leaves a
// consistent partial result. appearance_status belongs to the theme and status to the window.
struct WindowInfo {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::uint32_t appearance_status = code(SnapshotStatus::unsupported);
  std::string theme = "unknown";
  std::string caller_awareness = "per_monitor";
  std::string window_awareness = "unknown";
  std::uint32_t count = 0;
  std::optional<std::uint64_t> dpi, client_width, client_height, outer_width, outer_height, work_width, work_height;
  std::optional<bool> visible, minimized, high_contrast;
};

// The theme the user chose, from the registry as the window system keeps it:
// a REG_DWORD of 1 (light) or 0 (dark). A failed read is classified, a
// missing key or value counting as unavailable; a value of another type or
// number is read_error.
void read_theme(WindowInfo& info) {
  auto store = platform::RegistryStore::open_default();
  if (!store) {
    info.appearance_status = code(SnapshotStatus::read_error);
    return;
  }
  platform::RegistryKey key;
  std::int32_t status = platform::RegistryKey::open(
      *store, platform::RegistryHive::current_user, platform::RegistryView::kDefault,
      "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", key);
  std::uint32_t type = 0, size = 0;
  std::string data;
  // The value's type is looked at before its size, as a read restricted to
  // a DWORD does: another type is unsupported, a DWORD of another size a
  // mismatch (1629); both read_error.
  if (status == platform::kRegistrySuccess) status = key.query_value("AppsUseLightTheme", type, size);
  if (status == platform::kRegistrySuccess && type != platform::kRegDword) status = platform::kRegistryUnsupportedType;
  if (status == platform::kRegistrySuccess && size != 4) status = kDataTypeMismatch;
  // The query above has already established type and size, so four bytes are enough for this read.
  if (status == platform::kRegistrySuccess) status = key.read_value("AppsUseLightTheme", 4, type, data, size);
  if (status != platform::kRegistrySuccess) {
    // The flag makes a missing key or value unavailable instead of read_error, since a user may
    // never have chosen a theme.
    info.appearance_status = code(classify_error_number(status, true));
    return;
  }
  std::uint32_t number = 0;
  // The bytes are stored lowest first, so they are joined from the last to the first: 01 00 00 00
  // gives 1, independent of the byte order of the processor.
  for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  if (number > 1) {
    info.appearance_status = code(SnapshotStatus::read_error);
    return;
  }
  info.appearance_status = code(SnapshotStatus::ok);
  info.theme = number == 1 ? "light" : "dark";
}

// Reads the theme first and then the facts of the window, which are reported only when there is
// exactly one. No window, or several, gives the count and the status unavailable, because the
// document has room for one window's measures only.
WindowInfo collect_window_state(const SnapshotSources& sources) {
  WindowInfo info;
  const auto deadline = Clock::now() + kWindowBudget;
  read_theme(info);
  if (Clock::now() >= deadline) {
    info.status = code(SnapshotStatus::truncated);
    return info;
  }
  info.high_contrast = false;  // the headless layer has no high-contrast mode
  // The callback is optional, and calling an empty std::function would throw bad_function_call and
  // lose the whole snapshot.
  if (!sources.windows) {
    info.status = code(SnapshotStatus::unavailable);
    return info;
  }
  const std::vector<WindowFacts> windows = sources.windows();
  // The count is capped, so 300 windows are reported as 256 with the status truncated.
  info.count = static_cast<std::uint32_t>(std::min(windows.size(), kMaxWindows));
  if (windows.size() > kMaxWindows || Clock::now() >= deadline) {
    info.status = code(SnapshotStatus::truncated);
    return info;
  }
  if (windows.size() != 1) {
    info.status = code(SnapshotStatus::unavailable);
    return info;
  }
  const WindowFacts& window = windows.front();
  info.window_awareness = "per_monitor";
  // A dpi of 0 means it is not known and is left out of the document.
  if (window.dpi != 0) info.dpi = window.dpi;
  info.visible = window.visible;
  info.minimized = window.minimized;
  // Both rectangles are needed for the sizes. The dpi, visible and minimized values set above stay
  // in the result even when this ends in read_error.
  if (!window.client || !window.outer) {
    info.status = code(SnapshotStatus::read_error);
    return info;
  }
  // In each pair the width comes first and the height second.
  info.client_width = (*window.client)[0];
  info.client_height = (*window.client)[1];
  info.outer_width = (*window.outer)[0];
  info.outer_height = (*window.outer)[1];
  info.status = code(SnapshotStatus::ok);
  // The work area only while the budget lasts.
  if (Clock::now() >= deadline) {
    info.status = code(SnapshotStatus::truncated);
    return info;
  }
  // A missing work area is no error: its two members are left out and the status stays ok.
  if (window.work_area) {
    info.work_width = (*window.work_area)[0];
    info.work_height = (*window.work_area)[1];
  }
  if (Clock::now() >= deadline) info.status = code(SnapshotStatus::truncated);
  return info;
}

// ---- Resources ----

ResourceFigures collect_resources(const SnapshotSources& sources) {
  // Each group below stands alone, so a failure in one leaves its own status and missing values
  // while the rest is still read.
  ResourceFigures figures;
  figures.status = code(SnapshotStatus::ok);
  figures.memory_status = code(SnapshotStatus::ok);
  int error = 0;
  if (auto meminfo = read_small_file("/proc/meminfo", error)) {
    // The kernel gives these figures in units of 1,024 bytes: 16384 kB becomes 16777216 bytes.
    if (auto kb = number_after(*meminfo, "MemTotal:")) figures.total_memory = *kb * 1024;
    if (auto kb = number_after(*meminfo, "MemAvailable:")) figures.available_memory = *kb * 1024;
  } else {
    figures.memory_status = code(classify_errno(error, false));
  }
  if (auto status = read_small_file("/proc/self/status", error)) {
    if (auto kb = number_after(*status, "VmRSS:")) figures.resident_memory = *kb * 1024;
    if (auto kb = number_after(*status, "RssAnon:")) figures.private_memory = *kb * 1024;
  } else {
    // Both files feed the same memory status. If both fail, the error of this second one is what
    // the document shows.
    figures.memory_status = code(classify_errno(error, false));
  }
  std::error_code list_error;
  std::uint64_t handles = 0;
  // The error_code forms are used so that a failure does not throw. If the listing breaks off
  // halfway, handle_count stays absent instead of holding a partial count.
  for (fs::directory_iterator it("/proc/self/fd", list_error), end; !list_error && it != end; it.increment(list_error)) {
    ++handles;
  }
  if (!list_error) figures.handle_count = handles > 0 ? handles - 1 : 0;  // less the listing's own descriptor
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    figures.cpu_status = code(SnapshotStatus::ok);
    figures.user_cpu_ms = static_cast<std::uint64_t>(usage.ru_utime.tv_sec) * 1000 +
                          static_cast<std::uint64_t>(usage.ru_utime.tv_usec) / 1000;
    figures.system_cpu_ms = static_cast<std::uint64_t>(usage.ru_stime.tv_sec) * 1000 +
                            static_cast<std::uint64_t>(usage.ru_stime.tv_usec) / 1000;
    // Start time: field 22 of /proc/self/stat, clock ticks after boot.
    if (auto stat = read_small_file("/proc/self/stat", error)) {
      // The second field is the program's name in parentheses, which may itself contain blanks and
      // parentheses. Counting therefore starts after the last closing one, where field 3 begins.
      std::istringstream fields(stat->substr(stat->rfind(')') + 2));
      std::string field;
      for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index != 22) continue;
        // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second
        // give 2500 ms, whereas dividing first would give 2000.
        const std::uint64_t start_ms = std::strtoull(field.c_str(), nullptr, 10) * 1000 /
                                       static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
        const std::uint64_t now = tick_ms();
        // The subtraction is unsigned, so a start later than now would wrap to a huge uptime; the
        // value is left out instead.
        if (now >= start_ms) figures.process_uptime_ms = now - start_ms;
      }
    }
  } else {
    figures.cpu_status = code(classify_errno(errno, false));
  }
  figures.system_uptime_ms = tick_ms();
  fs::path data = sources.data_dir;
  // A configured folder wins over the platform's own. If neither is known, only the disk status
  // tells so.
  if (data.empty()) {
    if (auto dir = platform::local_app_data_dir()) data = *dir;
  }
  if (data.empty()) {
    figures.disk_status = code(SnapshotStatus::unavailable);
  } else if (struct statvfs volume{}; statvfs(data.c_str(), &volume) == 0) {
    figures.disk_status = code(SnapshotStatus::ok);
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize. One factor
    // is widened first so that the product is made in 64 bits: 1000 blocks of 4096 bytes are
    // 4096000.
    figures.disk_free = std::uint64_t{volume.f_bavail} * volume.f_frsize;
  } else {
    figures.disk_status = code(classify_errno(errno, false));
  }
  return figures;
}

// Takes a sample, appends it to the shared history and returns a copy of that history, the new
// sample included. The figures also go out through the reference for the document's current
// values.
ResourceHistory sample_resources(const SnapshotSources& sources, ResourceFigures& figures) {
  ResourceSample sample;
  // Read before the collection starts, because the duration below is measured from it.
  sample.monotonic_ms = tick_ms();
  sample.observed_at_ms = wall_ms();
  figures = collect_resources(sources);
  sample.figures = figures;
  sample.pid = static_cast<std::uint64_t>(getpid());
  sample.sampling_duration_ms = tick_ms() - sample.monotonic_ms;
  // The lock is taken only after the slow reading, so callers do not wait for one another's file
  // access. With two callers at once, sequence follows the order of arrival here, not the order in
  // which the readings began.
  std::lock_guard lock(history_mutex());
  ResourceHistory& history = history_cell();
  // A total of 0 means no sample has been taken yet, so this one's time becomes the start of the
  // history.
  if (history.total == 0) history.started_at_ms = sample.observed_at_ms;
  // The counter stops at its maximum instead of wrapping to 0, which would restart the history's
  // start time and sequence.
  if (history.total != UINT64_MAX) ++history.total;
  sample.sequence = history.total;
  // Dropping the oldest first keeps the size at or below kHistoryCapacity.
  if (history.samples.size() == kHistoryCapacity) history.samples.pop_front();
  history.samples.push_back(sample);
  // With three samples more than the capacity taken so far, the queue is full and this gives 3.
  history.dropped = history.total - history.samples.size();
  // The return value is copied from the reference before the lock is released, so the caller owns
  // a history that later samples do not change.
  return history;
}

// ---- Network ----

struct AdapterEntry {
  std::uint32_t type = kIfTypeOther, oper_status = 2, mtu = 0, ipv4_metric = 0, ipv6_metric = 0;
  unsigned index = 0;  // stands for the LUID: never written
  std::string name;    // never written
  std::uint32_t ipv4 = 0, ipv6 = 0, dns = 0;
};

// One route of the main table. An IPv4 address takes the first four bytes of an Address and leaves
// the rest zero. The alias is empty when the outgoing interface is not among the recorded
// adapters.
struct RouteEntry {
  bool ipv6 = false;
  Address destination{};
  bool next_hop_ipv6 = false;
  Address next_hop{};
  std::uint32_t prefix = 0, metric = 0;
  std::optional<std::uint32_t> alias;
};

// One resolver on one adapter. adapter_alias is the adapter's position counted from 1, and
// dns_alias a number that stands for the address in the document.
struct DnsEntry {
  bool ipv6 = false;
  Address address{};
  std::uint32_t adapter_alias = 0, dns_alias = 0;
};

// The result of the network steps, which fill it one after another. limit concerns adapters, their
// addresses and the resolvers counted per adapter; dns_limit concerns the resolver list;
// time_limit is shared by the steps.
struct NetworkInfo {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::uint32_t route_status = code(SnapshotStatus::unsupported);
  std::uint32_t proxy_status = code(SnapshotStatus::unsupported);
  std::uint32_t interfaces = 0, active = 0, ipv4 = 0, ipv6 = 0, dns = 0;
  std::vector<AdapterEntry> adapters;
  std::vector<RouteEntry> routes;
  std::vector<DnsEntry> dns_servers;
  bool limit = false, route_limit = false, dns_limit = false, time_limit = false;
  std::optional<bool> proxy_explicit, proxy_auto_config, proxy_auto_detect;
};

// Interface facts over a socket of the caller's namespace (sysfs shows the
// namespace it was mounted in, which need not be ours).
struct InterfaceFacts {
  std::uint32_t mtu = 0;
  unsigned flags = 0;
  int hardware = -1;
  bool tun = false;
};

// Asks the kernel about one interface by name, with a separate request for each fact. A refused
// request leaves that fact at its starting value and the others are still asked for.
InterfaceFacts interface_facts(const std::string& name) {
  InterfaceFacts facts;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The name must leave room for its closing NUL in ifr_name; the zeroed request supplies that
  // NUL.
  if (!fd || name.size() >= IFNAMSIZ) return facts;
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  // The answers share one union inside ifreq, so each must be copied out before the next request
  // overwrites it.
  if (ioctl(fd.get(), SIOCGIFMTU, &request) == 0) facts.mtu = static_cast<std::uint32_t>(request.ifr_mtu);
  // ifr_flags is a signed short. Going through unsigned short keeps a set top bit from spreading
  // into the upper half of the wider number.
  if (ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0) facts.flags = static_cast<unsigned short>(request.ifr_flags);
  if (ioctl(fd.get(), SIOCGIFHWADDR, &request) == 0) facts.hardware = request.ifr_hwaddr.sa_family;
  ethtool_drvinfo info{};
  info.cmd = ETHTOOL_GDRVINFO;
  // The driver request passes a pointer in the same union, so it comes last and is set just before
  // the call.
  request.ifr_data = reinterpret_cast<char*>(&info);
  if (ioctl(fd.get(), SIOCETHTOOL, &request) == 0) facts.tun = std::string_view(info.driver) == "tun";
  return facts;
}

// The order of the tests matters: the tun driver's interfaces in TAP mode have the Ethernet
// hardware type, so asking for Ethernet first would hide that they are virtual.
std::uint32_t interface_type(const InterfaceFacts& facts) {
  if ((facts.flags & IFF_LOOPBACK) != 0 || facts.hardware == ARPHRD_LOOPBACK) return kIfTypeLoopback;
  if (facts.tun) return kIfTypeVirtual;
  if (facts.hardware == ARPHRD_ETHER) return kIfTypeEthernet;
  return kIfTypeOther;
}

// resolv.conf's servers: one list for the machine, attributed to one adapter.
std::vector<std::pair<bool, Address>> resolver_addresses(const fs::path& path, std::uint32_t& status) {
  std::vector<std::pair<bool, Address>> servers;
  auto text = read_file(path);
  // A file that cannot be read gives an empty list, the same as a file that names no server.
  if (!text.ok()) return servers;
  std::istringstream in(std::move(text).value());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    // Comments, blank lines and other settings fail this test: the line must begin with the
    // keyword and have a value after it. Words after the value are ignored.
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    Address address{};
    // With no zone index, find gives npos and the whole value is kept. inet_pton does not accept
    // the '%' part.
    value = value.substr(0, value.find('%'));  // a zone index names the link, not the server
    // The text is tried as IPv4 first and then as IPv6; a line that is neither is skipped.
    if (inet_pton(AF_INET, value.c_str(), address.data()) == 1) {
      servers.emplace_back(false, address);
    } else if (inet_pton(AF_INET6, value.c_str(), address.data()) == 1) {
      servers.emplace_back(true, address);
    }
  }
  (void)status;
  return servers;
}

// Adds a resolver unless that adapter already has it, and gives it a number. The same address on
// two adapters shares one number: A on adapter 1 gets 1, B gets 2, and A on adapter 2 gets 1
// again. A link-local address gets a new number there, because it may mean a different server on
// each link.
void add_dns_server(NetworkInfo& network, std::uint32_t adapter_alias, bool ipv6, const Address& address) {
  std::uint32_t alias = 1;
  // One more than the highest number in use, which stays 1 for an empty list.
  for (const DnsEntry& entry : network.dns_servers) alias = std::max(alias, entry.dns_alias + 1);
  const bool link_local = address_category(address, ipv6) == "link_local";
  for (const DnsEntry& entry : network.dns_servers) {
    if (entry.ipv6 != ipv6 || entry.address != address) continue;
    if (entry.adapter_alias == adapter_alias) return;  // a duplicate on one adapter
    if (!link_local) alias = entry.dns_alias;
  }
  // Tested after the search for duplicates, so a repeated address does not mark a full list as
  // truncated.
  if (network.dns_servers.size() < kMaxDnsServers) {
    network.dns_servers.push_back({ipv6, address, adapter_alias, alias});
  } else {
    network.dns_limit = true;
  }
}

// Builds the adapter list in two passes over getifaddrs, which has an entry per address and not
// per interface. The first pass gathers the distinct interfaces, the second counts the addresses
// of each. The list is owned here and must be freed on each way out after it was obtained.
void collect_adapters(NetworkInfo& network, Clock::time_point deadline) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    network.status = code(classify_errno(errno, false));
    return;
  }
  if (Clock::now() >= deadline) {
    network.time_limit = true;
    network.status = code(SnapshotStatus::truncated);
    freeifaddrs(list);
    return;
  }
  network.status = code(SnapshotStatus::ok);
  // Interfaces in index order, as the system lists them.
  std::map<unsigned, std::pair<std::string, unsigned>> interfaces;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(entry->ifa_name);
    // Index 0 means that the name no longer belongs to an interface. emplace keeps the first entry
    // of an index, so an interface with several addresses appears once.
    if (index != 0) interfaces.emplace(index, std::make_pair(std::string(entry->ifa_name), entry->ifa_flags));
  }
  for (const auto& [index, name_flags] : interfaces) {
    // Tested before an adapter is added: eight interfaces fit without a mark, and a ninth sets
    // limit.
    if (network.adapters.size() == kMaxAdapters) {
      network.limit = true;
      break;
    }
    const auto& [name, flags] = name_flags;
    AdapterEntry adapter;
    adapter.index = index;
    adapter.name = name;
    const InterfaceFacts facts = interface_facts(name);
    adapter.type = interface_type(facts);
    // Active means both switched on and running; a link that is up but has no carrier counts as 2,
    // not active.
    adapter.oper_status = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? 1 : 2;
    adapter.mtu = facts.mtu;
    std::size_t addresses = 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      // An entry may have no address at all, so the pointer is tested before its family is read.
      if (entry->ifa_name == nullptr || name != entry->ifa_name || entry->ifa_addr == nullptr) continue;
      const int family = entry->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      // The counter is raised first, so 64 addresses pass and the 65th ends the count with the
      // totals still at 64.
      if (++addresses > kMaxAddressesPerAdapter) {
        network.limit = true;
        break;
      }
      if (family == AF_INET) {
        ++adapter.ipv4;
        ++network.ipv4;
      } else {
        ++adapter.ipv6;
        ++network.ipv6;
      }
    }
    ++network.interfaces;
    if (adapter.oper_status == 1) ++network.active;
    network.adapters.push_back(std::move(adapter));
    // Tested after the adapter was stored, so at least one is recorded when the time runs out. The
    // mark is set even if this was the last interface.
    if (Clock::now() >= deadline) {
      network.time_limit = true;
      network.limit = true;
      break;
    }
  }
  freeifaddrs(list);
  if (network.limit) network.status = code(SnapshotStatus::truncated);
}

// Turns a kernel interface index into the adapter's position counted from 1. Nothing is returned
// for an interface left out by the adapter limit, or for index 0, which collect_adapters does not
// store.
std::optional<std::uint32_t> adapter_alias_of(const NetworkInfo& network, unsigned index) {
  for (std::size_t i = 0; i < network.adapters.size(); ++i) {
    if (network.adapters[i].index == index) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

// Keeps the first routes up to the cap, then favours the ones that steer whole traffic. Once the
// list is full, a default or half-range route takes the place of the first held route of purpose
// "other"; if there is none, it is dropped. route_limit is set in either case.
void add_route(NetworkInfo& network, RouteEntry route) {
  if (network.routes.size() < kMaxRoutes) {
    network.routes.push_back(route);
    return;
  }
  network.route_limit = true;
  if (route_purpose(route.destination, route.ipv6, route.prefix) == "other") return;
  for (RouteEntry& held : network.routes) {
    if (route_purpose(held.destination, held.ipv6, held.prefix) == "other") {
      // The newcomer takes over the old one's place, so after this the list is no longer strictly
      // in table order.
      held = route;
      return;
    }
  }
}

// The main routing table of both families over rtnetlink.
void collect_routes(NetworkInfo& network, Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    network.time_limit = true;
    network.route_status = code(SnapshotStatus::truncated);
    return;
  }
  UniqueFd socket_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket_fd) {
    network.route_status = code(classify_errno(errno, false));
    return;
  }
  // A wait of 200 ms for each recv, so a missing answer cannot block the snapshot. The timeout
  // arrives as EAGAIN, which classify_errno makes read_error; routes already added stay.
  timeval timeout{0, 200000};
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Header and message lie one behind the other, as netlink expects, and nlmsg_len covers both.
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  // A dump is answered by many messages, spread over as many datagrams as needed and closed by
  // NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = AF_UNSPEC;
  if (send(socket_fd.get(), &request, sizeof request, 0) < 0) {
    network.route_status = code(classify_errno(errno, false));
    return;
  }
  network.route_status = code(SnapshotStatus::ok);
  std::vector<char> buffer(32768);
  std::size_t examined = 0;
  bool all_read = false;
  // Each recv takes one datagram, and the inner loop walks the messages in it. Only the closing
  // message or an error ends the outer loop.
  while (!all_read) {
    const ssize_t received = recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
    if (received < 0) {
      network.route_status = code(classify_errno(errno, false));
      return;
    }
    std::size_t left = static_cast<std::size_t>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        all_read = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        // The kernel's refusal of the dump carries its error number.
        const auto* refusal = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The error number is read only when the message is long enough to hold it. The kernel
        // sends it negated, so the sign is turned back for classify_errno.
        const bool whole = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
        network.route_status = code(whole ? classify_errno(-refusal->error, false) : SnapshotStatus::read_error);
        return;
      }
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(header));
      std::uint32_t table = message->rtm_table;
      RouteEntry route;
      route.ipv6 = message->rtm_family == AF_INET6;
      route.next_hop_ipv6 = route.ipv6;
      route.prefix = message->rtm_dst_len;
      // Stays 0 for a route without an outgoing interface attribute, which matches no adapter and
      // leaves the alias empty.
      unsigned oif = 0;
      int length = static_cast<int>(RTM_PAYLOAD(header));
      for (auto* attribute = RTM_RTA(message); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        // Address values are copied into 16-byte arrays, so a longer payload is cut to that size.
        const auto size = std::min<std::size_t>(RTA_PAYLOAD(attribute), 16);
        switch (attribute->rta_type) {
          // The header's table field has only eight bits; when this attribute is present it holds
          // the full number and replaces it.
          case RTA_TABLE: std::memcpy(&table, RTA_DATA(attribute), sizeof table); break;
          case RTA_DST: std::memcpy(route.destination.data(), RTA_DATA(attribute), size); break;
          case RTA_GATEWAY: std::memcpy(route.next_hop.data(), RTA_DATA(attribute), size); break;
          case RTA_OIF: std::memcpy(&oif, RTA_DATA(attribute), sizeof oif); break;
          case RTA_PRIORITY: std::memcpy(&route.metric, RTA_DATA(attribute), sizeof route.metric); break;
          default: break;
        }
      }
      // The dump covers the other tables too, among them the local one with the machine's own
      // addresses, and these are skipped without counting as examined.
      if (table != RT_TABLE_MAIN || (message->rtm_family != AF_INET && message->rtm_family != AF_INET6)) continue;
      if (examined == kMaxRouteRows) {
        network.route_limit = true;
        // Past the row or time limit the loop goes on reading to the closing message but keeps
        // nothing more.
        continue;
      }
      if (Clock::now() >= deadline) {
        network.time_limit = true;
        network.route_limit = true;
        continue;
      }
      ++examined;
      route.alias = adapter_alias_of(network, oif);
      add_route(network, route);
    }
  }
  if (network.route_limit || network.time_limit) network.route_status = code(SnapshotStatus::truncated);
}

// Resolvers are the machine's; they are listed on the adapter that carries
// the first default route, else on the first active adapter that is not a
// loopback.
void collect_dns(NetworkInfo& network, const SnapshotSources& sources) {
  std::uint32_t status = 0;
  const auto servers =
      resolver_addresses(sources.resolv_conf.empty() ? fs::path("/etc/resolv.conf") : sources.resolv_conf, status);
  std::optional<std::uint32_t> owner;
  for (const RouteEntry& route : network.routes) {
    // Prefix length 0 matches every address, so it marks a default route. One whose interface was
    // not recorded cannot own the resolvers and is passed over.
    if (route.prefix == 0 && route.alias) {
      owner = route.alias;
      break;
    }
  }
  for (std::size_t i = 0; !owner && i < network.adapters.size(); ++i) {
    if (network.adapters[i].oper_status == 1 && network.adapters[i].type != kIfTypeLoopback) {
      owner = static_cast<std::uint32_t>(i + 1);
    }
  }
  if (!owner) return;
  AdapterEntry& adapter = network.adapters[*owner - 1];
  for (const auto& [ipv6, address] : servers) {
    if (adapter.dns == kMaxAddressesPerAdapter) {
      network.limit = true;
      network.status = code(SnapshotStatus::truncated);
      break;
    }
    // Counted for each server line read, also for an address that add_dns_server then drops as a
    // duplicate or for lack of room. dnsServerCount can therefore exceed the length of dnsServers.
    ++adapter.dns;
    ++network.dns;
    add_dns_server(network, *owner, ipv6, address);
  }
}

// Reports only whether a proxy is set in this process's environment, not its address. The two
// automatic modes are reported as off.
void collect_proxy(NetworkInfo& network, Clock::time_point deadline) {
  if (Clock::now() >= deadline) {
    network.time_limit = true;
    network.proxy_status = code(SnapshotStatus::truncated);
    return;
  }
  auto set = [](const char* lower, const char* upper) {
    for (const char* name : {lower, upper}) {
      const char* value = std::getenv(name);
      // A variable that is set but empty counts as no proxy.
      if (value != nullptr && *value != '\0') return true;
    }
    return false;
  };
  network.proxy_status = code(SnapshotStatus::ok);
  network.proxy_explicit = set("http_proxy", "HTTP_PROXY") || set("https_proxy", "HTTPS_PROXY");
  network.proxy_auto_config = false;
  network.proxy_auto_detect = false;
  if (Clock::now() >= deadline) {
    network.time_limit = true;
    // The values set above remain in the struct, but network_object writes them only when this
    // status is ok.
    network.proxy_status = code(SnapshotStatus::truncated);
  }
}

NetworkInfo collect_network(const SnapshotSources& sources) {
  NetworkInfo network;
  // One deadline for the steps below; collect_dns alone is not given it. The order is fixed by
  // their needs: routes look up adapters, and resolvers look at both.
  const auto deadline = Clock::now() + kNetworkBudget;
  collect_adapters(network, deadline);
  collect_routes(network, deadline);
  collect_dns(network, sources);
  collect_proxy(network, deadline);
  return network;
}

// ---- Service ----

struct TunnelDevice {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::optional<std::uint64_t> problem_code, node_flags;
  std::optional<std::string> version;
  std::uint32_t version_status = code(SnapshotStatus::unsupported);
  std::optional<std::uint32_t> alias;
  std::uint32_t interface_status = code(SnapshotStatus::unsupported);
};

// One event from the log, reduced to numbers. The two parameters carry their own kind, because an
// event may have none or hold text that is not a number.
struct ServiceEvent {
  std::uint16_t id = 0;
  std::uint8_t level = 0;
  std::uint64_t timestamp_ms = 0;
  EventParameter parameter2, parameter3;
};

// What is known of the service, its recent events and the tunnel devices. Left at its starting
// values, each status is unsupported, which is what the document shows when no service name was
// configured.
struct ServiceInfo {
  std::uint32_t status = code(SnapshotStatus::unsupported);
  std::uint32_t config_status = code(SnapshotStatus::unsupported);
  std::uint32_t events_status = code(SnapshotStatus::unsupported);
  std::uint32_t driver_status = code(SnapshotStatus::unsupported);
  std::optional<std::uint64_t> state, exit_code, specific_exit_code, check_point, wait_hint, type, start_type,
      error_control;
  std::optional<bool> delayed_auto_start;
  std::optional<std::u16string> display_name;  // only for the event query
  std::vector<ServiceEvent> events;
  bool event_limit = false;
  std::uint32_t device_count = 0, problem_count = 0;
  bool driver_limit = false;
  std::vector<TunnelDevice> devices;
};

SnapshotStatus classify_service_error(const Error& error) {
  // The flag for missing items is left at false, so 2 and 1168 are read_error here.
  return classify_error_number(platform::service_error_number(error));
}

constexpr std::size_t kMaxServiceEvents = 8;
constexpr std::size_t kEventRenderBytes = 1024;
constexpr auto kEventBudget = std::chrono::milliseconds(500);
constexpr auto kEventWait = std::chrono::milliseconds(50);
constexpr std::uint64_t kEventWindowMs = 86400000;

// A display name goes into the event filter only when it could not change
// what the filter says: printable, and none of the filter's quoting marks.
bool display_name_fits_filter(const std::u16string& display, const std::u16string& name) {
  // A display name equal to the service name is refused because that value is already in the
  // query. A name such as Tunnel's End is refused for its apostrophe, and the search then goes by
  // the service name alone.
  if (display == name || display.empty() || display.size() > 256) return false;
  return std::none_of(display.begin(), display.end(), [](char16_t c) {
    return c < 32 || c == 127 || c == u'"' || c == u'\'' || c == u'/' || c == u'<' || c == u'>' || c == u'\\';
  });
}

// Turns one rendered value into a parameter. A string value holds not the text but its offset in
// the same buffer, which parse_event_parameter checks before reading there. Any type other than
// null and string gives the default EventParameter.
EventParameter rendered_parameter(std::span<const std::uint8_t> buffer, std::size_t values_end, std::size_t used,
                                  const platform::EventVariant& value) {
  switch (value.type) {
    case platform::EventVariantType::null: return EventParameter{EventParameterKind::unavailable, 0, false};
    case platform::EventVariantType::string:
      return parse_event_parameter(buffer, values_end, used, static_cast<std::size_t>(value.value));
    default: return EventParameter{};
  }
}

// The service manager's events of the last 24 hours that name the service,
// newest first: at most 8, a ninth only telling that more exist.
void collect_service_events(ServiceInfo& service, const std::string& name, const platform::EventLog& log) {
  const std::u16string name16 = utf8_to_utf16_lenient(name);
  platform::EventQuery query;
  query.channel = std::string(platform::kSystemChannel);
  query.provider = std::string(platform::kServiceControlProvider);
  query.max_age_ms = kEventWindowMs;
  query.data_name = "param1";
  query.data_values = {name};
  // The name was kept by collect_service only if the configuration could be read, so without it
  // the query has one value.
  if (service.display_name && display_name_fits_filter(*service.display_name, name16)) {
    query.data_values.push_back(utf16_to_utf8_lenient(*service.display_name));
  }
  auto results = log.query(query);
  if (!results.ok()) {
    service.events_status = code(classify_error_number(platform::event_error_number(results.error())));
    return;
  }
  // The order of these paths fixes the positions 0 to 4 by which the values are read back below.
  auto full = platform::EventRenderContext::create(
      {"Event/System/EventID", "Event/System/Level", "Event/System/TimeCreated/@SystemTime",
       "Event/EventData/Data[@Name='param2']", "Event/EventData/Data[@Name='param3']"});
  if (!full.ok()) {
    service.events_status = code(classify_error_number(platform::event_error_number(full.error())));
    return;
  }
  std::optional<platform::EventRenderContext> short_context;  // made once, at the first event that needs it
  service.events_status = code(SnapshotStatus::ok);
  // The clock starts after the query and the context are made, so the budget covers only the
  // reading of events.
  const auto deadline = Clock::now() + kEventBudget;
  std::array<std::uint8_t, kEventRenderBytes> buffer{};
  // Runs up to nine rounds, the last of which only asks whether another event exists. With exactly
  // eight events it finds none and the status stays ok; with nine it sets event_limit.
  for (std::size_t round = 0; round <= kMaxServiceEvents; ++round) {
    if (Clock::now() >= deadline) {
      service.event_limit = true;
      break;
    }
    auto event = results->next(kEventWait);
    if (!event.ok()) {
      const int number = platform::event_error_number(event.error());
      if (number == platform::kEventErrorNoMoreItems) break;
      // Running out of the 50 ms wait means more events may follow, so it counts as truncated and
      // not as an error.
      service.events_status =
          code(number == platform::kEventErrorTimeout ? SnapshotStatus::truncated : classify_error_number(number));
      break;
    }
    if (round == kMaxServiceEvents) {
      service.event_limit = true;
      break;
    }
    // Cleared for each event so that no text of the one before is left behind the new values.
    buffer.fill(0);
    const platform::EventRenderContext* context = &*full;
    auto rendered = context->render(*event, buffer);
    // The parameters can be long texts, while the first three values have a fixed small size. The
    // event is therefore rendered again without the parameters and still recorded, but the list is
    // marked as limited.
    if (rendered.error == platform::kEventErrorInsufficientBuffer) {
      service.event_limit = true;
      if (Clock::now() >= deadline) break;
      if (!short_context) {
        auto made = platform::EventRenderContext::create(
            {"Event/System/EventID", "Event/System/Level", "Event/System/TimeCreated/@SystemTime"});
        if (!made.ok()) {
          service.events_status = code(classify_error_number(platform::event_error_number(made.error())));
          break;
        }
        short_context = std::move(made).value();
      }
      context = &*short_context;
      buffer.fill(0);
      rendered = context->render(*event, buffer);
    }
    if (rendered.error != 0) {
      service.events_status = code(classify_error_number(rendered.error));
      break;
    }
    const std::size_t count = context->size();
    const auto id = platform::read_event_variant(buffer, 0);
    const auto level = platform::read_event_variant(buffer, 1);
    const auto time = platform::read_event_variant(buffer, 2);
    // Count, size and types are all checked before a value is used. The size test also covers
    // slots 3 and 4 of a full rendering, which are read further down. On a mismatch the loop ends,
    // and events already taken are kept.
    if (rendered.count != count || rendered.used < platform::kEventVariantBytes * count ||
        rendered.used > buffer.size() || !id || id->type != platform::EventVariantType::uint16 || !level ||
        level->type != platform::EventVariantType::byte || !time ||
        time->type != platform::EventVariantType::file_time) {
      service.events_status = code(SnapshotStatus::read_error);
      break;
    }
    ServiceEvent recorded;
    recorded.id = static_cast<std::uint16_t>(id->value);
    recorded.level = static_cast<std::uint8_t>(level->value);
    // The time is in units of 100 ns, so 10000 of them make a millisecond: 50000000 units past the
    // Unix epoch give 5000. An earlier time becomes 0, as the unsigned subtraction would wrap.
    recorded.timestamp_ms =
        time->value < platform::kFileTimeUnixEpoch ? 0 : (time->value - platform::kFileTimeUnixEpoch) / 10000;
    // Only the full context has five values. After the shorter rendering both parameters keep
    // their defaults.
    if (count == 5) {
      const std::size_t values_end = platform::kEventVariantBytes * count;
      recorded.parameter2 = rendered_parameter(buffer, values_end, rendered.used, *platform::read_event_variant(buffer, 3));
      recorded.parameter3 = rendered_parameter(buffer, values_end, rendered.used, *platform::read_event_variant(buffer, 4));
    }
    service.events.push_back(recorded);
  }
  // The limit has the last word here: it also replaces an error status set in the loop.
  if (service.event_limit) service.events_status = code(SnapshotStatus::truncated);
}

// Accepts digits in groups separated by single dots, up to 63 characters: "1.6" passes, while
// "1..6", ".6" and "1.6-rc" do not.
bool is_version_text(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.back() == '.' || text.front() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Looking back one character is within bounds at i = 0, because a text starting with a dot was
    // refused above.
    if (text[i] == '.' && text[i - 1] == '.') return false;
    if (text[i] != '.' && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// The driver's version is the tun module's, as the kernel publishes it. A
// failed read is classified, a missing file (a driver built into the kernel)
// counting as unavailable.
void read_driver_version(TunnelDevice& device, const std::string& module_version, int read_error) {
  if (read_error != 0) {
    device.version_status = code(classify_errno(read_error, true));
    return;
  }
  if (module_version.empty()) {
    device.version_status = code(SnapshotStatus::unavailable);
    return;
  }
  device.version_status = code(SnapshotStatus::ok);
  device.version = module_version;
}

// The adapter a tunnel device belongs to is its own interface, among the
// adapters the network section recorded.
void resolve_device_interface(TunnelDevice& device, const NetworkInfo& network, const std::string& name) {
  device.interface_status = code(SnapshotStatus::ok);
  // An interface that is not among the recorded adapters gives no alias while the status stays ok;
  // service_object then writes unavailable.
  device.alias = adapter_alias_of(network, if_nametoindex(name.c_str()));
}

// Tunnel devices (TUN interfaces) stand for the machine's tunnel adapters,
// and the interface list for its network devices: at most 128 of them are
// looked at, in index order, the budget tested before each.
void collect_tunnel_devices(ServiceInfo& service, const NetworkInfo& network, const SnapshotSources& sources) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) {
    service.driver_status = code(classify_errno(errno, false));
    return;
  }
  service.driver_status = code(SnapshotStatus::ok);
  const auto deadline = Clock::now() + kNetworkBudget;
  std::string module_version;
  int version_error = 0;
  // Read once before the loop, because one module serves all the devices. On failure version_error
  // keeps the reason for each device.
  if (auto text = read_small_file(sources.tun_version.empty() ? fs::path("/sys/module/tun/version") : sources.tun_version,
                                  version_error)) {
    // Only the first line is kept, without its newline; with no newline, find gives npos and the
    // whole text stays.
    module_version = text->substr(0, text->find('\n'));
  }
  std::size_t examined = 0;
  // The array from if_nameindex ends with an entry of index 0.
  for (struct if_nameindex* entry = list; entry->if_index != 0 && examined < kMaxDeviceIndexes; ++entry) {
    ++examined;
    if (Clock::now() >= deadline) {
      service.driver_limit = true;
      break;
    }
    const std::string name = entry->if_name;
    const InterfaceFacts facts = interface_facts(name);
    if (!facts.tun) continue;
    // Counted before the cap is tested, so with ten tunnel devices the count is 10 while the list
    // holds 8.
    ++service.device_count;
    if (service.devices.size() == kMaxTunnelDevices) {
      service.driver_limit = true;
      continue;
    }
    TunnelDevice device;
    device.status = code(SnapshotStatus::ok);
    device.problem_code = 0;
    // The device-node flags the up state stands for: started and driver loaded.
    device.node_flags = (facts.flags & IFF_UP) != 0 ? 0xA : 0x2;
    // The time is looked at again before each step. A device caught by the deadline is still
    // listed, with the step that was skipped marked truncated.
    if (Clock::now() < deadline) {
      read_driver_version(device, module_version, version_error);
    } else {
      device.version_status = code(SnapshotStatus::truncated);
      service.driver_limit = true;
    }
    if (Clock::now() < deadline) {
      resolve_device_interface(device, network, name);
    } else {
      device.interface_status = code(SnapshotStatus::truncated);
      service.driver_limit = true;
    }
    service.devices.push_back(device);
  }
  // Frees the names as well, so it stands after the loop, where the early break also arrives.
  if_freenameindex(list);
  // Reaching the cap is marked even if the machine has exactly 128 interfaces, since the loop does
  // not look for another.
  if (examined == kMaxDeviceIndexes) service.driver_limit = true;
  if (service.driver_limit && service.driver_status == code(SnapshotStatus::ok)) {
    service.driver_status = code(SnapshotStatus::truncated);
  }
}

// Queries state, configuration, events and tunnel devices in turn; a failure in one is noted in
// its status and the next still runs. The configuration comes before the events because it
// supplies the display name for their query.
ServiceInfo collect_service(const std::string& name, const SnapshotSources& sources, const NetworkInfo& network) {
  ServiceInfo service;
  platform::ServiceManager manager(sources.service_state_dir.empty() ? platform::default_service_state_dir()
                                                                     : sources.service_state_dir);
  if (auto status = manager.query(name)) {
    service.status = code(SnapshotStatus::ok);
    service.state = static_cast<std::uint64_t>(status->state);
    // Going through 32 bits first keeps a negative code in its unsigned 32-bit form: -1 becomes
    // 4294967295 and not a 64-bit value.
    service.exit_code = static_cast<std::uint64_t>(static_cast<std::uint32_t>(status->exit_code));
    service.specific_exit_code = 0;
    service.check_point = 0;
    service.wait_hint = 0;
  } else {
    service.status = code(classify_service_error(status.error()));
  }
  if (auto config = manager.config(name)) {
    service.config_status = code(SnapshotStatus::ok);
    service.type = 0x10;  // a service in a process of its own
    // 2 stands for a service started automatically and 3 for one started on demand.
    service.start_type = config->auto_start ? 2 : 3;
    service.error_control = 1;
    service.delayed_auto_start = false;
    // Kept when present and at most 256 characters (measured up to 257).
    std::u16string display = utf8_to_utf16_lenient(config->display_name);
    if (!display.empty() && display.size() <= 256) service.display_name = std::move(display);
  } else {
    service.config_status = code(classify_service_error(config.error()));
  }
  // Without a configured folder the log is looked for beside the state folder the manager uses, so
  // redirecting that folder moves both.
  const platform::EventLog events(sources.event_log_dir.empty()
                                      ? platform::event_log_folder_beside(manager.state_dir())
                                      : sources.event_log_dir);
  collect_service_events(service, name, events);
  collect_tunnel_devices(service, network, sources);
  return service;
}

// ---- Document ----

Json network_object(const NetworkInfo& network) {
  Json object = Json::object();
  object["status"] = status_word(network.status);
  object["linkStatus"] = status_word(network.status);
  // A full resolver list is reported here alone and does not change the section's own status.
  object["dnsStatus"] = network.dns_limit ? "truncated" : status_word(network.status);
  object["routeStatus"] = status_word(network.route_status);
  object["proxyStatus"] = status_word(network.proxy_status);
  object["proxyScope"] = "current_user_active_connection";
  object["interfaceCount"] = network.interfaces;
  object["activeInterfaceCount"] = network.active;
  object["ipv4AddressCount"] = network.ipv4;
  object["ipv6AddressCount"] = network.ipv6;
  object["dnsServerCount"] = network.dns;
  Json adapters = Json::array();
  for (std::size_t i = 0; i < network.adapters.size(); ++i) {
    const AdapterEntry& a = network.adapters[i];
    adapters.push_back(Json{{"interfaceAlias", i + 1}, {"interfaceType", a.type}, {"operStatus", a.oper_status},
                            {"mtu", a.mtu}, {"ipv4Metric", a.ipv4_metric}, {"ipv6Metric", a.ipv6_metric},
                            {"ipv4AddressCount", a.ipv4}, {"ipv6AddressCount", a.ipv6}, {"dnsServerCount", a.dns}});
  }
  object["adapters"] = std::move(adapters);
  object["limitReached"] = network.limit;
  Json routes = Json::array();
  for (const RouteEntry& r : network.routes) {
    const Address zero{};
    // A next hop of all zeros means the route had no gateway, so its targets are reached directly
    // on the link.
    Json route{{"family", r.ipv6 ? "ipv6" : "ipv4"},
               {"routePurpose", route_purpose(r.destination, r.ipv6, r.prefix)},
               {"prefixCategory", address_category(r.destination, r.ipv6)},
               {"prefixLength", r.prefix},
               {"metric", r.metric},
               {"nextHopCategory", r.next_hop == zero ? std::string_view("on_link")
                                                      : address_category(r.next_hop, r.next_hop_ipv6)}};
    put_optional(route, "interfaceAlias", r.alias);
    routes.push_back(std::move(route));
  }
  object["routes"] = std::move(routes);
  Json dns = Json::array();
  for (const DnsEntry& d : network.dns_servers) {
    dns.push_back(Json{{"interfaceAlias", d.adapter_alias},
                       {"dnsAlias", d.dns_alias},
                       {"family", d.ipv6 ? "ipv6" : "ipv4"},
                       {"addressCategory", address_category(d.address, d.ipv6)}});
  }
  object["dnsServers"] = std::move(dns);
  object["routeLimitReached"] = network.route_limit;
  object["dnsLimitReached"] = network.dns_limit;
  object["timeLimitReached"] = network.time_limit;
  // After a timeout the three flags may be incomplete, so they are left out and only proxyStatus
  // tells why.
  if (network.proxy_status == code(SnapshotStatus::ok)) {
    put_optional(object, "proxyExplicitEnabled", network.proxy_explicit);
    put_optional(object, "proxyAutoConfigEnabled", network.proxy_auto_config);
    put_optional(object, "proxyAutoDetectEnabled", network.proxy_auto_detect);
  }
  return object;
}

// Writes the service section and makes the last checks on device values: a status of ok is kept
// only when there is a value in its permitted form, and otherwise becomes unavailable or
// unsupported. The service's name and display name are not written.
Json service_object(const ServiceInfo& service) {
  Json object = Json::object();
  object["status"] = status_word(service.status);
  object["configStatus"] = status_word(service.config_status);
  object["eventsStatus"] = status_word(service.events_status);
  object["driverStatus"] = status_word(service.driver_status);
  put_optional(object, "currentState", service.state);
  put_optional(object, "win32ExitCode", service.exit_code);
  put_optional(object, "serviceSpecificExitCode", service.specific_exit_code);
  put_optional(object, "checkPoint", service.check_point);
  put_optional(object, "waitHintMs", service.wait_hint);
  put_optional(object, "serviceType", service.type);
  put_optional(object, "startType", service.start_type);
  put_optional(object, "errorControl", service.error_control);
  put_optional(object, "delayedAutoStart", service.delayed_auto_start);
  Json events = Json::array();
  for (const ServiceEvent& event : service.events) {
    Json item{{"eventId", event.id}, {"level", event.level}, {"timestampMs", event.timestamp_ms}};
    // A kind that names a value but has none is written "unsupported".
    auto put_parameter = [&item](const char* kind_key, const char* value_key, const EventParameter& parameter) {
      // Only these two kinds carry a number; the others are written as a kind without a value.
      const bool valued = parameter.kind == EventParameterKind::number || parameter.kind == EventParameterKind::message_id;
      if (valued && !parameter.present) {
        item[kind_key] = "unsupported";
        return;
      }
      item[kind_key] = event_parameter_kind_word(parameter.kind);
      if (valued) item[value_key] = parameter.value;
    };
    put_parameter("parameter2Kind", "parameter2Value", event.parameter2);
    put_parameter("parameter3Kind", "parameter3Value", event.parameter3);
    events.push_back(std::move(item));
  }
  object["events"] = std::move(events);
  object["eventLimitReached"] = service.event_limit;
  object["driverDeviceCount"] = service.device_count;
  object["driverProblemCount"] = service.problem_count;
  object["driverLimitReached"] = service.driver_limit;
  Json devices = Json::array();
  for (std::size_t i = 0; i < service.devices.size(); ++i) {
    const TunnelDevice& d = service.devices[i];
    Json device{{"deviceAlias", i + 1}, {"status", status_word(d.status)}};
    put_optional(device, "problemCode", d.problem_code);
    put_optional(device, "devNodeFlags", d.node_flags);
    std::string_view version_status = status_word(d.version_status);
    if (d.version_status == code(SnapshotStatus::ok)) {
      if (!d.version) {
        version_status = "unavailable";
      } else if (!is_version_text(*d.version)) {
        version_status = "unsupported";
      } else {
        device["version"] = *d.version;
      }
    }
    device["versionStatus"] = version_status;
    std::string_view interface_status = status_word(d.interface_status);
    if (d.interface_status == code(SnapshotStatus::ok)) {
      if (!d.alias) {
        interface_status = "unavailable";
      } else if (*d.alias < 1 || *d.alias > kMaxAdapters) {
        interface_status = "unsupported";
      } else {
        device["interfaceAlias"] = *d.alias;
      }
    }
    device["interfaceStatus"] = interface_status;
    devices.push_back(std::move(device));
  }
  object["driverDevices"] = std::move(devices);
  return object;
}

// Writes one history entry. Total and available memory, free disk space and system uptime are left
// out here and appear only among the current values.
Json sample_object(const ResourceSample& sample) {
  const ResourceFigures& f = sample.figures;
  Json object{{"status", status_word(f.status)},
              {"memoryStatus", status_word(f.memory_status)},
              {"cpuStatus", status_word(f.cpu_status)},
              {"trigger", "export"},
              {"pid", sample.pid},
              {"observedAtMs", sample.observed_at_ms},
              {"monotonicMs", sample.monotonic_ms},
              {"samplingDurationMs", sample.sampling_duration_ms},
              {"sampleSequence", sample.sequence}};
  put_optional(object, "residentMemoryBytes", f.resident_memory);
  put_optional(object, "privateMemoryBytes", f.private_memory);
  put_optional(object, "handleCount", f.handle_count);
  put_optional(object, "processUptimeMs", f.process_uptime_ms);
  put_optional(object, "userCpuMs", f.user_cpu_ms);
  put_optional(object, "systemCpuMs", f.system_cpu_ms);
  return object;
}

// What one call found, section by section.
struct SystemSnapshot {
  std::string observed_at;
  OsInfo os;
  WindowInfo window;
  ResourceFigures figures;
  ResourceHistory history;
  NetworkInfo network;
  ServiceInfo service;
};

// The document of `snapshot` written into `buffer`: its length, -2 when it
// does not fit, -1 for an observedAt out of its form.
std::int64_t build_snapshot_document(const SystemSnapshot& snapshot, char* buffer, std::uint64_t capacity) {
  const std::string& observed_at = snapshot.observed_at;
  const OsInfo& os = snapshot.os;
  const WindowInfo& window = snapshot.window;
  const ResourceFigures& figures = snapshot.figures;
  const ResourceHistory& history = snapshot.history;
  const NetworkInfo& network = snapshot.network;
  const ServiceInfo& service = snapshot.service;
  // Checked first, so a bad time costs no further work and leaves the buffer untouched.
  if (!is_snapshot_timestamp(observed_at)) return -1;

  Json environment = Json::object();
  environment["status"] = status_word(os.status);
  // Without a successful uname the version, build, architecture and processor count are left out
  // instead of being written as zeros.
  if (os.status == code(SnapshotStatus::ok)) {
    environment["osVersion"] =
        std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build);
    environment["osBuild"] = std::to_string(os.build);
    environment["architecture"] = architecture_word(os.architecture);
    environment["processorCount"] = os.processors;
  }
  environment["windowStatus"] = status_word(window.status);
  environment["windowCount"] = window.count;
  environment["boundsUnit"] = "win32_caller_pixels";
  environment["callerDpiAwareness"] = window.caller_awareness;
  environment["windowDpiAwareness"] = window.window_awareness;
  environment["appearanceStatus"] = status_word(window.appearance_status);
  environment["systemAppThemePreference"] = window.theme;
  environment["appEffectiveTheme"] = "unknown";
  put_optional(environment, "windowDpi", window.dpi);
  put_optional(environment, "clientWidth", window.client_width);
  put_optional(environment, "clientHeight", window.client_height);
  put_optional(environment, "outerWidth", window.outer_width);
  put_optional(environment, "outerHeight", window.outer_height);
  put_optional(environment, "workAreaWidth", window.work_width);
  put_optional(environment, "workAreaHeight", window.work_height);
  put_optional(environment, "windowVisible", window.visible);
  put_optional(environment, "windowMinimized", window.minimized);
  put_optional(environment, "highContrast", window.high_contrast);

  Json resources = Json::object();
  resources["status"] = status_word(figures.status);
  resources["memoryStatus"] = status_word(figures.memory_status);
  resources["cpuStatus"] = status_word(figures.cpu_status);
  resources["diskStatus"] = status_word(figures.disk_status);
  put_optional(resources, "totalMemoryBytes", figures.total_memory);
  put_optional(resources, "availableMemoryBytes", figures.available_memory);
  put_optional(resources, "residentMemoryBytes", figures.resident_memory);
  put_optional(resources, "privateMemoryBytes", figures.private_memory);
  put_optional(resources, "handleCount", figures.handle_count);
  put_optional(resources, "processUptimeMs", figures.process_uptime_ms);
  // Unlike the optional members around it this one is written in every case, with 0 when it is not
  // known.
  resources["systemUptimeMs"] = figures.system_uptime_ms.value_or(0);
  put_optional(resources, "userCpuMs", figures.user_cpu_ms);
  put_optional(resources, "systemCpuMs", figures.system_cpu_ms);
  put_optional(resources, "diskFreeBytes", figures.disk_free);
  resources["historyScope"] = "current_process";
  resources["historyCapacity"] = kHistoryCapacity;
  resources["historyStartedAtMs"] = history.started_at_ms;
  resources["historyDroppedCount"] = history.dropped;
  Json samples = Json::array();
  // Oldest first, as the queue holds them, so sampleSequence rises along the array.
  for (const ResourceSample& sample : history.samples) samples.push_back(sample_object(sample));
  resources["samples"] = std::move(samples);

  Json document = Json::object();
  document["schemaVersion"] = 1;
  document["platform"] = "windows";
  document["observedAt"] = observed_at;
  document["environment"] = std::move(environment);
  document["resources"] = std::move(resources);
  document["network"] = network_object(network);
  document["exits"] = Json{{"status", "unsupported"}};
  document["service"] = service_object(service);
  const std::string text = document.dump();
  // The whole text is made first and then measured, so a buffer that is too small stays unchanged.
  // Both the caller's capacity and the fixed limit apply.
  if (text.size() > capacity || text.size() > kSnapshotByteLimit) return -2;
  // No closing NUL is written; the caller has to go by the returned length.
  std::memcpy(buffer, text.data(), text.size());
  return static_cast<std::int64_t>(text.size());
}

std::int64_t take_system_snapshot(char* buffer, std::uint64_t capacity) {
  // A private copy, so a setter called during the snapshot takes effect only from the next one on,
  // and the window callback runs without the cell being held.
  SnapshotSources sources = Sources::instance().copy();
  SystemSnapshot snapshot;
  snapshot.observed_at = internal::observed_at_text();
  snapshot.os = collect_os();
  snapshot.window = collect_window_state(sources);
  // Fills two members at once: the history is the return value, and the figures are written
  // through the reference.
  snapshot.history = sample_resources(sources, snapshot.figures);
  snapshot.network = collect_network(sources);
  // With no service name set, the section stays at its starting values and reads unsupported
  // throughout.
  if (!sources.scope.empty()) {
    snapshot.service = collect_service(utf16_to_utf8_lenient(sources.scope), sources, snapshot.network);
  }
  return build_snapshot_document(snapshot, buffer, capacity);
}

}  // namespace

// The numbers are those code makes from SnapshotStatus, so the two must be changed together. A
// number not listed reads as read_error.
std::string_view status_word(std::uint32_t status) {
  switch (status) {
    case 0: return "ok";
    case 1: return "unsupported";
    case 2: return "permission_denied";
    case 4: return "unavailable";
    case 5: return "truncated";
    default: return "read_error";
  }
}

// Sorts errno values into statuses. The flag decides what a missing file means: unavailable where
// its absence is normal, as for the tun module's version, and read_error where the file ought to
// exist.
SnapshotStatus classify_errno(int error, bool missing_is_unavailable) {
  switch (error) {
    case EACCES:
    case EPERM: return SnapshotStatus::permission_denied;
    case ENOBUFS:
    case EMSGSIZE:
    case ERANGE: return SnapshotStatus::truncated;
    case ENODATA: return SnapshotStatus::unavailable;
    case ENOENT: return missing_is_unavailable ? SnapshotStatus::unavailable : SnapshotStatus::read_error;
    default: return SnapshotStatus::read_error;
  }
}

// Replaces the whole set, including the scope and the window callback. Call it before
// set_snapshot_scope and set_snapshot_windows, or what they stored is lost.
void set_snapshot_sources(SnapshotSources sources) {
  Sources::instance().with([&](SnapshotSources& cell) { cell = std::move(sources); });
}

// Changes only the service name and leaves the other sources alone. An empty name turns the
// service section off.
void set_snapshot_scope(std::u16string scope) {
  Sources::instance().with([&](SnapshotSources& cell) { cell.scope = std::move(scope); });
}

// The callback is run by collect_window_state on the thread that takes the snapshot, so it must be
// callable from there. It runs within a budget of 100 ms, which is tested only after it returns.
void set_snapshot_windows(std::function<std::vector<WindowFacts>()> windows) {
  Sources::instance().with([&](SnapshotSources& cell) { cell.windows = std::move(windows); });
}

std::u16string snapshot_scope() {
  return Sources::instance().with([](const SnapshotSources& cell) { return cell.scope; });
}

// Prefix length 0 covers all addresses and 1 covers half of them, with the top bit of the first
// byte telling which: a first byte of 128 has it set and gives split_upper, 0 gives split_lower.
// Two such halves together outrank a default route, which is why they are told apart from the
// rest.
std::string_view route_purpose(const Address& destination, bool ipv6, std::uint32_t prefix) {
  (void)ipv6;
  if (prefix == 0) return "default_all";
  if (prefix == 1) return (destination[0] & 0x80) == 0 ? "split_lower" : "split_upper";
  return "other";
}

// Names the kind of an address without giving the address itself. For IPv4 only the first four
// bytes are looked at. In the 172 range the second byte decides: 20 is private, 32 is other.
std::string_view address_category(const Address& a, bool ipv6) {
  if (!ipv6) {
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return "unspecified";
    if (a[0] == 127) return "loopback";
    if (a[0] == 169) return a[1] == 254 ? "link_local" : "other";
    if (a[0] == 10) return "private";
    if (a[0] == 172) return a[1] >= 16 && a[1] <= 31 ? "private" : "other";
    if (a[0] == 192 && a[1] == 168) return "private";
    if (a[0] >= 224 && a[0] <= 239) return "multicast";
    return "other";
  }
  const Address zero{};
  if (a == zero) return "unspecified";
  Address loopback{};
  loopback[15] = 1;
  if (a == loopback) return "loopback";
  // The link-local range is ten bits long: after 0xFE the top two bits of the next byte must be
  // 10, which is 0x80 to 0xBF.
  if (a[0] == 0xFE) return a[1] >= 0x80 && a[1] <= 0xBF ? "link_local" : "other";
  if (a[0] == 0xFC || a[0] == 0xFD) return "private";
  if (a[0] == 0xFF) return "multicast";
  return "other";
}

// Checks the form only, twenty characters with digits and separators in fixed places. Values are
// not checked for range, so 9999-99-99T99:99:99Z passes.
bool is_snapshot_timestamp(std::string_view text) {
  if (text.size() != 20) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (i) {
      case 4:
      case 7:
        if (c != '-') return false;
        break;
      case 10:
        if (c != 'T') return false;
        break;
      case 13:
      case 16:
        if (c != ':') return false;
        break;
      case 19:
        if (c != 'Z') return false;
        break;
      default:
        if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

void reset_resource_history_for_testing() {
  std::lock_guard lock(history_mutex());
  // Sets the total back to 0 too, so the next sample has sequence 1 and gives the history a new
  // start time.
  history_cell() = {};
}

// Reads a number from NUL-terminated UTF-16 text inside a rendered event. Plain digits give a
// number, and digits after two percent signs a message id: "%%5023" gives message_id with 5023. An
// empty text is unavailable, and anything else is unsupported.
EventParameter parse_event_parameter(std::span<const std::uint8_t> buffer, std::size_t values_end, std::size_t used,
                                     std::size_t offset) {
  // The longest text accepted is two percent signs and ten digits, 12 units; one more is read to
  // find the closing NUL.
  constexpr std::size_t kReadUnits = 13;
  constexpr std::size_t kMaxUnits = 12;
  EventParameter unsupported;
  used = std::min(used, buffer.size());
  // The offset comes from the event data, so it must be even, lie behind the table of values and
  // fall within the used bytes. This also keeps the subtraction below from wrapping.
  if (offset % 2 != 0 || offset < values_end || offset >= used) return unsupported;
  const std::size_t readable = std::min(kReadUnits, (used - offset) / 2);
  std::array<char16_t, kReadUnits> units{};
  std::size_t length = readable;
  for (std::size_t i = 0; i < readable; ++i) {
    const std::size_t at = offset + 2 * i;
    // Two bytes make one unit, the lower byte first, whatever the byte order of the processor.
    units[i] = static_cast<char16_t>(buffer[at] | (buffer[at + 1] << 8));
    if (units[i] == 0) {
      length = i;
      break;
    }
  }
  // The length still equals the number of units read only if no NUL was met, so the text may have
  // been cut and its digits cannot be relied on.
  if (length == readable) return unsupported;  // no terminating NUL in reach
  if (length == 0) return EventParameter{EventParameterKind::unavailable, 0, false};
  if (length > kMaxUnits) return unsupported;
  std::size_t first = 0;
  EventParameterKind kind = EventParameterKind::number;
  if (length >= 2 && units[0] == u'%' && units[1] == u'%') {
    first = 2;
    kind = EventParameterKind::message_id;
  }
  const std::size_t digits = length - first;
  // Two percent signs with nothing behind them have no digits and are refused here. Ten digits at
  // most also keep the sum far below the limit of 64 bits.
  if (digits < 1 || digits > 10) return unsupported;
  std::uint64_t value = 0;
  for (std::size_t i = first; i < length; ++i) {
    if (units[i] < u'0' || units[i] > u'9') return unsupported;
    value = value * 10 + static_cast<std::uint64_t>(units[i] - u'0');
  }
  // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 does not.
  if (value > 0xFFFFFFFFull) return unsupported;
  return EventParameter{kind, static_cast<std::uint32_t>(value), true};
}

// The return after the switch serves unsupported and also a value outside the enumeration.
std::string_view event_parameter_kind_word(EventParameterKind kind) {
  switch (kind) {
    case EventParameterKind::unavailable: return "unavailable";
    case EventParameterKind::number: return "number";
    case EventParameterKind::message_id: return "message_id";
    case EventParameterKind::unsupported: break;
  }
  return "unsupported";
}

}  // namespace vx::diagnostics::kit

// Entry point with C linkage, so no exception may leave it; what is thrown while collecting or
// writing becomes -1. A null buffer and a malformed time give -1 too, -2 means the document does
// not fit, and a positive result is the number of bytes written.
extern "C" std::int64_t system_snapshot_provider(char* buffer, std::uint64_t capacity) {
  if (buffer == nullptr) return -1;
  try {
    return vx::diagnostics::kit::take_system_snapshot(buffer, capacity);
  } catch (...) {
    return -1;
  }
}
