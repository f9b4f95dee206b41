/*
 * Classifies the NAT in front of this machine by sending STUN binding requests from one UDP socket
 * and comparing which answers arrive and which outside address they report. The requests go
 * straight to the server or through a SOCKS5 UDP relay, a choice made once when the transport is
 * built and followed by each later transaction. The socket must stay the same for the whole run,
 * because the verdict rests on how the NAT treats that one local port. The C entry point at the
 * end turns the outcome into strings and a status code.
 */
#include "runtime/nat_check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/ffi.h"
#include "net/egress/sockets.h"
#include "runtime/protocol.h"

namespace vx::bridge::nat {

namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t kMaxDatagram = 2048;

// Reads a big-endian number; the caller must have checked that at + 1 is inside the data. The
// casts to unsigned keep bytes from 0x80 upwards from being sign-extended into the high half.
std::uint16_t be16(std::string_view data, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[at]) << 8) | static_cast<std::uint8_t>(data[at + 1]));
}

// The value holds a spare byte, the family (0x01 is IPv4), two port bytes and four address bytes.
// An XORed port is masked with the first two cookie bytes: 0x3FC0 on the wire becomes 0x1ED2,
// which is port 7890.
std::optional<Ipv4Endpoint> read_ipv4(std::string_view value, bool xored) {
  if (value.size() < 8 || static_cast<std::uint8_t>(value[1]) != 0x01) return std::nullopt;
  Ipv4Endpoint endpoint;
  endpoint.port = be16(value, 2);
  for (std::size_t i = 0; i < 4; ++i) endpoint.address[i] = static_cast<std::uint8_t>(value[4 + i]);
  if (xored) {
    endpoint.port ^= 0x2112;
    for (std::size_t i = 0; i < 4; ++i) endpoint.address[i] ^= kCookie[i];
  }
  return endpoint;
}

TransactionId new_transaction_id() {
  TransactionId id{};
  auto random = random_bytes(id.size());
  if (random.ok()) {
    std::memcpy(id.data(), random->data(), id.size());
    return id;
  }
  // The random source failed: a linear congruential generator keeps ids apart.
  std::uint64_t state = static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32);
  for (auto& byte : id) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return id;
}

// Holds the sockets for one run. A set control socket is what selects the relay path in each
// transaction, and the relay address is meaningful only then.
struct Transport {
  egress::OwnedSocket udp;
  std::optional<egress::OwnedSocket> control;  // relay only
  sockaddr_storage relay{};
  socklen_t relay_length = 0;
};

// Names one destination in the two forms the transports need: a resolved address for direct
// sending, a host name for the relay header. Direct sending without an address is refused as an
// invalid target.
struct Target {
  std::optional<sockaddr_in> address;  // direct
  HostPort name;                       // relay
};

using TransactionResult = std::variant<StunBindingResult, NatCheckError>;

