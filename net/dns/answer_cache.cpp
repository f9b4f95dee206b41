#include "net/dns/internal/answer_cache.h"

#include <functional>
#include <mutex>

#include "common/saturating_time.h"
#include "common/utf8.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/text.h"

namespace vx::dns {

CacheKey make_cache_key(std::string_view domain, const CacheScope& scope) {
  CacheKey key{domain_key(domain), scope};
  if (auto* server = std::get_if<std::string>(&key.scope)) {
    *server = std::string(trim_unicode_white_space(*server));
  }
  return key;
}

std::size_t CacheKeyHash::operator()(const CacheKey& key) const {
  std::size_t h = std::hash<std::string>{}(key.domain);
  const std::size_t scope = std::visit(
      [](const auto& value) -> std::size_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) return std::hash<std::string>{}(value);
        else return 0x9e3779b97f4a7c15ull ^ value;
      },
      key.scope);
  return h ^ (scope + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

AnswerCache::AnswerCache() { index_.reserve(896); }

std::optional<std::vector<std::string>> AnswerCache::lookup(std::string_view domain, const CacheScope& scope,
                                                            std::chrono::steady_clock::time_point now) {
  if (index_.empty()) return std::nullopt;
  auto it = index_.find(make_cache_key(domain, scope));
  if (it == index_.end()) return std::nullopt;
  recency_.splice(recency_.begin(), recency_, it->second);
  if (now > it->second->expiry) {
    recency_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  return it->second->addresses;
}

void AnswerCache::store(std::string_view domain, const CacheScope& scope, std::vector<std::string> addresses,
                        std::uint64_t ttl_ms, std::chrono::steady_clock::time_point now) {
  CacheKey key = make_cache_key(domain, scope);
  if (ttl_ms == 0) ttl_ms = kDefaultCacheTtlMs;
  // Saturate rather than wrap: an absurd lifetime means "until evicted".
  const auto expiry = saturating_time_add(now, saturating_milliseconds(ttl_ms));
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->expiry = expiry;
    it->second->addresses = std::move(addresses);
    recency_.splice(recency_.begin(), recency_, it->second);
    return;
  }
  if (index_.size() >= kAnswerCacheCapacity) {
    auto last = std::prev(recency_.end());
    index_.erase(last->key);
    last->key = key;
    last->expiry = expiry;
    last->addresses = std::move(addresses);
    recency_.splice(recency_.begin(), recency_, last);
  } else {
    recency_.push_front(Entry{key, expiry, std::move(addresses)});
  }
  index_.emplace(std::move(key), recency_.begin());
}

void AnswerCache::clear() {
  while (!recency_.empty()) {
    index_.erase(recency_.back().key);
    recency_.pop_back();
  }
}

namespace {

struct SharedAnswerCache {
  std::shared_mutex lock;
  AnswerCache cache;
};

SharedAnswerCache& shared_cache() {
  static SharedAnswerCache* cache = new SharedAnswerCache();
  return *cache;
}

}  // namespace

std::optional<std::vector<std::string>> lookup_cached_answer(std::string_view domain, const CacheScope& scope) {
  auto& shared = shared_cache();
  const auto now = engine_clock().steady_now();
  std::unique_lock lock(shared.lock);
  return shared.cache.lookup(domain, scope, now);
}

void store_cached_answer(std::string_view domain, const CacheScope& scope, std::vector<std::string> addresses,
                         std::uint64_t ttl_ms) {
  auto& shared = shared_cache();
  const auto now = engine_clock().steady_now();
  std::unique_lock lock(shared.lock);
  shared.cache.store(domain, scope, std::move(addresses), ttl_ms, now);
}

void clear_answer_cache() {
  auto& shared = shared_cache();
  std::unique_lock lock(shared.lock);
  shared.cache.clear();
}

std::size_t answer_cache_size() {
  auto& shared = shared_cache();
  std::unique_lock lock(shared.lock);
  return shared.cache.size();
}

}  // namespace vx::dns
