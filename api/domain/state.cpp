// The directory record: its derived notions and the operations that several
// requests and the health checks share.

#include <algorithm>
#include <cmath>
#include <limits>

#include "api/domain/internal/directory.h"
#include "common/saturating_time.h"

namespace vx::domain::internal {
namespace {

std::atomic<std::uint64_t> revision_counter{1};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool listed(const std::vector<std::string>& list, const std::string& domain) {
  return std::find(list.begin(), list.end(), domain) != list.end();
}

}  // namespace

std::size_t SaltedHash::operator()(const std::string& text) const {
  static const std::size_t salt = std::random_device{}();
  return std::hash<std::string>{}(text) ^ (salt * 0x9e3779b97f4a7c15ULL);
}

std::uint64_t next_revision() { return revision_counter.fetch_add(1); }

DomainDirectoryState default_directory_state(const DomainClock& clock) {
  DomainDirectoryState state;
  state.startupFollowUpDelay = Millis(30'000 + clock.unix_ms() % 30'001);
  return state;
}

std::optional<std::string> effective_domain(const DomainDirectoryState& state) {
  return state.overrideDomain ? state.overrideDomain : state.selected;
}

std::vector<std::string> flatten_source_domains(const std::vector<DomainSource>& sources) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& source : sources) {
    for (const auto& domain : source.domains) {
      if (seen.insert(domain).second) out.push_back(domain);
    }
  }
  return out;
}

std::vector<std::string> candidate_domain_order(const DomainDirectoryState& state) {
  std::vector<std::string> out = flatten_source_domains(state.sources);
  if (state.retained && std::find(out.begin(), out.end(), *state.retained) == out.end()) {
    out.push_back(*state.retained);
  }
  return out;
}

std::unordered_set<std::string> all_source_domains(const std::vector<DomainSource>& sources) {
  std::unordered_set<std::string> out;
  for (const auto& source : sources) out.insert(source.domains.begin(), source.domains.end());
  return out;
}

DomainClass domain_tier(const DomainDirectoryState& state, const std::string& domain) {
  if (state.reserve_set.contains(domain)) return DomainClass::kReserve;
  if (listed(state.fallback_domains, domain)) return DomainClass::kFallback;
  return DomainClass::kPrimary;
}

bool is_fresh(const DomainDirectoryState& state, const HealthRecord& record, SteadyTime now) {
  const auto age = now > record.checked_at ? now - record.checked_at : SteadyTime::duration::zero();
  return age <= saturating_duration_cast<std::chrono::nanoseconds>(state.health_cache_ttl);
}

namespace {
bool known_down(const DomainDirectoryState& state, const std::string& domain, SteadyTime now) {
  auto it = state.health.find(domain);
  return it != state.health.end() && is_fresh(state, it->second, now) && !it->second.result.available;
}
bool usable(const DomainDirectoryState& state, const std::string& domain, SteadyTime now) {
  return !known_down(state, domain, now);
}
}  // namespace

bool current_domain_failed_recently(const DomainDirectoryState& state, SteadyTime now) {
  return state.selected && known_down(state, *state.selected, now);
}

void set_current_domain(DomainDirectoryState& state, const std::string& domain, std::string_view reason) {
  if (state.selected == domain) return;
  if (domain_tier(state, domain) == DomainClass::kReserve) {
    state.pending_previous = state.selected;
    state.selected = domain;
    state.change_reason = std::string(reason);
    return;
  }
  state.pending_previous.reset();
  state.generation = saturating_add(state.generation, 1);
  state.last_change = LastChange{state.generation, state.selected};
  state.selected = domain;
  state.change_reason = std::string(reason);
  state.revision = next_revision();
  state.persist_pending = true;
}

void forget_extra_candidate(DomainDirectoryState& state) {
  if (state.selected && all_source_domains(state.sources).contains(*state.selected)) state.retained.reset();
}

std::optional<DomainEvent> take_domain_change(DomainDirectoryState& state) {
  if (!state.change_reason) return std::nullopt;
  DomainEvent event;
  event.kind = DomainEventKind::kDomainChanged;
  event.reason = std::move(*state.change_reason);
  state.change_reason.reset();
  event.new_domain = state.selected.value_or("");
  if (state.pending_previous) {
    event.old_domain = *state.pending_previous;
    state.pending_previous.reset();
  } else if (state.last_change) {
    event.old_domain = state.last_change->previous;
  } else {
    return std::nullopt;
  }
  return event;
}

void record_domain_health(DomainDirectoryState& state, DomainCheckResult result, SteadyTime now) {
  auto domain = result.domain;
  state.health.insert_or_assign(std::move(domain), HealthRecord{std::move(result), now});
}

std::vector<DomainSource> persistable_sources(const DomainDirectoryState& state) {
  std::vector<DomainSource> sources;
  for (const auto& source : state.sources) {
    DomainSource kept{source.source, {}};
    for (const auto& domain : source.domains) {
      if (!state.reserve_set.contains(domain)) kept.domains.push_back(domain);
    }
    if (kept.source == "reserve" && kept.domains.empty()) continue;
    sources.push_back(std::move(kept));
  }
  return sources;
}

