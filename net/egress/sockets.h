#pragma once
// Sockets that leave outside the tunnel: while a direct egress route is held
// they are tied to its physical interface (SO_BINDTODEVICE), otherwise they
// are ordinary sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "net/egress/events.h"
#include "net/egress/route_state.h"

namespace vx::egress {

// Sole owner of a socket descriptor.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(int fd) : fd_(fd) {}
  OwnedSocket(OwnedSocket&& other) noexcept : fd_(other.release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept;
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kDefaultDirectConnectTimeout{10000};

// 198.18.0.0/15, where the tunnel hands out fake addresses; never IPv6.
bool is_fake_ip_destination(const IpAddress& address);

// Blocking IPv4 UDP socket on 0.0.0.0 port 0, close-on-exec, tied to the
// route's interface while a route is held.
Result<OwnedSocket> bind_physical_udp_socket();

// Resolves `host` (through the forwarder while a route is held) and connects
// within the time-out, outside the tunnel. Blocking.
Result<OwnedSocket> direct_connect_with_timeout(std::string_view host, std::uint16_t port,
                                                std::uint64_t timeout_seconds,
                                                std::uint32_t timeout_nanos);

// Connects a TCP socket tied to the route's interface. `host` is an IP text
// or a name resolved through the route's forwarder.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> direct_tcp_connect(
    std::string host, std::uint16_t port, DirectEgressRoute route, EgressObserver observer = {},
    std::chrono::milliseconds connect_timeout = kDefaultDirectConnectTimeout);

// Connects to one address, bypassing the tunnel while a route is held; after
// a failed direct connect it asks for a fresh route and tries once more when
// one arrives. No time limit of its own: callers bound it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_socket_addr(
    boost::asio::ip::tcp::endpoint endpoint, EgressObserver observer = {});

// Ties a socket to an interface by index; the text of the failure otherwise.
Status bind_socket_to_interface(int fd, std::uint32_t interface_index);

}  // namespace vx::egress
