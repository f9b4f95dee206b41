#pragma once
// The API domain directory and the discovery that feeds it.
//
// The directory is one task on the request runtime that owns the backend
// domains, their health and the current domain; every caller talks to it
// with a DomainCommand and gets a DomainOutcome back on a reply slot of its
// own. The discovery gathers the domains from the key-value store, the
// caller's lists, a fixed URL, the reserve list and the network sources,
// starts the directory with them and keeps the domain cache document.
//
// Threads: the directory, its timers and health-check rounds run on a strand
// of `request_runtime`; run_domain_action blocks its (non-runtime) caller,
// run_discovery_command runs on the runtime; the domain cache's reads and writes run on the
// thread of the task that needs them; the event callback is called on the
// thread that raised the message, inside the emitter's call.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/async/async.h"
#include "common/result.h"

namespace vx::domain {

using SteadyTime = std::chrono::steady_clock::time_point;

// The failures of this layer are texts that reach the host unchanged.
struct Failure {
  std::string message;
  bool operator==(const Failure&) const = default;
};
template <typename T>
using DomainResult = Result<T, Failure>;
// The directory's times as the host gives them: unsigned milliseconds, so
// every value up to 2^64 - 1 is carried through and written back as given.
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// ---- Domain texts ----------------------------------------------------------

// One entry as a domain text ("https://host[:port][/path]", never ending in
// "/"), or nothing when it is no http(s) URL with a host.
std::optional<std::string> normalize_domain(std::string_view text);
// Each entry normalised; invalid entries and repeats dropped, order kept.
std::vector<std::string> normalize_domain_list(const std::vector<std::string>& texts);
// Pieces of a text cut at "|", "," and "+", trimmed, blanks dropped.
std::vector<std::string> split_domain_text(std::string_view text);
// Trimmed (Unicode White_Space), blanks and exact repeats dropped.
std::vector<std::string> clean_domain_texts(std::vector<std::string> texts);
// The JSON strings of an array, in order; anything else gives nothing.
std::vector<std::string> json_string_list(const nlohmann::ordered_json& value);
// The domain equal to `current` moves to the front; the rest keep their order.
void order_current_first(std::vector<std::string>& domains, const std::optional<std::string>& current);
// Stable, by the position of each record's domain among the candidates (its
// first); records of other domains last, in their order.
template <typename Record>
void order_by_candidate_position(std::vector<Record>& records, const std::vector<std::string>& candidates) {
  std::unordered_map<std::string_view, std::size_t> positions;
  positions.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) positions.emplace(candidates[i], i);
  const auto position = [&](const Record& record) {
    const auto found = positions.find(record.domain);
    return found == positions.end() ? candidates.size() : found->second;
  };
  std::stable_sort(records.begin(), records.end(),
                   [&](const Record& a, const Record& b) { return position(a) < position(b); });
}
// Stable, smallest first by `number` (an optional double); none, and NaN,
// count as positive infinity.
template <typename Record, typename Number>
void order_by_optional_number(std::vector<Record>& records, Number number) {
  const auto key = [&](const Record& record) {
    const std::optional<double> value = number(record);
    return value && !std::isnan(*value) ? *value : std::numeric_limits<double>::infinity();
  };
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) { return key(a) < key(b); });
}

// ---- Records and their JSON forms --------------------------------------------

struct DomainCheckResult {  // also the health entry of a snapshot
  std::string domain;
  bool available = false;
  std::optional<double> http_latency;  // milliseconds
  std::uint64_t last_checked = 0;      // unix milliseconds
  bool operator==(const DomainCheckResult&) const = default;
};

struct AvailableDomain {
  std::string domain;
  double latency_ms = 0;
  std::uint64_t last_checked = 0;
  bool operator==(const AvailableDomain&) const = default;
};

struct DomainSource {
  std::string source;
  std::vector<std::string> domains;
  bool operator==(const DomainSource&) const = default;
};

enum class DomainEventKind : std::uint8_t {
  kDomainChanged,
  kDomainChecked,
  kHealthCheckStart,
  kHealthCheckComplete,
  kHealthCheckFailed,
  kNetworkRecovered,
  kReserveActivated,
};

