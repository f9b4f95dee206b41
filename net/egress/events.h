#pragma once
// Stage reports of the direct egress client to a caller's connection observer.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "net/egress/io_error.h"

namespace vx::egress {

using IpAddress = boost::asio::ip::address;

enum class EgressStage : std::uint8_t {
  dns_lookup = 0,
  tcp_connect = 1,
  tls_handshake = 2,
  http_send = 3,
  response_headers = 4,
  response_body = 5,
  first_body_chunk = 6,
};

enum class EgressStageResult : std::uint8_t { begun = 0, succeeded = 1, failed = 2, timed_out = 3 };

enum class OsErrorDomain : std::uint8_t { none = 0, windows = 1, posix = 2 };

struct EgressEvent {
  EgressStage stage = EgressStage::dns_lookup;
  EgressStageResult result = EgressStageResult::begun;
  std::optional<IoErrorKind> error_kind;
  OsErrorDomain os_error_domain = OsErrorDomain::none;
  std::int32_t os_error_code = 0;
  std::optional<IpAddress> candidate;
  std::optional<std::uint8_t> dns_rcode;
  std::optional<std::uint32_t> interface_index;
  std::optional<std::uint32_t> resolved_count;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> received_bytes;
  std::optional<std::uint32_t> candidate_index;
  std::optional<std::uint32_t> candidate_count;
  std::optional<std::uint64_t> route_generation;
  std::optional<std::uint16_t> http_status;
  std::optional<std::uint16_t> resolver_port;

  // 4 or 6 for the candidate address, 0 without one.
  int candidate_family() const { return !candidate ? 0 : candidate->is_v4() ? 4 : 6; }
};

// Called on the thread that runs the exchange; must not block.
using EgressObserver = std::function<void(const EgressEvent&)>;

}  // namespace vx::egress
