#pragma once
// Request and reply envelopes: numbering, the compact request writer with its
// frame header, the reply reader and the checks that tie a reply to its request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "runtime/protocol.h"

namespace vx::runtime {

struct RequestEnvelope {
  std::uint64_t request_id = 0;
  OwnerIdentity owner;
  ProtocolVersion protocol = kProtocolVersion;
  std::optional<Uuid> correlation_id;
  std::string client_session;
  Request request;
  std::optional<ServiceDigest> expected_service_digest;
};

// The process-wide request counter: starts at 1, skips 0 after wrapping.
std::uint64_t next_request_id();
void set_next_request_id_for_testing(std::uint64_t value);

// Strings are escaped as the protocol writes them: JSON.stringify's escapes.
using json::append_json_string;

// The body {"operation": word, "arguments": {...}}.
void write_service_request(const Request& request, std::string& out);
// Members of an open object; a comma first unless `first`.
void write_owner_identity(const OwnerIdentity& owner, std::string& out, bool first = false);
void write_runtime_lease_field(const RuntimeLease& lease, std::string& out, bool first = false);
void write_string_list_field(std::string_view key, const std::vector<std::string>& values, std::string& out,
                             bool first = false);

// The whole frame: 4-byte little-endian length then the envelope text.
IpcResult<std::string> write_request_envelope(const RequestEnvelope& envelope);
// Frame header handling shared by both ends.
IpcResult<std::string> frame_payload(std::string payload);
std::uint32_t read_frame_length(const unsigned char header[4]);

// Reads one reply payload (exact bytes, no header).
IpcResult<ResponseEnvelope> read_response_envelope(std::string_view payload);
// Ties a reply to its request and turns "error" into ServiceReported.
ServiceResult<Response> check_reply(ResponseEnvelope reply, std::uint64_t sent_request_id);

}  // namespace vx::runtime