struct DomainEvent {
  DomainEventKind kind = DomainEventKind::kHealthCheckStart;
  std::optional<std::string> old_domain;    // domain:changed
  std::string new_domain;                   // domain:changed
  std::string reason;                       // domain:changed: "manual", "health_check", "network_failure"
  DomainCheckResult health;                 // domain:checked
  std::vector<DomainCheckResult> results;   // health:check:complete
  std::string message;                      // health:check:failed
  std::uint64_t count = 0;                  // reserve:activated
  std::string trigger;                      // reserve:activated: "startup_empty", "all_failed"
  std::uint64_t timestamp = 0;              // every kind but the first two
  bool operator==(const DomainEvent&) const = default;
};

// The same records as the directory's state operations name them.
using SourceDomains = DomainSource;
using DomainHealthEntry = DomainCheckResult;
using DomainLatencyEntry = AvailableDomain;

struct DomainSnapshot {
  std::optional<std::string> current_domain;
  std::vector<AvailableDomain> available_domains;
  std::vector<std::string> candidates;
  std::vector<DomainCheckResult> health_status;
  std::optional<std::uint64_t> last_health_check;
  bool started = false;
  std::uint64_t generation = 0;
  bool reserve_activated = false;
  bool operator==(const DomainSnapshot&) const = default;
};

struct DomainPersistPlan {
  std::uint64_t revision = 0;
  std::optional<std::string> current_domain;
  std::vector<DomainSource> sources;
  bool operator==(const DomainPersistPlan&) const = default;
};

// The directory's answer to one command.
struct DomainOutcome {
  std::optional<nlohmann::ordered_json> bootstrap;
  bool ok = true;
  std::optional<std::string> error;
  std::optional<bool> accepted;
  std::optional<std::string> domain;
  std::vector<DomainEvent> events;
  DomainSnapshot snapshot;
  std::optional<DomainPersistPlan> persist;
  std::uint64_t generation = 0;
};
using DomainEngineReply = DomainOutcome;

// What the directory reports outside command answers.
struct DomainEventBatch {
  std::vector<DomainEvent> events;
  std::optional<DomainPersistPlan> persist;
  bool ok = true;
  DomainSnapshot snapshot;
  std::uint64_t generation = 0;
};

std::string_view domain_event_name(DomainEventKind kind);
nlohmann::ordered_json write_domain_health_json(const DomainCheckResult& result);
nlohmann::ordered_json write_domain_event_json(const DomainEvent& event);
nlohmann::ordered_json write_domain_events_json(const std::vector<DomainEvent>& events);
nlohmann::ordered_json write_domain_snapshot_json(const DomainSnapshot& snapshot);
nlohmann::ordered_json write_sources_json(const std::vector<DomainSource>& sources);
nlohmann::ordered_json write_persist_plan_json(const DomainPersistPlan& plan);
// Appends "persist": the plan, or null.
void write_persist_plan_member(nlohmann::ordered_json& object, const std::optional<DomainPersistPlan>& plan);
// The outcome document: absent "bootstrap", "error", "accepted" and "persist"
// are left out, "domain" is always written.
nlohmann::ordered_json domain_outcome_json(const DomainOutcome& outcome);
// {"ok","events","snapshot","persist","generation"} and, when `error` is
// given, "ok" false and a last member "error".
nlohmann::ordered_json domain_event_batch_json(const DomainEventBatch& batch,
                                               const std::optional<std::string>& error = std::nullopt);
// {"ok":false,"error":message}, compact.
std::string domain_error_answer(std::string_view message);
// The answer of a directory that is gone.
DomainOutcome stopped_outcome();

// ---- Commands -----------------------------------------------------------------

enum class DomainOp : std::uint8_t {
  kStart, kStop, kPush, kAppend, kSwitch, kRevert, kRefresh, kCurrent, kOverride,
  kSnapshot, kBootstrap, kArmCooldown, kNetworkFailure, kNetworkVersion, kNetworkRecover, kPersistSnapshot,
};

