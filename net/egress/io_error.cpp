#include "net/egress/io_error.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vx::egress {
namespace {

constexpr std::array<std::pair<IoErrorKind, std::string_view>, 21> kKindNames{{
    {IoErrorKind::other, "other"},
    {IoErrorKind::timed_out, "timed_out"},
    {IoErrorKind::invalid_input, "invalid_input"},
    {IoErrorKind::invalid_data, "invalid_data"},
    {IoErrorKind::not_found, "not_found"},
    {IoErrorKind::permission_denied, "permission_denied"},
    {IoErrorKind::connection_refused, "connection_refused"},
    {IoErrorKind::connection_reset, "connection_reset"},
    {IoErrorKind::connection_aborted, "connection_aborted"},
    {IoErrorKind::not_connected, "not_connected"},
    {IoErrorKind::addr_in_use, "addr_in_use"},
    {IoErrorKind::addr_not_available, "addr_not_available"},
    {IoErrorKind::network_unreachable, "network_unreachable"},
    {IoErrorKind::host_unreachable, "host_unreachable"},
    {IoErrorKind::network_down, "network_down"},
    {IoErrorKind::unexpected_eof, "unexpected_eof"},
    {IoErrorKind::unsupported, "unsupported"},
    {IoErrorKind::interrupted, "interrupted"},
    {IoErrorKind::would_block, "would_block"},
    {IoErrorKind::broken_pipe, "broken_pipe"},
    {IoErrorKind::write_zero, "write_zero"},
}};

constexpr std::string_view kOsErrorMarker = " (os error ";
constexpr std::string_view kWriteZeroText = "failed to write whole buffer";

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "other";
}

IoErrorKind io_error_kind_of(const Error& error) {
  for (const auto& [k, name] : kKindNames) {
    if (name == error.code) return k;
  }
  return IoErrorKind::other;
}

IoErrorKind io_error_kind_from_errno(int error_number) {
  switch (error_number) {
    case ETIMEDOUT: return IoErrorKind::timed_out;
    case ENOENT: return IoErrorKind::not_found;
    case EACCES:
    case EPERM: return IoErrorKind::permission_denied;
    case ECONNREFUSED: return IoErrorKind::connection_refused;
    case ECONNRESET: return IoErrorKind::connection_reset;
    case ECONNABORTED: return IoErrorKind::connection_aborted;
    case ENOTCONN: return IoErrorKind::not_connected;
    case EADDRINUSE: return IoErrorKind::addr_in_use;
    case EADDRNOTAVAIL: return IoErrorKind::addr_not_available;
    case ENETUNREACH: return IoErrorKind::network_unreachable;
    case EHOSTUNREACH: return IoErrorKind::host_unreachable;
    case ENETDOWN: return IoErrorKind::network_down;
    case EINTR: return IoErrorKind::interrupted;
    case EAGAIN: return IoErrorKind::would_block;
    case EPIPE: return IoErrorKind::broken_pipe;
    case EINVAL: return IoErrorKind::invalid_input;
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EOPNOTSUPP: return IoErrorKind::unsupported;
    default: return IoErrorKind::other;
  }
}

Error io_error(IoErrorKind kind, std::string message) {
  return make_error(std::string(io_error_kind_name(kind)), std::move(message));
}

Error write_zero_error() { return io_error(IoErrorKind::write_zero, std::string(kWriteZeroText)); }

Error os_io_error(int error_number) {
  std::string text = std::strerror(error_number);
  text += kOsErrorMarker;
  text += std::to_string(error_number);
  text += ')';
  return io_error(io_error_kind_from_errno(error_number), std::move(text));
}

std::optional<int> os_error_code_of(const Error& error) {
  const auto at = error.message.rfind(kOsErrorMarker);
  if (at == std::string::npos) return std::nullopt;
  int value = 0;
  bool any = false;
  for (std::size_t i = at + kOsErrorMarker.size(); i < error.message.size(); ++i) {
    const char c = error.message[i];
    if (c == ')') return any ? std::optional<int>(value) : std::nullopt;
    if (c < '0' || c > '9' || value > 100000) return std::nullopt;
    value = value * 10 + (c - '0');
    any = true;
  }
  return std::nullopt;
}

}  // namespace vx::egress
