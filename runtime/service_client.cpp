/*
 * Turns typed requests into envelopes for the desktop service, sends them to a pipe endpoint and
 * narrows each reply to the one result kind the caller expects. An envelope carries the client's
 * owner, its session token and the service digest known so far. While no digest is known,
 * prepare_request runs a hello first, and check_hello_response stores the digest that the hello
 * reports. That digest sits behind a mutex in state shared by copies of a client, so a hello made
 * through one copy serves the others. The diagnostics exchange stands apart: it sends no hello and
 * checks the reply envelope itself.
 */
#include "runtime/service_client.h"

#include <unistd.h>

#include <mutex>

#include "common/crypto.h"

namespace vx::runtime {

// Held through a shared_ptr because a client can be copied and a mutex cannot. The digest goes
// from empty to a value once and is not replaced afterwards; read and write it under the mutex.
struct ServiceClient::SharedState {
  mutable std::mutex mutex;
  std::optional<ServiceDigest> expected_service_digest;
};

namespace {

// A hello that lacks one of these is refused when check_hello_response runs with require_core. The
// web view query passes false and asks for its own capability instead.
constexpr std::string_view kRequiredCapabilities[] = {"multi_runtime", "owner_identity", "runtime_lease",
                                                      "validate_config", "primary_claim"};

ServiceError unexpected() { return ServiceError::of(ServiceError::Kind::kUnexpectedResponse); }

}  // namespace

// The result is raw bytes held in a string, so it may contain zero bytes; create turns it into hex
// before it goes into an envelope.
IpcResult<std::string> fill_secure_random_32() {
  auto bytes = random_bytes(32);
  if (!bytes.ok()) {
    return IpcError{IpcError::Kind::kRandom,
                    IoError::of(IoError::Kind::kOther, "secure random source failed: " + bytes.error().message),
                    {}};
  }
  return std::move(bytes).value();
}

// The effective uid: the identity the process acts with, as a process token's
// user is, and the one the service's peer credentials show it.
std::string token_user_sid() { return "S-1-5-21-0-0-0-" + std::to_string(::geteuid()); }

ServiceClient::ServiceClient(std::shared_ptr<SharedState> shared, OwnerIdentity owner, std::string session,
                             std::string endpoint, PipeTiming timing)
    : shared_(std::move(shared)),
      owner_(std::move(owner)),
      client_session_(std::move(session)),
      endpoint_(std::move(endpoint)),
      timing_(timing) {}

// Sends nothing, so a wrong endpoint shows up at the first exchange and not here. A digest passed
// in pins the service: prepare_request then skips the hello and the first request already names
// it.
ServiceResult<ServiceClient> ServiceClient::create(std::string endpoint, std::optional<ServiceDigest> expected_digest,
                                                   PipeTiming timing) {
  auto shared = std::make_shared<SharedState>();
  shared->expected_service_digest = expected_digest;
  auto random = fill_secure_random_32();
  if (!random.ok()) return ServiceError::from_ipc(std::move(random).error());
  std::string token = hex_encode(random.value());
  if (!is_lower_hex_token(token)) return ServiceError::from_ipc(IpcError::of(IpcError::Kind::kInvalidSession));
  OwnerIdentity owner = OwnerWindows{token_user_sid()};
  return ServiceClient(std::move(shared), std::move(owner), std::move(token), std::move(endpoint), timing);
}

std::optional<ServiceDigest> ServiceClient::expected_service_digest() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->expected_service_digest;
}

// Reads the digest at this moment: an envelope built before a hello goes out without the digest
// that hello brings. This is why prepare_request builds its envelope last.
RequestEnvelope ServiceClient::new_envelope(Request request, std::optional<Uuid> correlation_id) const {
  RequestEnvelope envelope;
  envelope.request_id = next_request_id();
  envelope.owner = owner_;
  envelope.protocol = kProtocolVersion;
  envelope.correlation_id = correlation_id;
  envelope.client_session = client_session_;
  envelope.request = std::move(request);
  envelope.expected_service_digest = expected_service_digest();
  return envelope;
}

// The order matters: capabilities are checked before the digest is learned, so a hello refused for
// a missing one leaves the digest unknown and the next prepare_request says hello again.
ServiceResult<HelloResponse> ServiceClient::check_hello_response(ServiceResult<Response> reply,
                                                                 bool require_core) const {
  auto hello = accept_result<kResultHello>(std::move(reply));
  if (!hello.ok()) return hello;
  if (require_core) {
    for (std::string_view capability : kRequiredCapabilities) {
      if (!hello->offers(capability)) return unexpected();
    }
  }
  auto learned = learn_service_digest(hello->service_digest);
  if (!learned.ok()) return std::move(learned).error();
  return hello;
}

ServiceResult<Done> ServiceClient::learn_service_digest(const ServiceDigest& digest) const {
  // The test and the store share one lock. Apart, two threads could both find the digest empty,
  // and the second would overwrite the first one's value.
  std::lock_guard lock(shared_->mutex);
  if (!shared_->expected_service_digest) {
    shared_->expected_service_digest = digest;
  } else if (*shared_->expected_service_digest != digest) {
    return ServiceError::of(ServiceError::Kind::kDigestMismatch);
  }
  return Done{};
}

ServiceResult<Response> ServiceClient::send_hello_envelope() const {
  return pipe_exchange(endpoint_, new_envelope(request::Hello{}, std::nullopt), timing_);
}

ServiceResult<HelloResponse> ServiceClient::exchange_hello() const {
  return check_hello_response(send_hello_envelope(), true);
}

