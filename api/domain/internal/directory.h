#pragma once
// The directory's record and its operations, for this folder's sources,
// tests, fuzzers and benchmarks. Everything here runs on the directory's
// strand; nothing takes a lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api/domain/domain.h"

namespace vx::domain::internal {

// What started a health check (the values are fixed: they travel in traces).
enum class HealthCheckTrigger : std::uint8_t {
  startup = 0,
  followUpCheck = 1,
  periodicCheck = 2,
  domainsAdded = 3,
  recheck = 4,
  recovery = 5,
  networkRecovered = 6,
  reserveCheck = 7,
};

enum class DirectoryTimerKind : std::uint8_t { followUp = 0, periodic = 1, networkRecovery = 2, unprobedRecheck = 3 };

enum class DomainClass : std::uint8_t { kPrimary = 0, kFallback = 1, kReserve = 2 };

struct HealthRecord {
  DomainCheckResult result;
  SteadyTime checked_at;
};

// Hashing salted once per process: the iteration order of the health map
// is deliberately arbitrary.
struct SaltedHash {
  std::size_t operator()(const std::string& text) const;
};
using HealthMap = std::unordered_map<std::string, HealthRecord, SaltedHash>;

// Nothing recorded / no domain / a domain.
using PreviousDomain = std::optional<std::optional<std::string>>;

struct LastChange {
  std::uint64_t generation = 0;
  std::optional<std::string> previous;
};

struct DomainDirectoryState {
  bool started = false;
  std::optional<std::string> selected;
  std::optional<std::string> overrideDomain;
  std::optional<std::string> retained;
  std::optional<std::string> change_reason;
  PreviousDomain pending_previous;  // not pending while empty
  std::uint64_t generation = 0;
  std::optional<LastChange> last_change;
  std::uint64_t revision = 0;
  bool persist_pending = false;
  bool reserve_activated = false;
  std::vector<DomainSource> sources;
  std::vector<std::string> fallback_domains;
  std::vector<std::string> reserve_domains;
  std::unordered_set<std::string> reserve_set;
  HealthMap health;
  std::uint64_t network_version = 0;
  std::optional<std::string> network_failure_domain;
  std::optional<std::uint64_t> last_health_check;
  std::optional<SteadyTime> cooldown_started_at;
  std::optional<SteadyTime> lastRefreshAt;
  Millis periodicCheckDelay{300'000};
  Millis health_cache_ttl{900'000};
  Millis startupFollowUpDelay{30'000};
  std::uint64_t checkConcurrency = 2;
  bool await_initial_check = false;
  std::optional<double> jitter;
  Millis probe_timeout{5'000};
};

// The process-wide revision counter: 1, 2, 3, ...
std::uint64_t next_revision();

// The operations on the state (their other names: README's table).
DomainDirectoryState default_directory_state(const DomainClock& clock);
std::optional<std::string> effective_domain(const DomainDirectoryState& state);
// Every source's domains in order, each text once.
std::vector<std::string> flatten_source_domains(const std::vector<DomainSource>& sources);
// flatten_source_domains, then the retained domain when it is on no source.
std::vector<std::string> candidate_domain_order(const DomainDirectoryState& state);
std::unordered_set<std::string> all_source_domains(const std::vector<DomainSource>& sources);
// Reserve, else fallback, else primary.
DomainClass domain_tier(const DomainDirectoryState& state, const std::string& domain);
bool is_fresh(const DomainDirectoryState& state, const HealthRecord& record, SteadyTime now);
// The selected domain's fresh record says it is down.
bool current_domain_failed_recently(const DomainDirectoryState& state, SteadyTime now);
// A switch of the current domain and the change it leaves behind.
void set_current_domain(DomainDirectoryState& state, const std::string& domain, std::string_view reason);
// The retained domain goes once a source lists the selection.
void forget_extra_candidate(DomainDirectoryState& state);
// The pending change as its "domain:changed" event, taken once.
std::optional<DomainEvent> take_domain_change(DomainDirectoryState& state);
// Replaces the domain's record, stamped now.
void record_domain_health(DomainDirectoryState& state, DomainCheckResult result, SteadyTime now);
// The sources as stored: reserve domains left out, an emptied "reserve" source dropped.
std::vector<DomainSource> persistable_sources(const DomainDirectoryState& state);
DomainPersistPlan build_persist_plan(const DomainDirectoryState& state);
DomainSnapshot build_directory_snapshot(const DomainDirectoryState& state);
// A failure answer with the snapshot.
DomainOutcome error_reply_with_snapshot(const DomainDirectoryState& state, std::string message);
std::optional<std::string> choose_failover_domain(const DomainDirectoryState& state, const std::string& exclude,
                                                  SteadyTime now);
void reconcile_selected_domain(DomainDirectoryState& state, SteadyTime now);
void prune_health_records(DomainDirectoryState& state);
void clear_health_records(DomainDirectoryState& state);
void record_domain_failure(DomainDirectoryState& state, const std::string& domain, std::uint64_t unix_ms, SteadyTime now);
// The selected one (when asked), or one with no fresh record.
bool domain_due_for_check(const DomainDirectoryState& state, bool selected_first, const std::string& domain,
                          SteadyTime now);
std::vector<std::string> domains_due_for_check(const DomainDirectoryState& state, bool selected_first, SteadyTime now);
// The end-of-run failover looks only at available domains some source lists
// (never the retained one).
bool is_selection_candidate(const std::unordered_set<std::string>& source_domains, const DomainCheckResult& result);
void order_selected_first(std::vector<std::string>& domains, const DomainDirectoryState& state);
std::vector<std::string> push_source(DomainDirectoryState& state, const std::string& name,
                                     const std::vector<std::string>& domains, SteadyTime now);
std::vector<std::string> append_domains(DomainDirectoryState& state, const std::vector<std::string>& domains,
                                        SteadyTime now);
// The start command of a started directory.
nlohmann::ordered_json bootstrap_document(const DomainDirectoryState& state);

// ---- Loop messages ------------------------------------------------------------

// What the directory's own tasks send it on its loop queue; the requests
// come on a queue of their own.
struct ProbeResultMessage {  // probeResult: one domain checked
  std::uint64_t check_id = 0;
  DomainCheckResult result;
};
struct DomainNotProbedMessage {  // domainNotProbed: the route was not usable
  std::uint64_t check_id = 0;
  std::string domain;
};
struct BatchDoneMessage {  // batchDone
  std::uint64_t check_id = 0;
};
struct TimerMessage {  // timer
  DirectoryTimerKind kind = DirectoryTimerKind::followUp;
};
struct RecoveryDeadlineMessage {  // recoveryDeadline
  std::uint64_t check_id = 0;
};
using DirectoryMessage =
    std::variant<ProbeResultMessage, DomainNotProbedMessage, BatchDoneMessage, TimerMessage, RecoveryDeadlineMessage>;

// One batch of a check (a health-check round).
struct ProbeBatchPlan {
  std::chrono::nanoseconds timeout{};
  std::uint64_t check_id = 0;
  std::uint64_t concurrency = 1;
  std::vector<std::string> domains;
  // Handed to the prober's resolve unchanged: the directory's network
  // version when the round was planned.
  std::uint64_t resolve_hint = 0;
};

// Attempt starts of the whole directory, at least 250 ms apart, in the
// order they asked.
struct ProbePacingGate {
  async::AsyncMutex mutex;
  SteadyTime next_start;
};

// A spawned task that can be aborted; letting the handle go lets it run on.
struct TaskHandle {
  async::CancellationToken token;
  void abort() const { token.cancel(); }
};

struct HealthCheckRun {
  std::vector<std::string> queue;
  HealthCheckTrigger trigger = HealthCheckTrigger::startup;
  std::vector<DomainCheckResult> results;
  std::vector<async::OneShotSender<DomainOutcome>> waiters;
  std::unordered_set<std::string> domain_set;
  bool live = true;
  bool rearm_periodic = false;
  bool switched_during_run = false;
  std::uint64_t check_id = 0;
  std::vector<std::string> unprobed;
  std::uint64_t network_version = 0;
  std::vector<DomainEvent> deferred_events;
  std::optional<async::OneShotSender<DomainOutcome>> first_waiter;
};

// A round begun while `run` is running joins it: the domains it does not
// hold yet are appended to its pending domains, the trigger's re-arm flag is
// or-ed in, and "recovery" (or any trigger over a recorded "domainsAdded")
// becomes the run's trigger.
void merge_into_health_check_run(HealthCheckRun& run, std::vector<std::string> domains, HealthCheckTrigger trigger);

class DomainDirectory {
 public:
  DomainDirectory(DirectoryOptions options, async::UnboundedQueue<DirectoryMessage> loop);
  ~DomainDirectory();
  DomainDirectory(const DomainDirectory&) = delete;
  DomainDirectory& operator=(const DomainDirectory&) = delete;

  // One request: answered on its slot, or held by the run it started.
  void handle_request(DirectoryRequest request);
  void handle_loop_message(DirectoryMessage message);

  DomainDirectoryState& state() { return state_; }
  const DomainDirectoryState& state() const { return state_; }
  const std::optional<HealthCheckRun>& check_run() const { return checkRun_; }
  bool periodic_timer_armed() const { return periodicCheckTimer_.has_value(); }
  bool follow_up_timer_armed() const { return followUpTimer_.has_value(); }
  std::size_t recovery_deadlines_held() const { return recovery_deadlines_.size(); }

 private:
  struct Deferred {};
  using RequestOutcome = std::variant<DomainOutcome, Deferred>;

  RequestOutcome handle_directory_request(const DomainCommand& command);
  RequestOutcome handle_start(const StartPayload& payload);
  RequestOutcome handle_stop();
  DomainOutcome success_outcome(std::optional<std::string> domain, std::vector<DomainEvent> events = {},
                                std::optional<bool> accepted = std::nullopt);

  // Begins a round, or merges the domains into the one running; a deferred
  // one keeps its batch back.
  void begin_health_check_round(std::vector<std::string> domains, HealthCheckTrigger trigger, bool defer);
  // The waiting batch into a task of its own, the one before it cancelled.
  void spawn_health_check_round();
  // Events and a plan, with a snapshot, to the event sink; nothing when both
  // are empty.
  void publish_directory_events(std::vector<DomainEvent> events, std::optional<DomainPersistPlan> plan);
  void check_added_domains(const std::vector<std::string>& added);
  void apply_probe_result(std::uint64_t check_id, DomainCheckResult result);
  void note_domain_not_probed(std::uint64_t check_id, std::string domain);
  void finish_health_check(std::uint64_t check_id, bool early);
  void apply_recovery_deadline(std::uint64_t check_id);
  bool activate_reserve();
  void end_of_run_failover(const HealthCheckRun& run);
  std::optional<std::string> reply_domain(HealthCheckTrigger trigger) const;
  void handle_timer(DirectoryTimerKind kind);
  void arm_periodic_check_timer();
  void stop_timers();

  TaskHandle spawn_directory_timer(std::chrono::nanoseconds delay, DirectoryTimerKind kind);
  TaskHandle spawn_task(std::function<boost::asio::awaitable<void>()> body);

  DirectoryOptions options_;
  async::UnboundedQueue<DirectoryMessage> loopSender_;
  DomainDirectoryState state_;
  std::shared_ptr<ProbePacingGate> probeGate_;
  std::optional<HealthCheckRun> checkRun_;
  std::optional<ProbeBatchPlan> pendingBatch_;
  std::uint64_t nextCheckId_ = 1;
  std::unordered_set<std::string> unprobedDomains_;
  std::optional<TaskHandle> followUpTimer_;
  std::optional<TaskHandle> periodicCheckTimer_;
  std::optional<TaskHandle> recoveryTimer_;
  std::optional<TaskHandle> unprobedRecheckTimer_;
  std::optional<TaskHandle> probeBatchTask_;
  // One per recovery check still running, by check id; let go when it ends.
  std::map<std::uint64_t, TaskHandle> recovery_deadlines_;
};

// The body of a round's task: one result or
// not-probed message per domain, then the batch's end.
boost::asio::awaitable<void> run_health_check_round(ProbeBatchPlan plan, std::shared_ptr<const DomainProbe> probe,
                                                    std::shared_ptr<const DomainClock> clock,
                                                    std::shared_ptr<ProbePacingGate> gate,
                                                    async::UnboundedQueue<DirectoryMessage> loop, bool route_wait);

// The records of a batch under the health-check round's names.
using HealthCheckRound = ProbeBatchPlan;
using DomainProbeResult = ProbeResultMessage;
using DomainProbeSkipped = DomainNotProbedMessage;
using HealthCheckRoundFinished = BatchDoneMessage;

// The body of a timer task: after the delay, the timer's message.
boost::asio::awaitable<void> run_directory_timer(std::shared_ptr<const DomainClock> clock,
                                                 async::UnboundedQueue<DirectoryMessage> loopSender,
                                                 std::chrono::nanoseconds delay, DirectoryTimerKind kind);
// The body of a recovery check's deadline task: after 3 s, its message.
boost::asio::awaitable<void> run_recovery_deadline(std::shared_ptr<const DomainClock> clock,
                                                   async::UnboundedQueue<DirectoryMessage> loopSender,
                                                   std::uint64_t check_id);

// Polls the route every 50 ms until it is usable or the limit passes.
boost::asio::awaitable<bool> wait_for_direct_egress_route(const DomainClock& clock, std::chrono::nanoseconds limit);

// The directory task: serves both queues until one closes or shutdown fires.
boost::asio::awaitable<void> run_domain_directory(std::shared_ptr<DomainDirectory> directory,
                                                  async::UnboundedQueue<DirectoryRequest> requests,
                                                  async::UnboundedQueue<DirectoryMessage> loop,
                                                  async::CancellationToken shutdown);

}  // namespace vx::domain::internal
