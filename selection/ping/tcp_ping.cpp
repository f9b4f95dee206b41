/*
 * Times TCP connects to one host: the name is resolved once, then each attempt walks the addresses
 * until one connects, and the times become an average, jitter and loss rate. The direct-egress
 * route state picks the path: with a route, names go to the forwarder and connects through egress;
 * without one, the system resolver and a plain socket are used. The lookup and every single
 * connect have their own time limit of the same length. IPv6 reachability is shared by all pings
 * in the process, so failures in one ping can make later ones skip IPv6 addresses.
 */
#include "selection/ping/tcp_ping.h"

#include <netdb.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/ip_text.h"
#include "common/saturating_time.h"
#include "common/utf8.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/io_error.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"
#include "selection/ping/blocking.h"

namespace vx::ping {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<tcp::endpoint>;

namespace {

// The ping's own texts.
constexpr std::string_view kPortText = "invalid port 0";
constexpr std::string_view kEmptyHostText = "empty host";
constexpr std::string_view kFakeIpText = "refusing fake-ip destination";
constexpr std::string_view kResolveTimeoutText = "name resolution timed out";
constexpr std::string_view kWorkerFailureText = "name lookup worker failed";
constexpr std::string_view kLookupFailureText = "name lookup failed";
constexpr std::string_view kNoAddressText = "name lookup found no address";
constexpr std::string_view kEmptyListText = "the direct-egress forwarder returned no address";
constexpr std::string_view kIpv6OnlyText = "the host has only IPv6 addresses and IPv6 is unreachable";
constexpr std::string_view kConnectPhrase = "connect to";
constexpr std::string_view kConnectFailedPhrase = "failed";
constexpr std::string_view kTimeoutPhrase = "timed out";
constexpr std::string_view kTimeoutDetail = "no answer within the time limit";

// How many unreachable reports in a row turn IPv6 off, and how often it is
// tried again while off.
constexpr std::uint32_t kIpv6FailureLimit = 3;
constexpr std::uint32_t kIpv6RetryEvery = 16;

// `failures` counts unreachable reports since the last IPv6 connect that worked;
// `consults_while_off` counts how often IPv6 was asked for while it is off, which decides when it
// gets another try.
struct Ipv6Reachability {
  std::atomic<bool> reachable{true};
  std::atomic<std::uint32_t> failures{0};
  std::atomic<std::uint32_t> consults_while_off{0};
};

Ipv6Reachability& ipv6_state() {
  static Ipv6Reachability state;
  return state;
}

// Attempts that make no connect still give way this often, so a huge count
// can be dropped and does not hold the event loop.
constexpr std::uint32_t kYieldEvery = 1024;

// Blocks its thread, so resolve() runs it through run_blocking rather than on the event loop. The
// addresses keep the resolver's order, which is also the order the attempts try them in.
Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int status = vx::lookup_host(host, service, &hints, &list);
  if (status != 0) {
    // Only EAI_SYSTEM leaves the reason in errno; the other codes have their own texts.
    const std::string reason = status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status);
    return make_error("resolve_failed", std::string(kLookupFailureText) + ": " + reason);
  }
  Endpoints endpoints;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
      std::memcpy(bytes.data(), &in->sin_addr, 4);
      endpoints.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      // The scope id names the interface of a link-local address; without it such an address could
      // not be connected to.
      endpoints.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  // Entries of other families are skipped above, so a lookup that succeeded can still leave
  // nothing to connect to.
  if (endpoints.empty()) return make_error("no_address", std::string(kNoAddressText));
  return endpoints;
}

