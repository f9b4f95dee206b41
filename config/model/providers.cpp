/*
 * Describes the rule and proxy providers as compile-time tables with one row for each key, and
 * drives both reading and writing from them. An entry is first split into a kind and a body; the
 * kind picks a reader, which fills a fresh record through its table and wraps it in the typed
 * variant. Proxy providers take one step more: keys that no row matches are set aside and searched
 * for the name filters. Writing runs the other way, with the index of the variant picking the kind
 * name. The alternatives of each variant must therefore stay in the order of kProviderKindNames.
 */
#include "config/model/providers.h"

#include "config/model/field_table.h"
#include "config/model/kind_names.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_writer.h"

namespace vx::config::provider {
namespace {

// The readers get only these names and the enum type, so the order of the names has to follow the
// enumerators. The same holds for the formats below.
constexpr std::string_view kBehaviorNames[] = {"domain", "ipcidr", "classical"};
constexpr std::string_view kFormatNames[] = {"yaml", "text", "mrs", "srs"};

// Header name to a list of values; a later name replaces the earlier list.
Result<StringListMap> read_header_lists(const YamlValue& value) {
  return read_string_keyed_map<StringListMap>(value, read_string_sequence);
}

// ---- value forms of the providers ----

using HeaderForm = Form<read_header_lists, write_http_headers>;
using BehaviorForm = UnitEnumForm<RuleBehavior, kBehaviorNames>;
using FormatForm = OptUnitEnumForm<RuleFormat, kFormatNames>;
using PayloadForm = Form<read_provider_payload, write_provider_payload>;
using AgeIdentitiesForm = Form<read_age_identities, text_value>;
using HealthCheckForm = Form<read_health_check, write_health_check>;
using OverrideForm = Form<read_provider_override, write_proxy_override_config>;

// Only the texts are stored in the record, so the expressions are written back exactly as they
// were read.
YamlValue expr_texts_value(const std::vector<OverrideExprText>& exprs) {
  std::vector<YamlValue> items;
  items.reserve(exprs.size());
  for (const OverrideExprText& e : exprs) items.push_back(YamlValue::string(e.text));
  return YamlValue::sequence(std::move(items));
}

// Default arguments are not part of a function's type, so read_proxy_name_overrides cannot stand
// in a Form with its second parameter left out. This wrapper and the next fix that parameter and
// leave a reader of one argument.
Result<std::vector<ProxyNameOverride>> read_name_rules(const YamlValue& value) {
  return read_proxy_name_overrides(value, RecordKeys::kTextOrPosition);
}
Result<std::vector<ProxyNameOverride>> read_name_rules_for_checks(const YamlValue& value) {
  return read_proxy_name_overrides(value, RecordKeys::kText);
}

// The checks read a null list, tagged or not, as an empty one.
template <typename T, auto Read>
Status read_list_or_empty(std::vector<T>& list, const YamlValue& value) {
  // Null has to be caught before Read, since both list readers used here refuse it as not being a
  // sequence. The tags are dropped for this test alone: a tagged value that is not null reaches
  // Read with its tag still on.
  if (drop_tags(value).is_null()) {
    list.clear();
    return ok_status();
  }
  return assign(list, Read(value));
}

// ---- the tables ----

using HttpRules = HttpRuleProviderDef;
// Ten rows, the number named in the message of read_http_rule_provider. The rules can be given
// under "inline-rules" or "payload", and both names lead to the same member.
constexpr auto kHttpRuleFields = field_table<HttpRules>({
    field<&HttpRules::url, TextForm>(kRequired("url")),
    field<&HttpRules::proxy, TextForm>(kTrailing("proxy")),
    field<&HttpRules::header, HeaderForm>(kTrailing("header")),
    field<&HttpRules::size_limit, I64Form>(kTrailing("size-limit")),
    field<&HttpRules::interval, U64Form>(kTrailing("interval")),
    field<&HttpRules::behavior, BehaviorForm>(kRequired("behavior")),
    field<&HttpRules::path, OptTextForm>("path"),
    field<&HttpRules::path_in_bundle, TextForm>(kTrailing("path-in-bundle")),
    field<&HttpRules::format, FormatForm>("format"),
    field<&HttpRules::inline_rules, OptTextSequenceForm>({"inline-rules", "payload"}),
});

using FileRules = FileRuleProviderDef;
// Here the path is required, while the HTTP table requires the url and leaves the path optional.
// The interval is an optional too, so a missing one can be told from 0, which the plain U64Form of
// the HTTP table has no separate value for.
constexpr auto kFileRuleFields = field_table<FileRules>({
    field<&FileRules::path, TextForm>(kRequired("path")),
    field<&FileRules::required, FlagForm>(kTrailing("required")),
    field<&FileRules::content_sha256, OptTextForm>(kTrailing("content-sha256")),
    field<&FileRules::path_in_bundle, TextForm>(kTrailing("path-in-bundle")),
    field<&FileRules::interval, OptU64Form>("interval"),
    field<&FileRules::behavior, BehaviorForm>(kRequired("behavior")),
    field<&FileRules::format, FormatForm>("format"),
    field<&FileRules::inline_rules, OptTextSequenceForm>({"inline-rules", "payload"}),
});

using InlineRules = InlineRuleProviderDef;
// The rules themselves are the content of this kind, so they are held as a plain sequence and not
// as an optional one like in the other two tables.
constexpr auto kInlineRuleFields = field_table<InlineRules>({
    field<&InlineRules::path, OptTextForm>("path"),
    field<&InlineRules::behavior, BehaviorForm>(kRequired("behavior")),
    field<&InlineRules::inline_rules, TextSequenceForm>({"inline-rules", "payload", {}, true}),
});

using Check = ProviderHealthCheck;
// The order of the rows is visible outside: match_health_check_key returns a position in it, for
// example 5 for "lazy".
constexpr auto kHealthCheckFields = field_table<Check>({
    field<&Check::expected_status, ExpectedStatusForm>(kTrailing("expected-status")),
    field<&Check::enable, FlagForm>(kTrailing("enable")),
    field<&Check::url, TextForm>(kTrailing("url")),
    field<&Check::interval, U64Form>(kTrailing("interval")),
    field<&Check::timeout, OptU64Form>(kTrailing("timeout")),
    field<&Check::lazy, OptFlagForm>(kTrailing("lazy")),
});

// The override block: the document reading and the checks' reading differ
// in the two lists alone ("override-expr", "proxy-name").
using Override = ProxyOverrideConfig;
// The rows before "override-expr", kept apart from kOverrideMiddle so that both tables below can
// put their own reading of that key between the two runs.
constexpr std::array<Field<Override>, 5> kOverrideHead = {
    field<&Override::tfo, Form<read_override_tfo, optional_bool_value>>(kTrailing("tfo")),
    field<&Override::mptcp, Form<read_override_mptcp, optional_bool_value>>(kTrailing("mptcp")),
    field<&Override::up, Form<read_override_up, optional_text_value>>(kTrailing("up")),
    field<&Override::down, Form<read_override_down, optional_text_value>>(kTrailing("down")),
    field<&Override::routing_mark, Form<read_override_integer, optional_signed_value>>(kTrailing("routing-mark")),
};
constexpr std::array<Field<Override>, 9> kOverrideMiddle = {
    field<&Override::udp, OptFlagForm>(kTrailing("udp")),
    field<&Override::udp_over_tcp, OptFlagForm>(kTrailing("udp-over-tcp")),
    field<&Override::skip_cert_verify, OptFlagForm>(kTrailing("skip-cert-verify")),
    field<&Override::name_cert_verify, OptTextForm>(kTrailing("name-cert-verify")),
    field<&Override::dialer_proxy, OptTextForm>(kTrailing("dialer-proxy")),
    field<&Override::interface_name, OptTextForm>(kTrailing("interface-name")),
    field<&Override::ip_version, OptTextForm>(kTrailing("ip-version")),
    field<&Override::additional_prefix, OptTextForm>(kTrailing("additional-prefix")),
    field<&Override::additional_suffix, OptTextForm>(kTrailing("additional-suffix")),
};
// Five rows, one, nine and one make the 16 keys that read_provider_override names in its message.
// This table also serves the writer and match_provider_override_key, so "proxy-name" in last place
// is position 15.
constexpr auto kOverrideFields = field_table(join_fields(
    kOverrideHead,
    std::array{field<&Override::override_expr, Form<read_override_expr_list, expr_texts_value>>(
        kTrailing("override-expr"))},
    kOverrideMiddle,
    std::array{field<&Override::proxy_name, Form<read_name_rules, write_proxy_name_overrides>>(kTrailing("proxy-name"))}));
// Has the same keys in the same order as kOverrideFields, which keeps positions equal in both. The
// two list rows are given a reader that fills the member directly and no writer, so this table is
// for reading only.
constexpr auto kOverrideFieldsForChecks = field_table(join_fields(
    kOverrideHead,
    std::array{field<&Override::override_expr, Form<read_list_or_empty<OverrideExprText, read_override_expr_list>>>(
        kTrailing("override-expr"))},
    kOverrideMiddle,
    std::array{field<&Override::proxy_name, Form<read_list_or_empty<ProxyNameOverride, read_name_rules_for_checks>>>(
        kTrailing("proxy-name"))}));

// The rows every proxy-provider kind has: "age-secret-key" first, "payload",
// "health-check" and "dialer-proxy" closing its own run, "override" last.
// The name filters are read from the keys the kind leaves over and written
// between the two runs.
template <typename P>
constexpr Field<P> kAgeSecretRow = field<&P::age_secret_key, AgeIdentitiesForm>("age-secret-key");
// A member pointer belongs to one struct, so the shared rows are templates and are made anew for
// each provider type.
template <typename P>
constexpr Field<P> kPayloadRow = field<&P::payload, PayloadForm>("payload");
template <typename P>
constexpr std::array<Field<P>, 2> kCheckRows = {
    field<&P::health_check, HealthCheckForm>("health-check"),
    field<&P::dialer_proxy, TextForm>("dialer-proxy"),
};
template <typename P>
constexpr std::array<Field<P>, 1> kOverrideRow = {field<&P::override_config, OverrideForm>("override")};

using HttpProxies = HttpProxyProviderDef;
// The interval uses StringOrNumberForm, so 300, '300' and '+300' all read as 300; the interval of
// the file kind goes through OptU64Form instead. The override row is passed as a run of its own
// because the writer puts the filters in front of it.
constexpr auto kHttpProviderFields = split_field_table(
    join_fields(std::array{
                    kAgeSecretRow<HttpProxies>,
                    field<&HttpProxies::url, TextForm>(kRequired("url")),
                    field<&HttpProxies::interval, StringOrNumberForm>("interval"),
                    field<&HttpProxies::path, TextForm>("path"),
                    kPayloadRow<HttpProxies>,
                    field<&HttpProxies::header, HeaderForm>("header"),
                    field<&HttpProxies::size_limit, I64Form>("size-limit"),
                    field<&HttpProxies::proxy, TextForm>("proxy"),
                },
                kCheckRows<HttpProxies>),
    kOverrideRow<HttpProxies>);

using FileProxies = FileProxyProviderDef;
// The path is the required key of this kind, as the url is for HTTP.
constexpr auto kFileProviderFields = split_field_table(
    join_fields(std::array{
                    kAgeSecretRow<FileProxies>,
                    field<&FileProxies::path, TextForm>(kRequired("path")),
                    kPayloadRow<FileProxies>,
                    field<&FileProxies::interval, OptU64Form>("interval"),
                },
                kCheckRows<FileProxies>),
    kOverrideRow<FileProxies>);

using InlineProxies = OutboundInlineProvider;
// Only the shared rows: the proxies come from the payload, so there is no url, path or interval,
// and no row is marked required.
constexpr auto kInlineProviderFields = split_field_table(
    join_fields(std::array{kAgeSecretRow<InlineProxies>, kPayloadRow<InlineProxies>}, kCheckRows<InlineProxies>),
    kOverrideRow<InlineProxies>);

// Reads in two passes: read_record fills the table's fields and gathers the pairs it does not
// know, then read_proxy_filters looks for the filter keys among those. A bad field is therefore
// reported before a bad filter. Whatever is still in the list afterwards is dropped without an
// error, so an unknown key does not fail the provider.
template <typename P, std::size_t A, std::size_t B>
Result<TypedProxyProviderDef> read_proxy_provider_body(const YamlValue& body, std::string_view expecting,
                                                       const SplitFieldTable<P, A, B>& table) {
  const RecordSpec spec{expecting, table.whole.keys, false, true, {}, false};
  P out;
  SetAside aside;
  // The list receives pointers to pairs inside body, so body must stay alive and unchanged until
  // the filters have been read.
  VX_TRY(read_record(body, spec, table.whole.into(out), &aside));
  VX_ASSIGN_OR_RETURN(out.filter, read_proxy_filters(aside));
  return TypedProxyProviderDef(std::move(out));
}

// The keys in spec must come from the same table that is passed along. RecordSpec does not carry
// the record type, so a mix of two kinds would still compile.
template <typename Record, std::size_t N>
Result<TypedRuleProviderDef> read_rule_provider_body(const YamlValue& body, const RecordSpec& spec,
                                                     const FieldTable<Record, N>& table) {
  Record out;
  // A failure returns from here with the error alone; the partly filled record is local and goes
  // no further.
  VX_TRY(read_record(body, spec, table.into(out)));
  return TypedRuleProviderDef(std::move(out));
}

}  // namespace

// The result is a position in kProviderKindNames. The entry readers cast it to ProviderKind, so
// the names must keep the order of the enumerators.
Result<std::size_t> match_provider_kind(const YamlValue& kind) { return match_kind_name(kind, kProviderKindNames); }

// ---- rule providers ----

Result<RuleBehavior> read_rule_provider_behavior(const YamlValue& value) {
  return read_unit_enum<RuleBehavior>(value, kBehaviorNames);
}

Result<RuleFormat> read_rule_provider_format(const YamlValue& value) {
  return read_unit_enum<RuleFormat>(value, kFormatNames);
}

Result<TypedRuleProviderDef> read_http_rule_provider(const YamlValue& body) {
  // The count in the message is plain text and does not follow the table: a row added to
  // kHttpRuleFields needs the 10 changed by hand. The file and inline readers below have the same
  // tie to their tables.
  static constexpr RecordSpec kSpec{"struct HttpRuleProviderDef", kHttpRuleFields.keys, true, false,
                                    "struct HttpRuleProviderDef with 10 elements", false};
  return read_rule_provider_body(body, kSpec, kHttpRuleFields);
}

Result<TypedRuleProviderDef> read_file_rule_provider(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct FileRuleProviderDef", kFileRuleFields.keys, true, false,
                                    "struct FileRuleProviderDef with 8 elements", false};
  return read_rule_provider_body(body, kSpec, kFileRuleFields);
}

