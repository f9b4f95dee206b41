#pragma once
// Domain routing: the native side of the bundle's domain commands. The three
// discovery commands go to the discovery, "stop" stops the background
// discovery before the domain engine sees it, everything else goes to the
// domain engine as the bytes received.
//
// Threads: blocks the calling thread (a module worker, never a thread of the
// request runtime) until the answer is ready.

#include <optional>
#include <string>
#include <string_view>

namespace vx::api::module {

// The "op" of a command text that is one JSON object with a string "op",
// however deep its other members nest; nothing otherwise.
std::optional<std::string> domain_command_op(std::string_view command);

// What routing does with a command text: the op name it intercepts ("stop" or
// one of the three discovery names, compared byte for byte), or nothing when
// the text goes to the domain engine as it is (not one JSON value, not an
// object, no string "op", any other op).
enum class DomainRoute { kForward, kStop, kDiscovery };
DomainRoute domain_command_route(std::string_view command);

// Always a non-empty JSON text. `time_limited` reaches only forwarded commands
// (the engine's 2 s limit).
std::string route_domain_command(std::string_view command, bool time_limited);

// Whether a forwarded command (its "op", domain_command_op) gets the 2 s
// limit: every op except those whose answers wait for a health check
// ("start", "refresh", "current", "networkFailure").
bool domain_command_time_limited(const std::optional<std::string>& op);

}  // namespace vx::api::module

extern "C" {
// The C entry of domain routing: "requestStepResult" goes to the backend
// request that waits for the step (answered at once), every other command to
// route_domain_command. Null only when even the failure text could not be
// made; released with native_string_free.
char* api_client_domain_command(const char* command);
}