DomainPersistPlan build_persist_plan(const DomainDirectoryState& state) {
  DomainPersistPlan plan;
  plan.revision = state.revision;
  if (state.selected && domain_tier(state, *state.selected) != DomainClass::kReserve) {
    plan.current_domain = state.selected;
  }
  plan.sources = persistable_sources(state);
  return plan;
}

DomainSnapshot build_directory_snapshot(const DomainDirectoryState& state) {
  DomainSnapshot snapshot;
  snapshot.current_domain = effective_domain(state);
  snapshot.candidates = candidate_domain_order(state);
  const std::unordered_set<std::string_view> candidates(snapshot.candidates.begin(), snapshot.candidates.end());
  snapshot.available_domains.reserve(state.health.size());
  snapshot.health_status.reserve(state.health.size());
  for (const auto& [domain, record] : state.health) {
    const auto& result = record.result;
    if (result.available && result.http_latency && candidates.contains(domain)) {
      snapshot.available_domains.push_back(AvailableDomain{domain, *result.http_latency, result.last_checked});
    }
    snapshot.health_status.push_back(result);
  }
  order_by_candidate_position(snapshot.health_status, snapshot.candidates);
  order_by_optional_number(snapshot.available_domains,
                           [](const AvailableDomain& entry) { return std::optional<double>(entry.latency_ms); });
  snapshot.last_health_check = state.last_health_check;
  snapshot.started = state.started;
  snapshot.generation = state.generation;
  snapshot.reserve_activated = state.reserve_activated;
  return snapshot;
}

DomainOutcome error_reply_with_snapshot(const DomainDirectoryState& state, std::string message) {
  DomainOutcome outcome;
  outcome.ok = false;
  outcome.error = std::move(message);
  outcome.generation = state.generation;
  outcome.snapshot = build_directory_snapshot(state);
  return outcome;
}

