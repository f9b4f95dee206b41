#pragma once
// The five process-wide worker queues of the "ApiClientCxx" module, each made
// on first use by whichever caller comes first and kept until the process
// ends (its workers then finish what is queued). None belongs to a module
// instance, so queued work outlives a module's teardown. rpcExecutor is
// shared with the account module's backend calls.

#include "modules/bounded_executor.h"

namespace vx::api::module {

// 4 workers, 128 queued: JSON-RPC calls that are not "interactive", getConfig,
// the account module's backend calls.
modules::BoundedExecutor& rpcExecutor();
// 2 workers, 32 queued: "interactive" JSON-RPC calls.
modules::BoundedExecutor& interactiveRpcExecutor();
// 2 workers, 128 queued: domain commands other than "requestStepResult".
modules::BoundedExecutor& domainExecutor();
// 4 workers, 64 queued: performRequest.
modules::BoundedExecutor& httpExecutor();
// 4 workers, 256 queued: the DNS calls and getNetworkState.
modules::BoundedExecutor& dnsExecutor();

}  // namespace vx::api::module
