#include "net/dns/internal/backoff.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "net/dns/internal/engine.h"

namespace vx::dns {
namespace {

struct BackoffMap {
  std::shared_mutex lock;
  std::unordered_map<std::string, DomainBackoffEntry> entries;
};

BackoffMap& backoff_map() {
  static BackoffMap* map = new BackoffMap();
  return *map;
}

}  // namespace

std::optional<DomainBackoffEntry> find_domain_backoff(const std::string& domain_key) {
  auto& map = backoff_map();
  std::shared_lock lock(map.lock);
  auto it = map.entries.find(domain_key);
  if (it == map.entries.end()) return std::nullopt;
  return it->second;
}

std::optional<DomainBackoffEntry> remove_domain_backoff(const std::string& domain_key) {
  auto& map = backoff_map();
  std::unique_lock lock(map.lock);
  auto it = map.entries.find(domain_key);
  if (it == map.entries.end()) return std::nullopt;
  DomainBackoffEntry out = it->second;
  map.entries.erase(it);
  return out;
}

std::uint64_t domain_backoff_delay_ms(std::uint32_t failures, bool domain_not_found, double jitter) {
  if (domain_not_found) return kDomainNotFoundBackoffMs;
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  const std::uint64_t base = std::min<std::uint64_t>(5'000ull << exponent, 120'000);
  const double factor = 0.8 + 0.3999999999999999 * jitter;
  const auto delay = static_cast<std::uint64_t>(static_cast<double>(base) * factor);
  return delay <= 5'000 ? 5'000 : delay;
}

DomainBackoffEntry record_domain_failure(const std::string& domain_key, std::uint64_t epoch, bool domain_not_found,
                                         std::uint64_t now) {
  auto& map = backoff_map();
  std::unique_lock lock(map.lock);
  auto it = map.entries.find(domain_key);
  const std::uint32_t failures = it == map.entries.end() ? 1 : it->second.failures + 1;
  const std::uint64_t delay = domain_backoff_delay_ms(failures, domain_not_found, jitter_fraction());
  DomainBackoffEntry entry{epoch, now + delay, failures};
  map.entries.insert_or_assign(domain_key, entry);
  return entry;
}

void clear_domain_backoff() {
  auto& map = backoff_map();
  std::unique_lock lock(map.lock);
  map.entries.clear();
}

}  // namespace vx::dns
