#include "config/model/config_reader.h"

#include <algorithm>

#include "config/model/field_table.h"
#include "config/model/groups.h"
#include "config/model/kind_names.h"
#include "config/model/listeners.h"
#include "config/model/outbounds.h"
#include "config/model/providers.h"
#include "config/model/read_error.h"
#include "config/model/record_reader.h"
#include "config/model/section_forms.h"
#include "config/model/yaml_writer.h"
#include "yaml/yaml_text.h"

namespace vx::config {
namespace {

constexpr std::string_view kFindProcessModeNames[] = {"strict", "always", "off"};


Result<FindProcessMode> parse_find_process_mode(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kFindProcessModeNames); ++i) {
    if (kFindProcessModeNames[i] == text) return static_cast<FindProcessMode>(i);
  }
  return unknown_variant(text, kFindProcessModeNames);
}

Error sequence_body_refused(std::string_view expecting) { return invalid_type_text("sequence", expecting); }

}  // namespace

std::string_view outbound_kind_word(OutboundKind kind) { return kOutboundKindNames[static_cast<std::size_t>(kind)]; }
std::string_view group_kind_word(GroupKind kind) { return kGroupKindNames[static_cast<std::size_t>(kind)]; }
std::string_view provider_kind_word(ProviderKind kind) { return kProviderKindNames[static_cast<std::size_t>(kind)]; }
std::string_view inbound_kind_word(InboundKind kind) {
  static constexpr std::string_view kWords[] = {"http",         "socks",  "mixed",     "tunnel",    "relay",
                                                "shadowsocks",  "ssr",    "anytls",    "hysteria2", "shadowquic"};
  return kWords[static_cast<std::size_t>(kind)];
}

Config default_config() { return Config{}; }

bool is_tcp_backed_outbound_type(std::string_view type) {
  return type == "ss" || type == "ssr" || type == "ssh" || type == "http" || type == "vmess" || type == "vless" ||
         type == "socks5" || type == "anytls" || type == "trojan";
}

bool preconnect_enabled(const YamlValue* preconnect) {
  if (!preconnect) return false;
  const YamlValue& v = drop_tags(*preconnect);
  if (!v.is_mapping()) return false;
  const YamlValue* enabled = v.find("enabled");
  if (!enabled) return false;
  const YamlValue& e = drop_tags(*enabled);
  return e.is_bool() && e.as_bool();
}

Status precheck_proxy_entry(const YamlValue& entry) {
  const YamlValue& e = drop_tags(entry);
  if (!e.is_mapping()) return ok_status();
  std::optional<std::string_view> kind;
  if (const YamlValue* type = e.find("type")) {
    const YamlValue& t = drop_tags(*type);
    if (t.is_string()) kind = t.text();
  }
  if (kind && (*kind == "hysteria" || *kind == "mieru")) {
    return read_error("outbound proxy type `" + std::string(*kind) + "` is not implemented");
  }
  if (kind && *kind == "hysteria2") {
    if (const YamlValue* realm_value = e.find("realm-opts")) {
      const YamlValue& realm = drop_tags(*realm_value);
      if (!realm.is_null()) {
        if (!realm.is_mapping()) return read_error("realm-opts must be a mapping");
        const YamlValue* enable = realm.find("enable");
        if (enable && !enable->is_null()) {
          bool on = false;
          if (enable->is_bool()) {
            on = enable->as_bool();
          } else if (enable->kind() == YamlKind::kUnsigned) {
            on = enable->as_unsigned() != 0;
          } else if (enable->kind() == YamlKind::kNegative || enable->is_big_integer()) {
            on = true;
          } else {
            return read_error("realm-opts.enable must be a boolean or integer");
          }
          if (on) return read_error("Hysteria2 Realm is not implemented");
        }
      }
    }
  }
  if (kind && (*kind == "wireguard" || *kind == "tailscale" || *kind == "tor")) {
    return read_error("unsupported outbound proxy type `" + std::string(*kind) + "`: protocol is no longer supported");
  }
  if (preconnect_enabled(e.find("preconnect"))) {
    if (!kind || !is_tcp_backed_outbound_type(*kind)) {
      std::string name = "<unnamed>";
      if (const YamlValue* n = e.find("name")) {
        const YamlValue& nv = drop_tags(*n);
        if (nv.is_string()) name = nv.text();
      }
      return read_error("proxy '" + name + "': TCP preconnect requires a TCP-backed outbound");
    }
  }
  return ok_status();
}