namespace {

std::optional<std::string> fastest_fresh_domain(const DomainDirectoryState& state, const std::string& exclude,
                                                DomainClass wanted, const std::vector<std::string>& candidates,
                                                SteadyTime now) {
  std::optional<std::string> best;
  double best_latency = INFINITY;
  for (const auto& [domain, record] : state.health) {
    if (domain == exclude || !record.result.available || !is_fresh(state, record, now)) continue;
    if (domain_tier(state, domain) != wanted || !listed(candidates, domain)) continue;
    const double latency = record.result.http_latency.value_or(INFINITY);
    if (!best || latency < best_latency) {
      best = domain;
      best_latency = latency;
    }
  }
  return best;
}

std::optional<std::string> first_usable_domain(const DomainDirectoryState& state, const std::string& exclude,
                                               DomainClass wanted, const std::vector<std::string>& candidates,
                                               SteadyTime now) {
  for (const auto& domain : candidates) {
    if (domain != exclude && domain_tier(state, domain) == wanted && usable(state, domain, now)) return domain;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> choose_failover_domain(const DomainDirectoryState& state, const std::string& exclude,
                                                  SteadyTime now) {
  const auto candidates = candidate_domain_order(state);
  for (DomainClass wanted : {DomainClass::kPrimary, DomainClass::kFallback, DomainClass::kReserve}) {
    if (auto found = fastest_fresh_domain(state, exclude, wanted, candidates, now)) return found;
    if (auto found = first_usable_domain(state, exclude, wanted, candidates, now)) return found;
  }
  return std::nullopt;
}

void reconcile_selected_domain(DomainDirectoryState& state, SteadyTime now) {
  if (!state.selected) return;
  if (all_source_domains(state.sources).contains(*state.selected)) {
    state.retained.reset();
    return;
  }
  state.retained = state.selected;
  const std::string selected = *state.selected;
  if (!known_down(state, selected, now) && domain_tier(state, selected) != DomainClass::kReserve) return;
  const auto candidates = candidate_domain_order(state);
  std::optional<std::string> replacement =
      fastest_fresh_domain(state, selected, DomainClass::kPrimary, candidates, now);
  if (!replacement) {
    if (first_usable_domain(state, selected, DomainClass::kPrimary, candidates, now)) return;
    replacement = fastest_fresh_domain(state, selected, DomainClass::kFallback, candidates, now);
  }
  if (!replacement) return;
  set_current_domain(state, *replacement, "health_check");
  forget_extra_candidate(state);
}

void prune_health_records(DomainDirectoryState& state) {
  const auto candidates = candidate_domain_order(state);
  const std::unordered_set<std::string> keep(candidates.begin(), candidates.end());
  std::erase_if(state.health, [&](const auto& entry) { return !keep.contains(entry.first); });
}

void clear_health_records(DomainDirectoryState& state) { state.health.clear(); }

void record_domain_failure(DomainDirectoryState& state, const std::string& domain, std::uint64_t unix_ms, SteadyTime now) {
  record_domain_health(state, DomainCheckResult{domain, false, std::nullopt, unix_ms}, now);
}

void order_selected_first(std::vector<std::string>& domains, const DomainDirectoryState& state) {
  order_current_first(domains, state.selected);
}

bool domain_due_for_check(const DomainDirectoryState& state, bool selected_first, const std::string& domain,
                          SteadyTime now) {
  if (selected_first && state.selected == domain) return true;
  const auto it = state.health.find(domain);
  return state.health.empty() || it == state.health.end() || !is_fresh(state, it->second, now);
}

std::vector<std::string> domains_due_for_check(const DomainDirectoryState& state, bool selected_first, SteadyTime now) {
  std::vector<std::string> out;
  for (const auto& domain : candidate_domain_order(state)) {
    if (domain_due_for_check(state, selected_first, domain, now)) out.push_back(domain);
  }
  if (selected_first) order_selected_first(out, state);
  return out;
}

bool is_selection_candidate(const std::unordered_set<std::string>& source_domains, const DomainCheckResult& result) {
  return result.available && source_domains.contains(result.domain);
}

std::vector<std::string> push_source(DomainDirectoryState& state, const std::string& name,
                                     const std::vector<std::string>& domains, SteadyTime now) {
  if (name == "reserve") return {};
  const auto before = all_source_domains(state.sources);
  const auto copy = state.sources;
  std::vector<std::string> list;
  for (auto& domain : normalize_domain_list(domains)) {
    if (!state.reserve_set.contains(domain)) list.push_back(std::move(domain));
  }
  auto it = std::find_if(state.sources.begin(), state.sources.end(),
                         [&](const DomainSource& source) { return source.source == name; });
  if (it != state.sources.end()) {
    it->domains = list;
  } else {
    state.sources.push_back(DomainSource{name, list});
  }
  reconcile_selected_domain(state, now);
  prune_health_records(state);
  if (state.sources != copy) {
    state.revision = next_revision();
    state.persist_pending = true;
  }
  std::vector<std::string> added;
  for (auto& domain : list) {
    if (!before.contains(domain)) added.push_back(std::move(domain));
  }
  return added;
}

std::vector<std::string> append_domains(DomainDirectoryState& state, const std::vector<std::string>& domains,
                                        SteadyTime now) {
  const auto normalized = normalize_domain_list(domains);
  const auto listed_now = all_source_domains(state.sources);
  auto legacy = std::find_if(state.sources.begin(), state.sources.end(),
                             [](const DomainSource& source) { return source.source == "legacy"; });
  std::vector<std::string> grown = legacy != state.sources.end() ? legacy->domains : std::vector<std::string>{};
  std::vector<std::string> added;
  for (const auto& domain : normalized) {
    if (listed_now.contains(domain) || listed(grown, domain) || state.reserve_set.contains(domain)) continue;
    grown.push_back(domain);
    added.push_back(domain);
  }
  if (added.empty()) return added;
  if (legacy != state.sources.end()) {
    legacy->domains = std::move(grown);
  } else {
    state.sources.push_back(DomainSource{"legacy", std::move(grown)});
  }
  state.revision = next_revision();
  state.persist_pending = true;
  reconcile_selected_domain(state, now);
  return added;
}

nlohmann::ordered_json bootstrap_document(const DomainDirectoryState& state) {
  using Json = nlohmann::ordered_json;
  const auto plan = build_persist_plan(state);
  const auto texts = [](const std::vector<std::string>& list) {
    Json array = Json::array();
    for (const auto& text : list) array.push_back(text);
    return array;
  };
  std::vector<std::string> builtin;
  for (const auto& source : state.sources) {
    if (source.source == "builtin") builtin = source.domains;
  }
  const auto effective = effective_domain(state);
  Json doc = Json::object();
  doc["op"] = "start";
  doc["sources"] = write_sources_json(plan.sources);
  doc["builtin"] = texts(builtin);
  doc["storedCurrent"] = effective ? Json(*effective) : Json(nullptr);
  doc["fixedCurrent"] = state.overrideDomain ? Json(*state.overrideDomain) : Json(nullptr);
  doc["networkVersion"] = state.network_version;
  doc["initialMode"] = "background";
  doc["intervalMs"] = state.periodicCheckDelay.count();
  doc["timeoutMs"] = state.probe_timeout.count();
  doc["concurrency"] = state.checkConcurrency;
  doc["healthCacheTtlMs"] = state.health_cache_ttl.count();
  doc["followUpCheckDelay"] = state.startupFollowUpDelay.count();
  doc["jitter"] = state.jitter && std::isfinite(*state.jitter) ? Json(*state.jitter) : Json(nullptr);
  doc["fallbackDomains"] = texts(state.fallback_domains);
  doc["reserveDomains"] = texts(state.reserve_domains);
  return doc;
}

}  // namespace vx::domain::internal
