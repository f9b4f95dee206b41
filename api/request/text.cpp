// Small texts of the executor: option checks, connect-to entries, response
// lengths, reason phrases, header values, redaction and failure messages.
#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "api/request/internal/pipeline.h"
#include "common/crypto.h"
#include "common/ip_text.h"
#include "common/log.h"
#include "common/utf8.h"

namespace vx::api::internal {

ApiError invalid_option(std::string_view lead, std::string_view detail) {
  std::string message(lead);
  message += ": ";
  message += detail;
  return ApiError{codes::kInvalidArgument, std::move(message)};
}

ApiResult<Url> invalid_option_error(std::string_view url_text) {
  std::string reason;
  auto url = parse_url(url_text, &reason);
  if (!url) return invalid_option("invalid url", reason);
  return std::move(*url);
}

ApiResult<std::string> text_option_or_error(std::optional<std::string> value) {
  if (!value) return ApiError{codes::kInvalidArgument, "invalid url: the URL has no host"};
  return std::move(*value);
}

ApiResult<std::uint16_t> number_option_or_error(std::optional<std::uint16_t> value) {
  if (!value) return ApiError{codes::kInvalidArgument, "invalid url: the URL has no port"};
  return *value;
}

ApiResult<IpAddress> pair_option_or_error(std::optional<IpAddress> value) {
  if (!value) return ApiError{codes::kInvalidArgument, "invalid ipOverride: not an IP address"};
  return *value;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  return dns::trimmed_non_empty(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

bool has_client_overrides(const FetchOptions& o) {
  return o.connect_timeout_ms.has_value() || o.follow_redirects == false || o.max_redirects.has_value() ||
         o.allow_insecure == true || trimmed(o.ca_cert_pem).has_value() || trimmed(o.ip_override).has_value() ||
         (o.connect_to && !o.connect_to->empty());
}

bool has_pins(const FetchOptions& o) {
  if (!o.pinned_public_keys) return false;
  return std::any_of(o.pinned_public_keys->begin(), o.pinned_public_keys->end(),
                     [](const std::string& pin) { return !trim_unicode_white_space(pin).empty(); });
}

ApiResult<std::vector<std::string>> checked_pins(const FetchOptions& o) {
  std::vector<std::string> pins;
  if (!o.pinned_public_keys) return pins;
  for (const auto& entry : *o.pinned_public_keys) {
    const std::string_view pin = trim_unicode_white_space(entry);
    if (pin.empty()) continue;
    constexpr std::string_view kPrefix = "sha256//";
    const bool shaped = pin.rfind(kPrefix, 0) == 0;
    const auto digest = shaped ? base64_decode(pin.substr(kPrefix.size())) : Result<std::string>(Error{});
    if (!digest.ok() || digest->size() != 32) return invalid_option("invalid pinned public key", pin);
    pins.emplace_back(pin);
  }
  return pins;
}

namespace {

bool is_name_byte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '/' && c != '@' && c != '?' && c != '#' && c != '[' && c != ']';
}

// One "host" or "target" part: bracketed, or up to the next ':'.
bool take_part(std::string_view& rest, std::string& out, bool& bracketed, std::string& error) {
  bracketed = !rest.empty() && rest.front() == '[';
  if (bracketed) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      error = "unclosed bracket";
      return false;
    }
    out = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
  } else {
    const auto colon = rest.find(':');
    out = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  if (rest.empty() || rest.front() != ':') {
    error = "expected host:target:port";
    return false;
  }
  rest.remove_prefix(1);
  return true;
}

}  // namespace

Result<ConnectToEntry, std::string> parse_connect_to_entry(std::string_view entry) {
  const auto failure = [&](std::string_view reason) {
    return "invalid connectTo entry: " + std::string(reason) + ": " + std::string(entry);
  };
  std::string_view rest = entry;
  ConnectToEntry out;
  std::string error;
  bool host_bracketed = false, target_bracketed = false;
  if (!take_part(rest, out.host, host_bracketed, error)) return failure(error);
  if (!take_part(rest, out.target, target_bracketed, error)) return failure(error);
  if (out.host.empty() || out.host == "[]") return failure("empty host");
  if (out.target.empty() || out.target == "[]") return failure("empty target");
  if (host_bracketed) {
    const auto inner = std::string_view(out.host).substr(1, out.host.size() - 2);
    if (!parse_ip_literal(inner) || !parse_ip_literal(inner)->is_v6()) return failure("invalid IPv6 host");
  } else if (!std::all_of(out.host.begin(), out.host.end(), [](unsigned char c) { return is_name_byte(c); })) {
    return failure("invalid host");
  }
  if (target_bracketed) {
    out.target = out.target.substr(1, out.target.size() - 2);
    if (!parse_ip_literal(out.target) || !parse_ip_literal(out.target)->is_v6()) return failure("invalid IPv6 target");
  } else if (!std::all_of(out.target.begin(), out.target.end(), [](unsigned char c) { return is_name_byte(c); })) {
    return failure("invalid target");
  }
  if (rest.empty() || rest.size() > 5 || rest.front() == '0' ||
      !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return failure("invalid port");
  }
  unsigned port = 0;
  for (char c : rest) port = port * 10 + static_cast<unsigned>(c - '0');
  if (port < 1 || port > 65535) return failure("invalid port");
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

bool is_method_token(std::string_view method) { return egress::is_http_token(method); }

bool is_header_name(std::string_view name) { return is_method_token(name); }

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool append_accept_encoding(std::vector<Header>& headers, std::string_view value) {
  if (!is_header_value(value)) return false;
  headers.push_back({"accept-encoding", std::string(value)});
  return true;
}

std::string shown_header_value(std::string_view name, std::string_view value) {
  // Credentials never reach a message or a log.
  for (std::string_view secret : {"authorization", "proxy-authorization", "cookie"}) {
    if (ascii_lower(name) == secret) return "<masked>";
  }
  return std::string(value);
}

std::optional<ApiError> check_request_headers(const std::vector<Header>& headers) {
  for (const auto& header : headers) {
    if (!is_header_name(header.name)) return invalid_option("invalid header name", header.name);
    if (!is_header_value(header.value)) {
      return invalid_option("invalid header value", header.name + "=" + shown_header_value(header.name, header.value));
    }
  }
  return std::nullopt;
}

std::optional<ApiError> check_content_length(const std::vector<Header>& headers, std::size_t body_size) {
  // A length of the caller's must describe the body that is sent: a second,
  // different framing would corrupt the exchange.
  for (const auto& header : headers) {
    if (ascii_lower(header.name) != "content-length") continue;
    const auto length = parse_content_length(header.value);
    if (!length || *length != body_size) return invalid_option("invalid header value", header.name + "=" + header.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string header_value_to_text(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 || c > 0x7e) && c != '\t') return {};
  }
  return std::string(value);
}

std::vector<Header> response_headers(const egress::HttpHeaders& raw) {
  // A server decides how many headers come: one lower-casing and one look-up
  // per header keeps the cost linear in them.
  std::vector<std::string> lowered;
  lowered.reserve(raw.size());
  for (const auto& header : raw) lowered.push_back(ascii_lower(header.first));
  // Each name's group, numbered in the order the names first came, and each
  // group's first place in the answer once all are counted.
  boost::unordered_flat_map<std::string_view, std::size_t> group_of;
  group_of.reserve(raw.size());
  std::vector<std::size_t> group(raw.size());
  std::vector<std::size_t> start;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto [found, added] = group_of.try_emplace(lowered[i], start.size());
    if (added) start.push_back(0);
    group[i] = found->second;
    ++start[found->second];
  }
  std::size_t place = 0;
  for (std::size_t& first : start) place += std::exchange(first, place);
  // A name's headers keep their arrival order within its group.
  std::vector<Header> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[start[group[i]]++] = Header{std::move(lowered[i]), header_value_to_text(raw[i].second)};
  }
  return out;
}