// Sends one request and waits for the answer with the same id. There is no retransmission, so a
// lost datagram looks the same as a blocked one. The sender's address is not compared, since a
// request with a change flag asks for an answer from somewhere other than the target.
TransactionResult stun_binding_transaction(Transport& transport, const Target& target, bool change_ip,
                                           bool change_port, std::chrono::nanoseconds timeout) {
  const TransactionId id = new_transaction_id();
  std::string request = build_binding_request(id, change_ip, change_port);
  ssize_t sent = -1;
  if (transport.control) {
    auto header = socks5_udp_header(target.name.host, target.name.port);
    if (!header) return NatCheckError::kInvalidTarget;
    std::string datagram = *header + request;
    sent = ::sendto(transport.udp.get(), datagram.data(), datagram.size(), 0,
                    reinterpret_cast<const sockaddr*>(&transport.relay), transport.relay_length);
  } else {
    if (!target.address) return NatCheckError::kInvalidTarget;
    sent = ::sendto(transport.udp.get(), request.data(), request.size(), 0,
                    reinterpret_cast<const sockaddr*>(&*target.address), sizeof(sockaddr_in));
  }
  if (sent < 0) return NatCheckError::kSendFailed;
  // The time-out runs from here over all rounds of the loop, so answers to earlier requests do not
  // extend the wait.
  const auto start = std::chrono::steady_clock::now();
  // One datagram of at most this much, relay header included; the rest of a
  // longer one is cut off by the socket.
  char buffer[kMaxDatagram];
  for (;;) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > timeout) return NatCheckError::kTimedOut;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - elapsed);
    // Rounds up to whole milliseconds: 1,500,001 ns left becomes 2 ms. Rounding down would turn
    // the last fraction of a millisecond into 0.
    std::uint64_t ms = static_cast<std::uint64_t>(left.count() / 1000000) + (left.count() % 1000000 != 0 ? 1 : 0);
    ms = std::min<std::uint64_t>(ms, 4294967295ULL);
    // A zero SO_RCVTIMEO means no time-out at all, so it must not reach setsockopt.
    if (ms == 0) return NatCheckError::kIo;
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(transport.udp.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return NatCheckError::kIo;
    ssize_t n = ::recv(transport.udp.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) return NatCheckError::kTimedOut;
      if (errno == EINTR) continue;
      return NatCheckError::kReceiveFailed;
    }
    std::string_view answer(buffer, static_cast<std::size_t>(n));
    if (transport.control) {
      auto payload = socks5_udp_payload(answer);
      if (!payload) return NatCheckError::kReceiveFailed;
      answer = *payload;
    }
    auto parsed = parse_stun_binding_response(answer, id);
    if (auto* result = std::get_if<StunBindingResult>(&parsed)) return *result;
    // A late answer to an earlier transaction is dropped and the wait goes on. The other parse
    // outcomes end the transaction.
    if (std::get<ParseOutcome>(parsed) == ParseOutcome::kOtherTransaction) continue;
    return NatCheckError::kInvalidResponse;
  }
}

// Asks for IPv4 only and takes the first address in the resolver's order. No service name is
// passed, so the port is filled in afterwards.
Result<sockaddr_in> resolve_first_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // The resolver reads up to a NUL: the name would be cut to the text before it.
  if (host.find('\0') != std::string::npos) return make_error("resolve", "the host name holds a NUL byte");
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) return make_error("resolve", ::gai_strerror(rc));
  std::optional<sockaddr_in> first;
  for (addrinfo* at = found; at; at = at->ai_next) {
    if (at->ai_family == AF_INET) {
      // Copied by value because the list is freed before the function returns.
      first = *reinterpret_cast<sockaddr_in*>(at->ai_addr);
      break;
    }
  }
  ::freeaddrinfo(found);
  if (!first) return make_error("no_ipv4", std::string(nat_check_error_text(NatCheckError::kNoIpv4Address)));
  first->sin_port = htons(port);
  return *first;
}

