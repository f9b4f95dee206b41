// execute_request, the retry loop, the prepare step's DNS options and the
// internal requests of native callers.
#include "api/client/execution.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <thread>


#include "api/client/managed.h"
#include "api/client/results.h"
#include "api/client/wire.h"
#include "common/uuid.h"

namespace vx::api::client {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

RequestResult fail_with(const std::optional<std::string>& request_id, std::string_view code, std::string_view cause) {
  return failure_result(std::string(code), std::string(cause), request_id);
}
RequestResult fail_with(const std::optional<std::string>& request_id, const ClientError& error) {
  return failure_result(error.code, error.message, request_id);
}

// What every event of one attempt's trace carries unless it says otherwise,
// so the window can group an attempt's failures by endpoint and limits.
DiagnosticEventFields request_descriptor(std::optional<std::uint64_t> timeout_ms, std::optional<std::uint64_t> connect_ms,
                                         std::string_view url) {
  DiagnosticEventFields fields;
  fields.timeout_ms = timeout_ms;
  fields.connect_timeout_ms = connect_ms;
  fields.domain = dns::parse_http_endpoint(url);
  return fields;
}

// Ends a diagnostic step by the error that ended it (none: success).
void finish_step_with_error(ApiOperation operation, const std::optional<ClientError>& error) {
  if (!error) {
    finish_api_operation(std::move(operation), DiagnosticOutcome::success, {});
    return;
  }
  DiagnosticEventFields fields;
  fields.failure_code = api_error_code_name(error->code);
  DiagnosticOutcome outcome = DiagnosticOutcome::failed;
  if (error->code == codes::kRequestTimeout) {
    outcome = DiagnosticOutcome::timeout;
  } else if (error->code == codes::kRequestCancelled) {
    outcome = DiagnosticOutcome::cancelled;
  } else {
    fields.error_kind = error->code == codes::kCallbackFailed ? "internal" : "network";
  }
  finish_api_operation(std::move(operation), outcome, std::move(fields));
}

DiagnosticsScope attempt_scope(const TraceHandle& trace, std::uint32_t attempt, const JsonRpcRequestOptions& copy) {
  if (!trace) return std::nullopt;
  RequestDiagnosticsContext scope;
  scope.trace = trace;
  scope.attempt = attempt;
  scope.defaults = request_descriptor(request_timeout_ms(copy.timeout_ms), copy.connect_timeout_ms, copy.url);
  return scope;
}

AttemptContext attempt_context(const PreparedRequest& context) {
  return AttemptContext{context.reserved_request_id(), context.cancellation_token()};
}

TraceHandle start_trace(const JsonRpcRequestOptions& options) {
  const std::string id = options.diagnostic_operation_id.value_or(std::string());
  if (!options.diagnostic_operation_id) return nullptr;
  return start_api_diagnostic_trace(id.data(), id.size(), options.method.data(), options.method.size());
}

std::string endpoint_of_domain(const std::string& domain) {
  std::string url = domain;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/json-rpc";
}

// The prepare answer's "error" member as the attempt's error.
ClientError prepare_answer_error(const Json& error) {
  std::string code(codes::kCallbackFailed);
  std::string cause(kAppCallbackFailed);
  if (error.is_object()) {
    auto network = error.find("network");
    if (network != error.end() && network->is_boolean() && network->get<bool>()) {
      auto code_member = error.find("code");
      const bool timed_out = code_member != error.end() && code_member->is_string() &&
                             code_member->get_ref<const std::string&>() == codes::kRequestTimeout;
      code = std::string(timed_out ? codes::kRequestTimeout : codes::kRequestFailed);
    }
    auto message = error.find("message");
    if (message != error.end() && message->is_string()) cause = message->get<std::string>();
  }
  return ClientError{std::move(code), std::move(cause)};
}

ClientResult<dns::DnsOptions> prepare_step(const JsonRpcRequestOptions& options, const std::string& url,
                                           const PreparedRequest& context, SteadyTime deadline) {
  auto left = remaining_timeout(deadline);
  if (!left.ok()) return client_error(left.error());
  Json parameters = Json::object();
  parameters["kind"] = "prepare";
  parameters["url"] = url;
  parameters["timeoutMs"] = left.value();
  auto answer = run_host_step(options.request_id, context, deadline, std::move(parameters));
  if (!answer.ok()) return answer.error();
  const Json& value = answer.value();
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end()) return prepare_answer_error(*error);
  }
  auto read = read_dns_options_answer(value);
  if (!read.ok()) return dns_options_error(read.error().message);
  return std::move(read).value();
}

}  // namespace

