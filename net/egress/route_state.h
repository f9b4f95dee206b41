#pragma once
// The process-wide state of the physical-interface route. While the tunnel is
// up the runtime session publishes a route here; everything that must bypass
// the tunnel reads it, copies what it needs and releases the lock at once.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vx::egress {

struct DirectEgressRoute {
  std::uint16_t resolver_port = 0;   // local port of the direct-egress DNS forwarder
  std::uint64_t generation = 0;      // changes with every published route
  std::uint32_t interface_index = 0; // the physical interface; 0 while unknown

  bool operator==(const DirectEgressRoute&) const = default;
};

// The flat form that the discovery and health checks read: active is 1 while a
// route is held.
struct EgressRouteSnapshot {
  std::uint8_t active = 0;
  std::uint32_t interface_index = 0;
  std::uint16_t resolver_port = 0;
  std::uint64_t generation = 0;

  // Usable: no direct egress in use, or an active route with both an interface
  // and a forwarder.
  bool usable() const { return active == 0 || (interface_index != 0 && resolver_port != 0); }
};

class DirectEgressRouteState {
 public:
  std::optional<DirectEgressRoute> route() const;
  void publish(std::optional<DirectEgressRoute> route);
  void request_refresh();
  // Reads and clears the refresh flag in one step.
  bool take_refresh_request();

 private:
  mutable std::mutex mutex_;
  std::optional<DirectEgressRoute> route_;
  bool refresh_requested_ = false;
};

// The one instance, created on first use.
DirectEgressRouteState& direct_egress_route_state();

void publish_direct_egress_route(std::optional<DirectEgressRoute> route);
void request_egress_refresh();
bool take_egress_refresh_request();
EgressRouteSnapshot read_egress_route_state();

// The bridge's last start failure, shown by getLastError.
std::optional<std::string> load_last_failure_text();
void store_last_failure_text(std::optional<std::string> text);

// Looks for a held route whose generation differs from `generation` for up to
// 200 ms, every 20 ms on the event-loop timer; never fails.
boost::asio::awaitable<bool> wait_for_route_refresh(std::uint64_t generation);
// The same wait for callers on a plain thread.
bool wait_for_route_refresh_blocking(std::uint64_t generation);

}  // namespace vx::egress