// The start settings; absent members take the directory's defaults.
struct StartPayload {
  std::optional<std::vector<DomainSource>> persisted_sources;  // "sources"
  std::optional<std::vector<std::string>> flat_domains;        // "flatDomains"
  std::vector<std::string> builtin_domains;                    // "builtin"
  std::vector<std::string> fallback_domains;                   // "fallbackDomains"
  std::vector<std::string> reserve_domains;                    // "reserveDomains"
  std::uint64_t network_version = 0;                           // "networkVersion"
  std::optional<std::string> first_choice_domain;              // "fixedCurrent"
  std::optional<std::string> second_choice_domain;             // "storedCurrent"
  std::optional<Millis> periodic_check_delay;                  // "intervalMs"
  std::optional<Millis> probe_timeout;                         // "timeoutMs"
  std::optional<std::uint64_t> check_concurrency;              // "concurrency"
  std::optional<Millis> health_cache_ttl;                      // "healthCacheTtlMs"
  std::optional<Millis> startup_follow_up_delay;               // "followUpCheckDelay"
  bool await_initial_check = false;                            // "initialMode" == "await"
  std::optional<double> jitter;                                // "jitter"
};

struct DomainCommand {
  DomainOp op = DomainOp::kSnapshot;
  StartPayload start;
  std::string source;                     // push
  std::vector<std::string> domains;       // push, append
  std::optional<std::string> domain;      // switch (always set), override, networkFailure
  std::uint64_t generation = 0;           // revert
  std::optional<Millis> timeout;          // refresh
  std::optional<std::uint64_t> concurrency;  // refresh
  std::uint64_t network_version = 0;      // networkVersion, networkRecover
};

// The command of a JSON text; the failure is the answer's "error" text.
DomainResult<DomainCommand> parse_domain_command(std::string_view text);
// The failure text of a command that is JSON nested deeper than a command is
// read (the 1,024 levels the module channel carries).
std::string domain_command_too_deep_message();

// ---- Clock --------------------------------------------------------------------

// Time as the directory and the discovery see it; tests pass a fake one.
class DomainClock {
 public:
  virtual ~DomainClock() = default;
  virtual SteadyTime steady_now() const = 0;
  // Milliseconds since 1970; 0 before.
  virtual std::uint64_t unix_ms() const = 0;
  // Completes once steady_now() has reached `when`; cancellable.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime when) const = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) const;
};
std::shared_ptr<const DomainClock> system_domain_clock();

// ---- Probe --------------------------------------------------------------------

struct ResolveFailure {};
struct NoAnswer {};
using ResolveAnswer = std::variant<std::vector<std::string>, NoAnswer, ResolveFailure>;

// How the directory learns whether a domain answers. Shared by every batch.
class DomainProbe {
 public:
  virtual ~DomainProbe() = default;
  virtual boost::asio::awaitable<ResolveAnswer> resolve(std::string host, std::uint64_t hint) const = 0;
  // The connect time in milliseconds, or nothing.
  virtual boost::asio::awaitable<std::optional<double>> ping(std::string host, std::uint16_t port,
                                                             std::chrono::nanoseconds timeout) const = 0;
};
using DomainProber = DomainProbe;
// The engine's cached resolve on a blocking thread, and one TCP ping.
std::shared_ptr<const DomainProbe> production_domain_probe();
// A probe time-out as whole milliseconds in 1..60000.
std::uint64_t ping_timeout_ms(std::chrono::nanoseconds timeout);

// ---- Directory ------------------------------------------------------------------

struct DirectoryRequest {
  DomainCommand command;
  async::OneShotSender<DomainOutcome> reply;
  // Fired when the caller gave up; a request not yet taken is then dropped.
  std::optional<async::CancellationToken> abandoned;
};

// The sending end of a directory's request queue.
class DomainDirectoryHandle {
 public:
  explicit DomainDirectoryHandle(async::UnboundedQueue<DirectoryRequest> queue) : queue_(std::move(queue)) {}
  bool send(DirectoryRequest request) const { return queue_.push(std::move(request)); }
  const async::UnboundedQueue<DirectoryRequest>& queue() const { return queue_; }

