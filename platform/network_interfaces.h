#pragma once
// The machine's network interfaces as the kernel reports them right now:
// getifaddrs for names, indexes, flags, hardware types and addresses and IP
// addresses, and the sysfs class folder for wireless and mobile links. The
// sysfs root is a parameter so tests can describe links the machine lacks (a
// wireless card). getifaddrs reads the network namespace of the calling
// thread, sysfs that of its mount; callable from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::platform {

enum class InterfaceKind { unknown, ethernet, wifi, cellular };

// "unknown", "ethernet", "wifi" or "cellular".
std::string_view interface_kind_name(InterfaceKind kind);

struct InterfaceAddress {
  bool ipv6 = false;
  std::string address;           // text form; IPv6 as RFC 5952 (inet_ntop), no zone
  unsigned prefix_length = 0;    // leading one bits of the netmask
  std::uint32_t scope_id = 0;    // IPv6 zone (the interface index of link-local addresses), else 0
};

struct NetworkInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;        // administratively up (IFF_UP)
  bool running = false;   // operationally up: carrier present (IFF_RUNNING)
  bool loopback = false;  // IFF_LOOPBACK
  InterfaceKind kind = InterfaceKind::unknown;
  // Hardware address as lowercase hex pairs joined by ':'; empty when the
  // link has none (a TUN device).
  std::string mac;
  std::vector<InterfaceAddress> addresses;  // in the kernel's order
};

inline constexpr std::string_view kSysfsNetRoot = "/sys/class/net";

// Every interface of the calling thread's network namespace, by ascending
// index. The kind: a "wireless" folder or DEVTYPE=wlan in "uevent" under
// `<sysfs_root>/<name>` is wifi, DEVTYPE=wwan there cellular; otherwise the
// kernel's hardware type ARPHRD_ETHER (1) is ethernet (veth and bridges
// included) and anything else unknown. Fails only when the kernel refuses the
// list (code "interfaces_unavailable").
Result<std::vector<NetworkInterface>> read_network_interfaces(
    const std::filesystem::path& sysfs_root = std::filesystem::path(kSysfsNetRoot));

}  // namespace vx::platform
