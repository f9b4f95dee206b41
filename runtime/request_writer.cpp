// The writer side of the protocol: one pass into one buffer, no document tree.

#include <atomic>
#include <charconv>
#include <type_traits>

#include "runtime/envelope.h"

namespace vx::runtime {
namespace {

std::atomic<std::uint64_t> g_request_counter{1};

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_key(std::string& out, std::string_view key, bool first) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);  // keys are our own ASCII words
  out.append("\":");
}

void append_string_field(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  append_key(out, key, first);
  append_json_string(out, value);
}

void append_uint_field(std::string& out, std::string_view key, std::uint64_t value, bool first = false) {
  append_key(out, key, first);
  append_uint(out, value);
}

void append_bool_field(std::string& out, std::string_view key, bool value, bool first = false) {
  append_key(out, key, first);
  out.append(value ? "true" : "false");
}

// The 36-character lower-case form, quoted.
void write_uuid_string(std::string& out, const Uuid& uuid) {
  out.push_back('"');
  out.append(format_uuid(uuid));
  out.push_back('"');
}

void append_uuid_field(std::string& out, std::string_view key, const Uuid& uuid, bool first = false) {
  append_key(out, key, first);
  write_uuid_string(out, uuid);
}

// Written by the lease and by the envelope, which both carry the session.
void write_client_session_field(std::string_view client_session, std::string& out) {
  append_string_field(out, "client_session", client_session);
}

void append_port_pairs(std::string& out, const std::vector<ProxyPortPair>& pairs) {
  append_key(out, "desktop_proxy_candidates", false);
  out.push_back('[');
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    append_uint_field(out, "http", pairs[i].http, true);
    append_uint_field(out, "socks5", pairs[i].socks5);
    if (pairs[i].direct_http) append_uint_field(out, "directHttp", *pairs[i].direct_http);
    out.push_back('}');
  }
  out.push_back(']');
}

void append_identity(std::string& out, const RuntimeIdentityWire& identity) {
  append_key(out, "expected_identity", false);
  out.push_back('{');
  append_string_field(out, "instance_id", identity.instance_id, true);
  append_string_field(out, "configuration_revision", identity.configuration_revision);
  out.push_back('}');
}

void append_dpi_command(std::string& out, const DpiCommand& command) {
  append_key(out, "command", false);
  out.push_back('{');
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DpiSubscribe>) {
          append_string_field(out, "op", "subscribe", true);
          append_uuid_field(out, "session_id", c.session_id);
          if (c.schema_version) append_uint_field(out, "schema_version", *c.schema_version);
        } else if constexpr (std::is_same_v<T, DpiRead>) {
          append_string_field(out, "op", "read", true);
          append_uuid_field(out, "id", c.id);
          append_uint_field(out, "cursor", c.cursor);
          append_uint_field(out, "max_records", c.max_records);
          append_uint_field(out, "max_bytes", c.max_bytes);
        } else if constexpr (std::is_same_v<T, DpiAck>) {
          append_string_field(out, "op", "ack", true);
          append_uuid_field(out, "id", c.id);
          append_uint_field(out, "through", c.through);
        } else {
          append_string_field(out, "op", "close", true);
          append_uuid_field(out, "id", c.id);
        }
      },
      command);
  out.push_back('}');
}

template <typename T>
constexpr bool kWithoutArguments =
    std::is_same_v<T, request::Hello> || std::is_same_v<T, request::DiagnosticsSnapshot> ||
    std::is_same_v<T, request::ClaimPrimary> || std::is_same_v<T, request::PrepareDirectEgress>;

// The commands that address their runtime by the lease alone.
template <typename T>
constexpr bool kLeaseOnly =
    std::is_same_v<T, request::Stop> || std::is_same_v<T, request::Status> ||
    std::is_same_v<T, request::ClearSessionBypassTargets> || std::is_same_v<T, request::SessionBypassSnapshot> ||
    std::is_same_v<T, request::BrowserProxy> || std::is_same_v<T, request::DrainUserTraffic> ||
    std::is_same_v<T, request::TrafficSnapshot> || std::is_same_v<T, request::LastError> ||
    std::is_same_v<T, request::ConnectivityStatus>;

}  // namespace

std::uint64_t next_request_id() {
  std::uint64_t current = g_request_counter.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = current == UINT64_MAX ? 1 : current + 1;
    if (g_request_counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return current;
  }
}

void set_next_request_id_for_testing(std::uint64_t value) { g_request_counter.store(value); }

void write_owner_identity(const OwnerIdentity& owner, std::string& out, bool first) {
  append_key(out, "owner", first);
  out.push_back('{');
  if (const auto* unix_owner = std::get_if<OwnerUnix>(&owner)) {
    append_string_field(out, "platform", "unix", true);
    append_uint_field(out, "uid", unix_owner->uid);
    append_uint_field(out, "gid", unix_owner->gid);
  } else {
    append_string_field(out, "platform", "windows", true);
    append_string_field(out, "sid", std::get<OwnerWindows>(owner).sid);
  }
  out.push_back('}');
}

void write_runtime_lease_field(const RuntimeLease& lease, std::string& out, bool first) {
  append_key(out, "lease", first);
  out.push_back('{');
  append_uint_field(out, "service_generation", lease.service_generation, true);
  append_uint_field(out, "runtime_id", lease.runtime_id);
  write_owner_identity(lease.owner, out);
  write_client_session_field(lease.client_session, out);
  out.push_back('}');
}