// Both answer nothing when done, else the failure's text: the system's for a
// failed call, the fixed one for a connection that took or gave no more.
std::optional<std::string> socks5_send_request(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer come back as an error instead of a
    // SIGPIPE that would end the process. A short send is normal on a stream, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::IoError::os(errno).text();
    if (n == 0) return "failed to write whole buffer";
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Takes no more than count bytes, so what follows in the stream stays there for the next read. A
// recv of 0 means the peer closed the connection before the reply was complete.
std::optional<std::string> socks5_read_exact(int fd, char* out, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::recv(fd, out, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return runtime::IoError::os(errno).text();
    if (n == 0) return "failed to fill whole buffer";
    out += n;
    count -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// A UDP socket bound to what `host` names, port 0: every address the text
// resolves to is tried in turn, and the last failure stands when none binds.
Result<egress::OwnedSocket> bind_udp_socket_to(const char* host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICHOST rules out a name lookup: the text must be a literal address.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int failed = ::getaddrinfo(host, "0", &hints, &found); failed != 0) {
    return make_error("udp_socket", ::gai_strerror(failed));
  }
  // Frees the list on each way out, including the return of a bound socket from inside the loop.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  Error last = make_error("udp_socket", "no address to bind");
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    egress::OwnedSocket udp(::socket(address->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.valid()) {
      last = make_error("udp_socket", std::strerror(errno));
      continue;
    }
    if (::bind(udp.get(), address->ai_addr, address->ai_addrlen) != 0) {
      last = make_error("udp_socket", std::strerror(errno));
      continue;
    }
    return udp;
  }
  return last;
}

BridgeError check_failed(std::string message) { return make_bridge_error(message, RizavErrorCode::kNatCheckFailed); }

// The SOCKS5 greeting without authentication and the UDP associate.
BridgeResult<Transport> open_relay(const HostPort& proxy, std::chrono::nanoseconds timeout) {
  // The connect call takes whole seconds and the remaining nanoseconds apart: 2.5 s becomes 2 and
  // 500000000.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  auto control = egress::direct_connect_with_timeout(proxy.host, proxy.port, static_cast<std::uint64_t>(seconds.count()),
                                                     static_cast<std::uint32_t>((timeout - seconds).count()));
  if (!control.ok()) return check_failed("cannot reach the SOCKS5 proxy: " + control.error().message);
  const int fd = control->get();
  // Whole seconds, at least 1, since 0 would switch the limit off: 0.4 s becomes 1 and 2.9 s
  // becomes 2. The limit holds for a single recv, not for the handshake as a whole.
  timeval tv{static_cast<time_t>(std::max<long>(1, static_cast<long>(seconds.count()))), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char reply[262];
  // Version 5, one method offered, method 0 for no authentication. The explicit length is needed
  // because the literal contains a NUL, where a plain conversion would stop.
  if (auto failed = socks5_send_request(fd, std::string("\x05\x01\x00", 3))) return check_failed(*failed);
  if (auto failed = socks5_read_exact(fd, reply, 2)) return check_failed(*failed);
  if (reply[0] != 0x05 || reply[1] != 0x00) return check_failed("SOCKS5 proxy refused the greeting");
  // Command 3 asks for a UDP association. The all-zero IPv4 address and port say that the client
  // does not state where it will send from.
  if (auto failed = socks5_send_request(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10))) {
    return check_failed(*failed);
  }
  // Only the fixed part is read here: version, reply code, a reserved byte and the address type.
  // The type decides how many bytes follow, 4 + 2 for IPv4 and 16 + 2 for IPv6.
  if (auto failed = socks5_read_exact(fd, reply, 4)) return check_failed(*failed);
  if (reply[0] != 0x05 || reply[1] != 0x00) {
    return check_failed("SOCKS5 proxy refused the UDP associate (reply " + std::to_string(static_cast<int>(reply[1])) + ")");
  }
  Transport transport;
  const std::uint8_t atyp = static_cast<std::uint8_t>(reply[3]);
  if (atyp == 0x01) {
    if (auto failed = socks5_read_exact(fd, reply, 6)) return check_failed(*failed);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, reply, 4);
    // The port arrives in network byte order, which is how sockaddr_in stores it, so it is copied
    // without a swap.
    std::memcpy(&address.sin_port, reply + 4, 2);
    if (address.sin_addr.s_addr == INADDR_ANY) {
      // "Any" means the proxy's own address.
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) address.sin_addr = peer.sin_addr;
    }
    std::memcpy(&transport.relay, &address, sizeof address);
    transport.relay_length = sizeof address;
  } else if (atyp == 0x04) {
    if (auto failed = socks5_read_exact(fd, reply, 18)) return check_failed(*failed);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    std::memcpy(&address.sin6_addr, reply, 16);
    std::memcpy(&address.sin6_port, reply + 16, 2);
    std::memcpy(&transport.relay, &address, sizeof address);
    transport.relay_length = sizeof address;
  } else {
    return check_failed("SOCKS5 proxy named its relay in a form this check does not use");
  }
  // The relay, usually the local proxy, is reached as the system routes it.
  auto udp = transport.relay.ss_family == AF_INET6 ? bind_any_udp6_socket() : bind_any_udp_socket();
  if (!udp.ok() || !udp->valid()) return check_failed("UDP socket: " + std::string(nat_check_error_text(NatCheckError::kIo)));
  transport.udp = std::move(udp).value();
  // The control connection moves into the transport to stay open: a SOCKS5 proxy ends the UDP
  // association when the TCP connection that asked for it closes.
  transport.control = std::move(control).value();
  return transport;
}