std::string redact_url(std::string_view url) {
  // Userinfo and query may carry credentials and tokens.
  std::string_view rest = url;
  const auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  const auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return std::string(rest);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = rest.find_first_of("/\\", authority_start);
  const std::string_view authority =
      rest.substr(authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                           : authority_end - authority_start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, authority_start));
  out += authority.substr(at + 1);
  if (authority_end != std::string_view::npos) out += rest.substr(authority_end);
  return out;
}

std::string compose_client_error_message(std::string_view detail, const std::optional<std::string>& root,
                                         const std::optional<std::string>& url,
                                         const std::optional<std::uint16_t>& status) {
  std::string out = "detail=";
  out += detail;
  if (root && !trim_unicode_white_space(*root).empty()) out += "; root=" + *root;
  if (url) out += "; url=" + redact_url(*url);
  if (status) out += "; status=" + std::to_string(*status);
  return out;
}

std::optional<std::string> innermost_error_text(const egress::HttpClientFailure& failure) {
  const std::string& deepest = failure.cause ? *failure.cause : failure.error.message;
  if (trim_unicode_white_space(deepest).empty()) return std::nullopt;
  return deepest;
}

namespace {

std::string failure_message(std::string_view lead, const egress::HttpClientFailure& failure) {
  const std::optional<std::string> url =
      failure.url.empty() ? std::nullopt : std::optional<std::string>(failure.url);
  // An error without a cause is its own innermost cause.
  return std::string(lead) + ": " +
         compose_client_error_message(failure.error.message, innermost_error_text(failure), url, std::nullopt);
}

}  // namespace

ApiError map_client_send_error(const egress::HttpClientFailure& failure) {
  const auto kind = egress::io_error_kind_of(failure.error);
  if (kind == egress::IoErrorKind::timed_out) {
    return ApiError{codes::kRequestTimeout, failure_message("request timed out", failure)};
  }
  if (failure.error.code == egress::kTooManyRedirects || failure.error.code == egress::kBadRedirect) {
    return ApiError{codes::kRedirectFailed, failure_message("redirect failed", failure)};
  }
  if (kind == egress::IoErrorKind::invalid_input) {
    return ApiError{codes::kRequestBuildFailed, failure_message("request could not be built", failure)};
  }
  return ApiError{codes::kRequestFailed, failure_message("request failed", failure)};
}

ApiError map_egress_io_error(const Error& error, bool& timed_out) {
  if (egress::io_error_kind_of(error) == egress::IoErrorKind::timed_out) timed_out = true;
  return ApiError{codes::kRequestFailed, error.message};
}

ApiError map_body_read_error(const egress::HttpClientFailure& failure) {
  if (egress::io_error_kind_of(failure.error) == egress::IoErrorKind::timed_out) {
    return ApiError{codes::kRequestTimeout, failure_message("response body timed out", failure)};
  }
  return ApiError{codes::kResponseReadFailed, failure_message("response body read failed", failure)};
}

void warn_insecure(const FetchOptions& options, std::string_view route) {
  if (options.allow_insecure != true) return;
  log::warn("api_request", "request sent with certificate checks off",
            {{"url", redact_url(options.url)}, {"route", std::string(route)}});
}

}  // namespace vx::api::internal