// Turns the host into endpoints, and a success always holds at least one. The route is read once,
// so the fake-ip check and the choice of resolver agree even if the route changes during the
// lookup. Fake-ip literals are refused only while there is a route.
asio::awaitable<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  const auto route = egress::direct_egress_route_state().route();
  if (auto literal = vx::parse_ip_literal(host)) {
    if (route && egress::is_fake_ip_destination(*literal)) co_return make_error("fake_ip", std::string(kFakeIpText));
    co_return Endpoints{tcp::endpoint(*literal, port)};
  }
  if (route) {
    const std::uint16_t resolver_port = route->resolver_port;
    // Named, not a temporary inside the co_await: g++ 12 mishandles temporaries
    // with captures that live across a suspension.
    std::function<Result<std::vector<egress::IpAddress>>()> lookup = [host, resolver_port] {
      return egress::run_dns_forwarder_blocking(host, resolver_port);
    };
    auto waiting = run_blocking(std::move(lookup));
    // The answer has two layers: the outer result tells whether the worker ran, the inner one
    // whether the lookup itself succeeded. Each failure gets its own error.
    auto answer = co_await std::move(waiting);
    if (!answer.ok()) {
      co_return make_error("resolver_worker_failed", std::string(kWorkerFailureText) + ": " + answer.error());
    }
    auto& addresses = answer.value();
    if (!addresses.ok()) co_return addresses.error();
    if (addresses->empty()) co_return make_error("no_address", std::string(kEmptyListText));
    Endpoints endpoints;
    for (const auto& address : *addresses) endpoints.emplace_back(address, port);
    co_return endpoints;
  }
  // The lambda copies the host and port, so the lookup does not lean on this coroutine's frame.
  std::function<Result<Endpoints>()> lookup = [host, port] { return system_lookup(host, port); };
  auto waiting = run_blocking(std::move(lookup));
  auto answer = co_await std::move(waiting);
  if (!answer.ok()) {
    co_return make_error("resolver_worker_failed", std::string(kWorkerFailureText) + ": " + answer.error());
  }
  co_return std::move(answer).value();
}

// A set `elapsed_ms` means the connect succeeded and `error` is not read; otherwise `error` says
// why it failed.
struct AttemptOutcome {
  std::optional<double> elapsed_ms;
  Error error;
};

// The operation raced against a deadline on the event-loop timer, the
// operation driven first: one that finished in the turn the deadline came
// wins, when `settled` tells its result from one that the deadline's
// cancellation made. None when the deadline came first. Operands are named,
// never temporaries inside the co_await: g++ 12 mishandles temporaries that
// live across a suspension.
template <typename T, typename Settled>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, Clock::time_point deadline, Settled settled) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, deadline);
  // Results need not be default-constructible: the race carries an optional.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  // Operation 0 is the work and operation 1 the timer. The first to finish cancels the other, but
  // the group completes only when both have ended, so no work is still running when this returns.
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, wrapped(std::move(work)), asio::deferred),
                                                       limit.async_wait(asio::deferred));
  auto race = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, failure, value, expiry] = co_await std::move(race);
  (void)expiry;
  // An exception is passed on only when the work ended first; one that follows the deadline is
  // taken as the effect of its cancellation and becomes none.
  if (order[0] == 0 && failure) std::rethrow_exception(failure);
  // If the timer came first but a connect still ended well in that turn, the order starts with 1,
  // `settled` says true and the socket is returned. A connect that ended with an error in the same
  // position counts as timed out.
  if (order[0] == 0 || (!failure && value && settled(*value))) co_return std::move(value);
  co_return std::nullopt;
}

// Only a "network unreachable" error on an IPv6 address counts towards turning IPv6 off. A refused
// connect does not, since it says nothing against the IPv6 network as a whole.
AttemptOutcome connect_failure(const tcp::endpoint& endpoint, const Error& error) {
  if (endpoint.address().is_v6() && egress::os_error_code_of(error) == ENETUNREACH) report_ipv6_unreachable();
  return AttemptOutcome{std::nullopt, make_error("connect_failed", std::string(kConnectPhrase) + " " +
                                                                       socket_address_text(endpoint) + " " +
                                                                       std::string(kConnectFailedPhrase) + ": " +
                                                                       error.message)};
}

