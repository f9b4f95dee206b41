#pragma once
// Name lookups through the direct-egress DNS forwarder: a resolver that the
// desktop service runs on 127.0.0.1 and that answers over the physical
// interface.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/egress/events.h"

namespace vx::egress {

inline constexpr std::chrono::seconds kForwarderLookupBudget{4};

// A and AAAA over UDP to 127.0.0.1:`port`; IPv4 answers first, each in the
// forwarder's order. A name that does not exist gives an empty list. Blocks
// until both answers are in or the deadline has passed.
Result<std::vector<IpAddress>> dns_forwarder_query(std::uint16_t port, std::string_view host,
                                                   std::chrono::steady_clock::time_point deadline);

// dns_forwarder_query with a deadline 4 seconds from now; meant for a
// blocking worker thread.
Result<std::vector<IpAddress>> run_dns_forwarder_blocking(std::string host,
                                                          std::uint16_t resolver_port);

// One answer datagram read against the question it must answer.
struct ForwarderAnswer {
  std::uint16_t id = 0;
  std::uint8_t rcode = 0;
  bool truncated = false;
  std::vector<IpAddress> addresses;
};

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;

// The wire form of a recursive query for `host` with EDNS.
Result<std::vector<std::uint8_t>> build_forwarder_query(std::uint16_t id, std::string_view host,
                                                        std::uint16_t qtype);
// Reads a datagram. Not a DNS response, or a response to another question:
// error kind invalid_data. A response with another id: error code "other_id"
// (a stray datagram the caller skips).
Result<ForwarderAnswer> read_forwarder_answer(std::span<const std::uint8_t> datagram,
                                              std::uint16_t id, std::string_view host,
                                              std::uint16_t qtype);
// "NXDOMAIN", "SERVFAIL", ...; "RCODE<n>" for codes without a name here.
std::string dns_rcode_name(std::uint8_t rcode);
// The same reading for an answer of any DNS server (over UDP, TCP, TLS or
// HTTPS); its faults name "the DNS server".
Result<ForwarderAnswer> read_dns_answer(std::span<const std::uint8_t> message, std::uint16_t id,
                                        std::string_view host, std::uint16_t qtype);

}  // namespace vx::egress
