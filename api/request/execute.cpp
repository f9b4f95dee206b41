// One attempt of one request: the route choice and the ordinary client's
// path (request building, send, head, body).
#include <atomic>

#include "api/request/internal/pipeline.h"
#include "common/saturating_time.h"
#include "common/utf8.h"
#include "net/egress/route_state.h"

namespace vx::api {

using internal::invalid_option;

namespace {

namespace asio = boost::asio;

// What the exchange thread hands to the request's coroutine.
struct ExchangeEvent {
  enum class Kind { head, chunk, done } kind = Kind::done;
  egress::DirectHttpResponseHead head;
  std::vector<std::uint8_t> bytes;  // a chunk, or the whole body when not streamed
  std::optional<egress::HttpClientFailure> failure;
};

struct ExchangeState {
  async::UnboundedQueue<ExchangeEvent> events;
  std::atomic<bool> cancelled{false};
};

// Ends the exchange when the request's coroutine stops waiting for it.
struct ExchangeStopper {
  std::shared_ptr<ExchangeState> state;
  ~ExchangeStopper() {
    if (state) state->cancelled.store(true);
  }
};

DiagnosticOutcome outcome_of(const ApiError& error) {
  if (is_timeout(error)) return DiagnosticOutcome::timeout;
  if (is_cancellation(error)) return DiagnosticOutcome::cancelled;
  return DiagnosticOutcome::failed;
}

DiagnosticEventFields failure_fields(const ApiError& error) {
  DiagnosticEventFields fields;
  fields.failure_code = api_error_code_name(error.code);
  return fields;
}

std::uint8_t version_preference(const std::optional<std::string>& text) {
  if (!text) return 0;
  if (*text == "http1.1" || *text == "http1") return 1;
  if (*text == "http2") return 2;
  return 0;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Starts the exchange on a blocking thread; its events arrive in order.
// Without a runtime to run it the request fails with the runtime's failure.
std::optional<ApiError> start_exchange(const std::shared_ptr<ExchangeState>& state,
                                       std::shared_ptr<egress::HttpClient> client, egress::HttpClientRequest request,
                                       bool streamed) {
  auto runtime = request_runtime();
  if (!runtime.ok()) return std::move(runtime).error();
  (*runtime)->spawn_blocking([state, client = std::move(client), request = std::move(request), streamed]() {
    std::vector<std::uint8_t> collected;
    std::uint64_t received = 0;
    egress::HttpClientCallbacks callbacks;
    callbacks.cancelled = &state->cancelled;
    callbacks.on_head = [&](const egress::DirectHttpResponseHead& head) {
      if (!streamed) {
        for (const auto& [name, value] : head.headers) {
          if (ascii_lower(name) != "content-length") continue;
          // A length is trusted for the reservation up to a ceiling only.
          if (auto announced = internal::parse_content_length(value)) {
            collected.reserve(static_cast<std::size_t>(std::min(*announced, internal::kReserveCeiling)));
          }
          break;
        }
      }
      ExchangeEvent event;
      event.kind = ExchangeEvent::Kind::head;
      event.head = head;
      state->events.push(std::move(event));
    };
    callbacks.on_body = [&](std::span<const std::uint8_t> chunk) -> Status {
      received += chunk.size();
      if (received > internal::kBodyCeiling) {
        return Error{"other", "response body exceeds " + std::to_string(internal::kBodyCeiling) + " bytes"};
      }
      if (streamed) {
        ExchangeEvent event;
        event.kind = ExchangeEvent::Kind::chunk;
        event.bytes.assign(chunk.begin(), chunk.end());
        state->events.push(std::move(event));
      } else {
        collected.insert(collected.end(), chunk.begin(), chunk.end());
      }
      return ok_status();
    };
    auto outcome = client->send(request, callbacks);
    ExchangeEvent done;
    done.kind = ExchangeEvent::Kind::done;
    if (outcome.ok()) {
      done.head = std::move(outcome).value();
      done.bytes = std::move(collected);
    } else {
      done.failure = std::move(outcome).error();
    }
    state->events.push(std::move(done));
  });
  return std::nullopt;
}

// The next event, or nothing when the token fired first; an event and the
// token ready at the same wake-up are chosen between evenly.
asio::awaitable<std::optional<ExchangeEvent>> next_event(ExchangeState& state,
                                                        const std::optional<async::CancellationToken>& token) {
  if (!token) co_return co_await state.events.receive();
  // Named before the co_await: GCC 12 destroys such temporaries twice.
  std::function<std::optional<std::optional<ExchangeEvent>>()> take_ready = [&state]() {
    auto ready = state.events.try_pop();
    return ready ? std::optional<std::optional<ExchangeEvent>>(std::move(ready)) : std::nullopt;
  };
  std::function<bool()> fired = [token]() { return token->is_cancelled(); };
  auto raced = co_await async::race_fair(state.events.receive(), std::move(take_ready), token->wait(),
                                         std::move(fired));
  if (!raced) co_return std::nullopt;
  co_return std::move(*raced);
}

// The whole body, joined in order on the exchange's thread, once the
// exchange has ended: its bytes, the transport's failure, or nothing when
// the token fired first.
asio::awaitable<std::optional<Result<std::vector<std::uint8_t>, egress::HttpClientFailure>>> collect_response_body(
    ExchangeState& state, const std::optional<async::CancellationToken>& token) {
  for (;;) {
    auto event = co_await next_event(state, token);
    if (!event) co_return std::nullopt;
    if (event->kind != ExchangeEvent::Kind::done) continue;
    if (event->failure) co_return std::move(*event->failure);
    co_return std::move(event->bytes);
  }
}

}  // namespace

asio::awaitable<ApiResult<FetchResult>> execute_http_request(FetchOptions options, std::vector<std::uint8_t> body,
                                                             std::optional<async::CancellationToken> token,
                                                             SharedProgress progress, DiagnosticsScope diagnostics) {
  if (auto cancelled = check_request_cancelled(token)) co_return *cancelled;
  if (egress::direct_egress_route_state().route()) {
    co_return co_await send_via_direct_egress(std::move(options), std::move(body), std::move(token),
                                              std::move(progress), std::move(diagnostics));
  }

  FetchResult result;
  result.request_id = internal::trimmed(options.request_id);
  const std::string method = options.method ? upper(*options.method) : "GET";

  // Malformed pins are refused at their own step: after the client's
  // overrides and the method, before the headers.
  auto pins = internal::checked_pins(options);
  std::shared_ptr<egress::HttpClient> client;
  if (!internal::has_client_overrides(options) && !internal::has_pins(options)) {
    auto shared = internal::shared_http_client();
    if (!shared.ok()) co_return std::move(shared).error();
    client = std::move(shared).value();
  } else {
    std::vector<std::string> checked;
    if (pins.ok()) checked = pins.value();
    auto dedicated = co_await internal::build_dedicated_client(options, std::move(checked));
    if (!dedicated.ok()) co_return std::move(dedicated).error();
    client = std::move(dedicated).value();
  }
  if (!internal::is_method_token(method)) co_return invalid_option("invalid method", method);
  if (!pins.ok()) co_return std::move(pins).error();

  egress::HttpClientRequest request;
  request.method = method;
  request.url = options.url;
  if (options.timeout_ms) {
    request.timeout = saturating_milliseconds(*options.timeout_ms);
  }
  request.http_version = version_preference(options.http_version);
  // The client's default header, then "accept-encoding", then the caller's
  // headers, each name replacing what came before it.
  std::vector<Header> headers{{"accept", "*/*"}};
  bool broken_encoding = false;
  if (const auto encoding = internal::trimmed(options.accept_encoding)) {
    broken_encoding = !internal::append_accept_encoding(headers, *encoding);
  }
  if (options.headers) {
    if (auto refused = internal::check_request_headers(*options.headers)) co_return *refused;
    if (auto refused = internal::check_content_length(*options.headers, body.size())) co_return *refused;
    std::vector<Header> merged;
    for (const auto& header : *options.headers) {
      std::string name = ascii_lower(header.name);
      auto same = std::find_if(merged.begin(), merged.end(), [&](const Header& h) { return h.name == name; });
      if (same != merged.end()) {
        same->value = header.value;
      } else {
        merged.push_back({std::move(name), header.value});
      }
    }
    std::erase_if(headers, [&](const Header& h) {
      return std::any_of(merged.begin(), merged.end(), [&](const Header& m) { return m.name == h.name; });
    });
    headers.insert(headers.end(), merged.begin(), merged.end());
  }
  for (auto& header : headers) request.headers.emplace_back(std::move(header.name), std::move(header.value));
  request.body = std::move(body);

  if (auto cancelled = check_request_cancelled(token)) co_return *cancelled;
  internal::warn_insecure(options, diagnostics::kHttpClientPathWord);

  // Send, until the response head.
  auto send_step = new_request_diagnostics(diagnostics, DiagnosticPhase::http_send, TransportPath::http_client);
  auto close_send = [&](const ApiError& error) {
    finish_request_diagnostics(diagnostics, send_step, outcome_of(error), failure_fields(error));
    return error;
  };
  if (broken_encoding) {
    co_return close_send(ApiError{codes::kRequestBuildFailed,
                                  "request could not be built: " +
                                      internal::compose_client_error_message("invalid accept-encoding value",
                                                                             "invalid accept-encoding value",
                                                                             options.url, std::nullopt)});
  }
  const bool streamed = progress != nullptr;
  auto state = std::make_shared<ExchangeState>();
  ExchangeStopper stopper{state};
  if (auto failed = start_exchange(state, std::move(client), std::move(request), streamed)) {
    co_return close_send(*failed);
  }

  auto first = co_await next_event(*state, token);
  if (!first) co_return close_send(request_cancelled_error());
  if (first->kind == ExchangeEvent::Kind::done && first->failure) {
    co_return close_send(internal::map_client_send_error(*first->failure));
  }
  finish_request_diagnostics(diagnostics, send_step, DiagnosticOutcome::success, {});

  // The head.
  const egress::DirectHttpResponseHead& head = first->head;
  DiagnosticEventFields head_fields;
  head_fields.status_code = head.status;
  head_fields.transport_path = TransportPath::http_client;
  record_request_event(diagnostics, DiagnosticPhase::response_headers, DiagnosticOutcome::success,
                       std::move(head_fields));
  result.status = head.status;
  result.ok = head.status >= 200 && head.status <= 299;
  if (auto phrase = internal::reason_phrase(head.status)) result.status_text = std::string(*phrase);
  result.response_url = head.final_url;
  result.headers = internal::response_headers(head.headers);
  std::optional<std::uint64_t> announced;
  for (const auto& header : result.headers) {
    if (header.name == "content-length") {
      announced = internal::parse_content_length(header.value);
      break;
    }
  }

  // The body.
  auto body_step = new_request_diagnostics(diagnostics, DiagnosticPhase::response_body, TransportPath::http_client);
  auto close_body = [&](const ApiError& error, std::optional<std::uint64_t> received) {
    auto fields = failure_fields(error);
    fields.received_bytes = received;
    finish_request_diagnostics(diagnostics, body_step,
                               is_cancellation(error) ? DiagnosticOutcome::cancelled : outcome_of(error),
                               std::move(fields));
    return error;
  };
  if (first->kind == ExchangeEvent::Kind::done) {
    // The exchange ended with its head: the body came whole (or there is none).
    result.body = std::move(first->bytes);
    DiagnosticEventFields fields;
    fields.received_bytes = result.body.size();
    finish_request_diagnostics(diagnostics, body_step, DiagnosticOutcome::success, std::move(fields));
    co_return result;
  }
  if (streamed) {
    std::uint64_t received = 0;
    result.body.reserve(static_cast<std::size_t>(std::min(announced.value_or(8192), internal::kReserveCeiling)));
    for (;;) {
      // A fired token wins over a chunk that is ready.
      if (token && token->is_cancelled()) co_return close_body(request_cancelled_error(), received);
      auto event = co_await next_event(*state, token);
      if (!event || (token && token->is_cancelled())) co_return close_body(request_cancelled_error(), received);
      if (event->kind == ExchangeEvent::Kind::chunk) {
        result.body.insert(result.body.end(), event->bytes.begin(), event->bytes.end());
        received += event->bytes.size();
        (*progress)(received, announced);
        continue;
      }
      if (event->kind != ExchangeEvent::Kind::done) continue;
      if (event->failure) co_return close_body(internal::map_body_read_error(*event->failure), received);
      DiagnosticEventFields fields;
      fields.received_bytes = received;
      finish_request_diagnostics(diagnostics, body_step, DiagnosticOutcome::success, std::move(fields));
      co_return result;
    }
  }
  auto collecting = collect_response_body(*state, token);
  auto collected = co_await std::move(collecting);
  if (!collected) co_return close_body(request_cancelled_error(), std::nullopt);
  if (!collected->ok()) co_return close_body(internal::map_body_read_error(collected->error()), std::nullopt);
  result.body = std::move(collected->value());
  DiagnosticEventFields fields;
  fields.received_bytes = result.body.size();
  finish_request_diagnostics(diagnostics, body_step, DiagnosticOutcome::success, std::move(fields));
  co_return result;
}

}  // namespace vx::api