Error rewrap_entry_error(Error error) { return read_error(std::move(error.message)); }

Error config_check_error(Error error) {
  if (error.code == kIoErrorCode) return read_error(std::move(error.message));
  return read_error("invalid config: " + error.message);
}


namespace {

// Entries are moved out of the document when the reader owns it (the
// document was parsed from text here); otherwise they are copied.
template <typename Read>
auto read_entry(const YamlValue& entry, bool consume, Read read) {
  return consume ? read(std::move(const_cast<YamlValue&>(entry))) : read(entry);
}

Result<OutboundProxyProtocol> finish_outbound(Result<TaggedEntry> tagged) {
  if (!tagged.ok()) return std::move(tagged).error();
  auto kind = static_cast<OutboundKind>(tagged.value().variant);
  bool both_forms = kind == OutboundKind::kDirect || kind == OutboundKind::kReject ||
                    kind == OutboundKind::kRelayNode || kind == OutboundKind::kHysteria2 || kind == OutboundKind::kDns;
  if (!both_forms && tagged.value().body.is_sequence()) return sequence_body_refused("outbound configuration");
  return OutboundProxyProtocol{kind, std::move(tagged.value().body)};
}

// The kind readers judge every body as it is read, so a bad entry ends the
// document read with its own message; the buffered body stays the record.
template <typename T>
Status entry_status(Result<T> typed) {
  if (!typed.ok()) return std::move(typed).error();
  return ok_status();
}

// A kind reader sees its held body only: the reading context stays outside,
// and its failures are placed at the item.
template <typename Read>
Status read_held(Read read) {
  HeldContentScope held;
  return entry_status(read());
}

// One entry of "proxy-groups": its kind, and its body read by the kind's reader.
Result<OutboundGroupProtocol> read_proxy_group(const YamlValue& entry, bool consume) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_entry(entry, consume, [](auto&& e) {
                        return read_tagged_entry(std::forward<decltype(e)>(e), "OutboundGroupProtocol",
                                                 [](const YamlValue& k) { return groups::match_group_kind(k); });
                      }));
  if (tagged.body.is_sequence()) return sequence_body_refused("outbound configuration");
  OutboundGroupProtocol group{static_cast<GroupKind>(tagged.variant), std::move(tagged.body)};
  VX_TRY(read_held([&] { return groups::read_group(group); }));
  return group;
}

Result<std::vector<OutboundGroupProtocol>> read_group_list(const YamlValue& sequence, bool consume) {
  std::vector<OutboundGroupProtocol> groups;
  groups.reserve(sequence.items().size());
  for (std::size_t i = 0; i < sequence.items().size(); ++i) {
    VX_TRY(read_at_index(i, [&]() -> Status {
      VX_ASSIGN_OR_RETURN(OutboundGroupProtocol group, read_proxy_group(sequence.items()[i], consume));
      groups.push_back(std::move(group));
      return ok_status();
    }));
  }
  return groups;
}

// One element of "listeners": its kind, and its body read by the kind's reader.
Result<InboundOpts> read_listener_entry(const YamlValue& entry, bool consume) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_entry(entry, consume, [](auto&& e) {
                        return read_tagged_entry(std::forward<decltype(e)>(e), "InboundOpts",
                                                 [](const YamlValue& k) { return inbound::match_inbound_kind(k); });
                      }));
  InboundOpts listener{static_cast<InboundKind>(tagged.variant), std::move(tagged.body)};
  VX_TRY(read_held([&] { return inbound::read_inbound_listener(listener); }));
  return listener;
}

