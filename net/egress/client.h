#pragma once
// The ordinary HTTP client: the same libcurl core as the direct egress client
// (http.h), in its other mode. Connections follow the system's routing and
// resolver, through no proxy unless the client takes the environment's;
// trust comes only from the client's own anchors;
// address overrides, the redirect policy and public-key pins are the
// client's. A client keeps its idle connections for the requests that come
// after; two clients never share a connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "net/egress/http.h"

namespace vx::egress {

// Trust anchors built once and shared by every connection of the clients
// that hold them.
class TrustStore {
 public:
  // From DER certificates; an error names the first one that cannot serve.
  static Result<std::shared_ptr<const TrustStore>> from_der(const std::vector<std::string>& certificates);
  // These anchors plus more.
  Result<std::shared_ptr<const TrustStore>> with(const std::vector<std::string>& more_der) const;
  std::size_t size() const { return certificates_.size(); }
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

 private:
  friend struct TrustStoreAccess;
  TrustStore() = default;
  void* store_ = nullptr;  // X509_STORE
  std::vector<std::string> certificates_;
};

// "host:port" of a URL goes to `address` (the resolve form: that port only).
struct ResolveOverride {
  std::string host;
  std::uint16_t port = 0;
  IpAddress address;
};
// Every connection to `host`, on any port, goes to `address`:`port`.
struct ConnectToOverride {
  std::string host;
  IpAddress address;
  std::uint16_t port = 0;
};

// DER of every certificate section of a PEM text (other sections are
// skipped), or the reader's message for a malformed one.
Result<std::vector<std::string>, std::string> read_pem_certificates(std::string_view pem);

// The system's trust anchors (platform_root_certificates) as a store, built
// on first use.
Result<std::shared_ptr<const TrustStore>> platform_trust_store();

struct HttpClientConfig {
  std::shared_ptr<const TrustStore> trust;  // required unless insecure
  bool insecure = false;                    // accept any certificate and host name
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = true;
  std::uint64_t max_redirects = 10;  // one more is the error kTooManyRedirects
  std::vector<ResolveOverride> resolve;
  std::vector<ConnectToOverride> connect_to;
  // "sha256//<base64 of the SHA-256 of the server key's SubjectPublicKeyInfo>"
  std::vector<std::string> pinned_public_keys;
  // Each exchange goes through the proxy the environment names when it
  // starts: http_proxy/HTTP_PROXY or https_proxy/HTTPS_PROXY by the URL's
  // scheme, else all_proxy/ALL_PROXY, bypassed for no_proxy/NO_PROXY (lower
  // case first in each pair; curl by itself ignores HTTP_PROXY).
  bool environment_proxy = false;
};

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;  // http or https
  HttpHeaders headers;
  std::vector<std::uint8_t> body;  // sent when not empty
  std::optional<std::chrono::nanoseconds> timeout;  // the whole exchange, body included
  std::uint8_t http_version = 0;  // 0 automatic, 1 HTTP/1.1 only, 2 HTTP/2 only
};

struct HttpClientCallbacks {
  // Once, with the final response's head, before its body.
  std::function<void(const DirectHttpResponseHead&)> on_head;
  // The final response's body, chunk by chunk; an error ends the exchange.
  BodySink on_body;
  // Watched during the exchange; raising it ends the exchange early.
  const std::atomic<bool>* cancelled = nullptr;
  // Looked at between reads and at least every 25 ms while the exchange
  // waits; true ends it with kClientAbandoned (kind interrupted).
  std::function<bool()> abandon;
};

// Codes of failures that are the client's own rather than an I/O kind.
inline constexpr std::string_view kTooManyRedirects = "too_many_redirects";
inline constexpr std::string_view kBadRedirect = "bad_redirect";
inline constexpr std::string_view kClientTimedOut = "operation timed out";
inline constexpr std::string_view kClientAbandoned = "request abandoned";

struct HttpClientFailure {
  Error error;                       // code: an I/O kind name or one of the codes above
  std::optional<std::string> cause;  // the innermost cause's text, when one is known
  std::string url;                   // the URL the failure concerns
  bool after_head = false;           // the final response's head had been delivered
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> build(HttpClientConfig config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one exchange on the calling thread.
  Result<DirectHttpResponseHead, HttpClientFailure> send(const HttpClientRequest& request,
                                                        const HttpClientCallbacks& callbacks) const;
  const HttpClientConfig& config() const { return config_; }

 private:
  friend struct HttpClientAccess;
  explicit HttpClient(HttpClientConfig config);
  HttpClientConfig config_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vx::egress