AttemptOutcome connect_timeout(const tcp::endpoint& endpoint) {
  return AttemptOutcome{std::nullopt, make_error("connect_timeout", std::string(kConnectPhrase) + " " +
                                                                        socket_address_text(endpoint) + " " +
                                                                        std::string(kTimeoutPhrase) + ": " +
                                                                        std::string(kTimeoutDetail))};
}

// The end time is read here, after the callers have closed the socket, so the result covers the
// whole attempt from `start`. An IPv6 success also turns IPv6 back on and clears its counters.
AttemptOutcome connected_after(const tcp::endpoint& endpoint, Clock::time_point start) {
  if (endpoint.address().is_v6()) note_ipv6_reachable();
  const auto end = Clock::now();
  const auto elapsed = end < start ? Clock::duration::zero() : end - start;
  return AttemptOutcome{connect_time_ms(elapsed), {}};
}

// Whether the connect in flight on `socket` has finished, well or not, with
// its completion still on its way. The connect is driven first: one that
// finished in the turn its time limit came is answered as it ended.
bool connect_settled(tcp::socket& socket) {
  // A closed socket has no descriptor to poll.
  if (!socket.is_open()) return false;
  pollfd state{socket.native_handle(), POLLOUT, 0};
  // The zero timeout makes this a check that does not block. A finished connect shows as writable,
  // a failed one as an error or hang-up; a failed poll counts as not settled.
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Without a route the egress connect is a plain connect on an ordinary
// socket; made here directly, with the time limit closing the socket, it
// costs one timer and no extra coroutines, which keeps the ping's own time
// near a bare connect's.
asio::awaitable<AttemptOutcome> plain_connect_once(tcp::endpoint endpoint, Clock::time_point start,
                                                   Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer handler, which can still run after this coroutine has ended: cancelling
  // a timer does not recall a handler that is already queued.
  auto socket = std::make_shared<tcp::socket>(executor);
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer limit(executor, deadline);
  limit.async_wait([socket, expired](boost::system::error_code error) {
    // An error means the timer was cancelled because the connect ended first. A connect that has
    // settled is left alone, so its own result is reported rather than a timeout.
    if (error || connect_settled(*socket)) return;
    *expired = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto connecting = socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  auto [error] = co_await std::move(connecting);
  limit.cancel();
  boost::system::error_code ignored;
  socket->close(ignored);
  // Closing the socket ends the connect with a plain abort error, so the flag is what tells a time
  // limit from a real failure.
  if (error && *expired) co_return connect_timeout(endpoint);
  if (error) co_return connect_failure(endpoint, egress::os_io_error(error.value()));
  co_return connected_after(endpoint, start);
}

// Makes one connect with its own full time limit. The route is read again for each connect, so a
// change during a long ping takes effect at the next one.
asio::awaitable<AttemptOutcome> connect_once(tcp::endpoint endpoint, std::uint64_t timeout_ms) {
  const auto start = Clock::now();
  const auto deadline = deadline_after(start, timeout_ms);
  if (!egress::direct_egress_route_state().route()) {
    auto plain = plain_connect_once(endpoint, start, deadline);
    co_return co_await std::move(plain);
  }
  auto connect = egress::connect_socket_addr(endpoint);
  // A connect that the deadline cancelled answers an error: only a success
  // tells that it finished first.
  auto bounded = within(std::move(connect), deadline, [](const Result<tcp::socket>& connected) { return connected.ok(); });
  auto raced = co_await std::move(bounded);
  // None means the time limit came first; a result that is not ok is the connect's own failure.
  if (!raced) co_return connect_timeout(endpoint);
  auto& connected = *raced;
  if (!connected.ok()) co_return connect_failure(endpoint, connected.error());
  boost::system::error_code ignored;
  connected->close(ignored);
  co_return connected_after(endpoint, start);
}

}  // namespace

// Splits off whole seconds before converting: 1,500,250,000 ns becomes 1 s and 500,250,000 ns,
// then 1.50025 × 1000 = 1500.25 ms. Both counts stay small enough for a double to hold exactly,
// which a very large nanosecond count would not.
double connect_time_ms(std::chrono::nanoseconds elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanoseconds = elapsed - seconds;
  return (static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9) * 1000;
}

std::chrono::steady_clock::time_point deadline_after(Clock::time_point now, std::uint64_t timeout_ms) {
  return saturating_time_add(now, saturating_milliseconds(timeout_ms));
}

// IPv6 addresses get brackets, since their own colons would otherwise run into the one before the
// port.
std::string socket_address_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// Rebuilding the IPv6 address from its bytes drops the scope id, so the text has no interface
// suffix.
std::string ip_text(const asio::ip::address& address) {
  if (address.is_v6()) return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
  return address.to_string();
}

// Jitter is the mean absolute deviation from the mean, not the difference between neighbours, so
// the order of attempts does not matter. For 10, 20 and 30 ms the mean is 20 and the deviations
// 10, 0 and 10 give 20 / 3, about 6.67 ms. Failed attempts are left out, and fewer than two
// samples give none.
std::optional<double> measure_ping_jitter(const AttemptTimes& attempts) {
  std::vector<double> samples;
  for (const auto& attempt : attempts) {
    if (attempt && std::isfinite(*attempt) && !(*attempt < 0)) samples.push_back(*attempt);
  }
  if (samples.size() < 2) return std::nullopt;
  const double n = static_cast<double>(samples.size());
  // Negative zero is the neutral start of a floating-point sum: adding it changes no sample, not
  // even the sign of a zero.
  double sum = -0.0;
  for (double sample : samples) sum += sample;
  const double mean = sum / n;
  double deviation = -0.0;
  for (double sample : samples) deviation += std::fabs(sample - mean);
  deviation /= n;
  // Finite samples can still add up to infinity, which would reach the deviation as infinity or
  // NaN.
  if (!std::isfinite(deviation)) return std::nullopt;
  return deviation;
}

// Asking has a side effect while IPv6 is off, because each call moves the counter. Counts 0 to 14
// answer no, 15 answers yes, and the next yes comes at 31.
bool ipv6_attempts_allowed() {
  auto& state = ipv6_state();
  if (state.reachable.load()) return true;
  return state.consults_while_off.fetch_add(1) % kIpv6RetryEvery == kIpv6RetryEvery - 1;
}

// The third report since the last IPv6 success turns IPv6 off. Timeouts and other connect errors
// in between neither add to the count nor reset it.
void report_ipv6_unreachable() {
  auto& state = ipv6_state();
  const std::uint32_t failures = state.failures.load();
  if (failures != std::numeric_limits<std::uint32_t>::max()) state.failures.store(failures + 1);
  if (failures + 1 >= kIpv6FailureLimit) state.reachable.store(false);
}

void note_ipv6_reachable() {
  auto& state = ipv6_state();
  state.reachable.store(true);
  state.failures.store(0);
  // Restarting the count means the next time IPv6 goes off, 15 consults are refused before the
  // first retry.
  state.consults_while_off.store(0);
}

asio::awaitable<Result<PingStats>> tcp_ping_host(PingRequest request) {
  // Read before any other step, so the lookup's time limit counts from the start of the ping.
  const auto start = Clock::now();
  // A count of 0 still makes one attempt, which keeps the loss rate's divisor above zero.
  const std::uint32_t total = request.count == 0 ? 1 : std::min(request.count, kMaxPingAttempts);
  AttemptTimes attempts;
  // Caps only the memory taken up front; longer pings grow the list as they go.
  attempts.reserve(std::min<std::uint32_t>(total, 1024));

  if (request.port == 0) co_return make_error("invalid_port", std::string(kPortText));
  std::string_view host = request.host;
  // A host that is not valid UTF-8 is used untrimmed. The view points into `request`, which lives
  // in this coroutine's frame for the whole ping.
  host = is_valid_utf8(host) ? trim_unicode_white_space(host) : host;
  if (host.empty()) co_return make_error("empty_host", std::string(kEmptyHostText));
  // A bracketed IPv6 literal must lose its brackets before it can be parsed as an address; the
  // size check keeps a lone bracket from matching both ends.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto executor = co_await asio::this_coro::executor;
  // A literal resolves at once, so its time limit is never looked at.
  std::optional<Result<Endpoints>> raced;
  if (vx::parse_ip_literal(host)) {
    auto lookup = resolve(std::string(host), request.port);
    raced.emplace(co_await std::move(lookup));
  } else {
    auto lookup = resolve(std::string(host), request.port);
    // A cancelled lookup throws: any answer is one it reached by itself.
    auto bounded = within(std::move(lookup), deadline_after(start, request.timeout_ms),
                          [](const Result<Endpoints>&) { return true; });
    raced = co_await std::move(bounded);
  }
  if (!raced) co_return make_error("resolve_timeout", std::string(kResolveTimeoutText));
  auto& resolved = *raced;
  if (!resolved.ok()) co_return resolved.error();
  const Endpoints& endpoints = *resolved;
  bool has_v4 = false;
  for (const auto& endpoint : endpoints) has_v4 = has_v4 || endpoint.address().is_v4();

  std::optional<Error> last_error;
  std::optional<tcp::endpoint> reached;
  std::uint32_t successes = 0;
  double sum = 0;
  std::uint32_t idle_attempts = 0;
  for (std::uint32_t attempt = 0; attempt < total; ++attempt) {
    // Asked once per attempt and not once per address, because every call while IPv6 is off counts
    // towards its next retry.
    const bool v6_allowed = ipv6_attempts_allowed();
    // With no address worth trying, the attempt is recorded as failed without a connect and still
    // counts as loss. A later attempt in the same ping may be the one let through to retry IPv6.
    if (!v6_allowed && !has_v4) {
      last_error = make_error("ipv6_unreachable", std::string(kIpv6OnlyText));
      attempts.emplace_back(std::nullopt);
      if (++idle_attempts % kYieldEvery == 0) {
        auto yield = asio::post(executor, asio::use_awaitable);
        co_await std::move(yield);
      }
      continue;
    }
    std::optional<double> time;
    // The first address that connects ends the attempt. Its time covers that connect alone, not
    // the failed addresses before it, so a slow dead address does not raise the average.
    for (const auto& endpoint : endpoints) {
      if (endpoint.address().is_v6() && !v6_allowed) continue;
      auto attempt_once = connect_once(endpoint, request.timeout_ms);
      auto outcome = co_await std::move(attempt_once);
      if (outcome.elapsed_ms) {
        time = outcome.elapsed_ms;
        reached = endpoint;
        break;
      }
      last_error = std::move(outcome.error);
    }
    if (time) {
      sum += *time;
      ++successes;
    }
    // A failed attempt is stored as an empty entry, so the list has one entry per attempt in
    // order.
    attempts.push_back(time);
  }

  // An error is sure to be set here: there is at least one attempt, and each failed one either
  // took the IPv6-only branch or tried at least one address. The latest error is the one reported.
  if (successes == 0) co_return *last_error;
  PingStats stats;
  stats.success_count = successes;
  // Must come before `attempts` is moved into the stats below.
  stats.jitter_ms = measure_ping_jitter(attempts);
  stats.average_ms = sum / successes;
  // Ten attempts with 7 successes give 3 / 10 = 0.3. The average above divides by the successes
  // alone, so lost attempts show only here.
  stats.loss_rate = static_cast<double>(total - std::min(total, successes)) / total;
  // The address of the latest successful attempt, which can differ from that of earlier ones.
  stats.resolved = *reached;
  stats.total_attempts = total;
  stats.attempts = std::move(attempts);
  co_return stats;
}

}  // namespace vx::ping
