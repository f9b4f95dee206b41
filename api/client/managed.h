#pragma once
// The managed domain step and the client's directory operations.
//
// A managed request takes the backend domain of each attempt from the
// process-wide domain directory. One managed step at a time works with the
// directory (`managed_domain_lock`, served in arrival order); the step keeps
// the lock's guard in a shared holder and every directory operation task it
// starts holds a share, so a task that goes on after its step stopped
// waiting keeps the next step out until it has rolled its change back.
//
// Threads: both functions block their caller (a module worker, never a
// thread of the request runtime); the lock wait, the directory operation
// tasks and the rollbacks run on the request runtime.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/async/async.h"
#include "api/client/host_steps.h"
#include "api/domain/domain.h"

namespace vx::api::client {

inline constexpr std::string_view kDirectoryOperationClosedMessage = "Directory operation closed";

async::AsyncMutex& managed_domain_lock();

// The revert of the change an outcome recorded, through the exchange that
// stores what the directory went back to; awaited until the directory
// answers, with no deadline: the change must not outlive the rollback that
// holds the lock.
boost::asio::awaitable<domain::DomainOutcome> roll_back_change(domain::DomainDirectoryHandle handle,
                                                               std::uint64_t generation);
using ManagedLockShare = std::shared_ptr<async::AsyncMutex::Guard>;

// Runs one command in the directory and waits for its outcome until the
// deadline (close-then-look: an outcome is owned either by the caller or by
// the task, which rolls a plan back). "ok" false becomes "invalid_endpoint".
ClientResult<domain::DomainOutcome> run_directory_operation(domain::DomainCommand command,
                                                            const PreparedRequest& context, SteadyTime deadline,
                                                            const ManagedLockShare& share);

// One managed step: the lock, the command, the host persist passes when
// `persist_callback` is set (rollback when the host does not take a plan),
// the outcome emitted to the host. `request_id` is the options' "requestId"
// as given (for host steps).
ClientResult<domain::DomainOutcome> managed_domain_step(domain::DomainCommand command, bool persist_callback,
                                                        const std::optional<std::string>& request_id,
                                                        const PreparedRequest& context, SteadyTime deadline);

}  // namespace vx::api::client