namespace {

void write_lease_arguments(const RuntimeLease& lease, std::string& out) {
  append_key(out, "arguments", false);
  out.push_back('{');
  write_runtime_lease_field(lease, out, true);
  out.push_back('}');
}

}  // namespace

void write_string_list_field(std::string_view key, const std::vector<std::string>& values, std::string& out,
                             bool first) {
  append_key(out, key, first);
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, values[i]);
  }
  out.push_back(']');
}

void write_service_request(const Request& request, std::string& out) {
  out.append("{\"operation\":\"");
  out.append(request_operation_word(request));
  out.push_back('"');
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (kWithoutArguments<T>) {
          return;
        } else if constexpr (kLeaseOnly<T>) {
          write_lease_arguments(r.lease, out);
        } else {
          out.append(",\"arguments\":{");
          if constexpr (std::is_same_v<T, request::DpiEvents>) {
            write_runtime_lease_field(r.lease, out, true);
            append_dpi_command(out, r.command);
          } else if constexpr (std::is_same_v<T, request::Start>) {
            append_string_field(out, "yaml", r.yaml, true);
            append_string_field(out, "mode", start_mode_word(r.mode));
            append_bool_field(out, "system_proxy", r.system_proxy);
            append_port_pairs(out, r.desktop_proxy_candidates);
            if (r.start_token) append_string_field(out, "startToken", *r.start_token);
          } else if constexpr (std::is_same_v<T, request::ClaimStart> || std::is_same_v<T, request::CancelStart>) {
            append_string_field(out, "start_token", r.start_token, true);
          } else if constexpr (std::is_same_v<T, request::ValidateConfig>) {
            append_string_field(out, "yaml", r.yaml, true);
          } else if constexpr (std::is_same_v<T, request::AddSessionBypassTargets>) {
            write_runtime_lease_field(r.lease, out, true);
            write_string_list_field("inputs", r.inputs, out);
          } else if constexpr (std::is_same_v<T, request::ProxyWebViewProxy>) {
            write_runtime_lease_field(r.lease, out, true);
            append_string_field(out, "outbound", r.outbound);
            append_identity(out, r.expected_identity);
          } else {
            static_assert(std::is_same_v<T, request::Reload>,
                          "a new command with arguments besides the lease needs its branch here");
            write_runtime_lease_field(r.lease, out, true);
            append_string_field(out, "yaml", r.yaml);
            append_bool_field(out, "system_proxy", r.system_proxy);
            append_port_pairs(out, r.desktop_proxy_candidates);
            if (r.expected_identity) append_identity(out, *r.expected_identity);
          }
          out.push_back('}');
        }
      },
      request);
  out.push_back('}');
}

std::uint32_t read_frame_length(const unsigned char header[4]) {
  return static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
         (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
}

IpcResult<std::string> frame_payload(std::string buffer) {
  // `buffer` starts with 4 bytes reserved for the header.
  std::size_t length = buffer.size() - 4;
  if (length == 0) return IpcError::of(IpcError::Kind::kEmptyFrame);
  if (length > kMaxFramePayload) return IpcError::of(IpcError::Kind::kFrameTooLarge);
  for (int i = 0; i < 4; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  return buffer;
}

namespace {

IpcResult<std::string> write_envelope(const RequestEnvelope& envelope) {
  std::size_t yaml_size = 0;
  if (const auto* start = std::get_if<request::Start>(&envelope.request)) yaml_size = start->yaml.size();
  if (const auto* reload = std::get_if<request::Reload>(&envelope.request)) yaml_size = reload->yaml.size();
  if (const auto* check = std::get_if<request::ValidateConfig>(&envelope.request)) yaml_size = check->yaml.size();
  // The configuration's text alone would be past one frame: the frame is
  // refused as it would be once written, without asking for room for it.
  if (yaml_size > kMaxFramePayload) return IpcError::of(IpcError::Kind::kFrameTooLarge);
  std::string out(4, '\0');
  out.reserve(512 + yaml_size + yaml_size / 16);
  out.append("{\"protocol\":{\"epoch\":");
  append_uint(out, envelope.protocol.epoch);
  out.append(",\"revision\":");
  append_uint(out, envelope.protocol.revision);
  out.push_back('}');
  append_uint_field(out, "request_id", envelope.request_id);
  write_owner_identity(envelope.owner, out);
  write_client_session_field(envelope.client_session, out);
  if (envelope.expected_service_digest) {
    append_string_field(out, "expectedServiceDigest", format_service_digest(*envelope.expected_service_digest));
  }
  if (envelope.correlation_id) append_uuid_field(out, "correlationId", *envelope.correlation_id);
  append_key(out, "request", false);
  write_service_request(envelope.request, out);
  out.push_back('}');
  return frame_payload(std::move(out));
}

}  // namespace

IpcResult<std::string> write_request_envelope(const RequestEnvelope& envelope) {
  try {
    return write_envelope(envelope);
  } catch (const std::bad_alloc&) {
    return IpcError::json(std::string(kOutOfMemoryText));
  }
}

}  // namespace vx::runtime