// Two threads may both find no digest and both send a hello. learn_service_digest then settles on
// one value, and a thread whose hello reported another gets kDigestMismatch.
ServiceResult<RequestEnvelope> ServiceClient::prepare_request(Request request,
                                                              std::optional<Uuid> correlation_id) const {
  if (!expected_service_digest()) {
    auto hello = exchange_hello();
    if (!hello.ok()) return std::move(hello).error();
  }
  return new_envelope(std::move(request), correlation_id);
}

ServiceResult<HelloResponse> ServiceClient::exchange_hello_until(PipeClock::time_point deadline) const {
  RequestEnvelope envelope = new_envelope(request::Hello{}, std::nullopt);
  return check_hello_response(pipe_exchange_with_diagnostics_deadline(endpoint_, envelope, deadline), true);
}

// An error may come from the hello that runs first while the digest is unknown, and not from the
// request itself.
ServiceResult<SentRequest> ServiceClient::send(Request request, std::optional<Uuid> correlation_id) const {
  auto envelope = prepare_request(std::move(request), correlation_id);
  if (!envelope.ok()) return std::move(envelope).error();
  return pipe_send(endpoint_, envelope.value(), timing_);
}

ServiceResult<Response> ServiceClient::exchange(Request request, std::optional<Uuid> correlation_id) const {
  auto sent = send(std::move(request), correlation_id);
  if (!sent.ok()) return std::move(sent).error();
  return pipe_receive(sent.value());
}

// A reply of another kind becomes kUnexpectedResponse in accept_result, while an error from
// exchange passes through with its own kind. The calls below work the same way.
ServiceResult<PrimaryResponse> ServiceClient::claim_primary() const {
  return accept_result<kResultPrimary>(exchange(request::ClaimPrimary{}));
}

ServiceResult<StatusResponse> ServiceClient::status(const RuntimeLease& lease) const {
  return accept_result<kResultStatus>(exchange(request::Status{lease}));
}

ServiceResult<Done> ServiceClient::stop(const RuntimeLease& lease) const {
  auto stopped = accept_result<kResultStopped>(exchange(request::Stop{lease}));
  if (!stopped.ok()) return std::move(stopped).error();
  return Done{};
}

ServiceResult<LastErrorResponse> ServiceClient::last_error(const RuntimeLease& lease) const {
  return accept_result<kResultLastError>(exchange(request::LastError{lease}));
}

// Success says only that the service recorded the cancellation; the returned outcome tells what
// came of it.
ServiceResult<CancelStartOutcome> ServiceClient::cancel_start(const std::string& start_token) const {
  auto recorded = accept_result<kResultStartCancellationRecorded>(exchange(request::CancelStart{start_token}));
  if (!recorded.ok()) return std::move(recorded).error();
  return recorded->outcome;
}

ServiceResult<std::string> ServiceClient::query_proxy_web_view_proxy(const RuntimeLease& lease,
                                                                     const std::string& outbound,
                                                                     const SelectionIdentity& expected_identity) const {
  // One absolute deadline covers both exchanges: with a short_deadline of 2000 ms, a hello that
  // takes 1500 ms leaves 500 ms for the query.
  auto deadline = PipeClock::now() + timing_.short_deadline;
  // Sent even when the digest is already known, because the client does not keep the capabilities
  // of an earlier hello.
  RequestEnvelope hello_envelope = new_envelope(request::Hello{}, std::nullopt);
  auto hello = check_hello_response(pipe_exchange_with_diagnostics_deadline(endpoint_, hello_envelope, deadline),
                                    false);
  if (!hello.ok()) return std::move(hello).error();
  if (!hello->offers("proxy_web_view_proxy")) return ServiceError::of(ServiceError::Kind::kProtocolMismatch);
  // The hello above has left a digest in the shared state, so this sends no second hello outside
  // the deadline.
  auto envelope = prepare_request(request::ProxyWebViewProxy{lease, outbound, expected_identity});
  if (!envelope.ok()) return std::move(envelope).error();
  auto reply =
      accept_result<kResultProxyWebViewProxy>(pipe_exchange_with_diagnostics_deadline(endpoint_, envelope.value(), deadline));
  if (!reply.ok()) return std::move(reply).error();
  return std::move(reply.value().json);
}

ServiceResult<DiagnosticsSnapshotResponse> ServiceClient::diagnostics_pipe_exchange() const {
  auto deadline = PipeClock::now() + timing_.short_deadline;
  RequestEnvelope envelope = new_envelope(request::DiagnosticsSnapshot{}, std::nullopt);
  auto reply = snapshot_probe_exchange(endpoint_, envelope, deadline);
  if (!reply.ok()) return std::move(reply).error();
  // The id is compared first, so a reply to another request is reported as such whatever protocol
  // it names.
  if (reply->request_id != envelope.request_id) return ServiceError::of(ServiceError::Kind::kResponseMismatch);
  if (reply->protocol != envelope.protocol) return ServiceError::of(ServiceError::Kind::kProtocolMismatch);
  Response& response = reply.value().response;
  if (auto* snapshot = std::get_if<kResultDiagnosticsSnapshot>(&response)) {
    // A snapshot with generation 0 is refused even though its kind is right.
    if (snapshot->service_generation != 0) return std::move(*snapshot);
    return unexpected();
  }
  // The service's own code and text are kept here and not folded into the unexpected response
  // below.
  if (auto* error = std::get_if<kResultError>(&response)) {
    return ServiceError::reported(error->code, std::move(error->message));
  }
  return unexpected();
}

}  // namespace vx::runtime
