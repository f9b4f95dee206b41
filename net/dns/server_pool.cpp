#include "net/dns/internal/server_pool.h"

#include <algorithm>
#include <limits>

#include "net/dns/internal/engine.h"
#include "net/dns/internal/text.h"

namespace vx::dns {
namespace {

constexpr std::string_view kProtocolOrder[] = {"dot", "doh", "udp"};

struct CandidateServer {
  std::uint64_t cooldown_until = 0;
  std::int64_t score = 0;
  std::string server;
  std::string_view protocol;
};

std::uint64_t doubled(std::uint64_t base, std::uint32_t exponent, std::uint64_t cap) {
  return std::min(base << exponent, cap);
}

// Which of two exploration candidates (their statistics, null for none)
// goes first: more failures in a row, then never tried, then tried longer ago.
bool exploration_order(const ServerStats* a, const ServerStats* b) {
  const std::uint32_t fa = a ? a->consecutive_failures : 0;
  const std::uint32_t fb = b ? b->consecutive_failures : 0;
  if (fa != fb) return fa > fb;
  const auto la = a ? a->last_attempt_at : std::nullopt;
  const auto lb = b ? b->last_attempt_at : std::nullopt;
  if (la.has_value() != lb.has_value()) return !la.has_value();
  return la && *la < *lb;
}

}  // namespace

std::string_view server_protocol_label(std::string_view server) {
  if (server.starts_with("https://")) return "doh";
  if (server.starts_with("tls://")) return "dot";
  return "udp";
}

ServerStats& ServerPool::pool_entry(const std::string& server) { return servers_[server]; }

const ServerStats* ServerPool::find_stats(const std::string& server) const {
  auto it = servers_.find(server);
  return it == servers_.end() ? nullptr : &it->second;
}

void ServerPool::bump_revision() {
  if (revision_ == std::numeric_limits<std::uint64_t>::max()) throw EngineFault("DNS pool revision exhausted");
  ++revision_;
}

void ServerPool::adjust_server_weight(const std::string& server, std::int32_t delta) {
  const auto it = weights_.find(server);
  const std::int64_t old = it == weights_.end() ? 0 : it->second;
  const auto updated = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(old + delta, -kMaxServerWeight, kMaxServerWeight));
  if (updated == old) return;
  weights_[server] = updated;
  bump_revision();
}

void ServerPool::set_server_weight(const std::string& server, std::int32_t weight) { weights_[server] = weight; }

void ServerPool::set_preferred_server(const std::string& domain_key, const std::string& server) {
  if (preference_clock_ == std::numeric_limits<std::uint64_t>::max()) {
    throw EngineFault("DNS preference clock exhausted");
  }
  const std::uint64_t clock = ++preference_clock_;
  if (auto it = preferred_.find(domain_key); it != preferred_.end()) {
    it->second.clock = clock;
    if (it->second.server != server) {
      it->second.server = server;
      bump_revision();
    }
    return;
  }
  if (preferred_.size() >= kMaxPreferredServers) {
    auto oldest = std::min_element(preferred_.begin(), preferred_.end(),
                                   [](const auto& a, const auto& b) { return a.second.clock < b.second.clock; });
    preferred_.erase(oldest);
  }
  preferred_.emplace(domain_key, PreferredServer{clock, server});
  bump_revision();
}

std::optional<PreferredServer> ServerPool::remove_preferred_server(const std::string& domain_key) {
  auto it = preferred_.find(domain_key);
  if (it == preferred_.end()) return std::nullopt;
  PreferredServer out = std::move(it->second);
  preferred_.erase(it);
  return out;
}

void ServerPool::clear_preferred_servers() { preferred_.clear(); }

std::optional<std::int32_t> ServerPool::weight(const std::string& server) const {
  auto it = weights_.find(server);
  if (it == weights_.end()) return std::nullopt;
  return it->second;
}

std::optional<PreferredServer> ServerPool::preferred(const std::string& domain_key) const {
  auto it = preferred_.find(domain_key);
  if (it == preferred_.end()) return std::nullopt;
  return it->second;
}

