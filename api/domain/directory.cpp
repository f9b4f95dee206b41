// The directory task: its requests, its health-check runs and its timers.

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/domain/internal/directory.h"
#include "common/saturating_time.h"

namespace vx::domain::internal {
namespace asio = boost::asio;

namespace {

bool rearms_periodic(HealthCheckTrigger trigger) {
  return trigger == HealthCheckTrigger::startup || trigger == HealthCheckTrigger::periodicCheck || trigger == HealthCheckTrigger::reserveCheck;
}

std::uint64_t clamp_concurrency(std::uint64_t value) { return std::clamp<std::uint64_t>(value, 1, 4); }

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

DomainEvent timestamped(DomainEventKind kind, std::uint64_t timestamp) {
  DomainEvent event;
  event.kind = kind;
  event.timestamp = timestamp;
  return event;
}

DomainEvent manual_change(std::optional<std::string> old_domain, std::string new_domain) {
  DomainEvent event;
  event.kind = DomainEventKind::kDomainChanged;
  event.old_domain = std::move(old_domain);
  event.new_domain = std::move(new_domain);
  event.reason = "manual";
  return event;
}

bool in_list(const std::vector<std::string>& list, const std::string& domain) {
  return std::find(list.begin(), list.end(), domain) != list.end();
}

}  // namespace

DomainDirectory::DomainDirectory(DirectoryOptions options, async::UnboundedQueue<DirectoryMessage> loop)
    : options_(std::move(options)), loopSender_(std::move(loop)), state_(default_directory_state(*options_.clock)) {
  probeGate_ = std::make_shared<ProbePacingGate>();
  probeGate_->next_start = options_.clock->steady_now();
}

// The directory has ended: whatever its tasks would still send finds the
// loop queue closed. They are stopped rather than let go: a task let go
// waits on a clock or a probe that may never end it, holding a round's
// probes and sockets, and its frame is never freed when the runtime ends
// with it still waiting.
DomainDirectory::~DomainDirectory() {
  stop_timers();
  if (probeBatchTask_) probeBatchTask_->abort();
}

TaskHandle DomainDirectory::spawn_task(std::function<asio::awaitable<void>()> body) {
  TaskHandle handle;
  asio::co_spawn(
      options_.executor,
      [token = handle.token, body = std::move(body)]() -> asio::awaitable<void> {
        auto work = body();
        co_await async::until_cancelled(token, std::move(work));
      },
      asio::detached);
  return handle;
}

TaskHandle DomainDirectory::spawn_directory_timer(std::chrono::nanoseconds delay, DirectoryTimerKind kind) {
  return spawn_task([clock = options_.clock, loop = loopSender_, delay, kind]() {
    return run_directory_timer(clock, loop, delay, kind);
  });
}

void DomainDirectory::stop_timers() {
  for (auto* timer : {&followUpTimer_, &periodicCheckTimer_, &recoveryTimer_, &unprobedRecheckTimer_}) {
    if (*timer) (*timer)->abort();
    timer->reset();
  }
  for (auto& [id, deadline] : recovery_deadlines_) deadline.abort();
  recovery_deadlines_.clear();
}

DomainOutcome DomainDirectory::success_outcome(std::optional<std::string> domain, std::vector<DomainEvent> events,
                                               std::optional<bool> accepted) {
  DomainOutcome outcome;
  outcome.ok = true;
  outcome.accepted = accepted;
  outcome.domain = std::move(domain);
  outcome.events = std::move(events);
  if (state_.persist_pending) {
    state_.persist_pending = false;
    outcome.persist = build_persist_plan(state_);
  }
  outcome.generation = state_.generation;
  outcome.snapshot = build_directory_snapshot(state_);
  return outcome;
}

void DomainDirectory::publish_directory_events(std::vector<DomainEvent> events,
                                              std::optional<DomainPersistPlan> plan) {
  if (events.empty() && !plan) return;
  DomainEventBatch batch;
  batch.events = std::move(events);
  batch.persist = std::move(plan);
  batch.ok = true;
  batch.snapshot = build_directory_snapshot(state_);
  batch.generation = state_.generation;
  if (options_.eventSink) options_.eventSink(std::move(batch));
}

// ---- Requests -----------------------------------------------------------------

void DomainDirectory::handle_request(DirectoryRequest request) {
  if (request.reply.receiver_gone() || (request.abandoned && request.abandoned->is_cancelled())) return;
  auto outcome = handle_directory_request(request.command);
  if (auto* answer = std::get_if<DomainOutcome>(&outcome)) {
    request.reply.send(std::move(*answer));
    return;
  }
  if (!checkRun_) {
    DomainOutcome refused;
    refused.ok = false;
    refused.error = "probe has not started";
    refused.snapshot = build_directory_snapshot(state_);
    refused.generation = state_.generation;
    request.reply.send(std::move(refused));
  } else if (!checkRun_->first_waiter) {
    checkRun_->first_waiter.emplace(std::move(request.reply));
  } else {
    checkRun_->waiters.push_back(std::move(request.reply));
  }
  spawn_health_check_round();
}

DomainDirectory::RequestOutcome DomainDirectory::handle_directory_request(const DomainCommand& command) {
  const SteadyTime now = options_.clock->steady_now();
  const bool needs_started = command.op == DomainOp::kPush || command.op == DomainOp::kAppend ||
                             command.op == DomainOp::kSwitch || command.op == DomainOp::kOverride ||
                             command.op == DomainOp::kRefresh || command.op == DomainOp::kCurrent ||
                             command.op == DomainOp::kNetworkFailure || command.op == DomainOp::kSnapshot;
  if (needs_started && !state_.started) return error_reply_with_snapshot(state_, "not started");

  switch (command.op) {
    case DomainOp::kStart:
      if (state_.started) return success_outcome(effective_domain(state_));
      return handle_start(command.start);
    case DomainOp::kStop:
      return handle_stop();
    case DomainOp::kPush: {
      auto added = push_source(state_, command.source, command.domains, now);
      check_added_domains(added);
      return success_outcome(std::nullopt);
    }
    case DomainOp::kAppend: {
      auto added = append_domains(state_, command.domains, now);
      check_added_domains(added);
      return success_outcome(std::nullopt);
    }
    case DomainOp::kSwitch: {
      auto domain = normalize_domain(command.domain.value_or(""));
      if (!domain) return error_reply_with_snapshot(state_, "invalid domain");
      if (domain_tier(state_, *domain) == DomainClass::kReserve && !state_.reserve_activated) {
        return success_outcome(effective_domain(state_), {}, false);
      }
      if (state_.overrideDomain) {
        if (state_.selected != domain) {
          state_.selected = *domain;
          forget_extra_candidate(state_);
          state_.revision = next_revision();
          state_.persist_pending = true;
        }
        return success_outcome(state_.overrideDomain, {}, true);
      }
      std::vector<DomainEvent> events;
      if (state_.selected != domain) {
        set_current_domain(state_, *domain, "manual");
        // A listed selection needs no retained copy: kept, it would outlive the rule.
        forget_extra_candidate(state_);
        if (auto change = take_domain_change(state_)) events.push_back(std::move(*change));
      }
      return success_outcome(*domain, std::move(events), true);
    }
    case DomainOp::kOverride: {
      std::vector<DomainEvent> events;
      if (command.domain) {
        auto domain = normalize_domain(*command.domain);
        if (!domain) {
          auto outcome = error_reply_with_snapshot(state_, "invalid domain");
          outcome.accepted = false;
          return outcome;
        }
        const auto before = effective_domain(state_);
        state_.overrideDomain = *domain;
        clear_health_records(state_);
        if (before != domain) events.push_back(manual_change(before, *domain));
        return success_outcome(*domain, std::move(events), true);
      }
      const auto former = state_.overrideDomain;
      state_.overrideDomain.reset();
      clear_health_records(state_);
      const auto now_effective = effective_domain(state_);
      if (former && now_effective && *now_effective != *former) events.push_back(manual_change(former, *now_effective));
      auto candidates = candidate_domain_order(state_);
      if (!candidates.empty()) begin_health_check_round(std::move(candidates), HealthCheckTrigger::recheck, false);
      return success_outcome(effective_domain(state_), std::move(events), true);
    }
    case DomainOp::kRevert: {
      auto recorded = std::move(state_.last_change);
      state_.last_change.reset();
      if (!recorded) return success_outcome(effective_domain(state_), {}, false);
      if (recorded->generation != command.generation) {
        state_.last_change = std::move(recorded);
        return success_outcome(effective_domain(state_), {}, false);
      }
      const auto remembered = state_.selected;
      state_.selected = recorded->previous;
      reconcile_selected_domain(state_, now);
      state_.persist_pending = false;
      state_.generation = saturating_increment(state_.generation);
      state_.revision = next_revision();
      std::vector<DomainEvent> events;
      const auto effective = effective_domain(state_);
      if (state_.selected != remembered && effective) events.push_back(manual_change(remembered, *effective));
      // No plan goes out with a revert; the exchange that sent it has the
      // state it went back to stored (persist_domain_state).
      state_.persist_pending = false;
      return success_outcome(effective, std::move(events), true);
    }
    case DomainOp::kRefresh: {
      if (command.timeout) state_.probe_timeout = *command.timeout;
      if (command.concurrency) state_.checkConcurrency = clamp_concurrency(*command.concurrency);
      if (!checkRun_ && state_.lastRefreshAt &&
          (*state_.lastRefreshAt > now || now - *state_.lastRefreshAt < std::chrono::seconds(45))) {
        return success_outcome(effective_domain(state_));
      }
      auto candidates = candidate_domain_order(state_);
      if (!candidates.empty() && !state_.overrideDomain) {
        begin_health_check_round(std::move(candidates), HealthCheckTrigger::recheck, true);
        return Deferred{};
      }
      return success_outcome(effective_domain(state_));
    }
    case DomainOp::kCurrent: {
      if (auto effective = effective_domain(state_)) return success_outcome(std::move(effective));
      auto candidates = candidate_domain_order(state_);
      if (candidates.empty()) return error_reply_with_snapshot(state_, "no available domain");
      state_.network_failure_domain.reset();
      if (!state_.cooldown_started_at || now - *state_.cooldown_started_at >= std::chrono::seconds(30)) {
        begin_health_check_round(candidates, HealthCheckTrigger::recovery, true);
        if (checkRun_) {
          const std::uint64_t id = checkRun_->check_id;
          recovery_deadlines_.insert_or_assign(
              id, spawn_task([clock = options_.clock, loop = loopSender_, id]() {
                return run_recovery_deadline(clock, loop, id);
              }));
        }
        return Deferred{};
      }
      return success_outcome(candidates.front());
    }
    case DomainOp::kNetworkFailure: {
      if (state_.overrideDomain) return success_outcome(state_.overrideDomain);
      if (command.domain && state_.selected && *state_.selected != *command.domain) {
        return success_outcome(state_.selected);
      }
      const std::optional<std::string> failed = command.domain ? command.domain : state_.selected;
      if (failed) record_domain_failure(state_, *failed, options_.clock->unix_ms(), now);
      if (auto replacement = choose_failover_domain(state_, failed.value_or(""), now)) {
        set_current_domain(state_, *replacement, "network_failure");
        forget_extra_candidate(state_);
        std::vector<DomainEvent> events;
        if (auto change = take_domain_change(state_)) events.push_back(std::move(*change));
        return success_outcome(*replacement, std::move(events));
      }
      auto candidates = candidate_domain_order(state_);
      if ((!state_.cooldown_started_at || now - *state_.cooldown_started_at >= std::chrono::seconds(30)) &&
          !candidates.empty()) {
        state_.network_failure_domain = failed;
        begin_health_check_round(std::move(candidates), HealthCheckTrigger::recovery, true);
        return Deferred{};
      }
      return success_outcome(std::nullopt);
    }
    case DomainOp::kNetworkVersion:
    case DomainOp::kNetworkRecover:
      if (command.network_version != state_.network_version) clear_health_records(state_);
      state_.network_version = command.network_version;
      if (command.op == DomainOp::kNetworkRecover && state_.started) {
        if (recoveryTimer_) recoveryTimer_->abort();
        unprobedDomains_.clear();
        recoveryTimer_ = spawn_directory_timer(std::chrono::seconds(2), DirectoryTimerKind::networkRecovery);
      }
      return success_outcome(std::nullopt);
    case DomainOp::kSnapshot:
      return success_outcome(effective_domain(state_));
    case DomainOp::kBootstrap: {
      auto outcome = success_outcome(effective_domain(state_));
      if (state_.started) outcome.bootstrap = bootstrap_document(state_);
      return outcome;
    }
    case DomainOp::kPersistSnapshot: {
      state_.persist_pending = false;
      auto outcome = success_outcome(effective_domain(state_));
      outcome.persist = build_persist_plan(state_);
      return outcome;
    }
    case DomainOp::kArmCooldown:
      state_.cooldown_started_at = now;
      return success_outcome(std::nullopt);
  }
  return error_reply_with_snapshot(state_, "not started");
}

DomainDirectory::RequestOutcome DomainDirectory::handle_start(const StartPayload& payload) {
  const SteadyTime now = options_.clock->steady_now();
  if (payload.periodic_check_delay) state_.periodicCheckDelay = *payload.periodic_check_delay;
  if (payload.health_cache_ttl) state_.health_cache_ttl = *payload.health_cache_ttl;
  if (payload.startup_follow_up_delay) state_.startupFollowUpDelay = *payload.startup_follow_up_delay;
  if (payload.check_concurrency) state_.checkConcurrency = *payload.check_concurrency;
  if (payload.probe_timeout) state_.probe_timeout = *payload.probe_timeout;
  state_.await_initial_check = payload.await_initial_check;
  state_.jitter = payload.jitter;
  // Normalised like every other list: kept raw, a bare host would never
  // match its normalised source entry and would count as primary.
  state_.fallback_domains = normalize_domain_list(payload.fallback_domains);
  state_.network_version = payload.network_version;
  state_.reserve_domains = normalize_domain_list(payload.reserve_domains);
  state_.reserve_set = {state_.reserve_domains.begin(), state_.reserve_domains.end()};
  state_.reserve_activated = false;
  state_.pending_previous.reset();
  state_.sources.clear();

  if (payload.persisted_sources) {
    for (const auto& source : *payload.persisted_sources) {
      if (source.source != "builtin") (void)push_source(state_, source.source, source.domains, now);
    }
  } else if (payload.flat_domains) {
    (void)push_source(state_, "persisted", *payload.flat_domains, now);
  }
  (void)push_source(state_, "builtin", payload.builtin_domains, now);

  if (!state_.reserve_set.empty()) {
    for (const auto& source : state_.sources) {
      for (const auto& domain : source.domains) {
        if (state_.reserve_set.contains(domain) && !in_list(state_.reserve_domains, domain)) {
          state_.reserve_domains.push_back(domain);
        }
      }
    }
    for (auto& source : state_.sources) {
      std::erase_if(source.domains, [&](const std::string& d) { return state_.reserve_set.contains(d); });
    }
    std::erase_if(state_.sources, [](const DomainSource& source) { return source.domains.empty(); });
  }

  std::optional<std::string> initial;
  if (payload.first_choice_domain) initial = normalize_domain(*payload.first_choice_domain);
  if (!initial && payload.second_choice_domain) {
    auto second = normalize_domain(*payload.second_choice_domain);
    if (second && !state_.reserve_set.contains(*second)) initial = std::move(second);
  }
  if (!initial) {
    for (const auto& source : state_.sources) {
      for (const auto& domain : source.domains) {
        if (!initial && domain_tier(state_, domain) == DomainClass::kPrimary) initial = domain;
      }
    }
  }
  if (!initial) {
    for (const auto& source : state_.sources) {
      if (!initial && !source.domains.empty()) initial = source.domains.front();
    }
  }
  state_.selected = initial;
  reconcile_selected_domain(state_, now);
  prune_health_records(state_);
  state_.started = true;
  state_.persist_pending = false;
  (void)activate_reserve();

  std::vector<std::string> initial_list;
  const auto effective = effective_domain(state_);
  if (effective) initial_list.push_back(*effective);
  const auto candidates = candidate_domain_order(state_);
  for (const auto& domain : candidates) {
    if (initial_list.size() >= 4) break;
    if (domain != effective) initial_list.push_back(domain);
  }
  if (initial_list.size() < candidates.size()) {
    if (followUpTimer_) followUpTimer_->abort();
    const auto delay = std::clamp(state_.startupFollowUpDelay, Millis(30'000), Millis(60'000));
    followUpTimer_ = spawn_directory_timer(saturating_duration_cast<std::chrono::nanoseconds>(delay), DirectoryTimerKind::followUp);
  }
  if (!initial_list.empty()) {
    begin_health_check_round(std::move(initial_list), HealthCheckTrigger::startup, state_.await_initial_check);
    if (state_.await_initial_check) return Deferred{};
    return success_outcome(effective);
  }
  arm_periodic_check_timer();
  return success_outcome(effective);
}

DomainDirectory::RequestOutcome DomainDirectory::handle_stop() {
  state_.started = false;
  stop_timers();
  pendingBatch_.reset();
  if (probeBatchTask_) probeBatchTask_->abort();
  probeBatchTask_.reset();
  unprobedDomains_.clear();
  if (checkRun_) {
    auto run = std::move(*checkRun_);
    checkRun_.reset();
    auto outcome = success_outcome(effective_domain(state_), run.deferred_events);
    if (run.first_waiter) run.first_waiter->send(outcome);
    for (auto& waiter : run.waiters) waiter.send(outcome);
  }
  state_ = default_directory_state(*options_.clock);
  return success_outcome(std::nullopt);
}

// ---- Health checks --------------------------------------------------------------

void DomainDirectory::check_added_domains(const std::vector<std::string>& added) {
  if (!added.empty() && !state_.overrideDomain) begin_health_check_round(added, HealthCheckTrigger::domainsAdded, false);
}

void merge_into_health_check_run(HealthCheckRun& run, std::vector<std::string> domains, HealthCheckTrigger trigger) {
  run.rearm_periodic = run.rearm_periodic || rearms_periodic(trigger);
  for (auto& domain : domains) {
    if (run.domain_set.insert(domain).second) run.queue.push_back(std::move(domain));
  }
  if (trigger == HealthCheckTrigger::recovery || run.trigger == HealthCheckTrigger::domainsAdded) run.trigger = trigger;
}

void DomainDirectory::begin_health_check_round(std::vector<std::string> domains, HealthCheckTrigger trigger, bool defer) {
  if (state_.overrideDomain) return;
  if (checkRun_) {
    merge_into_health_check_run(*checkRun_, std::move(domains), trigger);
    return;
  }
  if (domains.empty()) return;
  if (trigger == HealthCheckTrigger::recovery) state_.cooldown_started_at = options_.clock->steady_now();
  HealthCheckRun run;
  run.check_id = nextCheckId_;
  nextCheckId_ = saturating_increment(nextCheckId_);
  run.trigger = trigger;
  run.domain_set = {domains.begin(), domains.end()};
  run.live = !defer;
  run.rearm_periodic = rearms_periodic(trigger);
  run.network_version = state_.network_version;
  auto start_event = timestamped(DomainEventKind::kHealthCheckStart, options_.clock->unix_ms());
  const std::uint64_t check_id = run.check_id;
  if (defer) run.deferred_events.push_back(start_event);
  checkRun_ = std::move(run);
  if (!defer) publish_directory_events({start_event}, std::nullopt);
  pendingBatch_ = ProbeBatchPlan{saturating_duration_cast<std::chrono::nanoseconds>(state_.probe_timeout), check_id,
                                  clamp_concurrency(state_.checkConcurrency), std::move(domains),
                                  state_.network_version};
  if (!defer) spawn_health_check_round();
}

void DomainDirectory::spawn_health_check_round() {
  if (!pendingBatch_) return;
  auto plan = std::move(*pendingBatch_);
  pendingBatch_.reset();
  if (probeBatchTask_) probeBatchTask_->abort();
  probeBatchTask_ = spawn_task([plan = std::move(plan), probe = options_.probe, clock = options_.clock,
                                  gate = probeGate_, loop = loopSender_, route_wait = options_.route_wait]() {
    return run_health_check_round(plan, probe, clock, gate, loop, route_wait);
  });
}

void DomainDirectory::apply_probe_result(std::uint64_t check_id, DomainCheckResult result) {
  if (!checkRun_ || checkRun_->check_id != check_id || checkRun_->network_version != state_.network_version) {
    return;
  }
  if (!in_list(candidate_domain_order(state_), result.domain)) return;
  const SteadyTime now = options_.clock->steady_now();
  auto& run = *checkRun_;
  record_domain_health(state_, result, now);
  run.results.push_back(result);
  std::vector<DomainEvent> events;
  DomainEvent checked;
  checked.kind = DomainEventKind::kDomainChecked;
  checked.health = result;
  events.push_back(std::move(checked));

  if (!state_.overrideDomain && result.available && state_.selected && *state_.selected != result.domain &&
      (domain_tier(state_, *state_.selected) == DomainClass::kReserve || current_domain_failed_recently(state_, now))) {
    const auto selected = *state_.selected;
    bool do_switch = false;
    auto record = state_.health.find(selected);
    if (domain_tier(state_, selected) != DomainClass::kPrimary &&
        domain_tier(state_, result.domain) == DomainClass::kPrimary) {
      do_switch = true;
    } else if (state_.retained && all_source_domains(state_.sources).contains(result.domain)) {
      do_switch = true;
    } else if (record != state_.health.end() && !record->second.result.available) {
      do_switch = true;
    }
    if (do_switch) {
      set_current_domain(state_, result.domain, "health_check");
      forget_extra_candidate(state_);
    }
  }
  if (auto change = take_domain_change(state_)) {
    events.push_back(std::move(*change));
    run.switched_during_run = true;
  }
  if (run.live) {
    std::optional<DomainPersistPlan> plan;
    if (run.switched_during_run) {
      run.switched_during_run = false;
      if (state_.persist_pending) {
        state_.persist_pending = false;
        plan = build_persist_plan(state_);
      }
    }
    publish_directory_events(std::move(events), std::move(plan));
  } else {
    for (auto& event : events) run.deferred_events.push_back(std::move(event));
  }
}

void DomainDirectory::note_domain_not_probed(std::uint64_t check_id, std::string domain) {
  if (checkRun_ && checkRun_->check_id == check_id) checkRun_->unprobed.push_back(std::move(domain));
}

void DomainDirectory::apply_recovery_deadline(std::uint64_t check_id) {
  if (!checkRun_ || !checkRun_->first_waiter || checkRun_->check_id != check_id ||
      checkRun_->trigger != HealthCheckTrigger::recovery) {
    return;
  }
  if (probeBatchTask_) probeBatchTask_->abort();
  probeBatchTask_.reset();
  finish_health_check(check_id, true);
}

void DomainDirectory::end_of_run_failover(const HealthCheckRun& run) {
  const SteadyTime now = options_.clock->steady_now();
  const auto& selected = state_.selected;
  if (selected && domain_tier(state_, *selected) != DomainClass::kReserve &&
      !current_domain_failed_recently(state_, now)) {
    return;
  }
  if (selected && !state_.retained) {
    bool selected_available = false;
    int best_class = 3;
    for (const auto& result : run.results) {
      if (!result.available) continue;
      best_class = std::min(best_class, static_cast<int>(domain_tier(state_, result.domain)));
      if (result.domain == *selected) selected_available = true;
    }
    if (selected_available && static_cast<int>(domain_tier(state_, *selected)) <= best_class) return;
  }
  const auto listed = all_source_domains(state_.sources);
  const DomainCheckResult* best = nullptr;
  for (const auto& result : run.results) {
    if (!is_selection_candidate(listed, result)) continue;
    if (!best) {
      best = &result;
      continue;
    }
    const int rank = static_cast<int>(domain_tier(state_, result.domain));
    const int best_rank = static_cast<int>(domain_tier(state_, best->domain));
    const double latency = result.http_latency.value_or(INFINITY);
    const double best_latency = best->http_latency.value_or(INFINITY);
    if (rank < best_rank || (rank == best_rank && latency < best_latency)) best = &result;
  }
  if (best && state_.selected != best->domain) {
    const std::string chosen = best->domain;
    set_current_domain(state_, chosen, "health_check");
    forget_extra_candidate(state_);
  }
}

std::optional<std::string> DomainDirectory::reply_domain(HealthCheckTrigger trigger) const {
  if (trigger != HealthCheckTrigger::recovery) return effective_domain(state_);
  if (state_.network_failure_domain && state_.network_failure_domain == state_.selected) {
    auto record = state_.health.find(*state_.selected);
    if (record != state_.health.end() && record->second.result.available) return state_.selected;
    return std::nullopt;
  }
  if (state_.selected) return state_.selected;
  auto candidates = candidate_domain_order(state_);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

void DomainDirectory::finish_health_check(std::uint64_t check_id, bool early) {
  if (!checkRun_) return;
  if (!early && checkRun_->check_id == check_id) {
    auto& run = *checkRun_;
    if (run.network_version != state_.network_version) {
      run.network_version = state_.network_version;
      run.results.clear();
      run.unprobed.clear();
      const auto candidates = candidate_domain_order(state_);
      run.domain_set = {candidates.begin(), candidates.end()};
      run.queue = candidates;
    }
    const auto candidates = candidate_domain_order(state_);
    std::vector<std::string> next;
    for (auto& domain : run.queue) {
      if (in_list(candidates, domain)) next.push_back(std::move(domain));
    }
    run.queue.clear();
    if (!next.empty()) {
      pendingBatch_ = ProbeBatchPlan{saturating_duration_cast<std::chrono::nanoseconds>(state_.probe_timeout), check_id,
                                      clamp_concurrency(state_.checkConcurrency), std::move(next),
                                      state_.network_version};
      spawn_health_check_round();
      return;
    }
  }
  HealthCheckRun run = std::move(*checkRun_);
  checkRun_.reset();
  if (run.check_id != check_id) {
    checkRun_ = std::move(run);
    return;
  }
  // The run is over: its recovery deadline has nothing left to cut short.
  if (auto deadline = recovery_deadlines_.find(check_id); deadline != recovery_deadlines_.end()) {
    deadline->second.abort();
    recovery_deadlines_.erase(deadline);
  }
  const SteadyTime now = options_.clock->steady_now();
  std::vector<std::string> leftovers = early ? run.queue : std::vector<std::string>{};
  if (run.unprobed.empty() && run.trigger != HealthCheckTrigger::domainsAdded) state_.lastRefreshAt = now;
  if (run.trigger == HealthCheckTrigger::recovery) state_.cooldown_started_at = now;
  if (!early && !state_.overrideDomain) end_of_run_failover(run);
  std::vector<DomainEvent> events = std::move(run.deferred_events);
  if (auto change = take_domain_change(state_)) events.push_back(std::move(*change));
  bool activated = false;
  if (!early) {
    const std::uint64_t finished_at = options_.clock->unix_ms();
    state_.last_health_check = finished_at;
    auto complete = timestamped(DomainEventKind::kHealthCheckComplete, finished_at);
    complete.results = run.results;
    events.push_back(std::move(complete));
    if (run.unprobed.empty() && state_.started) activated = activate_reserve();
  }
  auto domain = reply_domain(run.trigger);
  state_.network_failure_domain.reset();
  std::optional<DomainPersistPlan> plan;
  if (state_.persist_pending) {
    state_.persist_pending = false;
    plan = build_persist_plan(state_);
  }
  DomainOutcome outcome;
  outcome.ok = true;
  outcome.domain = std::move(domain);
  outcome.events = std::move(events);
  outcome.persist = std::move(plan);
  outcome.snapshot = build_directory_snapshot(state_);
  outcome.generation = state_.generation;
  if (run.first_waiter) {
    run.first_waiter->send(outcome);
  } else if (run.live) {
    publish_directory_events(outcome.events, outcome.persist);
  }
  for (auto& waiter : run.waiters) waiter.send(outcome);
  if (!run.unprobed.empty()) {
    unprobedDomains_.insert(run.unprobed.begin(), run.unprobed.end());
    if (!unprobedRecheckTimer_) {
      unprobedRecheckTimer_ = spawn_directory_timer(std::chrono::seconds(1), DirectoryTimerKind::unprobedRecheck);
    }
  }
  if (activated) {
    for (const auto& source : state_.sources) {
      if (source.source == "reserve") begin_health_check_round(source.domains, HealthCheckTrigger::reserveCheck, false);
    }
  }
  if (!leftovers.empty() && !state_.overrideDomain) {
    begin_health_check_round(std::move(leftovers), HealthCheckTrigger::domainsAdded, false);
  }
  if (!early && state_.started && run.rearm_periodic) arm_periodic_check_timer();
}

bool DomainDirectory::activate_reserve() {
  if (!state_.started || state_.reserve_domains.empty() || state_.reserve_activated || state_.overrideDomain) {
    return false;
  }
  const SteadyTime now = options_.clock->steady_now();
  const auto candidates = candidate_domain_order(state_);
  if (!candidates.empty() && choose_failover_domain(state_, "", now)) return false;
  const std::string trigger = candidates.empty() ? "startup_empty" : "all_failed";
  auto list = normalize_domain_list(state_.reserve_domains);
  auto reserve = std::find_if(state_.sources.begin(), state_.sources.end(),
                              [](const DomainSource& source) { return source.source == "reserve"; });
  if (reserve != state_.sources.end()) {
    reserve->domains = std::move(list);
  } else {
    state_.sources.push_back(DomainSource{"reserve", std::move(list)});
  }
  reconcile_selected_domain(state_, now);
  prune_health_records(state_);
  state_.reserve_activated = true;
  if (!state_.selected) {
    const auto now_candidates = candidate_domain_order(state_);
    if (!now_candidates.empty()) state_.selected = now_candidates.front();
  }
  auto event = timestamped(DomainEventKind::kReserveActivated, options_.clock->unix_ms());
  event.count = state_.reserve_domains.size();
  event.trigger = trigger;
  publish_directory_events({std::move(event)}, std::nullopt);
  return true;
}

// ---- Timers ---------------------------------------------------------------------

void DomainDirectory::arm_periodic_check_timer() {
  if (periodicCheckTimer_) periodicCheckTimer_->abort();
  periodicCheckTimer_.reset();
  if (!state_.started || state_.periodicCheckDelay.count() == 0) return;
  const double factor =
      state_.jitter ? *state_.jitter : 0.9 + static_cast<double>(options_.clock->unix_ms() % 201) / 1000.0;
  const double product = static_cast<double>(state_.periodicCheckDelay.count()) * factor;
  std::uint64_t delay_ms = 0;
  if (std::isnan(product) || product <= 0) {
    delay_ms = 0;
  } else if (product >= 18446744073709551615.0) {
    delay_ms = std::numeric_limits<std::uint64_t>::max();
  } else {
    delay_ms = static_cast<std::uint64_t>(product);
  }
  if (delay_ms == 0) delay_ms = 1;
  periodicCheckTimer_ = spawn_directory_timer(saturating_milliseconds(delay_ms), DirectoryTimerKind::periodic);
}

void DomainDirectory::handle_timer(DirectoryTimerKind kind) {
  if (!state_.started || state_.overrideDomain) return;
  const SteadyTime now = options_.clock->steady_now();
  switch (kind) {
    case DirectoryTimerKind::followUp: {
      followUpTimer_.reset();
      auto list = domains_due_for_check(state_, false, now);
      if (!list.empty()) begin_health_check_round(std::move(list), HealthCheckTrigger::followUpCheck, false);
      break;
    }
    case DirectoryTimerKind::periodic: {
      if (!checkRun_ && state_.lastRefreshAt &&
          (*state_.lastRefreshAt > now || now - *state_.lastRefreshAt < std::chrono::seconds(45))) {
        const auto passed = *state_.lastRefreshAt > now ? SteadyTime::duration::zero()
                                                          : now - *state_.lastRefreshAt;
        const auto rest = std::chrono::seconds(45) - passed;
        periodicCheckTimer_ = spawn_directory_timer(
            rest > SteadyTime::duration::zero() ? rest : SteadyTime::duration::zero(), DirectoryTimerKind::periodic);
        return;
      }
      std::vector<std::string> list;
      if (state_.selected && domain_tier(state_, *state_.selected) == DomainClass::kReserve) {
        list = candidate_domain_order(state_);
      } else {
        list = domains_due_for_check(state_, true, now);
      }
      if (!list.empty()) {
        begin_health_check_round(std::move(list), HealthCheckTrigger::periodicCheck, false);
      } else {
        arm_periodic_check_timer();
      }
      break;
    }
    case DirectoryTimerKind::networkRecovery: {
      recoveryTimer_.reset();
      publish_directory_events({timestamped(DomainEventKind::kNetworkRecovered, options_.clock->unix_ms())},
                              std::nullopt);
      auto candidates = candidate_domain_order(state_);
      if (!candidates.empty()) begin_health_check_round(std::move(candidates), HealthCheckTrigger::networkRecovered, false);
      break;
    }
    case DirectoryTimerKind::unprobedRecheck: {
      unprobedRecheckTimer_.reset();
      auto taken = std::move(unprobedDomains_);
      unprobedDomains_.clear();
      const auto candidates = candidate_domain_order(state_);
      std::vector<std::string> list;
      for (const auto& domain : candidates) {
        if (taken.contains(domain)) list.push_back(domain);
      }
      order_selected_first(list, state_);
      if (!list.empty() && !state_.overrideDomain) {
        begin_health_check_round(std::move(list), HealthCheckTrigger::domainsAdded, false);
      }
      break;
    }
  }
}

void DomainDirectory::handle_loop_message(DirectoryMessage message) {
  std::visit(
      [this](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ProbeResultMessage>) {
          apply_probe_result(m.check_id, std::move(m.result));
        } else if constexpr (std::is_same_v<M, DomainNotProbedMessage>) {
          note_domain_not_probed(m.check_id, std::move(m.domain));
        } else if constexpr (std::is_same_v<M, BatchDoneMessage>) {
          finish_health_check(m.check_id, false);
        } else if constexpr (std::is_same_v<M, TimerMessage>) {
          handle_timer(m.kind);
        } else {
          apply_recovery_deadline(m.check_id);
        }
      },
      std::move(message));
}

// ---- Timer tasks ------------------------------------------------------------------

asio::awaitable<void> run_directory_timer(std::shared_ptr<const DomainClock> clock,
                                          async::UnboundedQueue<DirectoryMessage> loopSender,
                                          std::chrono::nanoseconds delay, DirectoryTimerKind kind) {
  co_await clock->sleep_for(delay);
  loopSender.push(TimerMessage{kind});  // dropped once the loop is closed
}

asio::awaitable<void> run_recovery_deadline(std::shared_ptr<const DomainClock> clock,
                                            async::UnboundedQueue<DirectoryMessage> loopSender, std::uint64_t check_id) {
  co_await clock->sleep_for(std::chrono::seconds(3));
  loopSender.push(RecoveryDeadlineMessage{check_id});
}

// ---- The task -------------------------------------------------------------------

asio::awaitable<void> run_domain_directory(std::shared_ptr<DomainDirectory> directory,
                                           async::UnboundedQueue<DirectoryRequest> requests,
                                           async::UnboundedQueue<DirectoryMessage> loop,
                                           async::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (shutdown.is_cancelled()) break;
    const bool request_ready = requests.size() > 0;
    const bool loop_ready = loop.size() > 0;
    bool serve_requests = false;
    if (request_ready && loop_ready) {
      serve_requests = async::coin();
    } else if (request_ready || loop_ready) {
      serve_requests = request_ready;
    } else {
      // Nothing queued: wait for either side (or a close, or shutdown).
      auto next_request = requests.receive();
      auto next_message = loop.receive();
      auto stopped = shutdown.wait();
      auto woke = co_await (std::move(next_request) || std::move(next_message) || std::move(stopped));
      if (woke.index() == 2) break;
      if (woke.index() == 0) {
        auto request = std::move(std::get<0>(woke));
        if (!request) break;
        directory->handle_request(std::move(*request));
      } else {
        auto message = std::move(std::get<1>(woke));
        if (!message) break;
        directory->handle_loop_message(std::move(*message));
      }
      continue;
    }
    if (serve_requests) {
      auto request = requests.try_pop();
      if (request) directory->handle_request(std::move(*request));
    } else {
      auto message = loop.try_pop();
      if (message) directory->handle_loop_message(std::move(*message));
    }
    if (requests.is_closed() && requests.size() == 0) break;
    // A flood of messages must not keep the strand from the directory's own tasks.
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  loop.close();
  requests.close();
  // Requests still queued close their reply slots as they go.
  while (requests.try_pop()) {
  }
  co_return;
}

}  // namespace vx::domain::internal

namespace vx::domain {
namespace asio = boost::asio;

DomainDirectoryHandle start_domain_directory(DirectoryOptions options) {
  if (!options.clock) options.clock = system_domain_clock();
  async::UnboundedQueue<DirectoryRequest> requests;
  async::UnboundedQueue<internal::DirectoryMessage> loop;
  auto executor = options.executor;
  auto shutdown = options.shutdown;
  auto directory = std::make_shared<internal::DomainDirectory>(std::move(options), loop);
  asio::co_spawn(executor, internal::run_domain_directory(std::move(directory), requests, loop, shutdown),
                 asio::detached);
  return DomainDirectoryHandle(requests);
}

}  // namespace vx::domain
