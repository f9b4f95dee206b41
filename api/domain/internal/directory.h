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

enum class Trigger : std::uint8_t {
  kStartup = 0,
  kFollowUpCheck = 1,
  kPeriodicCheck = 2,
  kDomainsAdded = 3,
  kRecheck = 4,
  kRecovery = 5,
  kNetworkRecovered = 6,
  kReserveCheck = 7,
};

enum class TimerKind : std::uint8_t { kFollowUp = 0, kPeriodic = 1, kNetworkRecovery = 2, kUnprobedRecheck = 3 };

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

struct DirectoryState {
  bool started = false;
  std::optional<std::string> selected;
  std::optional<std::string> override_domain;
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
  std::optional<SteadyTime> last_refresh_at;
  Millis periodic_check_delay{300'000};
  Millis health_cache_ttl{900'000};
  Millis startup_follow_up_delay{30'000};
  std::uint64_t check_concurrency = 2;
  bool await_initial_check = false;
  std::optional<double> jitter;
  Millis probe_timeout{5'000};
};

// The process-wide revision counter: 1, 2, 3, ...
std::uint64_t next_revision();

DirectoryState default_directory_state(const DomainClock& clock);
std::optional<std::string> effective_domain(const DirectoryState& state);
std::vector<std::string> candidate_domains(const DirectoryState& state);
std::unordered_set<std::string> source_domain_set(const std::vector<DomainSource>& sources);
DomainClass domain_class(const DirectoryState& state, const std::string& domain);
bool is_fresh(const DirectoryState& state, const HealthRecord& record, SteadyTime now);
bool selected_domain_known_down(const DirectoryState& state, SteadyTime now);
void select_domain(DirectoryState& state, const std::string& domain, std::string_view reason);
void release_retained_domain(DirectoryState& state);
std::optional<DomainEvent> take_domain_change(DirectoryState& state);
void record_health_result(DirectoryState& state, DomainCheckResult result, SteadyTime now);
DomainPersistPlan build_persist_plan(const DirectoryState& state);
DomainSnapshot build_domain_snapshot(const DirectoryState& state);
DomainOutcome error_outcome(const DirectoryState& state, std::string message);
std::optional<std::string> choose_failover_domain(const DirectoryState& state, const std::string& exclude,
                                                  SteadyTime now);
void reconcile_selected_domain(DirectoryState& state, SteadyTime now);
void prune_health_records(DirectoryState& state);
void record_domain_failure(DirectoryState& state, const std::string& domain, std::uint64_t unix_ms, SteadyTime now);
std::vector<std::string> domains_due_for_check(const DirectoryState& state, bool selected_first, SteadyTime now);
void order_selected_first(std::vector<std::string>& domains, const DirectoryState& state);
std::vector<std::string> push_source(DirectoryState& state, const std::string& name,
                                     const std::vector<std::string>& domains, SteadyTime now);
std::vector<std::string> append_domains(DirectoryState& state, const std::vector<std::string>& domains,
                                        SteadyTime now);
// The start command of a started directory.
nlohmann::ordered_json bootstrap_document(const DirectoryState& state);

// ---- Loop messages ------------------------------------------------------------

struct ProbeResultMessage {
  std::uint64_t check_id = 0;
  DomainCheckResult result;
};
struct DomainNotProbedMessage {
  std::uint64_t check_id = 0;
  std::string domain;
};
struct BatchDoneMessage {
  std::uint64_t check_id = 0;
};
struct TimerMessage {
  TimerKind kind = TimerKind::kFollowUp;
};
struct RecoveryDeadlineMessage {
  std::uint64_t check_id = 0;
};
using LoopMessage =
    std::variant<ProbeResultMessage, DomainNotProbedMessage, BatchDoneMessage, TimerMessage, RecoveryDeadlineMessage>;

struct ProbeBatchPlan {
  std::chrono::nanoseconds timeout{};
  std::uint64_t check_id = 0;
  std::uint64_t concurrency = 1;
  std::vector<std::string> domains;
  std::uint64_t network_version = 0;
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
  Trigger trigger = Trigger::kStartup;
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

class DomainDirectory {
 public:
  DomainDirectory(DirectoryOptions options, async::UnboundedQueue<LoopMessage> loop);
  ~DomainDirectory();
  DomainDirectory(const DomainDirectory&) = delete;
  DomainDirectory& operator=(const DomainDirectory&) = delete;

  // One request: answered on its slot, or held by the run it started.
  void handle_request(DirectoryRequest request);
  void handle_loop_message(LoopMessage message);

  DirectoryState& state() { return state_; }
  const DirectoryState& state() const { return state_; }
  const std::optional<HealthCheckRun>& check_run() const { return check_run_; }
  bool periodic_timer_armed() const { return periodic_timer_.has_value(); }
  bool follow_up_timer_armed() const { return follow_up_timer_.has_value(); }
  std::size_t recovery_deadlines_held() const { return recovery_deadlines_.size(); }

 private:
  struct Deferred {};
  using RequestOutcome = std::variant<DomainOutcome, Deferred>;

  RequestOutcome handle_directory_request(const DomainCommand& command);
  RequestOutcome handle_start(const StartPayload& payload);
  RequestOutcome handle_stop();
  DomainOutcome success_outcome(std::optional<std::string> domain, std::vector<DomainEvent> events = {},
                                std::optional<bool> accepted = std::nullopt);

  void start_health_check(std::vector<std::string> domains, Trigger trigger, bool defer);
  void launch_probe_batch();
  void report_directory_events(std::vector<DomainEvent> events, std::optional<DomainPersistPlan> plan);
  void check_added_domains(const std::vector<std::string>& added);
  void apply_probe_result(std::uint64_t check_id, DomainCheckResult result);
  void note_domain_not_probed(std::uint64_t check_id, std::string domain);
  void finish_health_check(std::uint64_t check_id, bool early);
  void apply_recovery_deadline(std::uint64_t check_id);
  bool activate_reserve();
  void end_of_run_failover(const HealthCheckRun& run);
  std::optional<std::string> reply_domain(Trigger trigger) const;
  void handle_timer(TimerKind kind);
  void arm_periodic_check_timer();
  void stop_timers();

  TaskHandle spawn_directory_timer(std::chrono::nanoseconds delay, TimerKind kind);
  TaskHandle spawn_task(std::function<boost::asio::awaitable<void>()> body);

  DirectoryOptions options_;
  async::UnboundedQueue<LoopMessage> loop_;
  DirectoryState state_;
  std::shared_ptr<ProbePacingGate> gate_;
  std::optional<HealthCheckRun> check_run_;
  std::optional<ProbeBatchPlan> pending_batch_;
  std::uint64_t next_check_id_ = 1;
  std::unordered_set<std::string> unprobed_domains_;
  std::optional<TaskHandle> follow_up_timer_;
  std::optional<TaskHandle> periodic_timer_;
  std::optional<TaskHandle> recovery_timer_;
  std::optional<TaskHandle> unprobed_recheck_timer_;
  std::optional<TaskHandle> probe_batch_task_;
  // One per recovery check still running, by check id; let go when it ends.
  std::map<std::uint64_t, TaskHandle> recovery_deadlines_;
};

// The body of a probe batch: one result or not-probed message per domain,
// then the batch's end.
boost::asio::awaitable<void> run_probe_batch(ProbeBatchPlan plan, std::shared_ptr<const DomainProbe> probe,
                                             std::shared_ptr<const DomainClock> clock,
                                             std::shared_ptr<ProbePacingGate> gate,
                                             async::UnboundedQueue<LoopMessage> loop, bool route_wait);

// Polls the route every 50 ms until it is usable or the limit passes.
boost::asio::awaitable<bool> wait_for_direct_egress_route(const DomainClock& clock, std::chrono::nanoseconds limit);

// The directory task: serves both queues until one closes or shutdown fires.
boost::asio::awaitable<void> run_domain_directory(std::shared_ptr<DomainDirectory> directory,
                                                  async::UnboundedQueue<DirectoryRequest> requests,
                                                  async::UnboundedQueue<LoopMessage> loop,
                                                  async::CancellationToken shutdown);

}  // namespace vx::domain::internal
