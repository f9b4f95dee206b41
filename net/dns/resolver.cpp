#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/utf8.h"
#include "net/dns/dns.h"
#include "net/dns/internal/answer_cache.h"
#include "net/dns/internal/backoff.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/overseas.h"
#include "net/dns/internal/persisted_state.h"
#include "net/dns/internal/query.h"
#include "net/dns/internal/server_pool.h"
#include "net/dns/internal/text.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/route_state.h"

namespace vx::dns {
namespace {

DnsResolveOutcome failure(std::string error, std::string_view type) {
  DnsResolveOutcome out;
  out.error = std::move(error);
  out.error_type = std::string(type);
  return out;
}

DnsResolveOutcome success(std::vector<std::string> ips, bool from_cache, std::optional<std::string> server,
                          std::optional<bool> is_overseas) {
  DnsResolveOutcome out;
  out.ok = true;
  out.ips = std::move(ips);
  out.from_cache = from_cache;
  out.server = std::move(server);
  out.is_overseas = is_overseas;
  return out;
}

bool holds_fake_ip(const std::vector<std::string>& ips) {
  for (const auto& text : ips) {
    const auto address = parse_ipv4_literal(text);
    if (address && (address->to_bytes()[0] == 198) && (address->to_bytes()[1] & 0xfe) == 18) return true;
  }
  return false;
}

void sleep_before_round(std::uint32_t round) {
  const double base = round == 1 ? 300.0 : 600.0;
  const double f = 0.8 + 0.4 * jitter_fraction();
  engine_clock().sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(base * f)));
}

bool chosen(const std::vector<std::string>& servers, const std::string& server) {
  return std::find(servers.begin(), servers.end(), server) != servers.end();
}

}  // namespace

DnsResolveOutcome resolve_with_rounds(std::string_view domain_text, bool use_cache, std::uint64_t cache_ttl_ms,
                                      bool alternate_server_list, std::optional<std::string> server_override) {
  refuse_on_resolver_runtime();
  const std::uint64_t epoch = current_network_version();
  const std::string domain(trim_unicode_white_space(domain_text));
  if (domain.empty()) return failure("domain is empty", "resolution_failed");

  {
    auto monitor = lock_network_monitor();
    if (network_epoch_locked() == epoch) load_persisted_state();
  }
  const std::optional<bool> overseas = is_overseas_domain(ascii_lower(domain));

  if (!server_override) {
    if (const auto route = egress::direct_egress_route_state().route()) {
      // The forwarder's own clock is the real monotonic one.
      const auto deadline = std::chrono::steady_clock::now() + egress::kForwarderLookupBudget;
      auto answer = egress::dns_forwarder_query(route->resolver_port, domain, deadline);
      if (!answer.ok()) return failure(answer.error().message, "resolution_failed");
      std::vector<std::string> ips;
      for (const auto& address : *answer) ips.push_back(ip_address_text(address));
      return success(std::move(ips), false, "127.0.0.1:" + std::to_string(route->resolver_port), overseas);
    }
  }

  const CacheScope scope = server_override ? CacheScope(*server_override)
                                           : CacheScope(static_cast<std::uint8_t>(alternate_server_list ? 1 : 0));
  if (use_cache) {
    std::optional<std::vector<std::string>> cached;
    {
      auto monitor = lock_network_monitor();
      if (network_epoch_locked() == epoch) cached = lookup_cached_answer(domain, scope);
    }
    // The tunnel's fake addresses are no use to a caller that bypasses it.
    if (cached && !(egress::direct_egress_route_state().route() && holds_fake_ip(*cached))) {
      return success(std::move(*cached), true, std::nullopt, overseas);
    }
  }

  const std::vector<std::string> candidates = server_override ? std::vector<std::string>{*server_override}
                                              : alternate_server_list ? alternate_candidate_servers()
                                                                      : default_candidate_servers();
  const std::string key = domain_key(domain);
  std::optional<std::string> last_error;
  for (std::uint32_t round = 0; round < 3; ++round) {
    if (round > 0) sleep_before_round(round);
    auto fail_round = [&] { last_error = "Round " + std::to_string(round) + " failed for " + domain; };
    if (candidates.empty()) {
      fail_round();
      continue;
    }
    const std::uint64_t now = engine_clock().wall_ms();
    std::vector<std::string> servers;
    {
      auto monitor = lock_network_monitor();
      if (network_epoch_locked() != epoch) {
        monitor.unlock();
        fail_round();
        continue;
      }
      auto& shared = shared_server_pool();
      std::unique_lock pool_lock(shared.lock);
      servers = shared.pool.pick_servers(key, candidates, now);
    }
    {
      auto monitor = lock_network_monitor();
      if (network_epoch_locked() == epoch) mark_servers_attempted(servers, now);
    }
    auto batch = query_batch(servers, domain, 1);
    if (!batch.ok()) {
      fail_round();
      continue;
    }
    const std::uint64_t now2 = engine_clock().wall_ms();
    const ServerQueryResult* answer = nullptr;
    {
      auto monitor = lock_network_monitor();
      const bool same_epoch = network_epoch_locked() == epoch;
      auto& shared = shared_server_pool();
      for (const auto& result : *batch) {
        if (!chosen(servers, result.server)) continue;
        if (result.addresses.empty()) {
          if (same_epoch) {
            std::unique_lock pool_lock(shared.lock);
            shared.pool.record_server_failure(key, result.server, result.classification, now2);
          }
          continue;
        }
        if (same_epoch) {
          const std::uint64_t latency = result.latency_ms ? *result.latency_ms : (now2 > now ? now2 - now : 0);
          std::unique_lock pool_lock(shared.lock);
          shared.pool.record_server_success(key, result.server, latency, now2);
        }
        answer = &result;
        break;
      }
    }
    if (answer) {
      if (use_cache) {
        auto monitor = lock_network_monitor();
        if (network_epoch_locked() == epoch) store_cached_answer(domain, scope, answer->addresses, cache_ttl_ms);
      }
      save_persisted_state(epoch);
      return success(answer->addresses, false, answer->server, overseas);
    }
    std::vector<const ServerQueryResult*> failed;
    for (const auto& result : *batch) {
      if (chosen(servers, result.server)) failed.push_back(&result);
    }
    auto all_said = [&](std::string_view classification) {
      return std::all_of(failed.begin(), failed.end(),
                         [&](const ServerQueryResult* r) { return r->classification == classification; });
    };
    if (!failed.empty()) {
      if ((server_override || failed.size() >= 2) && all_said("domain_not_found")) {
        return failure("Domain not found: " + domain, "domain_not_found");
      }
      if (failed.size() == candidates.size() && all_said("system_blocked")) {
        save_persisted_state(epoch);
        return failure("DNS resolution blocked by system for " + domain, "system_blocked");
      }
    }
    fail_round();
  }
  save_persisted_state(epoch);
  return failure("DNS resolution failed: unable to resolve " + domain + (last_error ? " (" + *last_error + ")" : ""),
                 "resolution_failed");
}