Result<TypedRuleProviderDef> read_inline_rule_provider(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct InlineRuleProviderDef", kInlineRuleFields.keys, true, false,
                                    "struct InlineRuleProviderDef with 3 elements", false};
  return read_rule_provider_body(body, kSpec, kInlineRuleFields);
}

Result<TypedRuleProviderDef> read_rule_provider(const config::RuleProviderDef& entry) {
  // There is no default case, so a compiler can warn when a new ProviderKind is not handled.
  switch (entry.kind) {
    case ProviderKind::kHttp: return read_http_rule_provider(entry.body);
    case ProviderKind::kFile: return read_file_rule_provider(entry.body);
    case ProviderKind::kInline: return read_inline_rule_provider(entry.body);
  }
  // Reached only when the kind holds a value outside the three enumerators, which a cast can
  // produce.
  return read_error("unknown rule provider kind");
}

// The kind is settled before the body is looked at, so an unknown kind is reported even if the
// body has bad fields as well.
Result<TypedRuleProviderDef> read_rule_provider_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "RuleProviderDef", [](const YamlValue& k) {
                        return match_provider_kind(k);
                      }));
  return read_rule_provider(config::RuleProviderDef{static_cast<ProviderKind>(tagged.variant), std::move(tagged.body)});
}

// ---- proxy-provider parts ----

