// The direct egress stage: a request that must leave through the physical
// interface while the tunnel is up.
#include <mutex>

#include "api/request/internal/pipeline.h"
#include "common/ip_text.h"
#include "common/saturating_time.h"
#include "common/utf8.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/http.h"
#include "net/egress/route_state.h"

namespace vx::api {

using internal::invalid_option;

namespace {

namespace asio = boost::asio;
constexpr std::uint64_t kDefaultTimeoutMs = 60'000;

bool is_fake_ip(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const auto bytes = address.to_v4().to_bytes();
  return bytes[0] == 198 && (bytes[1] & 0xfe) == 18;
}

bool same_host(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

}  // namespace

namespace internal {

std::string_view egress_error_kind_word(egress::IoErrorKind kind) {
  using K = egress::IoErrorKind;
  switch (kind) {
    case K::not_found: return "not_found";
    case K::permission_denied: return "permission_denied";
    case K::connection_refused: return "connection_refused";
    case K::connection_reset: return "connection_reset";
    case K::connection_aborted: return "connection_aborted";
    case K::addr_in_use: return "addr_in_use";
    case K::addr_not_available: return "addr_not_available";
    case K::would_block: return "would_block";
    case K::invalid_input: return "invalid_input";
    case K::invalid_data: return "invalid_data";
    case K::timed_out: return "timed_out";
    case K::interrupted: return "interrupted";
    case K::unexpected_eof: return "unexpected_eof";
    case K::broken_pipe: return "broken_pipe";
    default: return "other";
  }
}

}  // namespace internal

namespace {

DiagnosticPhase phase_of(egress::EgressStage stage) {
  using S = egress::EgressStage;
  switch (stage) {
    case S::dns_lookup: return DiagnosticPhase::dns_lookup;
    case S::tcp_connect: return DiagnosticPhase::tcp_connect;
    case S::tls_handshake: return DiagnosticPhase::tls_handshake;
    case S::http_send: return DiagnosticPhase::http_send;
    case S::response_headers: return DiagnosticPhase::response_headers;
    case S::response_body: return DiagnosticPhase::response_body;
    case S::first_body_chunk: return DiagnosticPhase::first_body_chunk;
  }
  return DiagnosticPhase::native_request;
}

DiagnosticOutcome outcome_of(egress::EgressStageResult result) {
  using R = egress::EgressStageResult;
  switch (result) {
    case R::begun: return DiagnosticOutcome::begin;
    case R::succeeded: return DiagnosticOutcome::success;
    case R::failed: return DiagnosticOutcome::failed;
    case R::timed_out: return DiagnosticOutcome::timeout;
  }
  return DiagnosticOutcome::begin;
}

// One connection event of the direct egress client as a trace event.
DiagnosticEventFields observer_fields(const egress::EgressEvent& e, const RequestDiagnosticsContext& context) {
  DiagnosticEventFields f;
  if (e.error_kind) f.error_kind = internal::egress_error_kind_word(*e.error_kind);
  if (e.os_error_domain != egress::OsErrorDomain::none) {
    f.error_domain = e.os_error_domain == egress::OsErrorDomain::windows ? diagnostics::OsErrorDomain::win32
                                                                         : diagnostics::OsErrorDomain::posix;
    f.error_code = e.os_error_code;
  }
  if (e.candidate) {
    f.candidate_address = *e.candidate;
    f.ip_family = e.candidate->is_v4() ? IpFamily::ipv4 : IpFamily::ipv6;
  }
  f.dns_response_code = e.dns_rcode;
  f.interface_index = e.interface_index;
  f.resolved_address_count = e.resolved_count;
  f.duration_ms = e.duration_ms;
  f.received_bytes = e.received_bytes;
  f.candidate_index = e.candidate_index;
  f.candidate_count = e.candidate_count;
  f.direct_egress_generation = e.route_generation;
  if (e.http_status) f.status_code = *e.http_status;
  f.resolver_port = e.resolver_port;
  f.domain = context.defaults.domain;
  f.connect_timeout_ms = context.defaults.connect_timeout_ms;
  f.timeout_ms = context.defaults.timeout_ms;
  f.transport_path = TransportPath::direct_egress;
  return f;
}

// Callbacks of the exchange thread, silenced once the call has ended.
struct ExchangeCallbacks {
  std::mutex mutex;
  bool ended = false;
  std::vector<std::uint8_t> body;
  bool over_ceiling = false;
  SharedProgress progress;
  DiagnosticsScope diagnostics;

