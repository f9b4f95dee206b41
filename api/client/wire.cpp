// One JSON-RPC attempt: body, headers, the POST through the request layer,
// and the decoding of the answer.
#include "api/client/wire.h"

#include <chrono>

#include "api/client/results.h"
#include "api/client/transport.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/url.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "net/dns/dns.h"

namespace vx::api::client {

namespace {

constexpr std::string_view kJsonMediaType = "application/json";
// The encrypted body is base64 text, and so is the encrypted answer.
constexpr std::string_view kEncryptedMediaType = "text/plain";
constexpr std::size_t kSnippetCharacters = 200;

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ascii_nocase(h.name, name)) return true;
  }
  return false;
}

std::optional<std::string_view> header_value(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equals_ascii_nocase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view trim_leading_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

bool is_success_status(std::optional<std::uint16_t> status) { return status && *status >= 200 && *status <= 299; }

bool looks_like_html(std::string_view trimmed, const std::vector<Header>& headers) {
  if (const auto type = header_value(headers, "Content-Type")) {
    if (ascii_lower(*type).find("text/html") != std::string::npos) return true;
  }
  return !trimmed.empty() && trimmed.front() == '<';
}

// Details every decoding failure carries: what came back.
nlohmann::ordered_json answer_details(const FetchResult& response, std::string_view body) {
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["status"] = response.status ? nlohmann::ordered_json(*response.status) : nlohmann::ordered_json(nullptr);
  const auto type = header_value(response.headers, "Content-Type");
  details["contentType"] = type ? nlohmann::ordered_json(utf8_lossy(*type)) : nlohmann::ordered_json(nullptr);
  details["snippet"] = text_snippet(body);
  return details;
}

RequestError http_status_error(nlohmann::ordered_json details) {
  return request_error(ApiErrorKind::kHttp, std::string(kGenericNetworkMessage), "request_failed",
                       std::move(details));
}

RequestError invalid_envelope(nlohmann::ordered_json details, std::string_view reason) {
  details["reason"] = std::string(reason);
  RequestError error = request_error(ApiErrorKind::kFormat, std::string(kNonJsonMessage), "response_decode_failed",
                                     std::move(details));
  error.format_kind = "invalid_jsonrpc";
  return error;
}

}  // namespace

std::string jsonrpc_call_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  auto uuid = random_uuid_v4();
  Uuid bytes = uuid.ok() ? uuid.value() : Uuid{};
  return std::to_string(seconds) + "-" + format_uuid(bytes);
}

nlohmann::ordered_json build_jsonrpc_body(const std::optional<JsonObject>& base_params, const JsonObject& params,
                                          std::string_view method, std::string_view call_id) {
  nlohmann::ordered_json merged = base_params ? *base_params : JsonObject::object();
  for (const auto& [key, value] : params.items()) merged[key] = value;  // ordered_json keeps an existing key's place
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = std::move(merged);
  body["id"] = std::string(call_id);
  return body;
}

void add_default_headers(std::vector<Header>& headers, bool encrypted) {
  const std::string_view media = encrypted ? kEncryptedMediaType : kJsonMediaType;
  const std::pair<std::string_view, std::string_view> defaults[] = {
      {"Accept", media}, {"Content-Type", media}, {"User-Agent", kUserAgent}};
  for (const auto& [name, value] : defaults) {
    if (!has_header(headers, name)) headers.push_back(Header{std::string(name), std::string(value)});
  }
}

FetchOptions build_attempt_request(const JsonRpcRequestOptions& options, std::vector<Header> headers) {
  FetchOptions fetch;
  fetch.url = options.url;
  fetch.method = "POST";
  fetch.headers = std::move(headers);
  fetch.request_id = dns::trimmed_non_empty(options.request_id ? std::optional<std::string_view>(*options.request_id)
                                                               : std::nullopt);
  fetch.timeout_ms = request_timeout_ms(options.timeout_ms);
  fetch.connect_timeout_ms = options.connect_timeout_ms;
  fetch.follow_redirects = options.method == kNoRedirectMethod ? std::optional<bool>(false) : options.follow_redirects;
  fetch.allow_insecure = options.allow_insecure;
  fetch.max_redirects = options.max_redirects;
  fetch.ca_cert_pem = options.ca_cert_pem;
  fetch.pinned_public_keys = options.pinned_public_keys;
  fetch.ip_override = options.ip_override;
  fetch.connect_to = options.connect_to;
  fetch.http_version = options.http_version;
  fetch.accept_encoding = options.accept_encoding;
  fetch.dns = options.dns;
  return fetch;
}