// The local address the system would use towards `server`, for the open-internet test.
std::optional<Ipv4Endpoint> local_endpoint(int udp, const sockaddr_in& server) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return std::nullopt;
  egress::OwnedSocket probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid() || ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return std::nullopt;
  sockaddr_in chosen{};
  length = sizeof chosen;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&chosen), &length) != 0) return std::nullopt;
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &chosen.sin_addr, 4);
  endpoint.port = ntohs(bound.sin_port);
  return endpoint;
}

// Fills both forms, so the result works directly and through the relay. The name is the endpoint's
// text without its port, cut at the last colon.
Target target_for(const Ipv4Endpoint& endpoint) {
  Target target;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
  address.sin_port = htons(endpoint.port);
  target.address = address;
  target.name = HostPort{endpoint.text().substr(0, endpoint.text().rfind(':')), endpoint.port};
  return target;
}

}  // namespace

// The port must remain the part after the last colon, because target_for cuts the text there.
std::string Ipv4Endpoint::text() const {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]) + ":" + std::to_string(port);
}

std::string_view nat_check_error_text(NatCheckError error) {
  switch (error) {
    case NatCheckError::kInvalidTarget: return "invalid STUN server target";
    case NatCheckError::kIo: return "socket setup failed";
    case NatCheckError::kSendFailed: return "sending the STUN request failed";
    case NatCheckError::kReceiveFailed: return "receiving the STUN answer failed";
    case NatCheckError::kInvalidResponse: return "the STUN server sent no usable binding answer";
    case NatCheckError::kTimedOut: return "the STUN server did not answer in time";
    case NatCheckError::kNoIpv4Address: return "the STUN server has no IPv4 address";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // when a new error has no text.
  return "NAT check failed";
}

// Writes the header and, if a change is wanted, one CHANGE-REQUEST attribute. The length field
// counts only what follows the header: 8 for the attribute's 4-byte head and 4-byte value,
// otherwise 0. Both flags together give a last byte of 0x06, the port alone 0x02.
std::string build_binding_request(const TransactionId& id, bool change_ip, bool change_port) {
  const bool change = change_ip || change_port;
  std::string out;
  out.push_back('\x00');
  out.push_back('\x01');
  out.push_back('\x00');
  out.push_back(change ? '\x08' : '\x00');
  out.append(reinterpret_cast<const char*>(kCookie), 4);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  if (change) {
    out.append("\x00\x03\x00\x04\x00\x00\x00", 7);
    out.push_back(static_cast<char>((change_ip ? 0x04 : 0) | (change_port ? 0x02 : 0)));
  }
  return out;
}

std::variant<StunBindingResult, ParseOutcome> parse_stun_binding_response(std::string_view datagram,
                                                                          const TransactionId& id) {
  if (datagram.size() < 20) return ParseOutcome::kNotBindingResponse;
  const std::uint16_t type = be16(datagram, 0);
  if (type != 0x0101 && type != 0x0111) return ParseOutcome::kNotBindingResponse;
  // The id is compared before the error type is looked at, so an error reply to an earlier request
  // counts as another transaction and does not end the current one.
  if (std::memcmp(datagram.data() + 8, id.data(), id.size()) != 0) return ParseOutcome::kOtherTransaction;
  if (type == 0x0111) return ParseOutcome::kErrorResponse;
  // The stated length is limited to what arrived: a stated 40 in a datagram of 44 bytes ends at
  // 44, not 60.
  const std::size_t end = std::min<std::size_t>(20 + be16(datagram, 2), datagram.size());
  StunBindingResult result;
  bool mapped = false;
  std::size_t at = 20;
  while (at + 4 <= end) {
    const std::uint16_t attribute = be16(datagram, at);
    const std::size_t length = be16(datagram, at + 2);
    // An attribute running past the end stops the walk; what was read before it is kept.
    if (at + 4 + length > end) break;
    std::string_view value = datagram.substr(at + 4, length);
    switch (attribute) {
      case 0x0001:
        // The plain address counts only while nothing else has been read. The XORed forms below
        // overwrite it, so they win in either order; they exist because some NATs rewrite plain
        // addresses found in a payload.
        if (!mapped) {
          if (auto e = read_ipv4(value, false)) {
            result.mapped = *e;
            mapped = true;
          }
        }
        break;
      case 0x0020:
      case 0x8020:
        if (auto e = read_ipv4(value, true)) {
          result.mapped = *e;
          mapped = true;
        }
        break;
      // Only IPv4 values are taken: another family leaves what was read before.
      case 0x0004:
        if (auto e = read_ipv4(value, false)) result.source = *e;
        break;
      case 0x0005:
        if (auto e = read_ipv4(value, false)) result.changed = *e;
        break;
      case 0x802C:
        if (auto e = read_ipv4(value, false)) result.other = *e;
        break;
      default: break;
    }
    // Values are padded to a multiple of 4 and the length does not include the padding: a length
    // of 5 moves on by 4 + 8 = 12.
    at += 4 + ((length + 3) / 4) * 4;
  }
  if (!mapped) return ParseOutcome::kNoMappedAddress;
  return result;
}

// Builds the prefix for a relayed datagram: two reserved bytes, fragment 0, address type 3 for a
// name, then the name and port. The name's length has to fit in one byte, hence the limit of 255.
// Port 3478 is written as 0x0D 0x96.
std::optional<std::string> socks5_udp_header(std::string_view host, std::uint16_t port) {
  if (host.size() > 255) return std::nullopt;
  std::string out("\x00\x00\x00\x03", 4);
  out.push_back(static_cast<char>(host.size()));
  out.append(host);
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

// Skips the relay's prefix, whose size depends on the address type: 4 + 4 + 2 for IPv4, 4 + 16 + 2
// for IPv6, and 7 plus the name's length for a name, so an 11-byte name gives 18. The result is a
// view into the given datagram and lives no longer than it.
std::optional<std::string_view> socks5_udp_payload(std::string_view datagram) {
  if (datagram.size() <= 3) return std::nullopt;
  std::size_t header = 0;
  switch (static_cast<std::uint8_t>(datagram[3])) {
    case 0x01: header = 10; break;
    case 0x04: header = 22; break;
    case 0x03:
      if (datagram.size() < 5) return std::nullopt;
      header = 7 + static_cast<std::uint8_t>(datagram[4]);
      break;
    default: return std::nullopt;
  }
  if (datagram.size() < header) return std::nullopt;
  return datagram.substr(header);
}

// Accepts host, host:port, [IPv6] and [IPv6]:port. A scheme prefix and trailing slashes are
// dropped without being looked at. The default port applies only when no port is written.
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  HostPort out{std::string(), default_port};
  std::string_view port_text;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    out.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  } else {
    // Either no colon or more than one: "::1" is taken whole as a host, since its last colon does
    // not start a port.
    out.host = std::string(text);
  }
  if (out.host.empty() || out.host.size() > 255) return std::nullopt;
  if (!port_text.empty() || text.back() == ':') {
    // A written colon demands a port, so "host:" is refused and does not fall back to the default.
    // Five digits at most keep the sum at 99999 or less, which cannot overflow.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

Result<egress::OwnedSocket> bind_any_udp_socket() { return bind_udp_socket_to("0.0.0.0"); }

Result<egress::OwnedSocket> bind_any_udp6_socket() { return bind_udp_socket_to("::"); }

// Runs up to four transactions in a fixed order and stops at the first one that settles the type.
// Each has the full time-out to itself, so a run can take several times the given value. Blocked
// UDP is a result, not an error; errors are for bad arguments, a failed setup, or a first request
// that fails in some other way than by timing out.
BridgeResult<std::string> detect_nat_type(std::string_view server_text, std::optional<std::string_view> proxy_text,
                                          double timeout_seconds) {
  auto server = parse_host_port(server_text, 3478);
  if (!server) return invalid_argument_error("STUN server must be host or host:port");
  std::optional<HostPort> proxy;
  if (proxy_text && !proxy_text->empty()) {
    proxy = parse_host_port(*proxy_text, 1080);
    if (!proxy) return invalid_argument_error("proxy must be host:port of a SOCKS5 proxy");
  }
  // NaN needs its own test because comparing it with 0 is false.
  if (std::isnan(timeout_seconds) || timeout_seconds <= 0) {
    return invalid_argument_error("time-out must be more than 0 seconds");
  }
  // A time-out past what the steady clock can count to from now is the
  // longest it holds, less a minute: the relay's connect deadline is taken a
  // moment later and must still fit.
  const auto room = std::chrono::steady_clock::time_point::max() - std::chrono::steady_clock::now() -
                    std::chrono::minutes(1);
  // Compared as a double before any conversion, since casting a value too large for the integer
  // type is undefined. Infinity takes the first branch too; 2.5 becomes 2500000000 ns.
  const auto timeout = timeout_seconds >= std::chrono::duration<double>(room).count()
                           ? std::chrono::duration_cast<std::chrono::nanoseconds>(room)
                           : std::chrono::nanoseconds(static_cast<std::int64_t>(timeout_seconds * 1e9));

  Transport transport;
  Target first;
  if (proxy) {
    VX_ASSIGN_OR_RETURN(transport, open_relay(*proxy, timeout));
    // The name goes to the relay unresolved, so the lookup happens on the proxy's side.
    first.name = *server;
  } else {
    auto address = resolve_first_ipv4(server->host, server->port);
    if (!address.ok()) {
      return check_failed(address.error().code == "no_ipv4" ? address.error().message
                                                             : "cannot resolve the STUN server: " + address.error().message);
    }
    first.address = address.value();
    first.name = *server;
    auto udp = egress::bind_physical_udp_socket();
    if (!udp.ok()) return check_failed(std::string(nat_check_error_text(NatCheckError::kIo)) + ": " + udp.error().message);
    transport.udp = std::move(udp).value();
  }

  nlohmann::ordered_json result;
  // Adds the verdict to whatever has been collected so far. After a blocked first test the
  // addresses are therefore absent from the result, not null.
  auto finish = [&](std::string_view type) {
    result["natType"] = std::string(type);
    result["viaProxy"] = proxy.has_value();
    return result.dump();
  };
  auto test_one = stun_binding_transaction(transport, first, false, false, timeout);
  if (auto* error = std::get_if<NatCheckError>(&test_one)) {
    if (*error == NatCheckError::kTimedOut) return finish("udp_blocked");
    return check_failed(std::string(nat_check_error_text(*error)));
  }
  const StunBindingResult& mapped = std::get<StunBindingResult>(test_one);
  result["mappedAddress"] = mapped.mapped.text();
  // The address from attribute 0x802C is preferred, with 0x0005 as the fallback. It is the second
  // destination used below.
  const std::optional<Ipv4Endpoint> alternate = mapped.other ? mapped.other : mapped.changed;
  result["otherAddress"] = alternate ? nlohmann::ordered_json(alternate->text()) : nlohmann::ordered_json(nullptr);

  // Through a proxy the mapped address belongs to the proxy's side and a local comparison would
  // say nothing. Those runs therefore cannot end as "open_internet" or "symmetric_firewall".
  std::optional<Ipv4Endpoint> local = proxy ? std::nullopt : local_endpoint(transport.udp.get(), *first.address);
  const bool not_translated = local && *local == mapped.mapped;
  // Asks for the answer from another address and port. If it arrives, the NAT lets in senders this
  // socket has not written to. Whatever is not a binding result counts as unanswered.
  auto test_two = stun_binding_transaction(transport, first, true, true, timeout);
  const bool two_answered = std::holds_alternative<StunBindingResult>(test_two);
  if (not_translated) return finish(two_answered ? "open_internet" : "symmetric_firewall");
  if (two_answered) return finish("full_cone");
  if (!alternate) return finish("unknown");
  // Same socket, different destination: a mapping that was port 40000 before and is 40001 now
  // depends on the destination, which is what "symmetric" means.
  auto test_one_alt = stun_binding_transaction(transport, target_for(*alternate), false, false, timeout);
  auto* alt = std::get_if<StunBindingResult>(&test_one_alt);
  if (alt == nullptr) return finish("unknown");
  if (!(alt->mapped == mapped.mapped)) return finish("symmetric");
  // Only the port changes this time. An answer shows that the NAT filters by address alone;
  // silence means that it filters by port as well.
  auto test_three = stun_binding_transaction(transport, first, false, true, timeout);
  return finish(std::holds_alternative<StunBindingResult>(test_three) ? "restricted_cone" : "port_restricted_cone");
}

}  // namespace vx::bridge::nat

// Returns null on success, with the JSON text in *result. On failure it returns the message and
// leaves *result null, provided result itself was given. The status is set on both paths.
extern "C" char* vezeruv_detect_nat_type(const char* server, std::size_t server_len, const char* proxy,
                                         std::size_t proxy_len, double timeout_seconds, char** result,
                                         std::uint32_t* status) {
  return vx::ffi_guard(
      [&]() -> char* {
        if (result == nullptr) {
          vx::ffi_set_status(status, vx::RizavErrorCode::kInvalidArgument);
          return vx::ffi_into_c_string(vx::kMissingResultPointer);
        }
        *result = nullptr;
        auto fail = [&](const vx::bridge::BridgeError& error) {
          vx::ffi_set_status(status, error.code);
          return vx::ffi_into_c_string(error.message);
        };
        auto server_text = vx::ffi_read_utf8_arg(server, server_len, "server");
        if (!server_text.ok()) return fail(vx::bridge::invalid_argument_error(server_text.error().message));
        std::optional<std::string> proxy_value;
        // Null with length 0 means no proxy. An empty text that passes the reader has the same
        // effect, because detect_nat_type ignores an empty proxy.
        if (proxy != nullptr || proxy_len != 0) {
          auto proxy_text = vx::ffi_read_utf8_arg(proxy, proxy_len, "proxy");
          if (!proxy_text.ok()) return fail(vx::bridge::invalid_argument_error(proxy_text.error().message));
          proxy_value = std::move(proxy_text).value();
        }
        auto checked = vx::bridge::nat::detect_nat_type(
            server_text.value(), proxy_value ? std::optional<std::string_view>(*proxy_value) : std::nullopt,
            timeout_seconds);
        if (!checked.ok()) return fail(checked.error());
        *result = vx::ffi_into_c_string(checked.value());
        vx::ffi_set_status(status, vx::RizavErrorCode::kNone);
        return nullptr;
      },
      [&]() -> char* {
        vx::ffi_set_status(status, vx::RizavErrorCode::kInternal);
        return vx::ffi_into_c_string(vx::kEntryFaultMessage);
      });
}
