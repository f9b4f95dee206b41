// run_client_command: the command reader's result, dispatched to the client
// state (policy, session) or the common-parameters store.
#include "api/client/commands.h"

#include <variant>

#include "api/client/admission.h"
#include "api/client/common_params.h"
#include "api/client/records.h"

namespace vx::api::client {
namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

ClientResult<void> from_status(Result<void> status) {
  if (status.ok()) return {};
  return status.error();
}

}  // namespace

ClientResult<void> run_client_command(std::string_view text) {
  auto command = read_command(text);
  if (!command.ok()) return command.error();
  auto& store = CommonParamsStore::instance();
  return std::visit(
      Overloaded{
          [&](const InitializeCommand& c) { return from_status(store.initialize(c.values)); },
          [&](const SetCommand& c) { return from_status(store.set(c.values, c.cancel_in_flight)); },
          [&](const UnsetCommand& c) { return from_status(store.unset(c.keys, c.cancel_in_flight)); },
          [&](const ResetCommand&) { return from_status(store.reset()); },
          [&](const ConfigureClientCommand& c) -> ClientResult<void> {
            auto policy = read_policy_value(c.policy);
            if (!policy.ok()) return policy.error();
            auto settled = settle_policy(std::move(policy).value());
            if (!settled.ok()) return settled.error();
            return configure_client(std::move(settled).value());
          },
          [&](const ResetClientCommand&) -> ClientResult<void> {
            reset_client();
            return {};
          },
          [&](const SessionBeginCommand& c) { return session_begin(c.commit_id); },
          [&](const SessionCompleteCommand& c) { return session_complete(c.commit_id); },
          [&](const SessionFailCommand& c) { return session_fail(c.commit_id); },
      },
      command.value());
}

}  // namespace vx::api::client
