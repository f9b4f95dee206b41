#include "runtime/envelope.h"

namespace vx::runtime {

IpcResult<ResponseEnvelope> read_response_envelope(std::string_view) { return IpcError::json("not yet"); }

ServiceResult<Response> check_reply(ResponseEnvelope reply, std::uint64_t sent_request_id) {
  if (reply.request_id != sent_request_id) return ServiceError::of(ServiceError::Kind::kResponseMismatch);
  if (reply.protocol != kProtocolVersion) return ServiceError::of(ServiceError::Kind::kProtocolMismatch);
  if (auto* error = std::get_if<kResultError>(&reply.response)) {
    return ServiceError::reported(error->code, std::move(error->message));
  }
  return std::move(reply.response);
}

}  // namespace vx::runtime