std::size_t match_provider_override_key(std::string_view key) { return match_field_key(kOverrideFields.keys, key); }
std::size_t match_health_check_key(std::string_view key) { return match_field_key(kHealthCheckFields.keys, key); }

// Also the reading half of HealthCheckForm, so a nested "health-check" key and a direct call
// follow the same rules.
Result<ProviderHealthCheck> read_health_check(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"proxy configuration", kHealthCheckFields.keys, true, false,
                                    "proxy configuration with 6 elements", false};
  ProviderHealthCheck out;
  VX_TRY(read_record(value, kSpec, kHealthCheckFields.into(out)));
  return out;
}

// Used both directly and, through OverrideForm, for the "override" key of each proxy provider. Its
// list rows refuse null, unlike the reading for the checks below.
Result<ProxyOverrideConfig> read_provider_override(const YamlValue& value) {
  static constexpr RecordSpec kSpec{"struct ProxyOverrideConfig", kOverrideFields.keys, true, false,
                                    "struct ProxyOverrideConfig with 16 elements", false};
  ProxyOverrideConfig out;
  VX_TRY(read_record(value, kSpec, kOverrideFields.into(out)));
  return out;
}

Result<ProxyOverrideConfig> read_provider_override_for_checks(const YamlValue& value) {
  // Only the name and the keys are given and the other members keep their defaults, so this spec
  // carries no message for a list form.
  static constexpr RecordSpec kSpec{"struct ProxyOverrideConfig", kOverrideFieldsForChecks.keys};
  ProxyOverrideConfig out;
  VX_TRY(read_record(value, kSpec, kOverrideFieldsForChecks.into(out)));
  return out;
}

