// The options document of a request (read with the strict record reader)
// and the result document (written by hand, members in their fixed order).
#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "api/request/request.h"

namespace vx::api {

using json::JsonReader;

const json::RecordSpec<Header>& json_record_spec(json::JsonTag<Header>) {
  static const json::RecordSpec<Header> spec{"Header",
                                             {
                                                 json::required("name", &Header::name),
                                                 json::required("value", &Header::value),
                                             },
                                             json::UnknownMembers::kSkip};
  return spec;
}

namespace {

json::Field<FetchOptions> dns_field(std::string_view name, dns::DnsOptionKey key) {
  return json::Field<FetchOptions>{name, json::Presence::kDefaulted, [key](JsonReader& r, FetchOptions& options) {
                                     return dns::read_request_dns_option(r, key, options.dns);
                                   }};
}

const json::RecordSpec<FetchOptions>& fetch_options_spec() {
  static const json::RecordSpec<FetchOptions> spec{
      "FetchOptions",
      {
          json::required("url", &FetchOptions::url),
          json::optional("method", &FetchOptions::method),
          json::optional("headers", &FetchOptions::headers),
          json::optional("requestId", &FetchOptions::request_id),
          json::optional("timeoutMs", &FetchOptions::timeout_ms),
          json::optional("caCertPem", &FetchOptions::ca_cert_pem),
          json::optional("connectTo", &FetchOptions::connect_to),
          json::optional("ipOverride", &FetchOptions::ip_override),
          json::optional("httpVersion", &FetchOptions::http_version),
          json::optional("maxRedirects", &FetchOptions::max_redirects),
          json::optional("allowInsecure", &FetchOptions::allow_insecure),
          json::optional("acceptEncoding", &FetchOptions::accept_encoding),
          json::optional("followRedirects", &FetchOptions::follow_redirects),
          json::optional("connectTimeoutMs", &FetchOptions::connect_timeout_ms),
          json::optional("pinnedPublicKeys", &FetchOptions::pinned_public_keys),
          dns_field("skipDnsResolve", dns::DnsOptionKey::kSkipDnsResolve),
          dns_field("dnsCandidates", dns::DnsOptionKey::kDnsCandidates),
          dns_field("networkVersion", dns::DnsOptionKey::kNetworkVersion),
      },
      json::UnknownMembers::kSkip,
      {},
      // The DNS members stand beside the others in one map: no array form.
      false};
  return spec;
}

// Text the bundle can read as UTF-8: a broken sequence becomes U+FFFD.
void append_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    json::append_json_string(out, text);
    return;
  }
  std::string repaired;
  for (std::size_t pos = 0; pos < text.size();) append_utf8(repaired, decode_utf8_at(text, pos));
  json::append_json_string(out, repaired);
}

}  // namespace

ApiResult<FetchOptions> read_fetch_options(std::string_view text) {
  json::JsonReaderOptions options;
  options.depth_budget = json::depth_budget_for_levels(128);
  options.null_name = "null";
  options.duplicates = json::DuplicateMembers::kRefuse;
  // An integer past 64 bits is out of its field's range, like a negative one.
  options.integers_past_64_bits_by_form = true;
  auto read = json::read_record(text, fetch_options_spec(), options);
  if (!read.ok()) return ApiError{codes::kInvalidArgument, "invalid request options: " + read.error().message};
  return std::move(read).value();
}

std::string write_fetch_result(const FetchResult& result) {
  std::string out = "{";
  auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    json::append_json_string(out, name);
    out += ':';
  };
  if (result.request_id) {
    key("requestId");
    append_text(out, *result.request_id);
  }
  key("ok");
  out += result.ok ? "true" : "false";
  if (result.status) {
    key("status");
    out += std::to_string(*result.status);
  }
  if (result.status_text) {
    key("statusText");
    append_text(out, *result.status_text);
  }
  if (result.response_url) {
    key("responseUrl");
    append_text(out, *result.response_url);
  }
  key("headers");
  out += '[';
  for (std::size_t i = 0; i < result.headers.size(); ++i) {
    if (i) out += ',';
    out += R"({"name":)";
    append_text(out, result.headers[i].name);
    out += R"(,"value":)";
    append_text(out, result.headers[i].value);
    out += '}';
  }
  out += ']';
  if (result.error_code) {
    key("errorCode");
    append_text(out, *result.error_code);
  }
  if (result.error_message) {
    key("errorMessage");
    append_text(out, *result.error_message);
  }
  if (result.timing) {
    key("timing");
    json::append_json_value(out, *result.timing);
  }
  out += '}';
  return out;
}

}  // namespace vx::api
