#pragma once
// The client commands: the bundle's changes of the client policy, the common
// parameters and the commit session.

#include <string_view>

#include "api/client/host_steps.h"

namespace vx::api::client {

inline constexpr std::string_view kCommandFaultMessage = "Common parameters operation failed";

// Reads the command and runs its operation; any thread.
ClientResult<void> run_client_command(std::string_view text);

}  // namespace vx::api::client
