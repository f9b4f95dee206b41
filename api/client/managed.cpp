// The managed domain step, the directory operations and their tasks.
#include "api/client/managed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/client/admission.h"

namespace vx::api::client {
namespace asio = boost::asio;

namespace {

ClientError domain_unavailable(std::string message) {
  return ClientError{std::string(codes::kDomainUnavailable), std::move(message)};
}

}  // namespace

asio::awaitable<domain::DomainOutcome> roll_back_change(domain::DomainDirectoryHandle handle, std::uint64_t generation) {
  domain::DomainCommand revert;
  revert.op = domain::DomainOp::kRevert;
  revert.generation = generation;
  auto reverting = domain::persist_domain_state(handle, std::move(revert));
  co_return co_await std::move(reverting);
}

namespace {

asio::awaitable<void> directory_operation_task(domain::DomainDirectoryHandle handle, domain::DomainCommand command,
                                               async::OneShotSender<domain::DomainOutcome> reply,
                                               ManagedLockShare share) {
  auto exchange = domain::persist_domain_state(handle, std::move(command));
  domain::DomainOutcome outcome = co_await std::move(exchange);
  if (reply.send(outcome)) co_return;
  // The step stopped waiting: a change it never received must not stay.
  if (!outcome.persist) co_return;
  auto reverting = roll_back_change(handle, outcome.generation);
  domain::domain_outcome_to_json(co_await std::move(reverting));
  share.reset();
}

}  // namespace

async::AsyncMutex& managed_domain_lock() {
  static async::AsyncMutex* lock = new async::AsyncMutex();  // never destroyed: tasks may hold it at exit
  return *lock;
}

ClientResult<domain::DomainOutcome> run_directory_operation(domain::DomainCommand command,
                                                            const PreparedRequest& context, SteadyTime deadline,
                                                            const ManagedLockShare& share) {
  auto handle = domain::domain_directory_dispatch();
  if (!handle.ok()) return domain_unavailable(handle.error().message);
  if (context.attempt_cancelled()) return cancelled_error();
  auto [sender, receiver] = async::make_one_shot<domain::DomainOutcome>();
  ManagedLockShare task_share = share;
  auto runtime = request_runtime();
  if (!runtime.ok()) return client_error(runtime.error());
  asio::co_spawn((*runtime)->new_strand(),
                 directory_operation_task(handle.value(), std::move(command), std::move(sender),
                                          std::move(task_share)),
                 asio::detached);
  auto waited =
      block_on_result(**runtime, wait_bounded(receive_operation(receiver), context.cancellation_token(), deadline));
  std::optional<domain::DomainOutcome> outcome;
  if (waited.ok()) {
    if (!waited.value()) return domain_unavailable(std::string(kDirectoryOperationClosedMessage));
    outcome = std::move(*waited.value());
  } else {
    // Close, then look: an outcome sent before the close is ours, any later
    // one stays with the task, which rolls it back.
    receiver.close();
    outcome = receiver.try_receive();
    if (!outcome) return waited.error();
  }
  if (!outcome->ok) {
    return ClientError{std::string(codes::kInvalidEndpoint), outcome->error.value_or(std::string())};
  }
  return std::move(*outcome);
}

ClientResult<domain::DomainOutcome> managed_domain_step(domain::DomainCommand command, bool persist_callback,
                                                        const std::optional<std::string>& request_id,
                                                        const PreparedRequest& context, SteadyTime deadline) {
  auto runtime = request_runtime();
  if (!runtime.ok()) return client_error(runtime.error());
  auto& lock = managed_domain_lock();
  BoundedOperation<async::AsyncMutex::Guard> locking{
      [&lock]() { return lock.try_lock(); },
      [&lock]() -> asio::awaitable<async::AsyncMutex::Guard> { return lock.lock(); }};
  auto guard = block_on_result(**runtime, wait_bounded(std::move(locking), context.cancellation_token(), deadline));
  if (!guard.ok()) return guard.error();
  auto holder = std::make_shared<async::AsyncMutex::Guard>(std::move(guard).value());

  auto first = run_directory_operation(std::move(command), context, deadline, holder);
  if (!first.ok()) return first.error();
  domain::DomainOutcome outcome = std::move(first).value();

  std::optional<ClientError> persist_error;
  bool roll_back = false;
  while (persist_callback && outcome.persist) {
    const Json offered = domain::write_persist_plan_json(*outcome.persist);
    auto left = remaining_timeout(deadline);
    if (!left.ok()) {
      persist_error = client_error(left.error());
      roll_back = true;
      break;
    }
    Json parameters = Json::object();
    parameters["kind"] = "persist";
    parameters["persist"] = offered;
    parameters["timeoutMs"] = left.value();
    auto answer = run_host_step(request_id, context, deadline, std::move(parameters));
    if (!answer.ok()) {
      persist_error = answer.error();
      roll_back = true;
      break;
    }
    if (!answer_accepts(answer.value())) {
      roll_back = true;
      break;
    }
    domain::DomainCommand confirm;
    confirm.op = domain::DomainOp::kPersistSnapshot;
    auto confirmed = run_directory_operation(std::move(confirm), context, deadline, holder);
    if (!confirmed.ok()) return confirmed.error();
    const Json stored =
        confirmed.value().persist ? domain::write_persist_plan_json(*confirmed.value().persist) : Json(nullptr);
    if (stored == offered) break;
    outcome = std::move(confirmed).value();
  }

  if (roll_back) {
    // An unreachable directory leaves the change as it is; the unreverted
    // outcome is what the host then hears.
    auto handle = domain::domain_directory_dispatch();
    if (handle.ok()) outcome = block_on(**runtime, roll_back_change(handle.value(), outcome.generation));
    domain::domain_outcome_to_json(outcome);
    if (persist_error) return *persist_error;
    return outcome;
  }
  domain::domain_outcome_to_json(outcome);
  return outcome;
}

}  // namespace vx::api::client
