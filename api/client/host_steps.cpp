// Host steps and the bounded wait's errors.
#include "api/client/host_steps.h"

#include <atomic>
#include <map>

#include "api/client/admission.h"
#include "api/domain/domain.h"

namespace vx::api::client {

ClientError client_error(const api::ApiError& error) { return ClientError{std::string(error.code), error.message}; }

ClientError cancelled_error() { return client_error(api::request_cancelled_error()); }

ClientError bounded_wait_timeout_error() {
  return ClientError{std::string(api::codes::kRequestTimeout), std::string(kCallbackTimedOutMessage)};
}

namespace {

std::atomic<std::uint64_t> next_step_id{1};

std::map<std::string, PendingHostStep>& pending_host_steps() {
  static std::map<std::string, PendingHostStep> steps;
  return steps;
}

void remove_pending_step(const std::string& step_id) {
  std::optional<PendingHostStep> removed;
  {
    std::lock_guard lock(pending_host_steps_mutex());
    removed = take_pending_step(step_id);
  }
  // The completion is dropped outside the mutex.
}

}  // namespace

std::mutex& pending_host_steps_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<PendingHostStep> take_pending_step(const std::string& step_id) {
  auto& steps = pending_host_steps();
  auto found = steps.find(step_id);
  if (found == steps.end()) return std::nullopt;
  std::optional<PendingHostStep> step(std::move(found->second));
  steps.erase(found);
  return step;
}

void deliver_step_answer(PendingHostStep step, std::optional<Json> answer) {
  // A receiver that closed refuses the value, which is then dropped here.
  (void)step.completion.send(answer ? std::move(*answer) : Json(nullptr));
}

std::size_t pending_host_step_count() {
  std::lock_guard lock(pending_host_steps_mutex());
  return pending_host_steps().size();
}

void emit_request_step(const PreparedRequest& context, Json parameters) {
  if (const ManagedReservation* managed = context.managed_reservation()) {
    parameters["clientManaged"] = true;
    parameters["clientId"] = managed->client_id;
  }
  Json message = Json::object();
  message["requestStep"] = std::move(parameters);
  domain::emit_domain_json(message);
}

ClientResult<Json> run_host_step(const std::optional<std::string>& request_id, const PreparedRequest& context,
                                 SteadyTime deadline, Json parameters) {
  if (context.attempt_cancelled()) return cancelled_error();
  const std::string step_id = std::to_string(next_step_id.fetch_add(1));
  auto [sender, receiver] = async::make_one_shot<Json>();
  {
    std::optional<PendingHostStep> replaced;
    std::lock_guard lock(pending_host_steps_mutex());
    auto& steps = pending_host_steps();
    auto found = steps.find(step_id);
    if (found != steps.end()) {
      replaced.emplace(std::move(found->second));
      steps.erase(found);
    }
    steps.emplace(step_id, PendingHostStep{request_id.value_or(std::string()), std::move(sender)});
  }
  parameters["requestId"] = request_id.value_or(std::string());
  parameters["stepId"] = step_id;
  // The host may answer from inside its callback: the step is registered.
  // Without a callback the message is dropped and the step waits for its
  // deadline.
  emit_request_step(context, std::move(parameters));

  ClientResult<std::optional<Json>> waited = ClientError{};
  auto runtime = api::request_runtime();
  if (!runtime.ok()) {
    waited = client_error(runtime.error());
  } else {
    waited = block_on_result(**runtime, wait_bounded(receive_operation(receiver), context.cancellation_token(), deadline));
  }
  ClientResult<Json> result = ClientError{};
  if (waited.ok()) {
    if (waited.value()) {
      result = std::move(*waited.value());
    } else {
      result = ClientError{std::string(api::codes::kRequestCancelled), std::string(kCallbackClosedMessage)};
    }
  } else {
    // Close, then look once more: an answer sent before the close wins.
    receiver.close();
    if (auto late = receiver.try_receive()) {
      result = std::move(*late);
    } else {
      result = waited.error();
    }
  }
  remove_pending_step(step_id);
  return result;
}

bool answer_accepts(const Json& answer) {
  if (!answer.is_object()) return false;
  auto found = answer.find("accepted");
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

std::string answer_request_step_result(const Json& command) {
  const auto step_member = command.is_object() ? command.find("stepId") : command.end();
  if (!command.is_object() || step_member == command.end() || !step_member->is_string()) {
    return domain::domain_error_answer("requestStepResult needs a string stepId");
  }
  const auto request_member = command.find("requestId");
  if (request_member == command.end() || !request_member->is_string()) {
    return domain::domain_error_answer("requestStepResult needs a string requestId");
  }
  const auto result_member = command.find("result");
  std::optional<Json> answer;
  if (result_member != command.end()) answer = *result_member;

  std::optional<PendingHostStep> step;
  {
    std::lock_guard lock(pending_host_steps_mutex());
    auto& steps = pending_host_steps();
    const std::string step_id = step_member->get<std::string>();
    auto found = steps.find(step_id);
    // An answer naming another request's id reaches nobody: no sender can
    // answer a step it did not see.
    if (found != steps.end() && found->second.request_id == request_member->get_ref<const std::string&>()) {
      step = take_pending_step(step_id);
    }
  }
  const bool delivered = step.has_value();
  if (step) deliver_step_answer(std::move(*step), std::move(answer));
  Json reply = Json::object();
  reply["ok"] = true;
  reply["delivered"] = delivered;
  return reply.dump();
}

}  // namespace vx::api::client
