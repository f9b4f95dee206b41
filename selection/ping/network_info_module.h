#pragma once
// The "NetworkInfo" native module: what kind of link is up and whether IPv6
// is there (getNetworkState), whether any of a list of hosts and ports takes
// a TCP connection in time (checkTcpConnectivity), and the carrier (always
// empty here). Each query runs on a bounded worker queue of its own.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "modules/module_registry.h"
#include "modules/native_module.h"
#include "platform/network_interfaces.h"

namespace vx::ping {

inline constexpr std::string_view kNetworkInfoModuleName = "NetworkInfo";

modules::ModuleDefinition make_network_info_module(const modules::ModuleContext& context);
modules::PackageProvider network_info_package_provider();

struct NetworkState {
  std::string type = "unknown";  // "wifi", "ethernet" or "unknown"
  bool is_connected = false;     // an interface other than loopback is up
  bool supports_ipv6 = false;    // such an interface has an IPv6 address
};

// The rule over a list of interfaces: wifi wins over ethernet; loopback never
// counts (it is always up with ::1).
NetworkState network_state_of(const std::vector<platform::NetworkInterface>& interfaces);
// The state of the calling thread's namespace; failures carry the message
// "NETWORK_INFO_E_ADAPTERS: <os error number>".
Result<NetworkState> readNetworkState(const std::filesystem::path& sysfs_root = platform::kSysfsNetRoot);

// One deadline of `timeout_ms` for the whole check; hosts in order, each
// with the ports in order, each resolved address in the resolver's order.
// True at the first connection; false when none connects in time. Failures
// carry the "NETWORK_INFO_E_..." messages. A check also ends, answering
// false, once `running` (when given) reads false: the module that asked for
// it was torn down.
Result<bool> probeTcpConnectivity(double timeout_ms, const std::vector<std::string>& hosts,
                                  const std::vector<double>& ports, const std::atomic<bool>* running = nullptr);

}  // namespace vx::ping
