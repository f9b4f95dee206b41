// Admission, the reservation registry, execution slots and the client state.
#include "api/client/admission.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <vector>

#include "api/domain/domain.h"
#include "common/log.h"

namespace vx::api::client {
namespace {

constexpr std::string_view kLogTarget = "api_client";
constexpr auto kSlotPoll = std::chrono::milliseconds(10);

enum class ReservationState : std::uint8_t { kReserved, kRunning, kReleased };

struct ReservationEntry {
  ReservationState state = ReservationState::kReserved;
  async::CancellationToken token;
  RequestClass request_class = RequestClass::kNormal;
  SteadyTime deadline;
};

// Ordered containers: their nodes are made and freed outside the admission
// lock (node handles), so every admission and release holds it only for a
// few tree steps.
using Registry = std::map<std::uint64_t, ReservationEntry>;
// The reserved entries in deadline order, each with its token: a sweep
// walks these alone, never the running and released entries.
using DeadlineOrder = std::map<std::pair<SteadyTime, std::uint64_t>, async::CancellationToken>;

struct AdmissionState {
  std::mutex mutex;
  std::condition_variable woken;
  Registry registry;
  DeadlineOrder reserved_by_deadline;
  std::array<std::size_t, 2> reserved{};
  std::array<std::size_t, 2> running{};
  std::shared_ptr<const Policy> policy;
  bool session_failed = false;
  std::optional<std::string> pending_commit_id;
  bool commit_pending = false;
  std::uint64_t last_reservation_id = 0;  // each reservation takes the next; none is reused
  std::uint32_t wake_counter = 0;
  // The count of fired tokens when the sweep last looked at every reserved
  // token; none while a reserved token may have fired unseen.
  std::optional<std::uint64_t> swept_fired_count;
};

AdmissionState& admission_state() {
  static AdmissionState* state = new AdmissionState();  // lives to the end of the process
  return *state;
}

std::size_t class_index(RequestClass request_class) { return request_class == RequestClass::kInteractive ? 1 : 0; }

// Caller holds the lock.
void wake_all_locked(AdmissionState& state) {
  ++state.wake_counter;
  state.woken.notify_all();
}

// The reservation's place in the deadline order comes back, to be freed
// after the lock is let go.
DeadlineOrder::node_type release_locked(AdmissionState& state, std::uint64_t reservation_id) {
  DeadlineOrder::node_type taken;
  auto found = state.registry.find(reservation_id);
  if (found != state.registry.end()) {
    auto& entry = found->second;
    const std::size_t index = class_index(entry.request_class);
    if (entry.state == ReservationState::kReserved) {
      --state.reserved[index];
      taken = state.reserved_by_deadline.extract({entry.deadline, reservation_id});
    }
    if (entry.state == ReservationState::kRunning) --state.running[index];
    entry.state = ReservationState::kReleased;
  }
  wake_all_locked(state);
  return taken;
}

// A node of an ordered container, made outside the lock.
template <typename Container, typename... Args>
typename Container::node_type make_node(Args&&... args) {
  Container scratch;
  scratch.emplace(std::forward<Args>(args)...);
  return scratch.extract(scratch.begin());
}

// Releases the reserved entries that can no longer run: a cancelled token or
// a deadline not later than `now`. Their places go into `freed`, to be freed
// after the lock.
void sweep_reservations(AdmissionState& state, SteadyTime now, std::vector<DeadlineOrder::node_type>& freed) {
  const std::uint64_t fired = async::CancellationToken::fired_count();  // read before the tokens
  if (state.swept_fired_count == fired) {
    // No token fired since every reserved one was looked at: only deadlines
    // can have passed, and those entries come first in the order.
    const auto end = state.reserved_by_deadline.end();
    for (auto it = state.reserved_by_deadline.begin(); it != end && it->first.first <= now;) {
      const std::uint64_t id = it->first.second;
      ++it;  // a release takes out only the entry looked at
      freed.push_back(release_locked(state, id));
    }
    return;
  }
  state.swept_fired_count = fired;
  for (auto it = state.reserved_by_deadline.begin(); it != state.reserved_by_deadline.end();) {
    const auto& [key, token] = *it;
    const std::uint64_t id = key.second;
    const bool ended = key.first <= now || token.is_cancelled();
    ++it;  // a release takes out only the entry looked at
    if (ended) freed.push_back(release_locked(state, id));
  }
}

ClientError invalid_argument(std::string_view message) {
  return ClientError{std::string(api::codes::kInvalidArgument), std::string(message)};
}

bool policy_values_valid(std::uint64_t timeout_ms, std::uint64_t connect_timeout_ms, std::uint64_t retry_count,
                         const RetryPolicy& retry) {
  return timeout_ms >= 1 && timeout_ms <= kMaxBudgetMs && connect_timeout_ms <= kMaxBudgetMs &&
         retry_count <= kMaxRetryCount && retry.max_delay_ms <= kMaxBudgetMs && retry.delay_ms <= kMaxBudgetMs;
}

std::optional<api::RequestRegistration> register_request(const std::optional<std::string>& reserved_id,
                                                         const async::CancellationToken& token) {
  if (!reserved_id) return std::nullopt;
  return api::active_request_registry().register_cancellable_request(reserved_id, token);
}

}  // namespace

// ---- ManagedReservation ------------------------------------------------------------

ManagedReservation::ManagedReservation(async::CancellationToken token_in, std::uint64_t id, SteadyTime deadline_in,
                                       RequestClass request_class_in, std::string client_id_in,
                                       EffectivePolicy policy_in)
    : token(std::move(token_in)),
      reservation_id(id),
      deadline(deadline_in),
      request_class(request_class_in),
      client_id(std::move(client_id_in)),
      policy(std::move(policy_in)) {}

ClientResult<void> ManagedReservation::take_common_params_lease() {
  // Held across the take, so a second caller waits for the first.
  std::lock_guard lock(lease_mutex_);
  if (lease_) return {};
  // The store fires the token at once when the generation already ended.
  auto lease = CommonParamsStore::instance().take_lease(token);
  if (!lease.ok()) return lease.error();
  lease_.emplace(std::move(lease).value());
  return {};
}

bool ManagedReservation::has_lease() const {
  std::lock_guard lock(lease_mutex_);
  return lease_.has_value();
}

std::optional<async::CancellationToken> ManagedReservation::lease_token() const {
  std::lock_guard lock(lease_mutex_);
  if (!lease_) return std::nullopt;
  return lease_->grant.token;
}

std::shared_ptr<const Json> ManagedReservation::lease_params() const {
  std::lock_guard lock(lease_mutex_);
  if (!lease_) return nullptr;
  return lease_->grant.params;
}

// ---- PreparedRequest -------------------------------------------------------------------

PreparedRequest::~PreparedRequest() {
  if (registration) api::active_request_registry().unregister(*registration);
  common_params = std::monostate{};
  if (auto* reservation = std::get_if<std::unique_ptr<ManagedReservation>>(&managed)) {
    if (*reservation) {
      auto& state = admission_state();
      DeadlineOrder::node_type place;
      Registry::node_type entry;
      {
        std::lock_guard lock(state.mutex);
        place = release_locked(state, (*reservation)->reservation_id);
        entry = state.registry.extract((*reservation)->reservation_id);
      }
      // Both nodes are freed here, after the lock.
    }
  }
}

const ManagedReservation* PreparedRequest::managed_reservation() const {
  const auto* reservation = std::get_if<std::unique_ptr<ManagedReservation>>(&managed);
  return reservation != nullptr ? reservation->get() : nullptr;
}

ManagedReservation* PreparedRequest::managed_reservation() {
  auto* reservation = std::get_if<std::unique_ptr<ManagedReservation>>(&managed);
  return reservation != nullptr ? reservation->get() : nullptr;
}

std::optional<async::CancellationToken> PreparedRequest::cancellation_token() const {
  if (const auto* grant = std::get_if<CommonParamsGrant>(&common_params)) return grant->token;
  if (registration) return registration->token;
  return std::nullopt;
}

std::optional<async::CancellationToken> PreparedRequest::lease_token() const {
  const ManagedReservation* reservation = managed_reservation();
  return reservation != nullptr ? reservation->lease_token() : std::nullopt;
}

bool PreparedRequest::attempt_cancelled() const {
  auto token = cancellation_token();
  if (token && token->is_cancelled()) return true;
  auto lease = lease_token();
  return lease && lease->is_cancelled();
}

// ---- Admission ---------------------------------------------------------------------------

std::unique_ptr<PreparedRequest> admit_request(const JsonRpcRequestOptions& options) {
  auto prepared = std::make_unique<PreparedRequest>();
  prepared->reserved_id = dns::trimmed_non_empty(options.request_id);

  if (!options.use_client_config) {
    if (options.use_common_params) {
      if (!options.base_params) {
        auto grant = CommonParamsStore::instance().snapshot();
        if (grant.ok()) {
          prepared->common_params = std::move(grant).value();
        } else {
          prepared->common_params = grant.error();
        }
      } else {
        prepared->common_params = invalid_argument("useCommonParams and baseParams are mutually exclusive");
      }
    }
    prepared->registration = register_request(prepared->reserved_id, async::CancellationToken());
    return prepared;
  }

  prepared->registration = register_request(prepared->reserved_id, async::CancellationToken());
  async::CancellationToken token =
      prepared->registration ? prepared->registration->token : async::CancellationToken();
  if (!options.use_common_params || options.base_params || !options.request_id || options.request_id->empty()) {
    prepared->managed = invalid_argument("Managed requests require requestId and common parameters without baseParams");
    return prepared;
  }

  auto& state = admission_state();
  const ClientOverrides& overrides = options.client_overrides;
  const std::size_t index = class_index(options.request_class);
  std::uint64_t id = 0;  // taken once every check has passed: a refusal uses none
  auto entry = make_node<Registry>(id, ReservationEntry{ReservationState::kReserved, token, options.request_class, {}});
  auto place = make_node<DeadlineOrder>();
  const SteadyTime now = std::chrono::steady_clock::now();
  std::shared_ptr<const Policy> policy;
  SteadyTime deadline;
  std::optional<ClientError> refused;
  std::vector<DeadlineOrder::node_type> expired;
  {
    // Only the policy's look-up, the checks and the tree steps under the
    // lock; what a reservation carries is built after it.
    std::lock_guard lock(state.mutex);
    policy = state.policy;
    if (!policy) {
      refused = ClientError{"client_not_initialized", "Client policy is not initialized"};
    } else {
      const std::uint64_t timeout_ms = overrides.timeout_ms.value_or(policy->timeout_ms);
      if (!policy_values_valid(timeout_ms, overrides.connect_timeout_ms.value_or(policy->connect_timeout_ms),
                               overrides.retry_count.value_or(policy->retry.count), policy->retry)) {
        refused = invalid_argument("Invalid client request policy");
      } else {
        sweep_reservations(state, now, expired);
        if (state.reserved[index] >= kPendingCapacity[index]) {
          refused = ClientError{"native_busy", "Native request capacity is full"};
        } else {
          id = ++state.last_reservation_id;
          entry.key() = id;
          deadline = now + std::chrono::milliseconds(timeout_ms);
          entry.mapped().deadline = deadline;
          place.key() = {deadline, id};
          place.mapped() = token;
          state.registry.insert(std::move(entry));
          state.reserved_by_deadline.insert(std::move(place));
          // A token that fired before the count the sweep saw is one no
          // later sweep would look at without this.
          if (token.is_cancelled()) state.swept_fired_count.reset();
          ++state.reserved[index];
        }
      }
    }
  }
  if (refused) {
    prepared->managed = std::move(*refused);
    return prepared;
  }
  EffectivePolicy effective;
  effective.retry = policy->retry;
  effective.timeout_ms = overrides.timeout_ms.value_or(policy->timeout_ms);
  effective.connect_timeout_ms =
      std::min(overrides.connect_timeout_ms.value_or(policy->connect_timeout_ms), effective.timeout_ms);
  effective.retry.count = overrides.retry_count.value_or(policy->retry.count);
  effective.transport = overrides.transport.value_or(policy->transport);
  effective.persist_callback = policy->persist_callback;
  effective.prepare_callback = policy->prepare_callback;
  prepared->managed = std::make_unique<ManagedReservation>(std::move(token), id, deadline, options.request_class,
                                                           policy->client_id.value_or(std::string()),
                                                           std::move(effective));
  return prepared;
}

void abort_request(const PreparedRequest& request) {
  if (auto token = request.cancellation_token()) token->cancel();
  auto& state = admission_state();
  std::vector<DeadlineOrder::node_type> freed;  // freed after the lock
  std::lock_guard lock(state.mutex);
  sweep_reservations(state, std::chrono::steady_clock::now(), freed);
}

void release_reservation(std::uint64_t reservation_id) {
  auto& state = admission_state();
  std::lock_guard lock(state.mutex);
  release_locked(state, reservation_id);
}

// ---- Execution slots --------------------------------------------------------------------

namespace {

ClientError slot_cancelled() { return ClientError{"request_cancelled", "Request cancelled"}; }
ClientError slot_timed_out() { return ClientError{"request_timeout", "Request timed out"}; }
ClientError session_commit_failed() { return ClientError{"session_commit_failed", "Session commit failed"}; }

}  // namespace

ClientResult<void> wait_for_execution_slot(PreparedRequest& request, const std::optional<std::string>& request_id) {
  ManagedReservation& reservation = *request.managed_reservation();
  auto& state = admission_state();
  std::unique_lock lock(state.mutex);
  bool committed = false;
  auto fail = [&](ClientError error) -> ClientResult<void> {
    if (!lock.owns_lock()) lock.lock();
    release_locked(state, reservation.reservation_id);
    return error;
  };
  for (;;) {
    if (reservation.token.is_cancelled()) return fail(slot_cancelled());
    const auto now = std::chrono::steady_clock::now();
    if (reservation.deadline <= now) return fail(slot_timed_out());
    const auto left = reservation.deadline - now;

    if (state.session_failed) {
      if (committed || !domain::has_domain_event_callback()) return fail(session_commit_failed());
      lock.unlock();
      Json parameters = Json::object();
      parameters["kind"] = "session";
      parameters["timeoutMs"] =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
      auto answer = run_host_step(request_id, request, reservation.deadline, std::move(parameters));
      if (!answer.ok() || !answer_accepts(answer.value())) {
        if (reservation.token.is_cancelled()) return fail(slot_cancelled());
        if (std::chrono::steady_clock::now() >= reservation.deadline) return fail(slot_timed_out());
        return fail(session_commit_failed());
      }
      committed = true;
      lock.lock();
      continue;
    }

    if (!state.commit_pending) {
      if (!reservation.has_lease()) {
        auto leased = reservation.take_common_params_lease();
        if (!leased.ok()) return fail(leased.error());
      }
      if (reservation.token.is_cancelled()) return fail(slot_cancelled());
      auto found = state.registry.find(reservation.reservation_id);
      if (found == state.registry.end()) return fail(slot_cancelled());
      if (found->second.state == ReservationState::kReleased) return fail(slot_timed_out());
      const std::size_t index = class_index(reservation.request_class);
      if (state.running[index] < kExecutionSlots[index]) {
        --state.reserved[index];
        ++state.running[index];
        state.reserved_by_deadline.erase({found->second.deadline, found->first});
        found->second.state = ReservationState::kRunning;
        return {};
      }
    }

    // Sleep until a release or a session change, at most 10 ms.
    const std::uint32_t seen = state.wake_counter;
    auto slice = std::min<std::chrono::steady_clock::duration>(left, kSlotPoll);
    slice = std::chrono::ceil<std::chrono::milliseconds>(slice);
    state.woken.wait_for(lock, slice, [&] { return state.wake_counter != seen; });
  }
}

// ---- Client state operations -------------------------------------------------------

ClientResult<void> configure_client(Policy policy) {
  auto& state = admission_state();
  std::lock_guard lock(state.mutex);
  if (state.policy) return ClientError{"client_already_initialized", "Client policy is already initialized"};
  state.policy = std::make_shared<const Policy>(std::move(policy));
  return {};
}

void reset_client() {
  // First the domain services, outside the admission lock: the hook may
  // raise domain events.
  if (const auto hook = api::installed_domain_reset_hook()) hook();
  auto& state = admission_state();
  std::vector<DeadlineOrder::node_type> freed;  // freed after the lock
  std::lock_guard lock(state.mutex);
  state.policy.reset();
  state.pending_commit_id.reset();
  state.commit_pending = false;
  state.session_failed = false;
  for (auto& [id, entry] : state.registry) entry.token.cancel();
  sweep_reservations(state, std::chrono::steady_clock::now(), freed);
  wake_all_locked(state);
}

ClientResult<void> session_begin(const std::string& commit_id) {
  if (commit_id.empty()) return invalid_argument("commitId is required");
  auto& state = admission_state();
  std::lock_guard lock(state.mutex);
  state.pending_commit_id = commit_id;
  state.session_failed = false;
  state.commit_pending = true;
  wake_all_locked(state);
  return {};
}

namespace {
ClientResult<void> end_session(const std::string& commit_id, bool failed) {
  if (commit_id.empty()) return invalid_argument("commitId is required");
  auto& state = admission_state();
  {
    std::lock_guard lock(state.mutex);
    if (state.commit_pending && state.pending_commit_id == commit_id) {
      state.commit_pending = false;
      state.session_failed = failed;
      wake_all_locked(state);
      return {};
    }
  }
  // Still a success for the bundle: an answer that comes after a newer
  // session began is normal, but worth a line when it is not.
  log::warn(kLogTarget, failed ? "sessionFail names no pending session" : "sessionComplete names no pending session",
            {{"commitId", commit_id}});
  return {};
}
}  // namespace

ClientResult<void> session_complete(const std::string& commit_id) { return end_session(commit_id, false); }
ClientResult<void> session_fail(const std::string& commit_id) { return end_session(commit_id, true); }

AdmissionSnapshot admission_snapshot() {
  auto& state = admission_state();
  std::lock_guard lock(state.mutex);
  AdmissionSnapshot snapshot;
  snapshot.reserved = state.reserved;
  snapshot.running = state.running;
  snapshot.entries = state.registry.size();
  snapshot.wake_counter = state.wake_counter;
  snapshot.has_policy = state.policy != nullptr;
  snapshot.commit_pending = state.commit_pending;
  snapshot.session_failed = state.session_failed;
  return snapshot;
}

}  // namespace vx::api::client