// Each item must be a mapping with text keys. Inside one item a repeated key keeps its last value.
Result<std::vector<PayloadMap>> read_provider_payload(const YamlValue& value) {
  return read_sequence_with<PayloadMap>(value, read_text_value_mapping);
}

// ---- proxy providers ----

Result<TypedProxyProviderDef> read_http_proxy_provider(const YamlValue& body) {
  return read_proxy_provider_body(body, "outbound configuration", kHttpProviderFields);
}

Result<TypedProxyProviderDef> read_file_proxy_provider(const YamlValue& body) {
  return read_proxy_provider_body(body, "outbound configuration", kFileProviderFields);
}

Result<TypedProxyProviderDef> read_inline_proxy_provider(const YamlValue& body) {
  return read_proxy_provider_body(body, "struct OutboundInlineProvider", kInlineProviderFields);
}

// The body is read by the table of its kind, and the result records that kind only through which
// alternative the variant holds.
Result<TypedProxyProviderDef> read_proxy_provider(const config::OutboundProxyProviderDef& entry) {
  switch (entry.kind) {
    case ProviderKind::kHttp: return read_http_proxy_provider(entry.body);
    case ProviderKind::kFile: return read_file_proxy_provider(entry.body);
    case ProviderKind::kInline: return read_inline_proxy_provider(entry.body);
  }
  return read_error("unknown proxy provider kind");
}

