#include "net/egress/sockets.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_text.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/internal/connect_helpers.h"
#include "net/egress/internal/run_on_thread.h"
#include "net/egress/io_error.h"

namespace vx::egress {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedSocket::~OwnedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool is_fake_ip_destination(const IpAddress& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 198 && (bytes[1] & 0xfe) == 18;
}

Status bind_socket_to_interface(int fd, std::uint32_t interface_index) {
  if (interface_index == 0) {
    return io_error(IoErrorKind::not_found, "direct egress has no physical interface");
  }
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(interface_index, name) == nullptr) {
    // The interface went away under us; a refreshed route names its successor.
    return io_error(IoErrorKind::network_down, "direct egress route is temporarily unavailable");
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return os_io_error(errno);
  }
  return ok_status();
}

namespace internal {

Result<OwnedSocket> open_stream_socket(int family, const std::optional<DirectEgressRoute>& route) {
  OwnedSocket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return os_io_error(errno);
  if (route) VX_TRY(bind_socket_to_interface(socket.get(), route->interface_index));
  return socket;
}

bool wants_route_refresh(const Error& error) {
  if (error.message == "direct egress route is temporarily unavailable") return true;
  switch (io_error_kind_of(error)) {
    case IoErrorKind::network_unreachable:
    case IoErrorKind::host_unreachable:
    case IoErrorKind::network_down:
    case IoErrorKind::addr_not_available:
    case IoErrorKind::timed_out:
      return true;
    default:
      return false;
  }
}

}  // namespace internal

Result<OwnedSocket> bind_physical_udp_socket() {
  OwnedSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return os_io_error(errno);
  if (const auto route = direct_egress_route_state().route()) {
    VX_TRY(bind_socket_to_interface(socket.get(), route->interface_index));
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return os_io_error(errno);
  }
  return socket;
}

namespace {

Error connect_timed_out() { return io_error(IoErrorKind::timed_out, "direct TCP connect timed out"); }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

void report(const EgressObserver& observer, EgressEvent event) {
  if (observer) observer(event);
}

EgressEvent event_for(EgressStage stage, EgressStageResult result, const DirectEgressRoute& route) {
  EgressEvent event;
  event.stage = stage;
  event.result = result;
  event.interface_index = route.interface_index;
  event.route_generation = route.generation;
  event.resolver_port = route.resolver_port;
  return event;
}

struct ForwarderLookup {
  std::string host;
  std::uint16_t port;
  Result<std::vector<IpAddress>> operator()(const internal::CancelFlag&) const {
    return run_dns_forwarder_blocking(host, port);
  }
};

void fill_error(EgressEvent& event, const Error& error) {
  event.error_kind = io_error_kind_of(error);
  if (const auto code = os_error_code_of(error)) {
    event.os_error_domain = OsErrorDomain::posix;
    event.os_error_code = *code;
  }
}

// Connects a nonblocking socket with poll until the deadline.
Status connect_until(int fd, const sockaddr* address, socklen_t length,
                     std::chrono::steady_clock::time_point deadline) {
  if (::connect(fd, address, length) == 0) return ok_status();
  if (errno != EINPROGRESS) return os_io_error(errno);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return os_io_error(ETIMEDOUT);
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return os_io_error(errno);
    if (ready == 0) continue;
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) return os_io_error(errno);
    if (failure != 0) return os_io_error(failure);
    return ok_status();
  }
}

Status set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_io_error(errno);
  return ok_status();
}

}  // namespace

Result<OwnedSocket> direct_connect_with_timeout(std::string_view host, std::uint16_t port,
                                                std::uint64_t timeout_seconds,
                                                std::uint32_t timeout_nanos) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto headroom = steady_clock::time_point::max() - now;
  if (timeout_nanos >= 1'000'000'000u ||
      timeout_seconds > static_cast<std::uint64_t>(duration_cast<seconds>(headroom).count()) - 1) {
    return io_error(IoErrorKind::invalid_input, "connect timeout is too large");
  }
  const auto deadline = now + seconds(timeout_seconds) + nanoseconds(timeout_nanos);
  const auto route = direct_egress_route_state().route();

  std::vector<IpAddress> addresses;
  boost::system::error_code parse_error;
  const auto literal = vx::make_address_whole(host, parse_error);
  if (!parse_error) {
    addresses.push_back(literal);
  } else if (route) {
    VX_ASSIGN_OR_RETURN(addresses, dns_forwarder_query(route->resolver_port, host,
                                                       std::min(deadline, now + kForwarderLookupBudget)));
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = vx::lookup_host(host, {}, &hints, &found);
    if (status != 0 && status != EAI_NONAME && status != EAI_NODATA) {
      return io_error(IoErrorKind::other,
                      std::string("failed to lookup address information: ") + ::gai_strerror(status));
    }
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof(sockaddr_in6)));
      addresses.push_back(endpoint.address());
    }
    if (found) ::freeaddrinfo(found);
  }
  if (addresses.empty()) return io_error(IoErrorKind::invalid_input, "could not resolve to any address");

  std::optional<Error> last;
  for (const auto& address : addresses) {
    if (route && is_fake_ip_destination(address)) {
      last = io_error(IoErrorKind::permission_denied, "refusing fake-ip destination");
      continue;
    }
    const tcp::endpoint endpoint(address, port);
    auto socket = internal::open_stream_socket(endpoint.protocol().family(), route);
    if (!socket.ok()) {
      last = std::move(socket).error();
      continue;
    }
    auto connected = connect_until(socket->get(), endpoint.data(), static_cast<socklen_t>(endpoint.size()), deadline);
    if (connected.ok()) {
      VX_TRY(set_blocking(socket->get()));
      return std::move(socket).value();
    }
    last = std::move(connected).error();
    if (steady_clock::now() >= deadline) break;
  }
  if (route && last && internal::wants_route_refresh(*last)) request_egress_refresh();
  return *last;
}

