#pragma once
// The main program's client of the desktop service. Synchronous: every call
// runs one or two exchanges on the calling thread. Copies share the set-once
// expected service digest; everything else is fixed at creation.

#include <memory>
#include <optional>
#include <string>

#include "runtime/envelope.h"
#include "runtime/pipe_transport.h"
#include "runtime/protocol.h"

namespace vx::runtime {

// 32 bytes from the system's secure random source; its failure is the
// client's random error ("secure random source failed: ...").
IpcResult<std::string> fill_secure_random_32();
// The SID text that stands for this process's user where the service side
// wants a Windows owner (the installer helper's request): the effective uid
// in the local form "S-1-5-21-0-0-0-<uid>".
std::string token_user_sid();

class ServiceClient {
 public:
  // Owner is the SID form of token_user_sid(); the session token is 32
  // random bytes in lowercase hex.
  static ServiceResult<ServiceClient> create(std::string endpoint,
                                             std::optional<ServiceDigest> expected_digest = std::nullopt,
                                             PipeTiming timing = {});

  ServiceResult<HelloResponse> exchange_hello() const;
  // A hello through the standard exchange, its reply not yet checked.
  ServiceResult<Response> send_hello_envelope() const;
  // Learns `digest` when none is known yet; else it must be the one known
  // (kDigestMismatch). Two threads that learn at once agree on the first.
  ServiceResult<Done> learn_service_digest(const ServiceDigest& digest) const;
  // Runs the hello first while the digest is still unknown.
  ServiceResult<RequestEnvelope> prepare_request(Request request,
                                                 std::optional<Uuid> correlation_id = std::nullopt) const;
  // prepare_request and the standard exchange; the caller checks the result.
  ServiceResult<Response> exchange(Request request, std::optional<Uuid> correlation_id = std::nullopt) const;
  // The first half of `exchange`: prepared, connected and written whole, its
  // reply still to be read (pipe_receive). A failure here sent nothing.
  ServiceResult<SentRequest> send(Request request, std::optional<Uuid> correlation_id = std::nullopt) const;
  // A hello and its full check, with connecting and the exchange ending at
  // `deadline` (the readiness wait's short slices).
  ServiceResult<HelloResponse> exchange_hello_until(PipeClock::time_point deadline) const;

  ServiceResult<PrimaryResponse> claim_primary() const;
  ServiceResult<StatusResponse> status(const RuntimeLease& lease) const;
  ServiceResult<Done> stop(const RuntimeLease& lease) const;
  ServiceResult<LastErrorResponse> last_error(const RuntimeLease& lease) const;
  ServiceResult<CancelStartOutcome> cancel_start(const std::string& start_token) const;
  // The "json" text of the endpoint reply, under one short deadline.
  ServiceResult<std::string> query_proxy_web_view_proxy(const RuntimeLease& lease, const std::string& outbound,
                                                        const SelectionIdentity& expected_identity) const;
  // No hello; one open attempt; a short deadline.
  ServiceResult<DiagnosticsSnapshotResponse> diagnostics_pipe_exchange() const;

  const OwnerIdentity& owner() const { return owner_; }
  const std::string& client_session() const { return client_session_; }
  const std::string& endpoint() const { return endpoint_; }
  std::optional<ServiceDigest> expected_service_digest() const;

 private:
  struct SharedState;
  ServiceClient(std::shared_ptr<SharedState> shared, OwnerIdentity owner, std::string session, std::string endpoint,
                PipeTiming timing);
  RequestEnvelope new_envelope(Request request, std::optional<Uuid> correlation_id) const;
  ServiceResult<HelloResponse> check_hello_response(ServiceResult<Response> reply, bool require_core) const;

  std::shared_ptr<SharedState> shared_;
  OwnerIdentity owner_;
  std::string client_session_;
  std::string endpoint_;
  PipeTiming timing_;
};

// Accepts exactly the result I; any other is UnexpectedResponse.
template <std::size_t I>
ServiceResult<std::variant_alternative_t<I, Response>> accept_result(ServiceResult<Response> reply) {
  if (!reply.ok()) return std::move(reply).error();
  if (reply.value().index() != I) return ServiceError::of(ServiceError::Kind::kUnexpectedResponse);
  return std::get<I>(std::move(reply).value());
}

}  // namespace vx::runtime