Result<std::vector<InboundOpts>> read_listener_list(const YamlValue& sequence, bool consume) {
  std::vector<InboundOpts> listeners;
  listeners.reserve(sequence.items().size());
  for (std::size_t i = 0; i < sequence.items().size(); ++i) {
    VX_TRY(read_at_index(i, [&]() -> Status {
      VX_ASSIGN_OR_RETURN(InboundOpts listener, read_listener_entry(sequence.items()[i], consume));
      listeners.push_back(std::move(listener));
      return ok_status();
    }));
  }
  return listeners;
}

}  // namespace

namespace {

// Both document readers run this step; only the listener checks' context
// makes it refuse non-string keys inside the entries and place failures.
// With `records`, each entry's typed record is kept there, in list order.
Status read_proxies_for_checks(const YamlValue& value, bool consume,
                               std::optional<std::vector<OutboundProxyProtocol>>& out,
                               std::vector<TypedOutboundProxyProtocol>* records) {
  // The whole list is taken as raw values first.
  VX_ASSIGN_OR_RETURN(YamlValueList list, read_optional_yaml_value_list(value));
  if (!list) {
    out.reset();
    return ok_status();
  }
  if (records) records->reserve(list->size());
  // Entries are held values; a failure of one is placed at "proxies".
  HeldContentScope held;
  std::vector<OutboundProxyProtocol> proxies;
  proxies.reserve(list->size());
  for (const YamlValue& entry : *list) {
    VX_TRY(precheck_proxy_entry(entry));
    auto outbound = read_entry(entry, consume, [](auto&& e) {
      return finish_outbound(read_tagged_entry(std::forward<decltype(e)>(e), "OutboundProxyProtocol",
                                               [](const YamlValue& k) { return outbound::match_outbound_proxy_tag(k); }));
    });
    if (!outbound.ok()) return rewrap_entry_error(std::move(outbound).error());
    auto typed = outbound::read_outbound(outbound.value());
    if (!typed.ok()) return std::move(typed).error();
    auto checked = check_outbound_tls_plugins(outbound.value());
    if (!checked.ok()) return config_check_error(std::move(checked).error());
    if (records) records->push_back(std::move(typed).value());
    proxies.push_back(std::move(outbound).value());
  }
  out = std::move(proxies);
  return ok_status();
}

// read_yaml_string_list, moving the texts out of a list the reader owns.
Result<StringList> take_string_list(YamlValue& value) {
  YamlValue* v = &value;
  while (v->is_tagged()) v = &v->mutable_inner();
  if (v->is_null()) return StringList();
  if (!v->is_sequence()) return invalid_type(*v, "a sequence");
  StringList out;
  out.reserve(v->items().size());
  for (YamlValue& item : v->mutable_items()) {
    YamlValue* e = &item;
    while (e->is_tagged()) e = &e->mutable_inner();
    if (!e->is_string()) return invalid_type(*e, "a string");
    out.push_back(std::move(e->mutable_text()));
  }
  return out;
}

}  // namespace

Result<OutboundProxyProtocol> read_outbound_proxy(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(OutboundProxyProtocol outbound,
                      finish_outbound(read_tagged_entry(entry, "OutboundProxyProtocol",
                                                        [](const YamlValue& k) { return outbound::match_outbound_proxy_tag(k); })));
  VX_TRY(entry_status(outbound::read_outbound(outbound)));
  return outbound;
}

Result<std::vector<OutboundGroupProtocol>> read_proxy_group_list(const YamlValue& sequence) {
  return read_group_list(sequence, false);
}

Result<InboundOpts> read_inbound_listener(const YamlValue& entry) { return read_listener_entry(entry, false); }

Result<std::vector<InboundOpts>> read_listeners(const YamlValue& sequence) { return read_listener_list(sequence, false); }

