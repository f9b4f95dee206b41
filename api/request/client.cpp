// The ordinary HTTP clients of the executor: the built-in anchors, the TLS
// settings, the shared client and the per-request client with overrides.
#include <netdb.h>

#include <map>
#include <mutex>

#include "api/request/internal/pipeline.h"
#include "common/ip_text.h"
#include "common/saturating_time.h"
#include "common/utf8.h"

namespace vx::api::internal {
namespace {

struct BuiltInAnchor {
  const char* name;
  const char* pem;
};
#include "api/request/trust_anchors.inc"

}  // namespace

namespace {
struct AnchorOverride {
  std::mutex mutex;
  std::shared_ptr<const egress::TrustStore> anchors;
};
AnchorOverride& anchor_override() {
  static auto* cell = new AnchorOverride();
  return *cell;
}
}  // namespace

void set_trust_anchors_for_testing(std::shared_ptr<const egress::TrustStore> anchors) {
  auto& cell = anchor_override();
  std::lock_guard lock(cell.mutex);
  cell.anchors = std::move(anchors);
}

std::shared_ptr<const egress::TrustStore> built_in_trust_anchors() {
  {
    auto& cell = anchor_override();
    std::lock_guard lock(cell.mutex);
    if (cell.anchors) return cell.anchors;
  }
  static const std::shared_ptr<const egress::TrustStore> anchors = [] {
    std::vector<std::string> der;
    for (const auto& anchor : kBuiltInAnchors) {
      auto read = read_pem_certificates(anchor.pem);
      if (!read.ok() || read->size() != 1) throw std::logic_error("built-in trust anchors are valid");
      der.push_back(std::move(read->front()));
    }
    auto store = egress::TrustStore::from_der(der);
    if (!store.ok()) throw std::logic_error("built-in trust anchors are valid");
    return std::move(store).value();
  }();
  return anchors;
}

ApiResult<egress::HttpClientConfig> build_http_client(std::optional<std::string> ca_cert_pem, bool allow_insecure) {
  constexpr std::string_view kLead = "invalid caCertPem";
  egress::HttpClientConfig config;
  if (!allow_insecure) {
    config.trust = built_in_trust_anchors();
    if (ca_cert_pem) {
      auto extra = read_pem_certificates(*ca_cert_pem);
      if (!extra.ok()) return invalid_option(kLead, extra.error());
      if (!extra->empty()) {
        auto widened = config.trust->with(*extra);
        if (!widened.ok()) return invalid_option(kLead, widened.error().message);
        config.trust = std::move(widened).value();
      }
    }
    return config;
  }
  config.insecure = true;
  if (ca_cert_pem) {
    // Read all the same: a broken text is refused even when nothing checks.
    auto roots = read_pem_certificates(*ca_cert_pem);
    if (!roots.ok()) return invalid_option(kLead, roots.error());
    if (roots->empty()) return invalid_option(kLead, "no certificates in PEM");
    auto store = egress::TrustStore::from_der(*roots);
    if (!store.ok()) return invalid_option(kLead, store.error().message);
    config.trust = std::move(store).value();
  }
  return config;
}

// ---- the shared client ----

namespace {

struct SharedClientCell {
  std::mutex mutex;  // held for one build: later callers wait for its outcome
  std::shared_ptr<egress::HttpClient> client;
  SharedClientBuilder builder = &build_shared_http_client;
};

SharedClientCell& shared_cell() {
  static auto* cell = new SharedClientCell();
  return *cell;
}

}  // namespace

Result<std::shared_ptr<egress::HttpClient>> build_shared_http_client() {
  auto config = build_http_client(std::nullopt, false);
  if (!config.ok()) throw std::logic_error("built-in trust anchors are valid");
  return egress::HttpClient::build(std::move(config).value());
}

ApiError client_build_failure(std::string_view library_text) {
  return ApiError{codes::kClientBuildFailed, "HTTP client could not be built: " + std::string(library_text)};
}

void set_shared_client_builder(SharedClientBuilder builder) {
  auto& cell = shared_cell();
  std::lock_guard lock(cell.mutex);
  cell.builder = builder ? builder : &build_shared_http_client;
  cell.client.reset();
}

ApiResult<std::shared_ptr<egress::HttpClient>> shared_http_client() {
  auto& cell = shared_cell();
  std::lock_guard lock(cell.mutex);
  if (cell.client) return cell.client;
  auto built = cell.builder();
  if (!built.ok()) return client_build_failure(built.error().message);  // unset: the next request builds again
  cell.client = std::move(built).value();
  return cell.client;
}

// ---- per-request clients ----

namespace {

std::string lower_host(std::string_view host) { return ascii_lower(host); }

// Later registrations for a host replace earlier ones, of either form.
void forget_host(egress::HttpClientConfig& config, const std::string& host) {
  std::erase_if(config.resolve, [&](const auto& o) { return o.host == host; });
  std::erase_if(config.connect_to, [&](const auto& o) { return o.host == host; });
}

}  // namespace

ApiResult<egress::ResolveOverride> ip_override_entry(std::string_view url_text, const std::string& ip_override) {
  auto url = invalid_option_error(url_text);
  if (!url.ok()) return std::move(url).error();
  auto host = text_option_or_error(url->host);
  if (!host.ok()) return std::move(host).error();
  auto port = number_option_or_error(url->port ? url->port : scheme_default_port(url->scheme));
  if (!port.ok()) return std::move(port).error();
  auto address = pair_option_or_error(parse_ip_literal(ip_override));
  if (!address.ok()) return std::move(address).error();
  return egress::ResolveOverride{lower_host(*host), *port, *address};
}

namespace {

// The system resolver's first address for a connectTo target.
ApiResult<IpAddress> resolve_target(const std::string& target, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int status = vx::lookup_host(target, service, &hints, &found);
  if (status != 0) {
    return ApiError{codes::kDnsResolveFailed, std::string("connectTo target lookup failed: ") + ::gai_strerror(status)};
  }
  std::optional<IpAddress> first;
  for (addrinfo* entry = found; entry && !first; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
      first = IpAddress(boost::asio::ip::address_v4(bytes));
    } else if (entry->ai_family == AF_INET6) {
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, 16);
      first = IpAddress(boost::asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  if (!first) return ApiError{codes::kDnsResolveFailed, "connectTo target has no address"};
  return *first;
}

}  // namespace

boost::asio::awaitable<ApiResult<std::shared_ptr<egress::HttpClient>>> build_dedicated_client(
    const FetchOptions& options, std::vector<std::string> pins) {
  auto built = build_http_client(trimmed(options.ca_cert_pem), options.allow_insecure == true);
  if (!built.ok()) co_return std::move(built).error();
  egress::HttpClientConfig config = std::move(built).value();
  config.pinned_public_keys = std::move(pins);
  if (options.connect_timeout_ms) {
    config.connect_timeout = clock_milliseconds(*options.connect_timeout_ms);
  }
  if (options.follow_redirects == false) {
    config.follow_redirects = false;
  } else if (options.max_redirects) {
    config.max_redirects = *options.max_redirects;
  }
  if (const auto ip_override = trimmed(options.ip_override)) {
    auto entry = ip_override_entry(options.url, *ip_override);
    if (!entry.ok()) co_return std::move(entry).error();
    forget_host(config, entry->host);
    config.resolve.push_back(std::move(entry).value());
  }
  if (options.connect_to) {
    for (const auto& text : *options.connect_to) {
      auto entry = parse_connect_to_entry(text);
      if (!entry.ok()) co_return ApiError{codes::kInvalidArgument, entry.error()};
      std::optional<IpAddress> address = parse_ip_literal(entry->target);
      if (!address) {
        const std::string target = entry->target;
        const std::uint16_t port = entry->port;
        std::optional<ApiResult<IpAddress>> looked_up;
        // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
        std::function<ApiResult<IpAddress>()> job = [target, port] { return resolve_target(target, port); };
        try {
          looked_up.emplace(co_await run_blocking<ApiResult<IpAddress>>(std::move(job)));
        } catch (const boost::system::system_error&) {
          throw;  // the request itself was dropped
        } catch (const std::exception& error) {
          co_return ApiError{codes::kDnsResolveFailed, std::string("connectTo target lookup ended abnormally: ") + error.what()};
        }
        if (!looked_up->ok()) co_return std::move(*looked_up).error();
        address = **looked_up;
      }
      const std::string name = lower_host(entry->host);
      forget_host(config, name);
      config.connect_to.push_back({name, *address, entry->port});
    }
  }
  auto client = egress::HttpClient::build(std::move(config));
  if (!client.ok()) co_return client_build_failure(client.error().message);
  co_return std::move(client).value();
}

}  // namespace vx::api::internal
