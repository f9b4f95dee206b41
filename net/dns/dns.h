#pragma once
// The DNS resolution engine: resolves host names through its own pool of
// DNS servers (UDP, TCP, TLS, HTTPS), outside the tunnel, and remembers what
// it learns for the current network only. See net/dns/README.md for the
// thread model and the state file rules; the C entries are in dns_c_api.h.
//
// Every function here blocks its calling thread and must not be called from
// a thread that drives asynchronous work (a "resolver-worker" caller is
// refused with a fault).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/result.h"

namespace vx::dns {

// The outcome of resolve_with_rounds.
struct DnsResolveOutcome {
  bool ok = false;
  std::vector<std::string> ips;        // ok: IPv4 dotted, IPv6 in RFC 5952 form
  bool from_cache = false;             // ok: the answer came from the answer cache
  std::optional<std::string> server;   // ok: the server that answered (none for the cache)
  std::optional<bool> is_overseas;     // ok: absent while no rule set is loaded
  std::string error;                   // not ok
  std::string error_type;              // not ok: "resolution_failed", "domain_not_found", "system_blocked"
};

// One domain through the direct egress forwarder (while a route is held
// and no override is given), the answer cache, or up to three rounds of the
// engine's servers. cache_ttl_ms 0 stands for 180,000.
DnsResolveOutcome resolve_with_rounds(std::string_view domain, bool use_cache, std::uint64_t cache_ttl_ms,
                                      bool alternate_server_list, std::optional<std::string> server_override);

// The outcome of resolve_with_backoff_and_cache.
struct CachedResolveOutcome {
  bool ok = false;
  std::vector<std::string> ips;  // the addresses, or the trimmed domain itself as a fallback
  bool fallback = true;          // false only when ips holds resolved addresses
  std::optional<std::string> error;
  std::optional<bool> is_overseas;
};

// The domain-level resolve of the API client's own traffic: a domain that
// failed backs off (the caller gets the domain itself to fall back on); the
// cache is always on.
CachedResolveOutcome resolve_with_backoff_and_cache(std::string_view domain, std::uint64_t cache_ttl_ms);

// The network epoch: grows by one with every network change and engine reset.
std::uint64_t current_network_version();

// The host's last network report, read under the monitor's lock; absent
// until the host has reported once.
struct NetworkReport {
  bool is_connected = false;
};
std::optional<NetworkReport> last_network_report();

// The origin of an http or https URL ("https://host[:port]", the port only
// when not the default); nothing for other URLs or origins over 512 bytes.
std::optional<std::string> parse_http_endpoint(std::string_view url);

// The per-request DNS options, read from among the other request options.
struct DnsOptions {
  bool skip_dns_resolve = false;                           // "skipDnsResolve"
  std::optional<std::vector<std::string>> dns_candidates;  // "dnsCandidates" (null: absent)
  std::uint64_t network_version = 0;                       // "networkVersion"
};
enum class DnsOptionKey : std::uint8_t { kDnsCandidates, kNetworkVersion, kSkipDnsResolve };
// Exact, case-sensitive.
std::optional<DnsOptionKey> match_request_dns_option_key(std::string_view key);
// Reads the value of one option into `options`; the enclosing reader
// refuses repeated keys.
[[nodiscard]] bool read_request_dns_option(json::JsonReader& reader, DnsOptionKey key, DnsOptions& options);
// The options of a request object; other members are skipped, a repeated
// option is "duplicate field `key`".
Result<DnsOptions> read_request_dns_options(std::string_view request_json);

// The text without Unicode white space at both ends, or nothing when empty.
std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text);

}  // namespace vx::dns