namespace {

template <typename Def, typename ReadEntry>
Result<OrderedMap<std::string, Def>> read_named_map(const YamlValue& mapping, ReadEntry read_entry) {
  OrderedMap<std::string, Def> out;
  for (const YamlPair& pair : mapping.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string name, next_text_map_key(pair));
    VX_ASSIGN_OR_RETURN(Def def, read_at_key(name, [&] { return read_entry(pair.second); }));
    out.insert_or_replace(std::move(name), std::move(def));
  }
  return out;
}

}  // namespace

Result<OrderedMap<std::string, OutboundProxyProviderDef>> read_proxy_providers(const YamlValue& mapping) {
  return read_named_map<OutboundProxyProviderDef>(mapping, [](const YamlValue& entry) -> Result<OutboundProxyProviderDef> {
    VX_ASSIGN_OR_RETURN(TaggedEntry tagged,
                        read_tagged_entry(entry, "OutboundProxyProviderDef",
                                          [](const YamlValue& k) { return provider::match_provider_kind(k); }));
    auto kind = static_cast<ProviderKind>(tagged.variant);
    if (tagged.body.is_sequence()) {
      return sequence_body_refused(kind == ProviderKind::kInline ? "struct OutboundInlineProvider"
                                                                 : "outbound configuration");
    }
    OutboundProxyProviderDef def{kind, std::move(tagged.body)};
    VX_TRY(read_held([&] { return provider::read_proxy_provider(def); }));
    return def;
  });
}

Result<OrderedMap<std::string, RuleProviderDef>> read_rule_providers(const YamlValue& mapping) {
  return read_named_map<RuleProviderDef>(mapping, [](const YamlValue& entry) -> Result<RuleProviderDef> {
    VX_ASSIGN_OR_RETURN(TaggedEntry tagged,
                        read_tagged_entry(entry, "RuleProviderDef",
                                          [](const YamlValue& k) { return provider::match_provider_kind(k); }));
    RuleProviderDef def{static_cast<ProviderKind>(tagged.variant), std::move(tagged.body)};
    VX_TRY(read_held([&] { return provider::read_rule_provider(def); }));
    return def;
  });
}

namespace {

constexpr auto kInboundHttpFields = field_table<InboundHttpProvider>({
    field<&InboundHttpProvider::url, TextForm>(kRequired("url")),
    field<&InboundHttpProvider::interval, U64Form>(kRequired("interval")),
    field<&InboundHttpProvider::path, TextForm>(kRequired("path")),
});
constexpr auto kInboundFileFields = field_table<InboundFileProvider>({
    field<&InboundFileProvider::path, TextForm>(kRequired("path")),
    field<&InboundFileProvider::interval, OptU64Form>("interval"),
});

}  // namespace

Result<InboundHttpProvider> read_inbound_http_provider(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct InboundHttpProvider", kInboundHttpFields.keys, true, false,
                                    "struct InboundHttpProvider with 3 elements", false};
  InboundHttpProvider out;
  VX_TRY(read_record(body, kSpec, kInboundHttpFields.into(out)));
  return out;
}

Result<InboundFileProvider> read_inbound_file_provider(const YamlValue& body) {
  static constexpr RecordSpec kSpec{"struct InboundFileProvider", kInboundFileFields.keys, true, false,
                                    "struct InboundFileProvider with 2 elements", false};
  InboundFileProvider out;
  VX_TRY(read_record(body, kSpec, kInboundFileFields.into(out)));
  return out;
}

YamlValue write_inbound_provider_def(const InboundProviderDef& provider) {
  YamlValue m = open_tagged_variant_mapping(kInboundProviderKindNames[provider.index()]);
  if (const auto* http = std::get_if<InboundHttpProvider>(&provider)) {
    kInboundHttpFields.write(m, *http);
  } else {
    kInboundFileFields.write(m, std::get<InboundFileProvider>(provider));
  }
  return m;
}

