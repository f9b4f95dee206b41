// The registry of cancellation tokens by request id, the progress sinks of
// direct requests, and the domain services published for the backend client.
#include <atomic>
#include <unordered_map>

#include "api/request/internal/pipeline.h"
#include "net/dns/dns.h"

namespace vx::api {

namespace {
// One counter serves every id, so sequences are unique across the process and a later fetch gets a
// higher number, which cancel_latest relies on to find the newest token.
std::atomic<std::uint64_t> next_sequence{1};
}

std::optional<RequestRegistration> ActiveRequestRegistry::register_cancellable_request(
    std::optional<std::string> request_id, async::CancellationToken token) {
  // A missing or empty id yields nullopt and nothing is stored, so there is nothing to unregister.
  if (!request_id || request_id->empty()) return std::nullopt;
  const std::uint64_t sequence = next_sequence.fetch_add(1);
  // The nodes are made before the lock and what is left over freed after it.
  Entries scratch;
  auto id_node = scratch.extract(scratch.emplace(*request_id, Tokens{}).first);
  // Extracting the token again leaves the id node with an empty map, so the insert below is the
  // same for a new id and a known one.
  auto token_node = id_node.mapped().extract(id_node.mapped().emplace(sequence, token).first);
  {
    auto& shard = shard_of(*request_id);
    std::lock_guard lock(shard.mutex);
    auto found = shard.entries.find(*request_id);
    // For a known id the spare id_node stays unused and is freed once the lock's block has ended.
    if (found == shard.entries.end()) found = shard.entries.insert(std::move(id_node)).position;
    found->second.insert(std::move(token_node));
  }
  // The id is moved out only here, after its last use as a key.
  return RequestRegistration{std::move(*request_id), sequence, std::move(token)};
}

void ActiveRequestRegistry::cancel_latest(std::string_view request_id) {
  const auto id = dns::trimmed_non_empty(request_id);
  if (!id) return;
  auto& shard = shard_of(*id);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(*id);
  if (found == shard.entries.end() || found->second.empty()) return;
  // The last key is the highest sequence. With 4 and 7 under one id, 7 is cancelled and 4 keeps
  // running. The entry stays until unregister removes it.
  found->second.rbegin()->second.cancel();
}

void ActiveRequestRegistry::unregister(const RequestRegistration& registration) {
  // Both handles are declared before the lock, so they are destroyed after it is released and the
  // nodes are freed outside it.
  Tokens::node_type token_node;
  Entries::node_type id_node;
  auto& shard = shard_of(registration.request_id);
  std::lock_guard lock(shard.mutex);
  const auto found = shard.entries.find(registration.request_id);
  if (found == shard.entries.end()) return;
  token_node = found->second.extract(registration.sequence);
  // The id goes with its last token, so size counts only ids still in use.
  if (found->second.empty()) id_node = shard.entries.extract(found);
}

// Counts ids, not tokens: two registrations under one id add 1. Shards are locked in turn, so
// under concurrent changes the sum is not a snapshot of one moment.
std::size_t ActiveRequestRegistry::size() const {
  std::size_t ids = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    ids += shard.entries.size();
  }
  return ids;
}

ActiveRequestRegistry& active_request_registry() {
  static auto* registry = new ActiveRequestRegistry();  // used until the process ends
  return *registry;
}

namespace {
struct ProgressSinks {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<const ProgressCallback>> sinks;
};
ProgressSinks& progress_sinks() {
  // Never freed, so the mutex and map remain valid even during static destruction.
  static auto* sinks = new ProgressSinks();
  return *sinks;
}
}  // namespace

void register_progress_sink(const std::string& request_id, ProgressCallback sink) {
  auto& table = progress_sinks();
  std::lock_guard lock(table.mutex);
  // A second sink for the same id replaces the first.
  table.sinks[request_id] = std::make_shared<const ProgressCallback>(std::move(sink));
}

void unregister_progress_sink(const std::string& request_id) {
  auto& table = progress_sinks();
  std::lock_guard lock(table.mutex);
  table.sinks.erase(request_id);
}

namespace internal {
// The shared pointer lets the caller use the sink after the lock is released, and keeps it alive
// even if it is unregistered or replaced meanwhile.
SharedProgress find_progress_sink(const std::optional<std::string>& request_id) {
  if (!request_id) return nullptr;
  auto& table = progress_sinks();
  std::lock_guard lock(table.mutex);
  const auto found = table.sinks.find(*request_id);
  return found == table.sinks.end() ? nullptr : found->second;
}
}  // namespace internal

namespace {
std::atomic<DomainListenerQuery> listener_query{nullptr};
std::atomic<DomainResetHook> reset_hook{nullptr};
}  // namespace

void publish_domain_listener_query(DomainListenerQuery query) {
  DomainListenerQuery none = nullptr;
  // The exchange succeeds only while the slot is null, so the first non-null query stays and later
  // ones are ignored. Release here pairs with the acquire load in the getter.
  listener_query.compare_exchange_strong(none, query, std::memory_order_acq_rel);
}

DomainListenerQuery domain_listener_query() { return listener_query.load(std::memory_order_acquire); }

void install_domain_reset_hook(DomainResetHook hook) {
  DomainResetHook none = nullptr;
  // The first hook wins here too.
  reset_hook.compare_exchange_strong(none, hook, std::memory_order_acq_rel);
}

DomainResetHook installed_domain_reset_hook() { return reset_hook.load(std::memory_order_acquire); }

}  // namespace vx::api
