#include "common/json_record.h"
#include "common/url.h"
#include "common/utf8.h"
#include "net/dns/dns.h"

namespace vx::dns {

namespace {
constexpr std::size_t kMaxEndpointBytes = 512;
}

std::optional<std::string> parse_http_endpoint(std::string_view url_text) {
  const auto url = parse_url(url_text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return std::nullopt;
  }
  // The parser leaves out a port equal to the scheme's default.
  // Appended piece by piece: g++ 12 at -O3 misreads `a + "://" + b` as an
  // overlapping copy.
  std::string origin = url->scheme;
  origin.append("://").append(*url->host);
  if (url->port) origin.append(":").append(std::to_string(*url->port));
  if (origin.size() > kMaxEndpointBytes) return std::nullopt;
  return origin;
}

std::optional<DnsOptionKey> match_request_dns_option_key(std::string_view key) {
  if (key == "dnsCandidates") return DnsOptionKey::kDnsCandidates;
  if (key == "networkVersion") return DnsOptionKey::kNetworkVersion;
  if (key == "skipDnsResolve") return DnsOptionKey::kSkipDnsResolve;
  return std::nullopt;
}

bool read_request_dns_option(json::JsonReader& reader, DnsOptionKey key, DnsOptions& options) {
  switch (key) {
    case DnsOptionKey::kSkipDnsResolve:
      return reader.read_bool(options.skip_dns_resolve);
    case DnsOptionKey::kNetworkVersion:
      return reader.read(options.network_version);
    case DnsOptionKey::kDnsCandidates:
      return json::ValueReader<std::optional<std::vector<std::string>>>::read(reader, options.dns_candidates);
  }
  return false;
}

Result<DnsOptions> read_request_dns_options(std::string_view request_json) {
  json::JsonReader reader(request_json);
  DnsOptions options;
  bool seen[3] = {false, false, false};
  std::string_view key;
  if (!reader.begin_object()) return reader.error().to_error();
  while (reader.next_key(key)) {
    const auto option = match_request_dns_option_key(key);
    if (!option) continue;  // left to the enclosing record
    auto& was_seen = seen[static_cast<std::size_t>(*option)];
    if (was_seen) {
      reader.fail_at_key("duplicate field `" + std::string(key) + "`");
      break;
    }
    was_seen = true;
    if (!read_request_dns_option(reader, *option, options)) break;
  }
  if (reader.failed() || !reader.finish()) return reader.error().to_error();
  return options;
}

std::optional<std::string> trimmed_non_empty(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vx::dns