 private:
  async::UnboundedQueue<DirectoryRequest> queue_;
};

using DomainEventSink = std::function<void(DomainEventBatch)>;

struct DirectoryOptions {
  std::shared_ptr<const DomainProbe> probe;
  DomainEventSink eventSink;
  std::shared_ptr<const DomainClock> clock;
  // Rounds wait for a usable direct-egress route before they probe.
  bool route_wait = true;
  boost::asio::any_io_executor executor;  // a strand: every task of the directory runs on it
  // Firing it ends the directory task (its queue refuses requests from then on).
  async::CancellationToken shutdown;
};

// Starts one directory task; tests start their own, the process uses
// domain_directory_dispatch.
DomainDirectoryHandle start_domain_directory(DirectoryOptions options);

// The process-wide directory, started on first use.
DomainResult<DomainDirectoryHandle> domain_directory_dispatch();
// The process-wide directory when one was started; never starts one.
std::optional<DomainDirectoryHandle> running_domain_directory();

// One command exchange: queue, wait, store the reply's plan natively; a
// failed store reverts the switch it recorded and turns the reply into a
// failure; an accepted revert has the state the directory went back to
// stored afterwards, on a task of its own. Every wait lasts until the
// directory answers. Never fails otherwise.
boost::asio::awaitable<DomainOutcome> persist_domain_state(const DomainDirectoryHandle& handle, DomainCommand command,
                                                           std::optional<async::CancellationToken> abandoned = {});

// The host's domain command: an answer text in every case. A time-out
// answers "domain_command_timeout"; a command the directory had taken by
// then still runs to its end and its plan is stored.
std::string run_domain_action(std::string_view command, std::optional<std::chrono::nanoseconds> timeout);
// The same against a given directory.
std::string run_domain_action_on(const DomainDirectoryHandle& handle, std::string_view command,
                                 std::optional<std::chrono::nanoseconds> timeout);

// ---- Event callback -------------------------------------------------------------

using DomainEventCallback = void (*)(const char* json, void* user_data);
bool has_domain_event_callback();
// Writes the value compactly and hands it to the callback registered now,
// on this thread; returns once the callback has returned. Nothing happens
// without a registration.
void emit_domain_json(const nlohmann::ordered_json& value);
// The directory's sink: the plan is stored natively (when a storage is
// installed) within the call, then the batch goes out as emit_domain_json.
void emit_domain_event_batch(DomainEventBatch batch);
// The outcome without its plan, through emit_domain_json.
void domain_outcome_to_json(DomainOutcome outcome);

// ---- Domain cache document ------------------------------------------------------

inline constexpr std::string_view kDefaultDomainsStorageKey = "vantorix.apiDomains";
inline constexpr std::string_view kDefaultCurrentDomainKey = "vantorix.apiCurrentDomain";
inline constexpr std::string_view kFixedApiUrlKey = "FIXED_API_URL";
inline constexpr std::string_view kRemoteBackoffKey = "remoteBackoffUntil";

struct SourceSchedule {
  std::optional<std::uint64_t> last_run;
  std::optional<std::uint64_t> backoff_until;
  bool operator==(const SourceSchedule&) const = default;
};

struct DomainCacheState {
  std::optional<std::vector<DomainSource>> sources;
  SourceSchedule remote;
  std::optional<std::string> stored_current;
  std::optional<std::string> stored_fixed_api_url;
  SourceSchedule api;
  std::optional<std::vector<std::string>> flat;
  bool operator==(const DomainCacheState&) const = default;
};

