#pragma once
// The native system snapshot: one compact JSON document (at most 65,536
// bytes) about the machine, the process, its main window, the network and the
// desktop service, made afresh at every call. It names nothing: adapters,
// tunnel devices and DNS servers by 1-based aliases, addresses by class.
// Every section carries a status word, so a partial document is complete.
//
// Called on any thread, several at once. The only state kept between calls is
// the process's last eight resource samples.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// The flat entry the diagnostics register: the document's length, -2 when it
// does not fit `capacity` (nothing written), -1 for a null buffer or a fault.
std::int64_t system_snapshot_provider(char* buffer, std::uint64_t capacity);
}

namespace vx::diagnostics::kit {

enum class SnapshotStatus : std::uint32_t {
  ok = 0,
  unsupported = 1,
  permission_denied = 2,
  read_error = 3,
  unavailable = 4,
  truncated = 5,
};
std::string_view status_word(std::uint32_t code);
// An errno of a failed read as a status; `missing_is_unavailable` for reads
// where a missing file means "nothing configured".
SnapshotStatus classify_errno(int error, bool missing_is_unavailable);

inline constexpr std::size_t kSnapshotByteLimit = 65536;
inline constexpr std::size_t kHistoryCapacity = 8;

// What the window layer reports of one top-level window of the process.
struct WindowFacts {
  bool visible = false;
  bool minimized = false;
  std::uint32_t dpi = 0;  // 0: unknown
  std::optional<std::array<std::uint64_t, 2>> client;  // width, height
  std::optional<std::array<std::uint64_t, 2>> outer;
  std::optional<std::array<std::uint64_t, 2>> work_area;
};

// Where the probes look; set once by the host before registering, read under
// a lock at every call. Empty members mean the machine's own.
struct SnapshotSources {
  std::u16string scope;  // the desktop service's name; empty: no service section
  std::function<std::vector<WindowFacts>()> windows;  // the process's top-level windows
  std::filesystem::path resolv_conf;                  // /etc/resolv.conf
  std::filesystem::path service_state_dir;            // the service manager's state folder
  std::filesystem::path event_log_dir;                // the event log beside the service manager's
  std::filesystem::path data_dir;                     // the local data folder (free disk)
  std::filesystem::path tun_version;                  // /sys/module/tun/version
};
void set_snapshot_sources(SnapshotSources sources);
void set_snapshot_scope(std::u16string scope);
// Only the window layer's facts (the host, once its main window exists; an
// empty function when the window goes). The function runs on the snapshot's
// caller, outside the sources' lock, so it must stay callable after its
// removal (the host's reads a detachable cell).
void set_snapshot_windows(std::function<std::vector<WindowFacts>()> windows);
std::u16string snapshot_scope();

// "default_all", "split_lower", "split_upper", "other".
std::string_view route_purpose(const std::array<std::uint8_t, 16>& destination, bool ipv6, std::uint32_t prefix);
// "other", "private", "link_local", "loopback", "multicast", "unspecified".
std::string_view address_category(const std::array<std::uint8_t, 16>& address, bool ipv6);
bool is_snapshot_timestamp(std::string_view text);

// One string parameter of a rendered service event: what it names and, for a
// number or a message id, its value. Rendered strings are UTF-16 (little
// endian) inside the render buffer, after its value slots.
enum class EventParameterKind : std::uint8_t { unavailable = 0, number = 1, message_id = 2, unsupported = 3 };
struct EventParameter {
  EventParameterKind kind = EventParameterKind::unsupported;
  std::uint32_t value = 0;
  bool present = false;  // true exactly for number and message_id
};
// `buffer` is the render buffer, `used` the bytes the render filled (capped at
// the buffer), `values_end` the end of the value slots, `offset` where the
// string starts. Reads nothing outside [values_end, used).
EventParameter parse_event_parameter(std::span<const std::uint8_t> buffer, std::size_t values_end, std::size_t used,
                                     std::size_t offset);
std::string_view event_parameter_kind_word(EventParameterKind kind);

// Tests start from a fresh process's history.
void reset_resource_history_for_testing();

}  // namespace vx::diagnostics::kit
