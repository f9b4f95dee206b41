#pragma once
// The engine's notion of the current network: listener sessions, the last
// applied snapshot and the connectivity probe. The epoch and the lock live
// in engine.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vx::dns {

struct NetworkSnapshot {
  std::string type;
  bool is_connected = false;
  std::string network_id;
  bool operator==(const NetworkSnapshot&) const = default;
};

struct NetworkChange {
  NetworkSnapshot snapshot;
  std::uint64_t network_version = 0;
  bool reconnected = false;
};

// Guarded by the network-monitor lock.
struct NetworkSessions {
  std::uint64_t last_session_id = 0;
  std::map<std::uint64_t, std::optional<NetworkSnapshot>> sessions;
  std::optional<NetworkSnapshot> last_applied;
};
NetworkSessions& network_sessions_locked();

std::uint64_t current_network_version();
// "network session exhausted" at the maximum.
std::uint64_t begin_network_session();
void end_network_session(std::uint64_t id);
// Nothing when the session is unknown or the report repeats its last one.
std::optional<NetworkChange> apply_network_change(std::uint64_t id, NetworkSnapshot snapshot);

struct NetworkProbeResult {
  std::string type;
  bool is_connected = false;
};
NetworkProbeResult probe_network();

// Connects a UDP socket to the first address of "host:port" ("[v6]:port"
// for IPv6 literals) that accepts; sends nothing.
Status udp_connect_to(int fd, std::string_view target);

}  // namespace vx::dns