  void end() {
    std::lock_guard lock(mutex);
    ended = true;
  }
};

struct EndCallbacks {
  std::shared_ptr<ExchangeCallbacks> callbacks;
  ~EndCallbacks() { callbacks->end(); }
};

}  // namespace

asio::awaitable<ApiResult<FetchResult>> send_via_direct_egress(FetchOptions options, std::vector<std::uint8_t> body,
                                                               std::optional<async::CancellationToken> token,
                                                               SharedProgress progress,
                                                               DiagnosticsScope diagnostics) {
  FetchResult result;
  result.request_id = internal::trimmed(options.request_id);
  if (internal::has_pins(options)) {
    co_return ApiError{codes::kDirectEgressUnsupported, "public-key pins are not available on the direct egress route"};
  }
  if (!egress::direct_egress_route_state().route()) {
    co_return ApiError{codes::kDirectEgressInactive, "the direct egress route is not active"};
  }
  auto url = internal::invalid_option_error(options.url);
  if (!url.ok()) co_return std::move(url).error();
  const std::string host = url->host.value_or("");

  egress::DirectHttpRequest request;
  if (const auto ip_override = internal::trimmed(options.ip_override)) {
    const auto address = parse_ip_literal(*ip_override);
    if (!address) co_return ApiError{codes::kInvalidArgument, "invalid ipOverride: not an IP address"};
    if (is_fake_ip(*address)) co_return ApiError{codes::kDnsResolveFailed, "ipOverride is a fake-ip address"};
    request.connect_address = *address;
  }
  if (options.connect_to) {
    for (const auto& text : *options.connect_to) {
      auto entry = internal::parse_connect_to_entry(text);
      if (!entry.ok()) co_return ApiError{codes::kInvalidArgument, entry.error()};
      if (!same_host(entry->host, host)) continue;
      if (const auto address = parse_ip_literal(entry->target)) {
        if (is_fake_ip(*address)) co_return ApiError{codes::kDnsResolveFailed, "connectTo target is a fake-ip address"};
        request.connect_address = *address;
      } else {
        const auto route = egress::direct_egress_route_state().route();
        if (!route) {
          co_return ApiError{codes::kDirectEgressInactive, "the direct egress route went away before the connectTo lookup"};
        }
        using Answer = Result<std::vector<egress::IpAddress>>;
        const std::string target = entry->target;
        const std::uint16_t port = route->resolver_port;
        std::optional<Answer> answer;
        // Named, not a temporary of the co_await: GCC 12 destroys such temporaries twice.
        std::function<Answer()> job = [target, port] { return egress::run_dns_forwarder_blocking(target, port); };
        try {
          answer.emplace(co_await run_blocking<Answer>(std::move(job)));
        } catch (const boost::system::system_error&) {
          throw;
        } catch (const std::exception& error) {
          co_return ApiError{codes::kDnsResolveFailed, std::string("connectTo target lookup ended abnormally: ") + error.what()};
        }
        if (!answer->ok()) {
          co_return ApiError{codes::kDnsResolveFailed, "connectTo target lookup failed: " + answer->error().message};
        }
        if ((*answer)->empty()) co_return ApiError{codes::kDnsResolveFailed, "connectTo target has no address"};
        // Not checked here: the client refuses a fake-ip destination itself.
        request.connect_address = (*answer)->front();
      }
      request.connect_port = entry->port;
      break;
    }
  }

  // The same method and header checks as the ordinary client, after the
  // route's own: nothing malformed reaches a connection.
  const std::string method = options.method.value_or("GET");
  if (!internal::is_method_token(method)) co_return invalid_option("invalid method", method);
  if (options.headers) {
    if (auto refused = internal::check_request_headers(*options.headers)) co_return *refused;
    if (auto refused = internal::check_content_length(*options.headers, body.size())) co_return *refused;
  }
  const auto encoding = internal::trimmed(options.accept_encoding);
  if (encoding && !internal::is_header_value(*encoding)) {
    co_return invalid_option("invalid header value", "accept-encoding=" + *encoding);
  }

  request.max_redirects = options.follow_redirects == false ? 0 : options.max_redirects.value_or(10);
  request.ca_pem = options.ca_cert_pem;
  request.body = std::move(body);
  request.method = method;
  request.url = options.url;
  request.timeout = saturating_milliseconds(options.timeout_ms.value_or(kDefaultTimeoutMs));
  request.http_version = options.http_version == "http1.1" || options.http_version == "http1" ? 1
                         : options.http_version == "http2"                                   ? 2
                                                                                               : 0;
  if (options.headers) {
    for (const auto& header : *options.headers) request.headers.emplace_back(header.name, header.value);
  }
  if (encoding) request.headers.emplace_back("accept-encoding", *encoding);
  request.insecure = options.allow_insecure == true;
  internal::warn_insecure(options, diagnostics::kDirectEgressPathWord);

  auto step = new_request_diagnostics(diagnostics, DiagnosticPhase::http_exchange, TransportPath::direct_egress);
  auto callbacks = std::make_shared<ExchangeCallbacks>();
  callbacks->progress = std::move(progress);
  callbacks->diagnostics = current_request_diagnostics(diagnostics);
  EndCallbacks end_callbacks{callbacks};
  egress::DirectHttpOptions exchange_options;
  if (options.connect_timeout_ms) {
    exchange_options.connect_timeout = clock_milliseconds(*options.connect_timeout_ms);
  }
  if (callbacks->progress) {
    exchange_options.progress = [callbacks](std::uint64_t received, std::uint64_t announced) {
      std::lock_guard lock(callbacks->mutex);
      if (callbacks->ended) return;
      (*callbacks->progress)(received, announced ? std::optional<std::uint64_t>(announced) : std::nullopt);
    };
  }
  if (callbacks->diagnostics) {
    exchange_options.observer = [callbacks](const egress::EgressEvent& event) {
      std::lock_guard lock(callbacks->mutex);
      if (callbacks->ended) return;
      const auto& context = *callbacks->diagnostics;
      emit_api_diagnostic_event(context.trace, context.attempt, phase_of(event.stage), outcome_of(event.result),
                                observer_fields(event, context), false);
    };
  }
  egress::BodySink sink = [callbacks](std::span<const std::uint8_t> chunk) -> Status {
    std::lock_guard lock(callbacks->mutex);
    if (callbacks->ended) return Error{"interrupted", "request ended"};
    if (callbacks->body.size() + chunk.size() > internal::kBodyCeiling) {
      callbacks->over_ceiling = true;
      return Error{"other", "response body exceeds " + std::to_string(internal::kBodyCeiling) + " bytes"};
    }
    callbacks->body.insert(callbacks->body.end(), chunk.begin(), chunk.end());
    return ok_status();
  };

  if (token) {
    // The exchange looks at the token between reads, and at least every
    // 25 ms while it waits, and gives up once it has fired.
    exchange_options.abandon = [token = *token]() { return token.is_cancelled(); };
  }
  std::optional<Result<egress::DirectHttpResponseHead>> sent;
  auto exchange = egress::async_direct_http_send(std::move(request), std::move(sink), std::move(exchange_options));
  sent.emplace(co_await std::move(exchange));
  if (token && token->is_cancelled()) {
    // An exchange that gave up for the token ends in the cancellation; one
    // that ended on its own as the token fired is drawn against it, so
    // neither is favoured.
    const bool gave_up = !sent->ok() && sent->error().message == egress::kDirectHttpAbandoned;
    if (gave_up || async::coin()) sent.reset();
  }
  callbacks->end();
  // The exchange thread touches nothing of the call from here on.
  std::vector<std::uint8_t> received;
  bool over_ceiling = false;
  {
    std::lock_guard lock(callbacks->mutex);
    received = std::move(callbacks->body);
    over_ceiling = callbacks->over_ceiling;
  }

  bool timed_out = false;
  std::optional<ApiError> failure;
  if (!sent) {
    failure = request_cancelled_error();
  } else if (!sent->ok()) {
    const Error& error = sent->error();
    failure = internal::map_egress_io_error(error, timed_out);
    if (over_ceiling) {
      failure = ApiError{codes::kResponseReadFailed,
                         "response body read failed: " +
                             internal::compose_client_error_message(error.message, error.message, options.url,
                                                                    std::nullopt)};
    }
  }
  DiagnosticEventFields fields;
  fields.received_bytes = received.size();
  DiagnosticOutcome outcome = DiagnosticOutcome::success;
  if (timed_out) {
    outcome = DiagnosticOutcome::timeout;
  } else if (failure) {
    outcome = is_timeout(*failure) ? DiagnosticOutcome::timeout
              : is_cancellation(*failure) ? DiagnosticOutcome::cancelled
                                          : DiagnosticOutcome::failed;
    fields.failure_code = api_error_code_name(failure->code);
  } else {
    fields.status_code = (**sent).status;
  }
  finish_request_diagnostics(diagnostics, step, outcome, std::move(fields));
  if (failure) co_return *failure;

  auto head = std::move(*sent).value();
  result.status = head.status;
  result.ok = head.status >= 200 && head.status <= 299;
  result.response_url = std::move(head.final_url);
  for (auto& [name, value] : head.headers) result.headers.push_back(Header{std::move(name), std::move(value)});
  result.body = std::move(received);
  co_return result;
}

}  // namespace vx::api
