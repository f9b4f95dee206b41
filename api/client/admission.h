#pragma once
// Admission of backend requests and the process-wide client state it reads:
// the client policy, the registry of managed reservations (the
// ManagedRequestRegistry: its tokens, counts and sweep) with its counts
// per request class, the commit session and the wake counter managed
// requests sleep on.
//
// Admission never fails a call: every refusal is kept in the slot of the
// PreparedRequest it concerns and reported when the request is executed.
//
// Locks: the admission lock guards the whole AdmissionState; the
// common-parameters lock may be taken while it is held, never the other way
// round. Both are plain RAII locks, so a fault never leaves one poisoned.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "api/async/async.h"
#include "api/client/common_params.h"
#include "api/client/host_steps.h"
#include "api/client/options.h"
#include "api/client/records.h"
#include "api/request/request.h"

namespace vx::api::client {

inline constexpr std::size_t kPendingCapacity[2] = {128, 32};  // by RequestClass
inline constexpr std::size_t kExecutionSlots[2] = {4, 2};

// The client policy with a request's overrides applied.
struct EffectivePolicy {
  RetryPolicy retry;  // its count replaced by the request's retryCount
  bool persist_callback = false;
  Transport transport = Transport::kEncrypted;
  std::uint64_t timeout_ms = 0;
  bool prepare_callback = false;
  std::uint64_t connect_timeout_ms = 0;  // at most timeout_ms
};

class ManagedReservation {
 public:
  ManagedReservation(async::CancellationToken token, std::uint64_t reservation_id, SteadyTime deadline,
                     RequestClass request_class, std::string client_id, EffectivePolicy policy);
  ManagedReservation(const ManagedReservation&) = delete;
  ManagedReservation& operator=(const ManagedReservation&) = delete;

  const async::CancellationToken token;
  std::atomic<bool> executed{false};
  const std::uint64_t reservation_id;
  const SteadyTime deadline;
  const RequestClass request_class;
  const std::string client_id;
  const EffectivePolicy policy;

  // Takes the lease once; a failed try leaves it absent for the next caller.
  ClientResult<void> take_common_params_lease();
  bool has_lease() const;
  std::optional<async::CancellationToken> lease_token() const;
  std::shared_ptr<const Json> lease_params() const;

 private:
  mutable std::mutex lease_mutex_;
  std::optional<CommonParamsLease> lease_;
};

// The request context of one admitted call. Dropping it unregisters its
// request id, drops its grant and releases and removes its reservation.
class PreparedRequest {
 public:
  PreparedRequest() = default;
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;
  ~PreparedRequest();

  // Common-params slot: none, a grant, or the admission's refusal.
  std::variant<std::monostate, CommonParamsGrant, ClientError> common_params;
  // The request's "requestId" trimmed; absent when missing or blank.
  std::optional<std::string> reserved_id;
  // Managed slot: none, the reservation, or the admission's refusal.
  std::variant<std::monostate, std::unique_ptr<ManagedReservation>, ClientError> managed;
  // Present exactly when reserved_id is.
  std::optional<api::RequestRegistration> registration;

  const std::optional<std::string>& reserved_request_id() const { return reserved_id; }
  const ManagedReservation* managed_reservation() const;
  ManagedReservation* managed_reservation();
  // The grant's token, else the registration's token, else none.
  std::optional<async::CancellationToken> cancellation_token() const;
  // The lease's token of a managed request that took its lease.
  std::optional<async::CancellationToken> lease_token() const;
  // The request's token or its lease's token has fired.
  bool attempt_cancelled() const;
};

std::unique_ptr<PreparedRequest> admit_request(const JsonRpcRequestOptions& options);

// Fires the request's token and sweeps the registry.
void abort_request(const PreparedRequest& request);

// ---- Execution slots (used by execute_request) --------------------------------

// Waits until the managed request may run: a slot of its class is free, no
// session commit is pending, a failed session was committed through the host
// and the lease is taken. On failure the reservation is released.
ClientResult<void> wait_for_execution_slot(PreparedRequest& request, const std::optional<std::string>& request_id);
// Ends the reservation's counted life (execution is over).
void release_reservation(std::uint64_t reservation_id);

// ---- Client state operations (client commands) -----------------------------------

ClientResult<void> configure_client(Policy policy);
void reset_client();
ClientResult<void> session_begin(const std::string& commit_id);
ClientResult<void> session_complete(const std::string& commit_id);
ClientResult<void> session_fail(const std::string& commit_id);

// What tests and benchmarks look at.
struct AdmissionSnapshot {
  std::array<std::size_t, 2> reserved{};
  std::array<std::size_t, 2> running{};
  std::size_t entries = 0;
  std::uint32_t wake_counter = 0;
  bool has_policy = false;
  bool commit_pending = false;
  bool session_failed = false;
};
AdmissionSnapshot admission_snapshot();

}  // namespace vx::api::client
