/*
 * Tracks network sessions, decides when a reported change makes the engine's state stale, and
 * probes whether a UDP route exists. A snapshot is compared first with the session's own previous
 * one, then with the last one applied by any session; a difference from the latter advances the
 * epoch and clears engine state. Session data is read and written under the network monitor lock.
 * The probe does not take that lock and works on sockets of its own.
 */
#include "net/dns/internal/network.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "common/ip_text.h"
#include "net/dns/dns.h"
#include "net/dns/internal/engine.h"
#include "net/egress/io_error.h"
#include "net/egress/sockets.h"

namespace vx::dns {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// "host:port" or "[v6]:port" into the host and port texts.
bool split_target(std::string_view target, std::string& host, std::string& port) {
  // Splitting at the last colon leaves the colons of a bracketed IPv6 host alone: "[::1]:53" gives
  // host "::1" and port "53". An empty host or port is refused, but the port text is not checked
  // here.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == target.size()) return false;
  std::string_view host_part = target.substr(0, colon);
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  host = std::string(host_part);
  port = std::string(target.substr(colon + 1));
  return !host.empty();
}

Result<std::unique_ptr<addrinfo, AddrInfoFree>> socket_addresses(std::string_view target, bool passive) {
  std::string host, port;
  if (!split_target(target, host, port)) {
    return egress::io_error(egress::IoErrorKind::invalid_input, "invalid socket address");
  }
  addrinfo hints{};
  // One socket type in the hints keeps the list from repeating each address for stream and raw
  // sockets.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  boost::system::error_code ec;
  vx::make_address_whole(host, ec);
  if (!ec) hints.ai_flags |= AI_NUMERICHOST;  // a literal is used as it is
  addrinfo* found = nullptr;
  const int rc = vx::lookup_host(host, port, &hints, &found);
  // Takes ownership before rc is checked, so the list is freed on every return path.
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (rc != 0 || !list) {
    return egress::io_error(egress::IoErrorKind::other, "could not resolve to any addresses");
  }
  return list;
}

bool local_address_readable(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
}

}  // namespace

std::uint64_t begin_network_session() {
  auto monitor = lock_network_monitor();
  auto& sessions = network_sessions_locked();
  // Ids are not reused: at the maximum this throws before anything is changed, instead of wrapping
  // to an id that may still be open.
  if (sessions.last_session_id == std::numeric_limits<std::uint64_t>::max()) {
    throw EngineFault("network session exhausted");
  }
  const std::uint64_t id = ++sessions.last_session_id;
  // The empty value marks a session that has not reported a snapshot yet.
  sessions.sessions.emplace(id, std::nullopt);
  return id;
}

// An unknown id is ignored. The last applied snapshot stays, so the next session is still compared
// with it.
void end_network_session(std::uint64_t id) {
  auto monitor = lock_network_monitor();
  network_sessions_locked().sessions.erase(id);
}

std::optional<NetworkReport> last_network_report() {
  auto monitor = lock_network_monitor();
  const auto& last = network_sessions_locked().last_applied;
  if (!last) return std::nullopt;
  return NetworkReport{last->is_connected};
}

std::optional<NetworkChange> apply_network_change(std::uint64_t id, NetworkSnapshot snapshot) {
  auto monitor = lock_network_monitor();
  auto& sessions = network_sessions_locked();
  auto it = sessions.sessions.find(id);
  if (it == sessions.sessions.end()) return std::nullopt;
  if (it->second && *it->second == snapshot) return std::nullopt;
  // The very first snapshot has nothing to differ from and leaves the epoch alone. If session 1
  // applies A and session 2 then applies A, session 2 gets a change with the same version; when it
  // applies B, the epoch advances.
  if (sessions.last_applied && *sessions.last_applied != snapshot) {
    advance_network_epoch_locked();
    clear_engine_state_locked();
  }
  // Read before the assignment below, which would make it true for a first report as well.
  const bool had_snapshot = it->second.has_value();
  it->second = snapshot;
  sessions.last_applied = snapshot;
  NetworkChange change;
  change.network_version = network_epoch_locked();
  change.reconnected = had_snapshot && snapshot.is_connected;
  change.snapshot = std::move(snapshot);
  return change;
}

// Connecting a UDP socket sends no packet; it sets the peer and makes the kernel choose a route
// and local address. Addresses are tried in list order, and the last error is returned if all
// fail. The caller keeps ownership of fd.
Status udp_connect_to(int fd, std::string_view target) {
  VX_ASSIGN_OR_RETURN(auto list, socket_addresses(target, false));
  std::optional<Error> last;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0) return ok_status();
    last = egress::os_io_error(errno);
  }
  if (last) return *last;
  return egress::io_error(egress::IoErrorKind::other, "could not resolve to any addresses");
}

// Tries IPv4 on a physical socket first, then IPv6 on a socket bound to the wildcard address. Both
// targets are literals, so no name lookup is needed. Success shows a usable route, not that the
// server answers.
NetworkProbeResult probe_network() {
  bool connected = false;
  if (auto socket = egress::bind_physical_udp_socket(); socket.ok()) {
    connected = udp_connect_to(socket->get(), "8.8.8.8:53").ok() && local_address_readable(socket->get());
  }
  if (!connected) {
    if (auto list = socket_addresses("[::]:0", true); list.ok()) {
      for (const addrinfo* entry = list->get(); entry && !connected; entry = entry->ai_next) {
        egress::OwnedSocket socket(::socket(entry->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket.valid() || ::bind(socket.get(), entry->ai_addr, entry->ai_addrlen) != 0) continue;
        connected = udp_connect_to(socket.get(), "[2001:4860:4860::8888]:53").ok() &&
                    local_address_readable(socket.get());
        break;  // the first socket that binds decides
      }
    }
  }
  return connected ? NetworkProbeResult{"unknown", true} : NetworkProbeResult{"none", false};
}

}  // namespace vx::dns