namespace {

Result<std::size_t> match_inbound_provider_tag(const YamlValue& kind) {
  return match_kind_name(kind, kInboundProviderKindNames);
}

Result<InboundProviderDef> read_inbound_provider(const YamlValue& entry) {
  VX_ASSIGN_OR_RETURN(TaggedEntry tagged, read_tagged_entry(entry, "InboundProviderDef", [](const YamlValue& kind) {
                        return match_inbound_provider_tag(kind);
                      }));
  HeldContentScope held;
  if (tagged.variant == 0) {
    VX_ASSIGN_OR_RETURN(InboundHttpProvider http, read_inbound_http_provider(tagged.body));
    return InboundProviderDef(std::move(http));
  }
  VX_ASSIGN_OR_RETURN(InboundFileProvider file, read_inbound_file_provider(tagged.body));
  return InboundProviderDef(std::move(file));
}

}  // namespace

Result<OrderedMap<std::string, InboundProviderDef>> read_inbound_providers(const YamlValue& mapping) {
  return read_named_map<InboundProviderDef>(mapping, read_inbound_provider);
}

namespace {

// The document as it is read: the record, and whether entries are moved out
// of the tree (it was parsed here) and where each proxy's typed record goes.
struct DocumentReading : Config {
  bool consume = false;
  std::vector<TypedOutboundProxyProtocol>* proxy_records = nullptr;
};
using Doc = DocumentReading;

// ---- value forms of the document ----

// The record a section's wrong-kind message names, as a template argument.
template <std::size_t N>
struct Expecting {
  char text[N];
  consteval Expecting(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};
template <typename T, Expecting E, NullMeans Null, auto Read>
Status read_section_value(T& field, const YamlValue& v) {
  return read_section_into(field, v, E.view(), Null, Read);
}
// A section row: `Read` reads the section's mapping (section_mapping: `Null`
// says what a plain null is, `E` names the record a value of another kind
// was expected to be); an absent section leaves the member as it was.
template <auto Member, Expecting E, NullMeans Null, auto Read>
constexpr Field<Doc> section_field(std::string_view key) {
  using T = typename field_detail::MemberOf<decltype(Member)>::Type;
  return field<Member, Form<read_section_value<T, E, Null, Read>>, Doc>(FieldKey{key});
}

template <typename E, auto Parse>
Result<E> read_named_or_tagged(const YamlValue& v) {
  return read_name_or_tag<E>(v, Parse, TagContentCheck::kAfterName);
}

Result<IpAddress> read_bind_address(const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(std::string text, read_string(v));
  return parse_bind_address(text);
}

// Null, tagged or not, keeps the sniffer defaults.
Status read_sniffer_value(SnifferConfig& sniffer, const YamlValue& v) {
  if (drop_tags(v).is_null()) return ok_status();
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(v, "struct SnifferConfig", NullMeans::kEmpty));
  return assign(sniffer, read_sniffer_section(*m));
}

Status read_proxies_value(Doc& d, const YamlValue& v) {
  return read_proxies_for_checks(v, d.consume, d.proxies, d.proxy_records);
}
Status read_groups_value(Doc& d, const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(const YamlValue* s, section_sequence(v));
  if (s) return assign(d.proxy_groups, read_group_list(*s, d.consume));
  return ok_status();
}
Status read_rules_value(Doc& d, const YamlValue& v) {
  if (is_plain_null(v)) return ok_status();
  if (d.consume) return assign(d.rules, take_string_list(const_cast<YamlValue&>(v)));
  return assign(d.rules, read_yaml_string_list(v));
}
Status read_listeners_value(Doc& d, const YamlValue& v) {
  VX_ASSIGN_OR_RETURN(const YamlValue* s, section_sequence(v));
  if (s) return assign(d.listeners, read_listener_list(*s, d.consume));
  return ok_status();
}

using PortForm = Form<read_optional_port>;
using ModeForm = Form<read_named_or_tagged<RunMode, parse_run_mode>>;
using LogLevelForm = Form<read_named_or_tagged<LogLevel, parse_log_level>>;
using FindProcessModeForm = Form<read_named_or_tagged<FindProcessMode, parse_find_process_mode>>;

// ---- the table ----

constexpr auto kConfigFields = field_table<Doc>({
    field<&Config::port, PortForm, Doc>({"port", "http_port"}),
    field<&Config::socks_port, PortForm, Doc>("socks-port"),
    field<&Config::redir_port, PortForm, Doc>("redir-port"),
    field<&Config::tproxy_port, PortForm, Doc>("tproxy-port"),
    field<&Config::mixed_port, PortForm, Doc>("mixed-port"),
    field<&Config::authentication, TextListForm, Doc>("authentication"),
    field<&Config::allow_lan, OptFlagForm, Doc>("allow-lan"),
    field<&Config::bind_address, Form<read_bind_address>, Doc>("bind-address"),
    field<&Config::mode, ModeForm, Doc>("mode"),
    field<&Config::log_level, LogLevelForm, Doc>("log-level"),
    field<&Config::find_process_mode, FindProcessModeForm, Doc>("find-process-mode"),
    field<&Config::keep_alive_idle, I64Form, Doc>("keep-alive-idle"),
    field<&Config::keep_alive_interval, I64Form, Doc>("keep-alive-interval"),
    field<&Config::disable_keep_alive, FlagForm, Doc>("disable-keep-alive"),
    field<&Config::udp_timeout, OptU64Form, Doc>("udp-timeout"),
    field<&Config::udp_max_associations, Form<read_optional<std::uint64_t, read_yaml_size>>, Doc>(
        "udp-max-associations"),
    section_field<&Config::dns, "struct DNS", NullMeans::kEmpty, read_dns_section>("dns"),
    field<&Config::sniffer, Form<read_sniffer_value>, Doc>("sniffer"),
    section_field<&Config::profile, "struct Profile", NullMeans::kEmpty, read_profile_section>("profile"),
    section_field<&Config::flow_log, "struct FlowLogConfig", NullMeans::kAbsent, read_flow_log_section>("flow-log"),
    reading_field<Doc>({"proxies"}, read_proxies_value),
    reading_field<Doc>({"proxy-groups"}, read_groups_value),
    reading_field<Doc>({"rules"}, read_rules_value),
    section_field<&Config::sub_rules, "a map", NullMeans::kEmpty, read_yaml_string_list_map>("sub-rules"),
    field<&Config::hosts, Form<read_yaml_string_map>, Doc>("hosts"),
    field<&Config::mmdb, OptTextForm, Doc>("mmdb"),
    field<&Config::mmdb_download_url, OptTextForm, Doc>("mmdb-download-url"),
    field<&Config::asn_mmdb, OptTextForm, Doc>("asn-mmdb"),
    field<&Config::asn_mmdb_download_url, OptTextForm, Doc>("asn-mmdb-download-url"),
    field<&Config::geosite, OptTextForm, Doc>("geosite"),
    field<&Config::geosite_download_url, OptTextForm, Doc>("geosite-download-url"),
    field<&Config::ipv6, FlagForm, Doc>("ipv6"),
    field<&Config::external_controller, OptTextForm, Doc>("external-controller"),
    field<&Config::external_controller_ipc, OptTextForm, Doc>({"external-controller-ipc", "external-controller-pipe"}),
    field<&Config::external_ui, OptTextForm, Doc>("external-ui"),
    field<&Config::external_ui_url, OptTextForm, Doc>("external-ui-url"),
    field<&Config::secret, OptSecretForm, Doc>("secret"),
    field<&Config::cors_allow_origins, OptTextListForm, Doc>("cors-allow-origins"),
    field<&Config::interface, OptTextForm, Doc>("interface"),
    field<&Config::routing_mark, OptU32Form, Doc>("routing-mark"),
    section_field<&Config::proxy_providers, "a map", NullMeans::kAbsent, read_proxy_providers>("proxy-providers"),
    section_field<&Config::rule_providers, "a map", NullMeans::kAbsent, read_rule_providers>("rule-providers"),
    section_field<&Config::experimental, "struct Experimental", NullMeans::kAbsent, read_experimental>("experimental"),
    section_field<&Config::tun, "struct TunConfig", NullMeans::kAbsent, read_tun_section>("tun"),
    reading_field<Doc>({"listeners"}, read_listeners_value),
    section_field<&Config::inbound_providers, "a map", NullMeans::kAbsent, read_inbound_providers>("inbound-providers"),
    section_field<&Config::governance, "struct GovernanceConfig", NullMeans::kAbsent, read_governance_section>(
        "governance"),
    section_field<&Config::mitm, "struct MitmConfig", NullMeans::kAbsent, read_mitm_section>("mitm"),
});
constexpr RecordSpec kConfigSpec{"struct Config", kConfigFields.keys};

Result<Config> read_document(const YamlValue& mapping, bool consume,
                             std::vector<TypedOutboundProxyProtocol>* proxy_records) {
  Doc d{default_config(), consume, proxy_records};
  VX_TRY(read_record_pairs(mapping.pairs(), kConfigSpec, kConfigFields.into(d)));
  return Config(std::move(d));
}

}  // namespace