RequestResult send_rpc_attempt(JsonRpcRequestOptions options, const AttemptContext& context,
                               const DiagnosticsScope& diagnostics, std::uint32_t attempt) {
  const auto trimmed_id =
      dns::trimmed_non_empty(options.request_id ? std::optional<std::string_view>(*options.request_id) : std::nullopt);
  const std::string call_id = jsonrpc_call_id();
  RequestResult result;
  result.request_id = trimmed_id ? *trimmed_id : call_id;
  auto fail = [&](std::string_view code, std::string_view cause) {
    result.error = transport_error(code, cause, options.url);
    return result;
  };

  if (trimmed_id != context.reserved_request_id) return fail(kReservationMismatchCode, kReservationMismatchCause);
  std::string url_failure;
  const auto url = parse_url(options.url, &url_failure);
  if (!url) return fail("invalid_endpoint", url_failure);
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty()) {
    return fail("invalid_endpoint", kInvalidEndpointCause);
  }
  if (auto cancelled = check_request_cancelled(context.token)) return fail(cancelled->code, cancelled->message);

  const std::string body_text =
      build_jsonrpc_body(options.base_params, options.params, options.method, call_id)
          .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const bool encrypted = options.transport == Transport::kEncrypted;
  std::string payload = body_text;
  if (encrypted) {
    auto sealed = encrypt_payload(body_text, payload_secrets());
    if (!sealed.ok()) return fail("encrypt_failed", sealed.error().message);
    payload = std::move(sealed).value();
  }
  std::vector<Header> headers = options.headers.value_or(std::vector<Header>{});
  add_default_headers(headers, encrypted);
  FetchOptions fetch = build_attempt_request(options, std::move(headers));

  auto runtime = request_runtime();
  if (!runtime.ok()) return fail(runtime.error().code, runtime.error().message);

  RequestDiagnosticsContext scope = diagnostics.value_or(RequestDiagnosticsContext{});
  scope.attempt = attempt;
  std::vector<std::uint8_t> body(payload.begin(), payload.end());
  // Arguments by value: the coroutine outlives nothing of this frame, but
  // its parameters are its own.
  std::optional<ApiResult<FetchResult>> sent;
  try {
    sent = block_on(**runtime, [](RequestDiagnosticsContext scope, FetchOptions fetch, std::vector<std::uint8_t> body,
                                  std::string url, std::optional<async::CancellationToken> token)
                                   -> boost::asio::awaitable<std::optional<ApiResult<FetchResult>>> {
      co_return co_await send_with_request_dns(std::move(scope), std::move(fetch), std::move(body), std::move(url),
                                               std::move(token));
    }(std::move(scope), std::move(fetch), std::move(body), options.url, context.token));
  } catch (const std::exception& e) {
    // The loop exists by now: a fault of the exchange fails the request.
    return fail(codes::kRequestFailed, e.what());
  }
  if (!sent) return fail(codes::kRequestFailed, "request ended without an outcome");
  if (!sent->ok()) return fail(sent->error().code, sent->error().message);

  const FetchResult& response = sent->value();
  result.status = response.status;
  result.response_url = response.response_url;
  RpcOutcome outcome = decode_rpc_response(response, options.transport, options.method, call_id, options.url);
  if (auto* value = std::get_if<nlohmann::ordered_json>(&outcome)) {
    result.ok = true;
    result.result = std::move(*value);
  } else {
    result.error = std::move(std::get<RequestError>(outcome));
  }
  return result;
}

