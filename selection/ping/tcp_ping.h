#pragma once
// The TCP ping: how long opening a TCP connection to one target takes. The
// host is resolved once (through the direct-egress forwarder while a route is
// held, else the system resolver), then the attempts run one after another,
// each connecting to the first address that accepts, timed on the monotonic
// clock and closed at once. Connects go through the direct egress, so while
// the tunnel is up they measure the line and not the tunnel.
//
// One awaitable operation, run on the caller's event loop; dropping it (a
// terminal cancellation) ends it at its next suspension point.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace vx::ping {

inline constexpr std::uint32_t kMaxPingAttempts = 10'000'000;

struct PingRequest {
  std::string host;             // name, IPv4 literal or IPv6 literal (brackets allowed); white space around it allowed
  std::uint16_t port = 0;       // 0 is refused
  std::uint32_t count = 0;      // attempts: 0 becomes 1, above kMaxPingAttempts becomes kMaxPingAttempts
  std::uint64_t timeout_ms = 0; // limit of the resolution and of every single connect
};

// One entry per attempt: its connect time in milliseconds, or none when it failed.
using AttemptTimes = std::vector<std::optional<double>>;

struct PingStats {
  std::uint32_t success_count = 0;  // at least 1
  AttemptTimes attempts;            // total_attempts entries
  std::optional<double> jitter_ms;  // measure_ping_jitter(attempts)
  double average_ms = 0;            // over the successful attempts
  double loss_rate = 0;             // failed share, 0..1
  boost::asio::ip::tcp::endpoint resolved;  // reached by the last successful attempt
  std::uint32_t total_attempts = 0;
};

// Completes with the statistics when at least one attempt connected, else
// with the last error (codes: "invalid_port", "empty_host", "fake_ip",
// "resolve_timeout", "resolver_worker_failed", "resolve_failed",
// "no_address", "ipv6_unreachable", "connect_failed", "connect_timeout").
boost::asio::awaitable<Result<PingStats>> tcp_ping_host(PingRequest request);

// Mean absolute deviation of the finite, non-negative times (two at least).
std::optional<double> measure_ping_jitter(const AttemptTimes& attempts);

// Whether IPv6 addresses may be tried now: yes while IPv6 answers; after three
// unreachable reports in a row only every 16th attempt tries it again, until an
// IPv6 connect succeeds.
bool ipv6_attempts_allowed();
void report_ipv6_unreachable();
// An IPv6 connect succeeded.
void note_ipv6_reachable();

// 1.2.3.4:80 or [2001:db8::1]:443.
std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint);
// The IP a ping reached as its records write it: dotted IPv4, or IPv6 in its
// RFC 5952 form without a zone (a link-local address from the resolver
// carries one: "fe80::1", not "fe80::1%eth0").
std::string ip_text(const boost::asio::ip::address& address);
// A connect's time in milliseconds: (whole seconds + nanoseconds / 1e9) x 1000.
// Every time the ping reports is made this way, so the same elapsed time
// gives the same number, to its last bit, wherever it is written.
double connect_time_ms(std::chrono::nanoseconds elapsed);
// Saturating: a limit in milliseconds as a monotonic deadline from `now`.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::uint64_t timeout_ms);

}  // namespace vx::ping