std::int64_t ServerPool::score(const std::string& domain_key, const std::string& server,
                               std::size_t position) const {
  const auto pref = preferred(domain_key);
  const bool is_preferred = pref && pref->server == server;
  std::int64_t score = 4 * static_cast<std::int64_t>(weight(server).value_or(0)) -
                       2 * static_cast<std::int64_t>(position) + (is_preferred ? 900 : 200);
  if (const ServerStats* stats = find_stats(server)) {
    score += 5 * static_cast<std::int64_t>(std::min<std::uint32_t>(stats->successes, 20));
    score -= 2 * static_cast<std::int64_t>(std::min<std::uint32_t>(stats->total_failures, 20));
    score -= 20 * static_cast<std::int64_t>(std::min<std::uint32_t>(stats->consecutive_failures, 10));
    if (stats->latency_ms) {
      score -= static_cast<std::int64_t>(std::min(static_cast<double>(*stats->latency_ms) / 120.0, 50.0));
    }
  }
  return score;
}

std::vector<std::string> ServerPool::pick_servers(const std::string& domain_key,
                                                  const std::vector<std::string>& candidates, std::uint64_t now) {
  if (candidates.size() == 1) return {candidates.front()};
  std::vector<CandidateServer> available;
  std::vector<CandidateServer> cooling;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ServerStats* stats = find_stats(candidates[i]);
    CandidateServer candidate{stats ? stats->cooldown_until : 0, score(domain_key, candidates[i], i), candidates[i],
                              server_protocol_label(candidates[i])};
    (candidate.cooldown_until <= now ? available : cooling).push_back(std::move(candidate));
  }
  if (available.empty()) {
    if (cooling.empty()) return {};
    auto soonest = std::min_element(cooling.begin(), cooling.end(), [](const auto& a, const auto& b) {
      return a.cooldown_until < b.cooldown_until;
    });
    return {soonest->server};
  }
  std::stable_sort(available.begin(), available.end(),
                   [](const CandidateServer& a, const CandidateServer& b) { return a.score > b.score; });

  std::vector<const CandidateServer*> chosen;
  auto taken = [&](const std::string& server) {
    return std::any_of(chosen.begin(), chosen.end(), [&](const CandidateServer* c) { return c->server == server; });
  };
  auto take = [&](const CandidateServer& candidate) {
    if (chosen.size() < 4 && !taken(candidate.server)) chosen.push_back(&candidate);
  };
  const auto pref = preferred(domain_key);
  if (pref) {
    for (const auto& candidate : available) {
      if (candidate.server == pref->server) {
        take(candidate);
        break;
      }
    }
  }
  for (std::string_view protocol : kProtocolOrder) {
    for (const auto& candidate : available) {
      if (candidate.protocol == protocol && !taken(candidate.server)) {
        take(candidate);
        break;
      }
    }
  }
  for (const auto& candidate : available) take(candidate);

  const std::uint64_t elapsed = last_exploration_ > now ? 0 : now - last_exploration_;
  if (elapsed >= kExplorationIntervalMs) {
    std::vector<const CandidateServer*> explorers;
    for (const auto& candidate : available) {
      if (taken(candidate.server)) continue;
      if (std::any_of(explorers.begin(), explorers.end(),
                      [&](const CandidateServer* e) { return e->server == candidate.server; })) {
        continue;
      }
      const ServerStats* stats = find_stats(candidate.server);
      if (!stats || stats->explore_after <= now) explorers.push_back(&candidate);
    }
    if (!explorers.empty()) {
      std::stable_sort(explorers.begin(), explorers.end(), [&](const CandidateServer* a, const CandidateServer* b) {
        return exploration_order(find_stats(a->server), find_stats(b->server));
      });
      const CandidateServer* explorer = explorers.front();
      if (chosen.size() == 4) {
        std::size_t lowest = chosen.size();
        for (std::size_t i = 0; i < chosen.size(); ++i) {
          if (pref && chosen[i]->server == pref->server) continue;
          if (lowest == chosen.size() || chosen[i]->score < chosen[lowest]->score) lowest = i;
        }
        if (lowest < chosen.size()) chosen[lowest] = explorer;
      } else {
        chosen.push_back(explorer);
      }
      last_exploration_ = now;
    }
  }

  std::vector<std::string> out;
  out.reserve(chosen.size());
  for (const CandidateServer* c : chosen) out.push_back(c->server);
  return out;
}