CachedResolveOutcome resolve_with_backoff_and_cache(std::string_view domain_text, std::uint64_t cache_ttl_ms) {
  refuse_on_resolver_runtime();
  const std::uint64_t epoch = current_network_version();
  const std::string domain(trim_unicode_white_space(domain_text));
  CachedResolveOutcome out;
  if (domain.empty()) {
    out.ips = {""};
    out.error = "domain is empty";
    return out;
  }
  out.is_overseas = is_overseas_domain(ascii_lower(domain));
  const std::string key = domain_key(domain);
  {
    auto monitor = lock_network_monitor();
    if (network_epoch_locked() == epoch) {
      const std::uint64_t now = engine_clock().wall_ms();
      std::uint64_t remaining = 0;
      if (auto entry = find_domain_backoff(key)) {
        if (entry->epoch == epoch) {
          remaining = now == 0 ? entry->blocked_until : (entry->blocked_until > now ? entry->blocked_until - now : 0);
        } else {
          remove_domain_backoff(key);
        }
      }
      if (remaining > 0) {
        out.ok = true;
        out.ips = {domain};
        return out;
      }
    }
  }
  DnsResolveOutcome resolved = resolve_with_rounds(domain, true, cache_ttl_ms, false, std::nullopt);
  if (resolved.ok) {
    {
      auto monitor = lock_network_monitor();
      if (network_epoch_locked() == epoch) remove_domain_backoff(key);
    }
    out.ok = true;
    out.ips = std::move(resolved.ips);
    out.fallback = false;
    return out;
  }
  {
    auto monitor = lock_network_monitor();
    if (network_epoch_locked() == epoch) {
      record_domain_failure(key, epoch, resolved.error_type == "domain_not_found", engine_clock().wall_ms());
    }
  }
  out.ips = {domain};
  out.error = std::move(resolved.error);
  return out;
}

}  // namespace vx::dns
