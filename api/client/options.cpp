// The request document and its option records on common/'s record reader.
#include "api/client/options.h"

#include <limits>

namespace vx::api::client {

using json::Field;
using json::JsonKind;
using json::JsonReader;
using json::Presence;

std::string_view request_class_name(RequestClass value) {
  return value == RequestClass::kInteractive ? "interactive" : "normal";
}
std::string_view transport_name(Transport value) { return value == Transport::kPlain ? "plain" : "encrypted"; }
std::string_view retry_strategy_name(RetryStrategy value) {
  switch (value) {
    case RetryStrategy::kNone: return "none";
    case RetryStrategy::kFixed: return "fixed";
    case RetryStrategy::kExponential: return "exponential";
  }
  return "none";
}

const json::EnumSpec<RetryStrategy>& json_enum_spec(json::JsonTag<RetryStrategy>) {
  static const json::EnumSpec<RetryStrategy> spec{"RetryStrategy",
                                                  {json::unit_variant("none", RetryStrategy::kNone),
                                                   json::unit_variant("fixed", RetryStrategy::kFixed),
                                                   json::unit_variant("exponential", RetryStrategy::kExponential)}};
  return spec;
}
const json::EnumSpec<RequestClass>& json_enum_spec(json::JsonTag<RequestClass>) {
  static const json::EnumSpec<RequestClass> spec{"RequestClass",
                                                 {json::unit_variant("normal", RequestClass::kNormal),
                                                  json::unit_variant("interactive", RequestClass::kInteractive)}};
  return spec;
}
const json::EnumSpec<Transport>& json_enum_spec(json::JsonTag<Transport>) {
  static const json::EnumSpec<Transport> spec{
      "Transport",
      {json::unit_variant("encrypted", Transport::kEncrypted), json::unit_variant("plain", Transport::kPlain)}};
  return spec;
}

const json::RecordSpec<RetryPolicy>& json_record_spec(json::JsonTag<RetryPolicy>) {
  static const json::RecordSpec<RetryPolicy> spec{"RetryPolicy",
                                                  {
                                                      json::required("count", &RetryPolicy::count),
                                                      json::required("strategy", &RetryPolicy::strategy),
                                                      json::required("delayMs", &RetryPolicy::delay_ms),
                                                      json::required("maxDelayMs", &RetryPolicy::max_delay_ms),
                                                      json::required("adaptiveTimeout", &RetryPolicy::adaptive_timeout),
                                                      json::defaulted("managedDomains", &RetryPolicy::managed_domains),
                                                      json::defaulted("prepareCallback", &RetryPolicy::prepare_callback),
                                                      json::defaulted("persistCallback", &RetryPolicy::persist_callback),
                                                  },
                                                  json::UnknownMembers::kSkip};
  return spec;
}

const json::RecordSpec<ClientOverrides>& json_record_spec(json::JsonTag<ClientOverrides>) {
  static const json::RecordSpec<ClientOverrides> spec{
      "ClientOverrides",
      {
          json::optional("timeoutMs", &ClientOverrides::timeout_ms),
          json::optional("connectTimeoutMs", &ClientOverrides::connect_timeout_ms),
          json::optional("transport", &ClientOverrides::transport),
          json::optional("retryCount", &ClientOverrides::retry_count),
      },
      json::UnknownMembers::kRefuse};
  return spec;
}

json::JsonReaderOptions client_reader_options() {
  json::JsonReaderOptions options;
  options.null_name = "null";
  options.depth_budget = 128;  // 127 levels, the document's own object the first
  options.duplicates = json::DuplicateMembers::kKeepLaterInPlace;
  return options;
}

namespace {

// A DNS member of the document: read after every direct member and after the
// url and method checks, so its faults come later than theirs.
struct PendingDnsMember {
  dns::DnsOptionKey key;
  std::size_t key_offset = 0;    // just after the key
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

struct DocumentDraft {
  JsonRpcRequestOptions options;
  std::vector<PendingDnsMember> dns;
};

// A JSON object with its members in written order (params, baseParams).
bool read_object(JsonReader& r, JsonObject& out) {
  if (r.peek() != JsonKind::kObject) return r.invalid_type("a map");
  return r.read_value(out);
}

template <typename T>
Field<DocumentDraft> field(std::string_view name, Presence presence, T JsonRpcRequestOptions::*member) {
  return Field<DocumentDraft>{name, presence, [member](JsonReader& r, DocumentDraft& d) {
                                return json::ValueReader<T>::read(r, d.options.*member);
                              }};
}

Field<DocumentDraft> object_field(std::string_view name, Presence presence,
                                  bool (*assign)(JsonReader&, JsonRpcRequestOptions&)) {
  return Field<DocumentDraft>{name, presence,
                              [assign](JsonReader& r, DocumentDraft& d) { return assign(r, d.options); }};
}

bool set_aside_dns_member(JsonReader& r, std::string_view key, DocumentDraft& draft) {
  const auto dns_key = dns::match_request_dns_option_key(key);
  if (!dns_key) return true;  // an undefined member: skipped by the record reader
  PendingDnsMember pending{*dns_key, r.offset(), 0, 0};
  if (r.peek() == JsonKind::kNone && r.failed()) return false;
  pending.value_start = r.offset();
  if (!r.skip_value()) return false;
  pending.value_end = r.offset();
  draft.dns.push_back(pending);
  return true;
}

const json::RecordSpec<DocumentDraft>& document_spec() {
  using O = JsonRpcRequestOptions;
  static const json::RecordSpec<DocumentDraft> spec{
      "JsonRpcRequestOptions",
      {
          field("requestId", Presence::kOptional, &O::request_id),
          field("diagnosticOperationId", Presence::kOptional, &O::diagnostic_operation_id),
          field("url", Presence::kRequired, &O::url),
          field("timeoutMs", Presence::kOptional, &O::timeout_ms),
          field("connectTimeoutMs", Presence::kOptional, &O::connect_timeout_ms),
          field("headers", Presence::kOptional, &O::headers),
          field("followRedirects", Presence::kOptional, &O::follow_redirects),
          field("allowInsecure", Presence::kOptional, &O::allow_insecure),
          field("pinnedPublicKeys", Presence::kOptional, &O::pinned_public_keys),
          field("caCertPem", Presence::kOptional, &O::ca_cert_pem),
          field("ipOverride", Presence::kOptional, &O::ip_override),
          field("connectTo", Presence::kOptional, &O::connect_to),
          field("httpVersion", Presence::kOptional, &O::http_version),
          field("acceptEncoding", Presence::kOptional, &O::accept_encoding),
          field("maxRedirects", Presence::kOptional, &O::max_redirects),
          field("method", Presence::kRequired, &O::method),
          field("retry", Presence::kOptional, &O::retry),
          object_field("params", Presence::kDefaulted,
                       [](JsonReader& r, O& o) { return read_object(r, o.params); }),
          object_field("baseParams", Presence::kOptional,
                       [](JsonReader& r, O& o) {
                         JsonObject value;
                         if (!read_object(r, value)) return false;
                         o.base_params = std::move(value);
                         return true;
                       }),
          field("useCommonParams", Presence::kDefaulted, &O::use_common_params),
          field("useClientConfig", Presence::kDefaulted, &O::use_client_config),
          field("requestClass", Presence::kDefaulted, &O::request_class),
          field("clientOverrides", Presence::kDefaulted, &O::client_overrides),
          field("transport", Presence::kDefaulted, &O::transport),
      },
      json::UnknownMembers::kCallback,
      {},
      false,
      &set_aside_dns_member};
  return spec;
}

// The DNS members, in document order, each read from its own stretch of the
// text with the nesting left at that depth.
bool read_dns_members(JsonReader& r, DocumentDraft& draft) {
  bool seen[3] = {false, false, false};
  for (const auto& pending : draft.dns) {
    auto& was_seen = seen[static_cast<std::size_t>(pending.key)];
    if (was_seen) {
      std::string name;
      switch (pending.key) {
        case dns::DnsOptionKey::kDnsCandidates: name = "dnsCandidates"; break;
        case dns::DnsOptionKey::kNetworkVersion: name = "networkVersion"; break;
        case dns::DnsOptionKey::kSkipDnsResolve: name = "skipDnsResolve"; break;
      }
      return r.fail_at_offset("duplicate field `" + name + "`", pending.key_offset);
    }
    was_seen = true;
    json::JsonReaderOptions options = r.options();
    options.depth_budget = options.depth_budget > 0 ? options.depth_budget - 1 : 0;
    const std::string_view stretch = r.text().substr(pending.value_start, pending.value_end - pending.value_start);
    JsonReader sub(stretch, options);
    if (!dns::read_request_dns_option(sub, pending.key, draft.options.dns) || !sub.finish()) {
      // The fault's line and column inside the stretch, back to an offset.
      const auto& fault = sub.error();
      std::size_t at = 0;
      for (std::size_t line = 1; line < fault.line; ++line) at = stretch.find('\n', at) + 1;
      return r.fail_at_offset(fault.description, pending.value_start + at + fault.column);
    }
  }
  return true;
}

bool read_document(JsonReader& r, JsonRpcRequestOptions& out) {
  DocumentDraft draft;
  if (!json::read_record(r, document_spec(), draft)) return false;
  if (!read_dns_members(r, draft)) return false;
  out = std::move(draft.options);
  return true;
}

}  // namespace

Result<JsonRpcRequestOptions> parse_jsonrpc_request_options(std::string_view text) {
  return json::read_json_with<JsonRpcRequestOptions>(text, &read_document, client_reader_options(),
                                                     "invalid_argument");
}

Result<JsonRpcRequestOptions> read_request_options_value(const nlohmann::ordered_json& value) {
  return json::read_value_with<JsonRpcRequestOptions>(value, &read_document, client_reader_options(),
                                                      "invalid_argument");
}

Result<dns::DnsOptions> read_dns_options_answer(const nlohmann::ordered_json& value) {
  static const json::RecordSpec<dns::DnsOptions> spec{
      "DnsOptions",
      {
          // The array form needs the first two; an object may lack any.
          Field<dns::DnsOptions>{"skipDnsResolve", Presence::kOptional,
                                 [](JsonReader& r, dns::DnsOptions& o) {
                                   return dns::read_request_dns_option(r, dns::DnsOptionKey::kSkipDnsResolve, o);
                                 }},
          Field<dns::DnsOptions>{"dnsCandidates", Presence::kOptional,
                                 [](JsonReader& r, dns::DnsOptions& o) {
                                   return dns::read_request_dns_option(r, dns::DnsOptionKey::kDnsCandidates, o);
                                 }},
          Field<dns::DnsOptions>{"networkVersion", Presence::kDefaulted,
                                 [](JsonReader& r, dns::DnsOptions& o) {
                                   return dns::read_request_dns_option(r, dns::DnsOptionKey::kNetworkVersion, o);
                                 }},
      },
      json::UnknownMembers::kSkip};
  return json::read_record_from_value(value, spec, client_reader_options(), "invalid_argument");
}

std::uint64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t failed_attempt) {
  switch (policy.strategy) {
    case RetryStrategy::kNone: return 0;
    case RetryStrategy::kFixed: return policy.delay_ms;
    case RetryStrategy::kExponential: {
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      std::uint64_t wait = policy.delay_ms;
      for (std::uint32_t i = 0; i < failed_attempt && wait < policy.max_delay_ms; ++i) {
        wait = wait > kMax / 2 ? kMax : wait * 2;
      }
      return std::min(wait, policy.max_delay_ms);
    }
  }
  return 0;
}

std::uint64_t request_timeout_ms(std::optional<std::uint64_t> timeout_ms) {
  if (!timeout_ms) return 10'000;
  return *timeout_ms == 0 ? 1 : *timeout_ms;
}

std::uint64_t attempt_timeout_ms(const RetryPolicy& policy, std::uint64_t request_timeout, std::uint32_t attempt) {
  if (!policy.adaptive_timeout || attempt <= 1) return request_timeout;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Seven tenths of a product that saturates: a huge base gives a tenth of the largest value.
  const std::uint64_t part =
      attempt == 2 ? (request_timeout > kMax / 7 ? kMax : request_timeout * 7) / 10 : request_timeout / 2;
  return std::max<std::uint64_t>(part, 1);
}

}  // namespace vx::api::client