ClientError dns_options_error(std::string text) {
  return ClientError{std::string(codes::kInvalidArgument), std::move(text)};
}

// ---- The retry loop ----------------------------------------------------------------------

RequestResult run_with_retry(JsonRpcRequestOptions options, const PreparedRequest& context, const TraceHandle& trace) {
  const RetryPolicy policy = *options.retry;
  const auto& request_id = options.request_id;
  if (dns::trimmed_non_empty(request_id) != context.reserved_request_id()) {
    return fail_with(request_id, kReservationMismatchCode, kReservationMismatchCause);
  }
  if (policy.count > kMaxRetryCount || policy.delay_ms > kMaxBudgetMs || policy.max_delay_ms > kMaxBudgetMs ||
      (options.timeout_ms && *options.timeout_ms > kMaxBudgetMs)) {
    return fail_with(request_id, kReservationMismatchCode, kLimitsCause);
  }
  const std::uint64_t base_timeout = request_timeout_ms(options.timeout_ms);
  const ManagedReservation* reservation = context.managed_reservation();

  for (std::uint32_t attempt = 1;; ++attempt) {
    const std::uint64_t attempt_timeout = attempt_timeout_ms(policy, base_timeout, attempt);
    JsonRpcRequestOptions copy = options;

    if (context.attempt_cancelled()) {
      RequestResult result = fail_with(request_id, cancelled_error());
      auto step = begin_api_operation(trace, attempt, DiagnosticPhase::request_attempt,
                                      request_descriptor(attempt_timeout, copy.connect_timeout_ms, copy.url));
      finish_api_operation_with_result(std::move(step), result, {});
      return result;
    }

    const SteadyTime deadline = attempt == 1 && reservation != nullptr
                                    ? reservation->deadline
                                    : Clock::now() + std::chrono::milliseconds(attempt_timeout);
    auto attempt_step = begin_api_operation(trace, attempt, DiagnosticPhase::request_attempt,
                                            request_descriptor(attempt_timeout, copy.connect_timeout_ms, copy.url));
    std::optional<ApiOperation> prepare_op;
    if (policy.managed_domains || policy.prepare_callback) {
      prepare_op = begin_api_operation(trace, attempt, DiagnosticPhase::request_prepare,
                                       request_descriptor(attempt_timeout, copy.connect_timeout_ms, copy.url));
    }

    std::optional<ClientError> attempt_error;
    std::string attempt_domain;
    if (policy.managed_domains) {
      domain::DomainCommand current;
      current.op = domain::DomainOp::kCurrent;
      auto step = managed_domain_step(std::move(current), policy.persist_callback, request_id, context, deadline);
      if (!step.ok()) {
        attempt_error = step.error();
      } else if (!step.value().domain) {
        attempt_error = ClientError{std::string(codes::kInvalidEndpoint), std::string(kNoAvailableDomain)};
      } else {
        attempt_domain = *step.value().domain;
        copy.url = endpoint_of_domain(attempt_domain);
      }
    }
    if (!attempt_error && policy.prepare_callback) {
      auto dns_options = prepare_step(options, copy.url, context, deadline);
      if (dns_options.ok()) {
        copy.dns = std::move(dns_options).value();
      } else {
        attempt_error = dns_options.error();
      }
    }
    if (!attempt_error) {
      auto left = remaining_timeout(deadline);
      if (!left.ok()) {
        attempt_error = client_error(left.error());
      } else {
        copy.timeout_ms = left.value();
        if (copy.connect_timeout_ms && *copy.connect_timeout_ms > left.value()) copy.connect_timeout_ms = left.value();
      }
    }
    if (prepare_op) finish_step_with_error(std::move(*prepare_op), attempt_error);

    RequestResult result;
    if (attempt_error) {
      result = fail_with(request_id, *attempt_error);
    } else {
      auto scope = attempt_scope(trace, attempt, copy);
      result = send_rpc_attempt(std::move(copy), attempt_context(context), scope, attempt);
    }
    finish_api_operation_with_result(std::move(attempt_step), result, {});

    if (result.ok || !result.error || result.error->kind != ApiErrorKind::kNetwork) return result;
    if (result.error->code == codes::kRequestCancelled) return result;

    const bool retry = attempt <= policy.count && options.method != kNoRedirectMethod &&
                       result.error->code != std::optional<std::string>(std::string(codes::kCallbackFailed));
    Json notice = Json::object();
    notice["kind"] = "networkError";
    notice["requestId"] = request_id ? Json(*request_id) : Json(nullptr);
    notice["method"] = options.method;
    notice["domain"] = attempt_domain;
    notice["response"] = to_json(result, RequestResultWriting{.details_always = true});
    notice["retryAttempt"] = retry ? Json(attempt) : Json(nullptr);
    emit_request_step(context, std::move(notice));
    if (!retry) return result;

    if (policy.managed_domains) {
      const std::uint64_t wait_ms = std::max<std::uint64_t>(attempt_timeout, 5'000);
      const SteadyTime failover_deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
      auto failover_step =
          begin_api_operation(trace, attempt, DiagnosticPhase::domain_failover, request_descriptor(wait_ms, std::nullopt, attempt_domain));
      domain::DomainCommand failure;
      failure.op = domain::DomainOp::kNetworkFailure;
      failure.domain = attempt_domain;
      auto failover =
          managed_domain_step(std::move(failure), policy.persist_callback, request_id, context, failover_deadline);
      if (!failover.ok()) {
        finish_step_with_error(std::move(failover_step), failover.error());
        return fail_with(request_id, failover.error());
      }
      DiagnosticEventFields fields;
      if (failover.value().domain) fields.domain_changed = *failover.value().domain != attempt_domain;
      finish_api_operation(std::move(failover_step), DiagnosticOutcome::success, std::move(fields));
      if (!failover.value().domain) return result;
    }

    const std::uint64_t delay = retry_delay_ms(policy, attempt - 1);
    if (delay == 0) continue;
    DiagnosticEventFields delay_fields;
    delay_fields.retry_delay_ms = delay;
    auto wait_step = begin_api_operation(trace, attempt, DiagnosticPhase::retry_wait, std::move(delay_fields));
    auto runtime = request_runtime();
    if (!runtime.ok()) {
      finish_step_with_error(std::move(wait_step), client_error(runtime.error()));
      return fail_with(request_id, client_error(runtime.error()));
    }
    const SteadyTime wake_at = Clock::now() + std::chrono::milliseconds(delay);
    BoundedOperation<std::monostate> sleeping{
        [wake_at]() -> std::optional<std::monostate> {
          if (Clock::now() >= wake_at) return std::monostate{};
          return std::nullopt;
        },
        [wake_at]() -> asio::awaitable<std::monostate> {
          asio::steady_timer timer(co_await asio::this_coro::executor, wake_at);
          co_await timer.async_wait(asio::use_awaitable);
          co_return std::monostate{};
        }};
    auto slept = block_on_result(**runtime, wait_bounded(std::move(sleeping), context.cancellation_token(),
                                                  wake_at + std::chrono::seconds(1)));
    if (!slept.ok()) {
      finish_step_with_error(std::move(wait_step), slept.error());
      return fail_with(request_id, slept.error());
    }
    finish_step_with_error(std::move(wait_step), std::nullopt);
  }
}

// ---- execute_request -----------------------------------------------------------------------

RequestResult execute_request(JsonRpcRequestOptions options, PreparedRequest& request) {
  const std::optional<std::string> request_id = options.request_id;
  if (dns::trimmed_non_empty(request_id) != request.reserved_request_id()) {
    return fail_with(request_id, codes::kInvalidArgument, "Request reservation mismatch");
  }
  ManagedReservation* reservation = nullptr;
  if (!options.use_client_config) {
    if (!std::holds_alternative<std::monostate>(request.managed)) {
      return fail_with(request_id, codes::kInvalidArgument, "Managed reservation mismatch");
    }
    const bool slot_filled = !std::holds_alternative<std::monostate>(request.common_params);
    if (slot_filled != options.use_common_params) {
      return fail_with(request_id, codes::kInvalidArgument, "Common parameters reservation mismatch");
    }
    if (options.use_common_params && options.base_params) {
      return fail_with(request_id, codes::kInvalidArgument, "useCommonParams and baseParams are mutually exclusive");
    }
    if (const auto* refused = std::get_if<ClientError>(&request.common_params)) return fail_with(request_id, *refused);
    if (const auto* grant = std::get_if<CommonParamsGrant>(&request.common_params)) {
      options.base_params = *grant->params;
    }
  } else {
    if (std::holds_alternative<std::monostate>(request.managed)) {
      return fail_with(request_id, codes::kInvalidArgument, "Missing managed reservation");
    }
    if (const auto* refused = std::get_if<ClientError>(&request.managed)) return fail_with(request_id, *refused);
    reservation = request.managed_reservation();
    const EffectivePolicy& policy = reservation->policy;
    options.url.clear();
    options.timeout_ms = policy.timeout_ms;
    options.connect_timeout_ms = policy.connect_timeout_ms;
    options.transport = policy.transport;
    RetryPolicy retry = policy.retry;
    retry.prepare_callback = policy.prepare_callback;
    retry.persist_callback = policy.persist_callback;
    retry.managed_domains = true;
    options.retry = retry;
    if (reservation->executed.exchange(true)) {
      return fail_with(request_id, codes::kInvalidArgument, "Managed request has already executed");
    }
    auto slot = wait_for_execution_slot(request, request_id);
    if (!slot.ok()) return fail_with(request_id, slot.error());
    if (auto params = reservation->lease_params()) options.base_params = *params;
  }

  TraceHandle trace = start_trace(options);
  RequestResult result;
  if (!options.retry) {
    const std::uint64_t timeout = request_timeout_ms(options.timeout_ms);
    auto step = begin_api_operation(trace, 1, DiagnosticPhase::request_attempt,
                                    request_descriptor(timeout, options.connect_timeout_ms, options.url));
    auto scope = attempt_scope(trace, 1, options);
    result = send_rpc_attempt(options, attempt_context(request), scope, 1);
    finish_api_operation_with_result(std::move(step), result, {});
  } else {
    result = run_with_retry(std::move(options), request, trace);
  }
  finish_api_diagnostic_trace(trace, result);

  if (request.attempt_cancelled()) result = fail_with(request_id, "request_cancelled", "Request cancelled");
  if (reservation != nullptr) release_reservation(reservation->reservation_id);
  return result;
}

// ---- Internal requests --------------------------------------------------------------------

namespace {

Result<std::string> new_uuid_text() {
  VX_ASSIGN_OR_RETURN(auto uuid, random_uuid_v4());
  return format_uuid(uuid);
}

}  // namespace

Result<std::unique_ptr<PreparedInternalRpc>, RequestResult> prepare_internal_rpc(std::string_view method, Json params,
                                                                                 InternalRpcOptions internal) {
  // A failed random source is its own failure, as everywhere else in the
  // client (the client id, the common parameters' generation): the request
  // options were never at fault.
  std::optional<std::string> request_id = internal.request_id;
  if (!request_id) {
    auto fresh = new_uuid_text();
    if (!fresh.ok()) return fail_with(std::nullopt, fresh.error().code, fresh.error().message);
    request_id = std::move(fresh).value();
  }
  auto operation_id = new_uuid_text();
  if (!operation_id.ok()) return fail_with(request_id, operation_id.error().code, operation_id.error().message);
  Json document = Json::object();
  document["requestId"] = *request_id;
  document["diagnosticOperationId"] = *operation_id;
  document["url"] = "";
  document["method"] = std::string(method);
  document["params"] = std::move(params);
  document["useClientConfig"] = true;
  document["useCommonParams"] = true;
  auto read = read_request_options_value(document);
  if (!read.ok()) return fail_with(request_id, codes::kInvalidArgument, read.error().message);
  JsonRpcRequestOptions options = std::move(read).value();
  options.client_overrides = std::move(internal.client_overrides);
  options.request_class = internal.request_class;
  auto request = admit_request(options);
  if (const auto* refused = std::get_if<ClientError>(&request->managed)) return fail_with(request_id, *refused);
  auto rpc = std::make_unique<PreparedInternalRpc>();
  rpc->request = std::move(request);
  rpc->options = std::move(options);
  return rpc;
}

std::string failure_text(const RequestResult& result) {
  if (!result.error) return std::string(kApiRequestFailed);
  // A network error's message is the generic text; its own words are its cause.
  const auto& details = result.error->details;
  if (details && details->is_object()) {
    auto cause = details->find("causeMessage");
    if (cause != details->end() && cause->is_string()) return cause->get<std::string>();
  }
  return result.error->message;
}

RequestResult ApiSourceRequest::execute() {
  JsonRpcRequestOptions copy = rpc_->options;
  return execute_request(std::move(copy), *rpc_->request);
}

void ApiSourceRequest::abort() { abort_request(*rpc_->request); }

Result<std::unique_ptr<ApiSourceRequest>, std::string> make_api_source_request(std::string_view method, Json params) {
  auto prepared = prepare_internal_rpc(method, std::move(params), InternalRpcOptions{});
  if (!prepared.ok()) {
    const auto& error = prepared.error().error;
    return error ? error->message : std::string(kApiRequestFailed);
  }
  return std::make_unique<ApiSourceRequest>(std::move(prepared).value());
}

namespace {

asio::awaitable<domain::DomainResult<std::vector<std::string>>> refresh_from_api(std::string method, Json params,
                                                                                 async::CancellationToken stop) {
  auto made = make_api_source_request(method, std::move(params));
  if (!made.ok()) co_return domain::Failure{made.error()};
  std::shared_ptr<ApiSourceRequest> request = std::move(made).value();
  auto [sender, receiver] = async::make_one_shot<RequestResult>();
  // The request blocks its thread on the runtime, so it cannot run on one.
  std::thread([request, reply = std::move(sender)]() mutable {
    ::pthread_setname_np(::pthread_self(), "api-source");
    try {
      (void)reply.send(request->execute());
    } catch (...) {
      // The answer could not be read (memory ran out): the reply goes unsent,
      // which the refresh takes as a failed request, and the program goes on.
    }
  }).detach();
  // The answer and the stop ready at one wake-up: neither is favoured.
  // Named before the co_await: GCC 12 destroys such temporaries twice.
  std::function<bool()> stopped = [stop]() { return stop.is_cancelled(); };
  auto stopping = stop.wait();
  auto raced = co_await async::race_fair(receiver, std::move(stopping), std::move(stopped));
  if (!raced) {
    request->abort();
    co_return domain::Failure{std::string(codes::kRequestCancelled)};
  }
  auto result = std::move(*raced);
  if (!result) co_return domain::Failure{std::string(kApiRequestFailed)};
  if (!result->ok || !result->result) co_return domain::Failure{failure_text(*result)};
  co_return domain::json_string_list(*result->result);
}

}  // namespace

domain::ApiSourceRequest api_source_refresh(std::string method, Json params) {
  return [method = std::move(method), params = std::move(params)](async::CancellationToken stop) {
    return refresh_from_api(method, params, std::move(stop));
  };
}

}  // namespace vx::api::client
