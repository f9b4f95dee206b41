#pragma once
// The proxy web view core: the proxy route a "RizavProxyWebView" page must go
// through, the endpoint query to the runtime bridge that checks it, the
// admission that lets one query of a page run at a time, the record every
// "proxyUnavailable" event carries, and the process-wide lease that lets
// browsers share the one proxy profile only when they share a route.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vx::views::webview::ProxyWebViewCore {

struct ProxyRoute {
  std::string proxyId;
  std::string host;
  std::uint32_t port = 0;
  std::string outbound;
  std::string instanceId;
  std::string configurationRevision;

  bool operator==(const ProxyRoute&) const = default;
  bool IsValid() const;
  // Valid and equal to `endpoint`.
  bool Matches(const ProxyRoute& endpoint) const;
  // "--proxy-server=http://127.0.0.1:<port> --proxy-bypass-list=<-loopback> --disable-quic"
  // for a valid route; empty otherwise.
  std::string BrowserArguments() const;
};

ProxyRoute EffectiveProxyRoute(bool enabled, const ProxyRoute& route);

struct ExpectedRoute {
  ProxyRoute route;
  bool verified = false;
};

// Reason codes of a query outcome (names in the query record).
enum Reason : std::int32_t {
  kNone = 0,
  kFfiError = 1,
  kControlBusy = 2,
  kEmptyOutput = 3,
  kNotReady = 4,
  kInvalidJson = 5,
  kInvalidFields = 6,
  kInvalidPort = 7,
  kEndpointMismatch = 8,
  kQueryException = 9,
  kHealthRejected = 10,
  kQueueRejected = 11,
  kDeadline = 12,
  kInitializationFailed = 13,
};
std::string_view reason_name(std::int32_t reason);

struct ProxyQueryResult {
  std::optional<ProxyRoute> endpoint;
  std::int32_t reason = kNone;
  std::int32_t ffiCode = 0;
  std::int32_t nativeCode = 0;
};

// The bridge's entry (vezeruv_get_proxy_webview_proxy's shape).
using ProxyBridgeCall = char* (*)(const char* outbound, std::size_t outbound_len, const char* identity,
                                  std::size_t identity_len, char** result, std::uint32_t* status);

// {"configuration_revision":..,"instance_id":..}
std::string ExpectedIdentityDocument(const ProxyRoute& route);

// The classification of one bridge outcome: its error message (or none), its
// status and its answer text (or none), against the route asked for.
ProxyQueryResult ClassifyProxyAnswer(const ProxyRoute& asked, const char* message, std::int32_t status,
                                     std::optional<std::string_view> answer);

// Asks the bridge (blocking) for the route's endpoint. Worker threads only.
ProxyQueryResult queryProxyEndpoint(const ProxyRoute& route, ProxyBridgeCall call = nullptr);

std::string makeProxyQueryRecord(const ProxyQueryResult& result, std::string_view stage, std::uint64_t query_id,
                                 std::uint64_t generation, std::int32_t revision);

// Lets one query of a component run at a time and recognises stale answers.
struct ProxyQueryAdmission {
  struct Query {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    bool operator==(const Query&) const = default;
  };
  std::mutex mutex;
  std::uint64_t nextId = 0;
  Query current;
  bool pending = false;
  bool running = false;
};

// Posts one query's worker step; false (and the result step already called
// with reason 11) when the queue refused it.
bool PostProxyQuery(const std::shared_ptr<ProxyQueryAdmission>& admission, ProxyQueryAdmission::Query query,
                    const std::function<bool(std::function<void()>)>& enqueue,
                    std::function<bool(std::function<void()>)> dispatcher,
                    std::function<ProxyQueryResult()> query_step,
                    std::function<void(ProxyQueryResult)> result_step);

// One live lease on the proxy profile at a time in the process; pages of one
// route share it (and its environment), other routes wait for it to die.
template <typename Environment, typename Route>
class SessionLeasePool {
 public:
  struct Lease {
    std::string profileKey;
    Route route;
    std::shared_ptr<Environment> environment;
    bool creating = false;
  };

  // The lease for (key, route): the live one when it matches, a new one when
  // none is alive, nothing when the profile is leased to another route or key.
  std::shared_ptr<Lease> Take(const std::string& key, const Route& route) {
    std::lock_guard lock(mutex_);
    if (auto live = current_.lock()) {
      if (live->profileKey == key && live->route == route) return live;
      return nullptr;
    }
    auto lease = std::make_shared<Lease>();
    lease->profileKey = key;
    lease->route = route;
    current_ = lease;
    return lease;
  }

 private:
  std::mutex mutex_;
  std::weak_ptr<Lease> current_;
};

}  // namespace vx::views::webview::ProxyWebViewCore
