#pragma once
// The answer cache: the address lists of recent successful resolves, 500
// entries, least recently used first out, each with its own expiry.

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vx::dns {

inline constexpr std::size_t kAnswerCacheCapacity = 500;
inline constexpr std::uint64_t kDefaultCacheTtlMs = 180'000;

// The server that the resolve was told to use, or its alternate-list flag.
using CacheScope = std::variant<std::string, std::uint8_t>;

struct CacheKey {
  std::string domain;  // trimmed, lower case
  CacheScope scope;    // a server text is trimmed, its case kept
  bool operator==(const CacheKey&) const = default;
};
CacheKey make_cache_key(std::string_view domain, const CacheScope& scope);

struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const;
};

// Not locked: the process-wide instance below pairs it with its lock.
class AnswerCache {
 public:
  AnswerCache();
  std::optional<std::vector<std::string>> lookup(std::string_view domain, const CacheScope& scope,
                                                 std::chrono::steady_clock::time_point now);
  void store(std::string_view domain, const CacheScope& scope, std::vector<std::string> addresses,
             std::uint64_t ttl_ms, std::chrono::steady_clock::time_point now);
  void clear();
  std::size_t size() const { return index_.size(); }

 private:
  struct Entry {
    CacheKey key;
    std::chrono::steady_clock::time_point expiry;
    std::vector<std::string> addresses;
  };
  std::list<Entry> recency_;  // most recently used first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, CacheKeyHash> index_;
};

// The process-wide cache and its lock; every operation takes it for writing.
std::optional<std::vector<std::string>> lookup_cached_answer(std::string_view domain, const CacheScope& scope);
void store_cached_answer(std::string_view domain, const CacheScope& scope, std::vector<std::string> addresses,
                         std::uint64_t ttl_ms);
void clear_answer_cache();
std::size_t answer_cache_size();

}  // namespace vx::dns