std::string write_domain_cache_json(const DomainCacheState& state);
// Any text (or none) gives a state; what cannot be read gives an empty one.
DomainCacheState read_domain_cache_json(std::optional<std::string_view> text);
std::vector<DomainSource> read_source_entries(const nlohmann::ordered_json& array);
// The lists copied whole, for a state that takes them.
std::vector<DomainSource> clone_source_domains(const std::vector<DomainSource>& sources);
std::vector<std::string> collect_domain_texts(const nlohmann::ordered_json& array);
std::optional<std::string> read_stored_text_value(std::optional<std::string_view> value);
// When the schedule's source may run again, for an interval.
std::uint64_t source_next_run_time(const SourceSchedule& schedule, std::uint64_t interval_ms, std::uint64_t now);
bool is_remote_refresh_due(const DomainCacheState& state, std::uint64_t now);
std::vector<std::string> stored_domains_without_reserve(const DomainCacheState& state);
// The build's reserve domains (a build setting; tests replace them).
DomainResult<std::vector<std::string>> reserve_domain_list();
void set_reserve_domains_for_testing(std::optional<std::vector<std::string>> domains);

// The discovery's cache record as the persistence writes it.
struct DomainCacheStorage {
  async::CancellationToken closing;
  std::mutex lock;
  DomainCacheState record;
  std::uint64_t last_stored_revision = 0;
  std::string document_key;
  std::string current_key;
  // Remote and api failures in a row, for the back-off.
  std::uint32_t remote_failures = 0;
  std::uint32_t api_failures = 0;
};
std::shared_ptr<DomainCacheStorage> domain_cache_storage();
void install_domain_cache_storage(std::shared_ptr<DomainCacheStorage> storage);
void close_domain_cache_storage();
// Writes the plan into the installed storage and the key-value store;
// success without a storage, with a closed one or for an older plan.
DomainResult<void> store_persist_plan(const DomainPersistPlan& plan);
// Completes once no store of the state an accepted revert went back to is
// queued any more (such a store lands even in a storage closed after it was
// queued): a start waits for them before it loads what is stored.
boost::asio::awaitable<void> queued_stores_done();
// The same, blocking the caller (a module's teardown); on a thread of the
// request runtime it does not wait.
void wait_for_queued_stores();
enum class SourceKind : std::uint8_t { kRemote, kApi };
// Clears the source's schedule (it is due at once) and saves the document;
// a failed write is dropped. The caller holds the storage's lock.
void reset_source_schedule_and_save(DomainCacheStorage& storage, SourceKind kind);

// ---- Discovery --------------------------------------------------------------------

struct DiscoverySettings {
  std::string remote_list_url;  // the remote source's list (a build setting)
  std::chrono::milliseconds egress_wait{10'000};
  std::chrono::milliseconds remote_timeout{10'000};
  std::chrono::milliseconds start_timeout{12'000};
  std::shared_ptr<const DomainClock> clock;  // null: the system clock
};
// The settings of later starts (tests point the remote source at a peer).
void set_discovery_settings(DiscoverySettings settings);
DiscoverySettings discovery_settings();

// The api source's request: the backend client installs it.
using ApiSourceRequest = std::function<boost::asio::awaitable<DomainResult<std::vector<std::string>>>(
    async::CancellationToken stop)>;
void set_api_source_request_factory(std::optional<ApiSourceRequest> factory);

// Runs "nativeDomainStart", "discoverDomains" or "nativeDomainActivate"
// (`op`) with the command's document, on the request runtime: the value the
// routing writes as its answer, or the message of its failure envelope. The
// caller keeps `op` and `document` alive until it completes.
boost::asio::awaitable<DomainResult<nlohmann::ordered_json>> run_discovery_command(
    std::string_view op, const nlohmann::ordered_json& document);
// The backend client's reset: the running discovery ends (not ready, its
// refreshes stopped, its cache record closed) and the running directory is
// sent a stop, which returns it to its initial state; both can be started
// again. What is stored stays for the next start. Never blocks; any thread.
// The process-wide directory's first start installs it as the request
// layer's reset hook.
void domain_reset_hook();
// Stops the running discovery and waits for its tasks.
boost::asio::awaitable<void> stop_current_discovery();
// The stop step of the domain "stop" command: stop_current_discovery under the
// discovery's start lock, whose waiters are served in order.
boost::asio::awaitable<void> stop_background_discovery();

}  // namespace vx::domain

extern "C" {
void set_domain_event_callback(vx::domain::DomainEventCallback callback, void* user_data);
}