RpcOutcome decode_rpc_response(const FetchResult& response, Transport transport, std::string_view /*method*/,
                               std::string_view call_id, std::string_view url) {
  if (!response.status) {
    return transport_error(response.error_code ? std::string_view(*response.error_code) : codes::kResponseReadFailed,
                           response.error_message ? std::string_view(*response.error_message) : "no response", url);
  }
  const std::string_view raw(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  const std::string_view trimmed = trim_leading_white_space(raw);
  const bool encrypted = transport == Transport::kEncrypted;

  if (looks_like_html(trimmed, response.headers)) {
    return request_error(ApiErrorKind::kHttp, std::string(kGenericNetworkMessage),
                         std::string(encrypted ? codes::kNonEncryptedHtml : codes::kPlainTransportHtml),
                         answer_details(response, raw));
  }

  std::string text(raw);
  // An encrypted call may still get a plain JSON answer (a gateway's error).
  if (encrypted && !looks_like_json(trimmed)) {
    std::string_view cipher_text = trimmed;
    while (!cipher_text.empty() && (cipher_text.back() == ' ' || cipher_text.back() == '\n' ||
                                    cipher_text.back() == '\r' || cipher_text.back() == '\t')) {
      cipher_text.remove_suffix(1);
    }
    // A body that cannot be decoded is reported as such whatever the status,
    // as a text that is not JSON is: the status stays in the details.
    auto cipher = base64_decode(cipher_text);
    if (!cipher.ok() || cipher.value().empty()) {
      RequestError error = request_error(ApiErrorKind::kFormat, std::string(kNonJsonMessage),
                                         std::string(codes::kCipherTextInvalid), answer_details(response, raw));
      error.format_kind = "cipher_text_invalid";
      return error;
    }
    auto plain = decrypt_payload(cipher.value(), payload_secrets());
    if (!plain.ok()) {
      return decrypt_failed_error(plain.error().message, answer_details(response, raw));
    }
    text = std::move(plain).value();
  }

  json::JsonReaderOptions reader_options;
  reader_options.null_name = "null";
  // Numbers past their kinds are kept as the server wrote them: the result
  // goes on to the bundle, and an infinity would be written as null there.
  reader_options.numerals_in_values = json::NumeralsInValues::kAsWritten;
  auto parsed = json::parse_json_document(text, reader_options);
  RpcOutcome outcome;
  if (!parsed.ok()) {
    json::JsonReader again(text, reader_options);
    nlohmann::ordered_json ignored;
    if (again.read_value(ignored)) (void)again.finish();
    const json::JsonError fault = again.failed() ? again.error() : json::JsonError{parsed.error().message, 0, 0};
    // A JSON answer nested deeper than the reader goes is still JSON: it is
    // an answer this client cannot read, named by its depth, not a page.
    if (!json::is_json_text(text)) {
      // A text that is not JSON is reported as such whatever the status: the
      // status stays in the details.
      return non_json_error(answer_details(response, text), fault);
    }
    outcome = invalid_envelope(answer_details(response, text), fault.text());
  } else {
    outcome = check_rpc_envelope(parsed.value(), call_id, answer_details(response, text));
  }
  if (!is_success_status(response.status)) {
    const auto* error = std::get_if<RequestError>(&outcome);
    if (error == nullptr || error->kind != ApiErrorKind::kBusiness) {
      return http_status_error(answer_details(response, text));
    }
  }
  return outcome;
}

RpcOutcome check_rpc_envelope(const nlohmann::ordered_json& body, std::string_view call_id,
                              const nlohmann::ordered_json& details) {
  if (!body.is_object()) return invalid_envelope(details, "not an object");
  const auto version = body.find("jsonrpc");
  if (version == body.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return invalid_envelope(details, "jsonrpc is not \"2.0\"");
  }
  const auto result = body.find("result");
  const auto error = body.find("error");
  if ((result == body.end()) == (error == body.end())) {
    return invalid_envelope(details, "not exactly one of result and error");
  }
  const auto id = body.find("id");
  const bool id_matches = id != body.end() && id->is_string() && id->get_ref<const std::string&>() == call_id;
  // A server that could not read the call answers an error with a null id.
  const bool null_id_error = error != body.end() && id != body.end() && id->is_null();
  if (!id_matches && !null_id_error) return invalid_envelope(details, "id is not the call's");
  if (result != body.end()) return *result;

  if (!error->is_object()) return invalid_envelope(details, "error is not an object");
  const auto code = error->find("code");
  const auto message = error->find("message");
  const auto number = code != error->end() ? json::kept_numeral(*code) : std::nullopt;
  if (code == error->end() || (!code->is_number() && !number) || message == error->end() || !message->is_string()) {
    return invalid_envelope(details, "error lacks a numeric code or a message");
  }
  const auto data = error->find("data");
  RequestError business = request_error(ApiErrorKind::kBusiness, message->get<std::string>(), std::nullopt,
                                        data != error->end() ? *data : nlohmann::ordered_json(nullptr));
  // Past the double range the code is infinite, and written as null.
  business.business_code = number ? number->f : code->get<double>();
  return business;
}

std::string text_snippet(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  std::string out;
  std::size_t characters = 0;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size() && characters < kSnippetCharacters;) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (is_unicode_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++characters == kSnippetCharacters) break;
    }
    append_utf8(out, cp);
    ++characters;
  }
  return out;
}

bool looks_like_json(std::string_view text) { return !text.empty() && (text.front() == '[' || text.front() == '{'); }

}  // namespace vx::api::client
