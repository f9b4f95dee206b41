#pragma once
// The platform network monitor: watches the kernel's links, addresses and
// routes over rtnetlink and describes the current connection after every
// batch of notifications, as the DNS engine's network sessions expect it.
//
// The description: the connection is the interface of the default route
// (IPv4 first, then IPv6, lowest metric); without one the machine is "none",
// not connected, with an empty network id. type: "none" when that interface
// is not up and running, else its kind ("wifi", "cellular", "ethernet",
// "unknown"). networkId: interface name, ":", its adapter id, then ":" and
// each entry in byte order: "<adapter id>:<name>" of every up and running
// interface and "<adapter id>:<address>" of every address of those
// interfaces (loopback left out).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/network_interfaces.h"

namespace vx::platform {

struct NetworkDescription {
  std::string type;
  bool is_connected = false;
  std::string network_id;
  bool operator==(const NetworkDescription&) const = default;
};

// "{8-4-4-4-12}", lower-case hex: the first 16 bytes of SHA-256 over the
// link's MAC text, or over its name when it has no MAC.
std::string adapter_id(const NetworkInterface& link);

NetworkDescription describe_network(const std::vector<NetworkInterface>& interfaces,
                                    std::optional<unsigned> default_route_index);

// The interface index of the default route in the calling thread's network
// namespace, if any.
Result<std::optional<unsigned>> default_route_interface();

Result<NetworkDescription> read_network_description(
    const std::filesystem::path& sysfs_root = std::filesystem::path(kSysfsNetRoot));

using NetworkChangeCallback = std::function<void(const std::string& type, bool is_connected,
                                                 const std::string& network_id)>;

// Constructing starts the watching on a thread of its own ("net-monitor", in
// the network namespace of the constructing thread) and reports the initial
// description before start() returns; destroying stops it. The callback
// runs on the monitor thread, one call at a time; a description that cannot
// be read is skipped silently.
class NetworkMonitor {
 public:
  static Result<std::unique_ptr<NetworkMonitor>> start(
      NetworkChangeCallback callback, std::filesystem::path sysfs_root = std::filesystem::path(kSysfsNetRoot));
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  struct State;

 private:
  explicit NetworkMonitor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform
