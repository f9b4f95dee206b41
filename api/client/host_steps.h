#pragma once
// The client's bounded wait and its host steps.
//
// `wait_bounded` waits for one operation against the request's cancellation
// token and a deadline, looking at the three in that fixed order every time
// it wakes: an operation that is ready wins over a token that has fired, and
// a fired token over a passed deadline.
//
// A host step asks the bundle for a decision: the step is registered under a
// fresh step id, announced as {"requestStep": ...} through the domain event
// callback, and the requesting thread blocks until the bundle answers with
// the domain command "requestStepResult", the request is cancelled or the
// deadline passes.
//
// Threads: run_host_step blocks its caller (a module worker, never a thread
// of the request runtime); answers arrive on the thread that runs the
// "requestStepResult" command, or inside the callback itself.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/async/async.h"
#include "api/request/request.h"
#include "common/result.h"

namespace vx::api::client {

using Json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;
// A failure of the client: a snake_case code and a message.
using ClientError = vx::Error;
template <typename T>
using ClientResult = Result<T, ClientError>;

class PreparedRequest;

inline constexpr std::string_view kCallbackTimedOutMessage = "JsonRPC callback or domain operation timed out";
inline constexpr std::string_view kCallbackClosedMessage = "Request callback closed";

ClientError client_error(const api::ApiError& error);
// The request layer's cancellation failure as a client error.
ClientError cancelled_error();
// "request_timeout" / "JsonRPC callback or domain operation timed out".
ClientError bounded_wait_timeout_error();

// ---- wait_bounded -------------------------------------------------------------

// One operation a bounded wait can wait for: `poll` looks without waiting
// (and takes what it finds), `wait` waits for it and takes nothing when it is
// cancelled.
template <typename T>
struct BoundedOperation {
  std::function<std::optional<T>()> poll;
  std::function<boost::asio::awaitable<T>()> wait;
};

// Runs on the request runtime. Asio's || has no fixed priority, so after
// every wake the three branches are looked at again in their order.
template <typename T>
boost::asio::awaitable<ClientResult<T>> wait_bounded(BoundedOperation<T> operation,
                                                     std::optional<async::CancellationToken> token,
                                                     SteadyTime deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (auto value = operation.poll()) co_return ClientResult<T>(std::move(*value));
    if (token && token->is_cancelled()) co_return ClientResult<T>(cancelled_error());
    if (std::chrono::steady_clock::now() >= deadline) co_return ClientResult<T>(bounded_wait_timeout_error());
    boost::asio::steady_timer timer(executor, deadline);
    auto waiting = operation.wait();
    auto timing = timer.async_wait(boost::asio::use_awaitable);
    if (token) {
      auto fired = token->wait();
      auto outcome = co_await (std::move(waiting) || std::move(fired) || std::move(timing));
      if (outcome.index() == 0) co_return ClientResult<T>(std::move(std::get<0>(outcome)));
    } else {
      auto outcome = co_await (std::move(waiting) || std::move(timing));
      if (outcome.index() == 0) co_return ClientResult<T>(std::move(std::get<0>(outcome)));
    }
  }
}

namespace detail {
template <typename T>
boost::asio::awaitable<std::optional<ClientResult<T>>> as_optional(boost::asio::awaitable<ClientResult<T>> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// block_on for a bounded wait (the runtime's futures need a default value).
template <typename T>
ClientResult<T> block_on_result(api::RequestRuntime& runtime, boost::asio::awaitable<ClientResult<T>> work) {
  return std::move(*api::block_on(runtime, detail::as_optional(std::move(work))));
}

// The receiving end of a one-shot channel as an operation: the value, or an
// empty optional once the sender went away without one.
template <typename T>
BoundedOperation<std::optional<T>> receive_operation(async::OneShotReceiver<T>& receiver) {
  return BoundedOperation<std::optional<T>>{
      [&receiver]() -> std::optional<std::optional<T>> {
        // A value is sent before the sender closes: look at the close first.
        const bool gone = receiver.sender_gone();
        if (auto value = receiver.try_receive()) return std::optional<std::optional<T>>(std::move(value));
        if (gone) return std::optional<std::optional<T>>(std::optional<T>());
        return std::nullopt;
      },
      [&receiver]() -> boost::asio::awaitable<std::optional<T>> { return receiver.receive(); }};
}

// ---- Host steps -----------------------------------------------------------------

struct PendingHostStep {
  std::string request_id;  // the options' "requestId" as given, or empty
  async::OneShotSender<Json> completion;
};

// The registry's mutex: held only to insert, look up, take or remove a step.
std::mutex& pending_host_steps_mutex();
// The step registered under the id, taken out; the caller holds the mutex.
std::optional<PendingHostStep> take_pending_step(const std::string& step_id);
// Sends the answer (null when none) to the waiting step; dropped when the
// step has stopped waiting.
void deliver_step_answer(PendingHostStep step, std::optional<Json> answer);
// Steps registered right now.
std::size_t pending_host_step_count();

// Announces the step and blocks until the host's answer (any JSON value), the
// request's cancellation or the deadline. `request_id` is the options'
// "requestId" exactly as given.
ClientResult<Json> run_host_step(const std::optional<std::string>& request_id, const PreparedRequest& context,
                                 SteadyTime deadline, Json parameters);
// Appends the client members of a managed request and hands
// {"requestStep": parameters} to the domain event callback, on this thread;
// returns once the callback has returned (at once without one).
void emit_request_step(const PreparedRequest& context, Json parameters);

// An answer of a "session" or "persist" step accepts only as an object whose
// "accepted" is the boolean true.
bool answer_accepts(const Json& answer);

// The domain command {"op":"requestStepResult","stepId":...,"requestId":...,
// "result":...}: delivers "result" to the step when "requestId" names that
// step's request exactly. Answers {"ok":true,"delivered":bool}, or the domain
// error answer for a malformed command.
std::string answer_request_step_result(const Json& command);

}  // namespace vx::api::client
