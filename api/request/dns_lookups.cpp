// Request DNS lookups: one engine resolve per host and network epoch at a
// time, shared by every request that asks meanwhile.
#include <map>

#include <boost/asio/detached.hpp>

#include "api/request/internal/pipeline.h"
#include "common/utf8.h"

namespace vx::api {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t kLookupCacheTtlMs = 180'000;

using AddressList = std::vector<std::string>;
using LookupKey = std::pair<std::string, std::uint64_t>;

struct LookupRegistry {
  std::mutex mutex;  // held only to look up, insert or remove an entry
  std::map<LookupKey, async::WatchSubscriber<AddressList>> entries;
};

LookupRegistry& request_dns_lookups() {
  static auto* registry = new LookupRegistry();
  return *registry;
}

AddressList engine_lookup(const std::string& host) {
  return dns::resolve_with_backoff_and_cache(host, kLookupCacheTtlMs).ips;
}

// Runs to its end even when nobody waits any more; publishes, removes its
// entry, then closes the channel (the publisher goes with the task).
asio::awaitable<void> run_request_dns_lookup(std::string host, LookupKey key,
                                             std::shared_ptr<async::WatchPublisher<AddressList>> publisher,
                                             RequestDnsResolver::Lookup lookup) {
  AddressList addresses;
  // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
  std::function<AddressList()> job = [host, lookup] { return lookup(host); };
  try {
    addresses = co_await run_blocking<AddressList>(std::move(job));
  } catch (...) {
    addresses.clear();
  }
  if (publisher->subscribers() > 0) publisher->publish(std::move(addresses));
  {
    auto& registry = request_dns_lookups();
    std::lock_guard lock(registry.mutex);
    registry.entries.erase(key);
  }
  publisher.reset();
}

asio::awaitable<AddressList> resolve_in_epoch(std::string host, std::uint64_t epoch,
                                              RequestDnsResolver::Lookup lookup) {
  LookupKey key{ascii_lower(host), epoch};
  std::optional<async::WatchSubscriber<AddressList>> subscription;
  {
    auto& registry = request_dns_lookups();
    std::lock_guard lock(registry.mutex);
    if (auto found = registry.entries.find(key); found != registry.entries.end()) {
      subscription.emplace(found->second);
    } else {
      auto runtime = request_runtime();
      if (!runtime.ok()) co_return AddressList{};
      auto publisher = std::make_shared<async::WatchPublisher<AddressList>>();
      registry.entries.emplace(key, publisher->subscribe());
      subscription.emplace(publisher->subscribe());
      asio::co_spawn((*runtime)->new_strand(),
                     run_request_dns_lookup(std::move(host), key, std::move(publisher), std::move(lookup)),
                     asio::detached);
    }
  }
  for (;;) {
    if (auto published = subscription->current()) co_return *published;
    if (subscription->closed()) co_return AddressList{};
    co_await subscription->changed();
  }
}

}  // namespace

RequestDnsResolver::RequestDnsResolver() : lookup_(&engine_lookup) {}

RequestDnsResolver::RequestDnsResolver(Lookup lookup) : lookup_(std::move(lookup)) {}

asio::awaitable<std::vector<std::string>> RequestDnsResolver::resolve(std::string host) const {
  // The epoch of the call, not of the first wait.
  const std::uint64_t epoch = dns::current_network_version();
  return resolve_in_epoch(std::move(host), epoch, lookup_);
}

}  // namespace vx::api
