#pragma once
// The NAT-type check: STUN Binding transactions to a STUN server, directly
// over UDP or relayed through a SOCKS5 proxy's UDP associate, classified into
// a NAT type.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "net/egress/sockets.h"
#include "runtime/bridge_error.h"

namespace vx::bridge::nat {

using TransactionId = std::array<std::uint8_t, 12>;

struct Ipv4Endpoint {
  std::array<std::uint8_t, 4> address{};
  std::uint16_t port = 0;
  bool operator==(const Ipv4Endpoint&) const = default;
  std::string text() const;
};

struct StunBindingResult {
  Ipv4Endpoint mapped;
  std::optional<Ipv4Endpoint> changed;
  std::optional<Ipv4Endpoint> source;
  std::optional<Ipv4Endpoint> other;
  bool operator==(const StunBindingResult&) const = default;
};

enum class ParseOutcome { kOtherTransaction, kNotBindingResponse, kErrorResponse, kNoMappedAddress };

enum class NatCheckError {
  kInvalidTarget,
  kIo,
  kSendFailed,
  kReceiveFailed,
  kInvalidResponse,
  kTimedOut,
  kNoIpv4Address,
};
std::string_view nat_check_error_text(NatCheckError error);

std::string build_binding_request(const TransactionId& id, bool change_ip, bool change_port);
std::variant<StunBindingResult, ParseOutcome> parse_stun_binding_response(std::string_view datagram,
                                                                          const TransactionId& id);
// The SOCKS5 UDP request header for a domain-name target; nullopt past 255 bytes.
std::optional<std::string> socks5_udp_header(std::string_view host, std::uint16_t port);
// The payload of a relayed datagram, or nullopt when its header is malformed.
std::optional<std::string_view> socks5_udp_payload(std::string_view datagram);

// Reads "host:port" or "[v6]:port" (and an optional "scheme://" before it);
// without a port, `default_port`.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port);

// A UDP socket bound to "0.0.0.0:0", and one bound to "[::]:0" (an IPv6
// relay's); every address the text resolves to is tried in turn.
Result<egress::OwnedSocket> bind_any_udp_socket();
Result<egress::OwnedSocket> bind_any_udp6_socket();

// The whole check: the result JSON, or the error message with a status.
BridgeResult<std::string> detect_nat_type(std::string_view server, std::optional<std::string_view> proxy,
                                          double timeout_seconds);

}  // namespace vx::bridge::nat

extern "C" {
// `server` names the STUN server ("host:port", port 3478 when left out);
// `proxy` a SOCKS5 proxy ("host:port" or "socks5://host:port") or null; the
// time-out is in seconds per transaction.
char* vezeruv_detect_nat_type(const char* server, std::size_t server_len, const char* proxy, std::size_t proxy_len,
                              double timeout_seconds, char** result, std::uint32_t* status);
}
