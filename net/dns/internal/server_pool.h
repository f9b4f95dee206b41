#pragma once
// The engine's memory of its DNS servers: per-server statistics, the
// preferred server of each domain, server weights, and the picker that
// chooses the servers of one resolve round.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vx::dns {

struct ServerStats {
  std::uint64_t explore_after = 0;
  std::optional<std::uint64_t> latency_ms;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t total_failures = 0;
  std::uint32_t successes = 0;
  std::uint64_t cooldown_until = 0;
  std::optional<std::uint64_t> last_attempt_at;
};

struct PreferredServer {
  std::uint64_t clock = 0;
  std::string server;
};

inline constexpr std::size_t kMaxPreferredServers = 200;
inline constexpr std::size_t kMaxPersistedWeights = 64;
inline constexpr std::int32_t kMaxServerWeight = 120;
inline constexpr std::uint64_t kExplorationIntervalMs = 30'000;

// "doh", "dot" or "udp" by the address's scheme prefix.
std::string_view server_protocol_label(std::string_view server);

// Not locked: the process-wide instance below pairs it with its lock.
class ServerPool {
 public:
  // Created when absent; kept until `clear`.
  ServerStats& pool_entry(const std::string& server);
  std::size_t tracked_servers() const { return servers_.size(); }
  const ServerStats* find_stats(const std::string& server) const;
  void adjust_server_weight(const std::string& server, std::int32_t delta);
  void set_server_weight(const std::string& server, std::int32_t weight);
  void set_preferred_server(const std::string& domain_key, const std::string& server);
  std::optional<PreferredServer> remove_preferred_server(const std::string& domain_key);
  void clear_preferred_servers();

  std::int64_t score(const std::string& domain_key, const std::string& server, std::size_t position) const;
  std::vector<std::string> pick_servers(const std::string& domain_key, const std::vector<std::string>& candidates,
                                        std::uint64_t now);
  void mark_server_attempted(const std::string& server, std::uint64_t now);
  void record_server_success(const std::string& domain_key, const std::string& server, std::uint64_t latency_ms,
                             std::uint64_t now);
  void record_server_failure(const std::string& domain_key, const std::string& server,
                             std::string_view classification, std::uint64_t now);
  // Pairs in file order; the caller has cut them to 200 and 64.
  void apply_persisted_state(const std::vector<std::pair<std::string, std::string>>& preferred,
                             const std::vector<std::pair<std::string, std::int32_t>>& weights);
  // Revision plus one; statistics, preferences and weights emptied; the
  // preference clock keeps its value.
  void clear();

  std::uint64_t revision() const { return revision_; }
  std::uint64_t last_exploration() const { return last_exploration_; }
  std::optional<std::int32_t> weight(const std::string& server) const;
  std::optional<PreferredServer> preferred(const std::string& domain_key) const;
  const std::unordered_map<std::string, PreferredServer>& preferred_servers() const { return preferred_; }
  const std::unordered_map<std::string, std::int32_t>& weights() const { return weights_; }

 private:
  void bump_revision();

  std::unordered_map<std::string, ServerStats> servers_;
  std::unordered_map<std::string, PreferredServer> preferred_;
  std::unordered_map<std::string, std::int32_t> weights_;
  std::uint64_t revision_ = 0;
  std::uint64_t preference_clock_ = 0;
  std::uint64_t last_exploration_ = 0;
};

// The process-wide pool and its reader-writer lock.
struct SharedServerPool {
  std::shared_mutex lock;
  ServerPool pool;
};
SharedServerPool& shared_server_pool();
// The chosen servers' last attempt set to now, the pool lock taken once per
// server (a query may be running under it meanwhile).
void mark_servers_attempted(const std::vector<std::string>& servers, std::uint64_t now);
void clear_server_pool();

}  // namespace vx::dns