Result<TypedProxyProviderDef> read_proxy_provider_entry(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "OutboundProxyProviderDef", [](const YamlValue& k) {
                        return match_provider_kind(k);
                      }));
  return read_proxy_provider(
      config::OutboundProxyProviderDef{static_cast<ProviderKind>(tagged.variant), std::move(tagged.body)});
}

}  // namespace vx::config::provider

namespace vx::config {

// The tables sit in an unnamed namespace and can be named only in this source file, so the writers
// that use them have to be defined here as well.
YamlValue write_health_check(const ProviderHealthCheck& check) { return provider::kHealthCheckFields.mapping(check); }

// Writes from the document table, since the one for the checks has no writer for its two lists.
YamlValue write_proxy_override_config(const ProxyOverrideConfig& override_config) {
  return provider::kOverrideFields.mapping(override_config);
}

YamlValue write_outbound_proxy_provider_def(const TypedProxyProviderDef& provider) {
  // The kind name is looked up by the index of the variant; alternatives in another order than
  // kProviderKindNames would write the wrong kind without any error.
  YamlValue m = open_tagged_variant_mapping(kProviderKindNames[provider.index()]);
  // A generic lambda, because each kind has a table of a different type. The inner callback runs
  // between the two runs of rows, which puts the filters after "dialer-proxy" and before
  // "override".
  auto write = [&m](const auto& table, const auto& p) {
    table.write(m, p, [&p](YamlValue& mapping) { provider::write_proxy_filter_config(mapping, p.filter); });
  };
  if (const auto* http = std::get_if<HttpProxyProviderDef>(&provider)) {
    write(provider::kHttpProviderFields, *http);
  } else if (const auto* file = std::get_if<FileProxyProviderDef>(&provider)) {
    write(provider::kFileProviderFields, *file);
  } else {
    // The else branch stands for the inline kind alone: std::get throws std::bad_variant_access
    // for any other alternative, so a new kind needs its own branch above.
    write(provider::kInlineProviderFields, std::get<OutboundInlineProvider>(provider));
  }
  return m;
}

// Rule providers have no name filters, so each table is written in a single run with nothing put
// in between.
YamlValue write_rule_provider_def(const TypedRuleProviderDef& provider) {
  YamlValue m = open_tagged_variant_mapping(kProviderKindNames[provider.index()]);
  if (const auto* http = std::get_if<HttpRuleProviderDef>(&provider)) {
    provider::kHttpRuleFields.write(m, *http);
  } else if (const auto* file = std::get_if<FileRuleProviderDef>(&provider)) {
    provider::kFileRuleFields.write(m, *file);
  } else {
    provider::kInlineRuleFields.write(m, std::get<InlineRuleProviderDef>(provider));
  }
  return m;
}

}  // namespace vx::config