asio::awaitable<Result<tcp::socket>> direct_tcp_connect(std::string host, std::uint16_t port,
                                                        DirectEgressRoute route, EgressObserver observer,
                                                        std::chrono::milliseconds connect_timeout) {
  auto executor = co_await asio::this_coro::executor;
  if (route.interface_index == 0) {
    co_return io_error(IoErrorKind::not_found, "direct egress has no physical interface");
  }

  std::vector<IpAddress> addresses;
  boost::system::error_code parse_error;
  const auto literal = vx::make_address_whole(host, parse_error);
  if (!parse_error) {
    addresses.push_back(literal);
  } else {
    if (route.resolver_port == 0) {
      co_return io_error(IoErrorKind::network_down, "direct egress route is temporarily unavailable");
    }
    const auto started = std::chrono::steady_clock::now();
    report(observer, event_for(EgressStage::dns_lookup, EgressStageResult::begun, route));
    // A named operand: g++ 12 copies brace-made temporaries in co_await bitwise.
    ForwarderLookup lookup{host, route.resolver_port};
    auto resolved = co_await internal::run_on_thread<Result<std::vector<IpAddress>>>(std::move(lookup));
    EgressEvent done = event_for(EgressStage::dns_lookup,
                                 resolved.ok() ? EgressStageResult::succeeded
                                 : io_error_kind_of(resolved.error()) == IoErrorKind::timed_out
                                     ? EgressStageResult::timed_out
                                     : EgressStageResult::failed,
                                 route);
    done.duration_ms = elapsed_ms(started);
    if (resolved.ok()) {
      done.resolved_count = static_cast<std::uint32_t>(resolved->size());
    } else {
      fill_error(done, resolved.error());
    }
    report(observer, done);
    if (!resolved.ok()) co_return std::move(resolved).error();
    addresses = std::move(resolved).value();
  }

  std::vector<IpAddress> allowed;
  for (const auto& address : addresses) {
    if (!is_fake_ip_destination(address)) allowed.push_back(address);
  }
  if (allowed.empty()) {
    if (!addresses.empty()) co_return io_error(IoErrorKind::permission_denied, "refusing fake-ip destination");
    co_return io_error(IoErrorKind::not_found, "no address to connect");
  }

  std::optional<Error> last;
  for (std::size_t index = 0; index < allowed.size(); ++index) {
    const tcp::endpoint endpoint(allowed[index], port);
    EgressEvent begun = event_for(EgressStage::tcp_connect, EgressStageResult::begun, route);
    begun.candidate = allowed[index];
    begun.candidate_index = static_cast<std::uint32_t>(index);
    begun.candidate_count = static_cast<std::uint32_t>(allowed.size());
    report(observer, begun);
    const auto started = std::chrono::steady_clock::now();
    EgressEvent done = begun;

    auto opened = internal::open_stream_socket(endpoint.protocol().family(), route);
    if (!opened.ok()) {
      last = std::move(opened).error();
      done.result = EgressStageResult::failed;
      fill_error(done, *last);
      done.duration_ms = elapsed_ms(started);
      report(observer, done);
      continue;
    }
    tcp::socket socket(executor);
    boost::system::error_code assign_error;
    socket.assign(endpoint.protocol(), opened->release(), assign_error);
    if (assign_error) {
      last = os_io_error(assign_error.value());
      continue;
    }
    asio::steady_timer timer(executor, connect_timeout);
    auto outcome = co_await (socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    done.duration_ms = elapsed_ms(started);
    if (outcome.index() == 0) {
      const auto [error] = std::get<0>(outcome);
      if (!error) {
        done.result = EgressStageResult::succeeded;
        report(observer, done);
        co_return std::move(socket);
      }
      last = os_io_error(error.value());
      done.result = EgressStageResult::failed;
    } else {
      last = connect_timed_out();
      done.result = EgressStageResult::timed_out;
    }
    fill_error(done, *last);
    report(observer, done);
  }
  co_return *last;
}

asio::awaitable<Result<tcp::socket>> connect_socket_addr(tcp::endpoint endpoint, EgressObserver observer) {
  auto executor = co_await asio::this_coro::executor;
  auto plain_connect = [&](tcp::endpoint target) -> asio::awaitable<Result<tcp::socket>> {
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (error) co_return os_io_error(error.value());
    co_return std::move(socket);
  };

  if (!direct_egress_route_state().route()) co_return co_await plain_connect(endpoint);
  const std::string host = endpoint.address().to_string();
  const std::uint16_t port = endpoint.port();
  auto route = direct_egress_route_state().route();
  if (!route) co_return co_await plain_connect(tcp::endpoint(asio::ip::make_address(host), port));

  const std::uint64_t generation = route->generation;
  auto first = co_await direct_tcp_connect(host, port, *route, observer);
  if (first.ok()) co_return first;
  request_egress_refresh();
  if (co_await wait_for_route_refresh(generation)) {
    route = direct_egress_route_state().route();
    if (route) co_return co_await direct_tcp_connect(host, port, *route, observer);
  }
  co_return first;
}

}  // namespace vx::egress