std::optional<std::size_t> match_config_key(std::string_view key) {
  std::size_t field = match_field_key(kConfigFields.keys, key);
  if (field == kConfigFields.keys.size()) return std::nullopt;
  return field;
}

Result<Config> read_config_document(const YamlValue& mapping) { return read_document(mapping, false, nullptr); }

Result<Config> read_config_document_for_checks(const YamlValue& mapping, ReadingContext& context,
                                               std::vector<TypedOutboundProxyProtocol>* proxy_records) {
  ReadingScope scope(context);
  Result<Config> config = read_document(mapping, false, proxy_records);
  // A document without a sniffer table (or with a null one) still reads
  // with the checks' own default of a left-out "sniff": the empty table.
  if (config.ok() && !config->sniffer.sniff) config->sniffer.sniff.emplace();
  return config;
}

ConfigReadForChecks read_config_for_checks(const YamlValue& document) {
  ConfigReadForChecks out{Result<Config>(default_config()), {}, {}, {}};
  ReadingContext context(out.unknown_keys);
  const YamlValue& root = drop_tags(document);
  if (root.is_null()) {
    out.config = read_config_document_for_checks(empty_mapping(), context, &out.proxy_records);
  } else if (!root.is_mapping()) {
    out.config = invalid_type(root, "struct Config");
  } else {
    out.config = read_config_document_for_checks(root, context, &out.proxy_records);
  }
  if (!out.config.ok()) {
    out.proxy_records.clear();
    // A failure no inner reader placed (a repeated top-level key) lies at the root.
    context.record_error_path();
    out.error_path = *context.error_path();
  }
  return out;
}

Result<Config> read_document_for_checks(const YamlValue& mapping,
                                        std::vector<TypedOutboundProxyProtocol>* proxy_records) {
  // The plain read takes every pair, so none is left unread to refuse.
  return read_document(mapping, false, proxy_records);
}

Result<Config> read_config_text(std::string_view text) {
  yaml::YamlKeyShape shape;
  VX_ASSIGN_OR_RETURN(YamlValue document, yaml::parse_yaml_text(text, {}, shape));
  VX_TRY(yaml::check_no_duplicate_entries(document, shape));
  const YamlValue& root = drop_tags(document);
  if (root.is_null()) return read_document(YamlValue::mapping(), false, nullptr);
  if (!root.is_mapping()) return invalid_type(root, "struct Config");
  // The tree is ours alone, so entry bodies are moved rather than copied.
  return read_document(root, true, nullptr);
}

}  // namespace vx::config
