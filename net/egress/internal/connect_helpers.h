#pragma once
// Shared between the TCP connects and the HTTP client's socket callback.

#include <optional>

#include "common/result.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"

namespace vx::egress::internal {

// A nonblocking, close-on-exec stream socket, tied to the route's interface
// when a route is given.
Result<OwnedSocket> open_stream_socket(int family, const std::optional<DirectEgressRoute>& route);

// Failures after which a fresh route may help (the interface changed or went away).
bool wants_route_refresh(const Error& error);

}  // namespace vx::egress::internal