void ServerPool::mark_server_attempted(const std::string& server, std::uint64_t now) {
  pool_entry(server).last_attempt_at = now;
}

void mark_servers_attempted(const std::vector<std::string>& servers, std::uint64_t now) {
  auto& shared = shared_server_pool();
  for (const auto& server : servers) {
    std::unique_lock pool_lock(shared.lock);
    shared.pool.mark_server_attempted(server, now);
  }
}

void ServerPool::record_server_success(const std::string& domain_key, const std::string& server,
                                       std::uint64_t latency_ms, std::uint64_t now) {
  ServerStats& stats = pool_entry(server);
  ++stats.successes;
  stats.consecutive_failures = 0;
  stats.cooldown_until = 0;
  stats.latency_ms = latency_ms == 0 ? 1 : latency_ms;
  stats.explore_after = now + kExplorationIntervalMs;
  set_preferred_server(domain_key, server);
  adjust_server_weight(server, 14);
}

void ServerPool::record_server_failure(const std::string& domain_key, const std::string& server,
                                       std::string_view classification, std::uint64_t now) {
  if (auto pref = preferred(domain_key); pref && pref->server == server) {
    preferred_.erase(domain_key);
    bump_revision();
  }
  ServerStats& stats = pool_entry(server);
  ++stats.consecutive_failures;
  ++stats.total_failures;
  const std::uint32_t k =
      stats.consecutive_failures == 0 ? 0 : std::min<std::uint32_t>(stats.consecutive_failures - 1, 20);
  std::uint64_t cooldown = 0;
  std::int32_t change = 0;
  if (classification == "system_blocked") {
    cooldown = doubled(300'000, k, 1'800'000);
    change = -20;
  } else if (classification == "domain_not_found") {
    cooldown = doubled(3'000, k, 60'000);
    change = -8;
  } else {
    cooldown = doubled(10'000, k, 900'000);
    change = -20;
  }
  stats.cooldown_until = now + cooldown;
  stats.explore_after = now + cooldown;
  adjust_server_weight(server, change);
}

void ServerPool::apply_persisted_state(const std::vector<std::pair<std::string, std::string>>& preferred,
                                       const std::vector<std::pair<std::string, std::int32_t>>& weights) {
  bump_revision();
  preferred_.clear();
  weights_.clear();
  const std::size_t preferred_count = std::min(preferred.size(), kMaxPreferredServers);
  for (std::size_t i = preferred_count; i-- > 0;) {
    const auto& [domain, server] = preferred[i];
    if (domain.empty() || server.empty()) continue;
    set_preferred_server(domain_key(domain), server);
  }
  const std::size_t weight_count = std::min(weights.size(), kMaxPersistedWeights);
  for (std::size_t i = 0; i < weight_count; ++i) {
    const auto& [server, weight] = weights[i];
    if (server.empty()) continue;
    set_server_weight(server, std::clamp(weight, -kMaxServerWeight, kMaxServerWeight));
  }
}

void ServerPool::clear() {
  bump_revision();
  servers_.clear();
  preferred_.clear();
  weights_.clear();
  last_exploration_ = 0;
}

SharedServerPool& shared_server_pool() {
  static SharedServerPool* pool = new SharedServerPool();
  return *pool;
}

void clear_server_pool() {
  auto& shared = shared_server_pool();
  std::unique_lock lock(shared.lock);
  shared.pool.clear();
}

}  // namespace vx::dns
