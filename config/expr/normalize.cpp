#include "config/expr/normalize.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <span>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "config/expr/model_bridge.h"
#include "config/expr/override_expr.h"
#include "config/expr/provider_override.h"
#include "config/expr_syntax/syntax.h"
#include "config/model/check_compare.h"
#include "config/model/config_reader.h"
#include "config/model/groups.h"
#include "config/model/listeners.h"
#include "config/model/outbound_model.h"
#include "config/model/outbounds.h"
#include "config/model/providers.h"
#include "config/model/read_error.h"
#include "config/model/value_readers.h"
#include "config/model/yaml_writer.h"

namespace vx::expr {
namespace {

using Doc = yaml::YamlValue;
using yaml::drop_tags;
using config::equals_ascii_nocase;

// A written-back top-level section waiting for the closing comparison: its
// value (null for an absent typed section) or the writer's failure.
struct ResavedSection {
  std::string_view key;
  std::variant<Doc, vx::Error> result;
};

struct Findings {
  std::vector<std::string>& paths;
  FieldClassMap& classes;

  void record(std::string path, std::optional<FieldClass> field_class = std::nullopt) {
    if (field_class) classes.insert_or_assign(path, *field_class);
    paths.push_back(std::move(path));
  }
};

std::string indexed(std::string_view section, std::size_t index) {
  return std::string(section) + "[" + std::to_string(index) + "]";
}

const Doc* text_of(const Doc& mapping, std::string_view key) {
  const Doc* v = mapping.is_mapping() ? mapping.find(key) : nullptr;
  if (!v) return nullptr;
  const Doc& t = drop_tags(*v);
  return t.is_string() ? &t : nullptr;
}

// ---- write-back of typed sections ----

template <typename T>
vx::Result<Doc> written(vx::Result<T> typed, Doc (*write)(const T&)) {
  if (!typed.ok()) return std::move(typed).error();
  return write(typed.value());
}

// The kind readers already accepted every entry when the document was read;
// reading the buffered body again gives the typed record the writer takes.
vx::Result<Doc> resave_group(const config::OutboundGroupProtocol& entry) {
  return written(config::groups::read_group(entry), &config::groups::write_outbound_group_protocol);
}
vx::Result<Doc> resave_listener(const config::InboundOpts& entry) {
  return written(config::inbound::read_inbound_listener(entry), &config::write_inbound_opts);
}
vx::Result<Doc> resave_proxy_provider(const config::OutboundProxyProviderDef& entry) {
  return written(config::provider::read_proxy_provider(entry), &config::write_outbound_proxy_provider_def);
}
vx::Result<Doc> resave_rule_provider(const config::RuleProviderDef& entry) {
  return written(config::provider::read_rule_provider(entry), &config::write_rule_provider_def);
}
vx::Result<Doc> resave_inbound_provider(const config::InboundProviderDef& entry) {
  return config::write_inbound_provider_def(entry);
}
vx::Result<Doc> resave_proxy(const config::OutboundProxyProtocol& entry) {
  return written(config::outbound::read_outbound(entry), &config::write_outbound_proxy_protocol);
}

template <typename Entry>
vx::Result<Doc> resave_list(const std::vector<Entry>& entries, vx::Result<Doc> (*resave)(const Entry&)) {
  std::vector<Doc> items;
  items.reserve(entries.size());
  for (const Entry& entry : entries) {
    VX_ASSIGN_OR_RETURN(Doc item, resave(entry));
    items.push_back(std::move(item));
  }
  return Doc::sequence(std::move(items));
}

// Resaves a list and compares it with its source entry by entry, so the
// written list is never held whole. As with the list written at once, a
// failing entry fails the whole before any path is reported.
template <typename Entry>
vx::Status compare_resaved_list(const Doc& source, const std::vector<Entry>& entries,
                                vx::Result<Doc> (*resave)(const Entry&), std::string_view key,
                                std::vector<std::string>& paths) {
  std::vector<std::string> dropped;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    VX_ASSIGN_OR_RETURN(Doc item, resave(entries[i]));
    if (source.is_sequence() && i < source.items().size()) {
      config::compare_item_with_resaved(source.items()[i], item, key, i, dropped);
    }
  }
  paths.insert(paths.end(), std::make_move_iterator(dropped.begin()), std::make_move_iterator(dropped.end()));
  return vx::ok_status();
}

// The proxies compared entry by entry, as the other lists are, from the
// typed records the read kept: each written back into one record whose room
// is kept.
void compare_proxy_records(const Doc& source, std::span<const config::TypedOutboundProxyProtocol> records,
                           std::vector<std::string>& paths) {
  if (!source.is_sequence()) return;
  Doc written;
  for (std::size_t i = 0; i < records.size() && i < source.items().size(); ++i) {
    config::write_outbound_proxy_protocol(records[i], written);
    config::compare_item_with_resaved(source.items()[i], written, "proxies", i, paths);
  }
}

template <typename Entry>
ResavedSection resave_map(std::string_view key, const std::optional<config::OrderedMap<std::string, Entry>>& map,
                          vx::Result<Doc> (*resave)(const Entry&)) {
  if (!map) return {key, Doc::null()};
  Doc out = Doc::mapping();
  for (const auto& [name, entry] : *map) {
    vx::Result<Doc> item = resave(entry);
    if (!item.ok()) return {key, std::move(item).error()};
    out.mutable_pairs().emplace_back(Doc::string(name), std::move(item).value());
  }
  return {key, std::move(out)};
}

// ---- phase 1: provider proxies ----

// The override keys whose findings are blamed on the provider, in order.
constexpr std::string_view kOverrideKeys[] = {"tfo",  "mptcp", "up",           "down",             "routing-mark",
                                              "udp",  "udp-over-tcp", "skip-cert-verify", "name-cert-verify",
                                              "dialer-proxy", "interface-name", "ip-version"};

struct BlamedKey {
  std::string_view key;
  std::string blame;
};

using ExprAttribution = std::map<std::string, std::size_t>;

// Relative paths whose values an expression added or changed.
void attribute_changes(const Doc& before, const Doc& after, std::size_t expr_index,
                       ExprAttribution& expr_attribution) {
  config::FlattenedValues old_nodes;
  config::FlattenedValues new_nodes;
  config::flatten_value_paths(before, "", old_nodes);
  config::flatten_value_paths(after, "", new_nodes);
  for (const auto& [path, node] : new_nodes) {
    auto it = old_nodes.find(path);
    if (it == old_nodes.end() || !(*it->second == *node)) expr_attribution.insert_or_assign(path, expr_index);
  }
}

struct ProviderContext {
  std::string_view name;
  const Doc& provider;
  config::ProxyOverrideConfig overrides;
  std::vector<CompiledProxyNameRule> name_rules;
  std::vector<std::vector<OverrideStatement>> programs;
};

std::vector<BlamedKey> override_key_paths(const ProviderContext& p) {
  std::vector<BlamedKey> out;
  const Doc* override_value = p.provider.find("override");
  const Doc* override_map = override_value ? &drop_tags(*override_value) : nullptr;
  for (std::string_view key : kOverrideKeys) {
    const Doc* v = override_map && override_map->is_mapping() ? override_map->find(key) : nullptr;
    if (v && !drop_tags(*v).is_null()) {
      out.push_back({key, "override." + std::string(key)});
    } else if (key == "dialer-proxy") {
      const Doc* own = text_of(p.provider, "dialer-proxy");
      if (own && !own->text().empty()) out.push_back({key, "dialer-proxy"});
    }
  }
  return out;
}

vx::Status examine_payload_proxy(const ProviderContext& p, std::size_t payload_index, const config::PayloadMap& entry,
                                 Findings& findings) {
  ProxyFields fields;
  for (const auto& [key, value] : entry) fields.insert_or_assign(key, value);
  if (!apply_provider_override(p.overrides, p.name_rules, fields).ok()) return vx::ok_status();

  Doc proxy = Doc::mapping();
  for (auto& [key, value] : fields) proxy.mutable_pairs().emplace_back(Doc::string(key), std::move(value));
  std::vector<BlamedKey> blamed = override_key_paths(p);

  ExprAttribution expr_attribution;
  for (std::size_t i = 0; i < p.programs.size(); ++i) {
    YamlValue value = from_model_value(proxy);
    if (!apply_override_program(p.programs[i], value).ok()) return vx::ok_status();
    if (!unwrap_tags(value).is_mapping()) return vx::ok_status();
    Doc after = to_model_value(value);
    attribute_changes(proxy, after, i, expr_attribution);
    proxy = std::move(after);
  }

  // The proxy as a text-keyed map, then the one-proxy document.
  const Doc& final_value = drop_tags(proxy);
  Doc one = Doc::mapping();
  std::unordered_map<std::string_view, std::size_t> positions;
  for (const yaml::YamlPair& pair : final_value.pairs()) {
    const Doc& key = drop_tags(pair.first);
    if (!key.is_string()) return config::invalid_type(key, "a string");
    auto [at, fresh] = positions.emplace(key.text(), one.pairs().size());
    if (fresh) {
      one.mutable_pairs().emplace_back(Doc::string(key.text()), pair.second);
    } else {
      one.mutable_pairs()[at->second].second = pair.second;
    }
  }
  Doc document = Doc::mapping();
  document.put("proxies", Doc::sequence({one}));

  std::vector<std::string> nested_paths;
  FieldClassMap nested_classes;
  // The plain document read: a one-proxy document has no listener to check.
  std::vector<config::TypedOutboundProxyProtocol> records;
  vx::Result<config::Config> typed = config::read_document_for_checks(document, &records);
  if (!typed.ok()) {
    const Doc* type = text_of(one, "type");
    bool hysteria2 = type && type->text() == "hysteria2";
    for (const BlamedKey& b : blamed) {
      if (b.key != "up" && b.key != "down") continue;
      const Doc* v = one.find(b.key);
      if (!hysteria2 && v && !drop_tags(*v).is_null()) nested_paths.push_back("proxies[0]." + std::string(b.key));
    }
  } else {
    VX_TRY(normalize_document(document, typed.value(), records, nested_paths, nested_classes));
  }

  const std::string payload_prefix = "proxy-providers." + std::string(p.name) + ".payload[" +
                                     std::to_string(payload_index) + "]";
  constexpr std::string_view kProxyHead = "proxies[0]";
  // Every path of the one proxy lies in the same section; its key is looked
  // up once rather than per path in a proxy that may hold many keys.
  std::optional<std::uint64_t> proxy_section;
  for (const std::string& nested : nested_paths) {
    auto known = nested_classes.find(nested);
    FieldClass field_class;
    if (known != nested_classes.end()) {
      field_class = known->second;
    } else if (std::string_view(nested).substr(0, kProxyHead.size() + 1) == "proxies[0].") {
      if (!proxy_section) proxy_section = field_section_hash(document, nested);
      field_class = field_class_in_section(*proxy_section, nested);
    } else {
      field_class = field_table_lookup(document, nested);
    }
    std::string_view s = nested;
    if (s.substr(0, kProxyHead.size() + 1) == "proxies[0].") s.remove_prefix(kProxyHead.size() + 1);
    std::string recorded;
    std::string base = "proxy-providers." + std::string(p.name);
    if (auto it = expr_attribution.find(std::string(s)); it != expr_attribution.end()) {
      recorded = base + ".override.override-expr[" + std::to_string(it->second) + "]." + std::string(s);
    } else if (auto type_it = expr_attribution.find("type"); type_it != expr_attribution.end()) {
      recorded = base + ".override.override-expr[" + std::to_string(type_it->second) + "]." + std::string(s);
    } else {
      auto b = std::find_if(blamed.begin(), blamed.end(), [&](const BlamedKey& k) { return k.key == s; });
      if (b != blamed.end()) {
        recorded = base + "." + b->blame;
      } else {
        recorded.reserve(nested.size() + payload_prefix.size());
        std::size_t at = 0;
        while (true) {
          std::size_t hit = nested.find(kProxyHead, at);
          recorded.append(nested, at, hit == std::string::npos ? std::string::npos : hit - at);
          if (hit == std::string::npos) break;
          recorded += payload_prefix;
          at = hit + kProxyHead.size();
        }
      }
    }
    findings.record(std::move(recorded), field_class);
  }
  return vx::ok_status();
}

vx::Status examine_provider(std::string_view name, const Doc& provider, const Doc& payload_value, Findings& findings) {
  ProviderContext p{name, provider, {}, {}, {}};
  // The document read has read the provider whole; the checks read its
  // override block and name filters again with their own rules (text keys only).
  if (const Doc* override_value = provider.find("override")) {
    VX_ASSIGN_OR_RETURN(p.overrides, config::provider::read_provider_override_for_checks(*override_value));
  }
  if (!p.overrides.dialer_proxy) {
    const Doc* own = text_of(provider, "dialer-proxy");
    if (own && !own->text().empty()) p.overrides.dialer_proxy = own->text();
  }
  VX_ASSIGN_OR_RETURN(p.name_rules, compile_proxy_name_rules(p.overrides.proxy_name));
  for (const config::OverrideExprText& text : p.overrides.override_expr) {
    VX_ASSIGN_OR_RETURN(std::vector<OverrideStatement> program, parse_override_program(text.text));
    p.programs.push_back(std::move(program));
  }
  // The filters are read after the renaming rules compile: of two faults in
  // one provider, the rules' is the one reported.
  VX_ASSIGN_OR_RETURN(config::ProxyFilterConfig filters, config::provider::read_provider_filters_for_checks(provider));

  VX_ASSIGN_OR_RETURN(std::vector<ProviderPattern> include, compile_provider_filters("filter", filters.filter));
  std::vector<ProviderPattern> exclude;
  if (!filters.exclude_filter.empty()) {
    VX_ASSIGN_OR_RETURN(exclude, compile_provider_filters("exclude-filter", filters.exclude_filter));
  }
  std::vector<std::string_view> excluded_types;
  if (!filters.exclude_type.empty()) {
    std::string_view rest = filters.exclude_type;
    while (true) {
      std::size_t bar = rest.find('|');
      excluded_types.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  // The checks' own payload read: a null element is an empty proxy, which
  // no filter takes.
  VX_ASSIGN_OR_RETURN(std::vector<config::PayloadMap> payload, config::read_payload_maps(payload_value));

  auto matches = [](const ProviderPattern& pattern, std::string_view text) {
    vx::Result<bool> m = pattern.matches(text);
    return m.ok() && m.value();
  };
  std::unordered_set<std::string> taken;
  for (const ProviderPattern& pattern : include) {
    for (std::size_t index = 0; index < payload.size(); ++index) {
      const config::PayloadMap& entry = payload[index];
      if (entry.empty()) continue;
      const Doc* name_value = entry.find("name");
      if (!name_value || !drop_tags(*name_value).is_string()) continue;
      const std::string& proxy_name = drop_tags(*name_value).text();
      if (!excluded_types.empty()) {
        const Doc* type = entry.find("type");
        if (!type || !drop_tags(*type).is_string()) continue;
        const std::string& t = drop_tags(*type).text();
        if (std::any_of(excluded_types.begin(), excluded_types.end(),
                        [&](std::string_view x) { return equals_ascii_nocase(x, t); })) {
          continue;
        }
      }
      if (std::any_of(exclude.begin(), exclude.end(), [&](const ProviderPattern& x) { return matches(x, proxy_name); })) {
        continue;
      }
      if (!matches(pattern, proxy_name)) continue;
      if (!taken.insert(proxy_name).second) continue;
      VX_TRY(examine_payload_proxy(p, index, entry, findings));
    }
  }
  return vx::ok_status();
}

vx::Status provider_proxies_phase(const Doc& root, Findings& findings) {
  const Doc* providers_value = root.find("proxy-providers");
  if (!providers_value) return vx::ok_status();
  const Doc& providers = drop_tags(*providers_value);
  if (!providers.is_mapping()) return vx::ok_status();
  for (const yaml::YamlPair& pair : providers.pairs()) {
    const Doc& key = drop_tags(pair.first);
    const Doc& provider = drop_tags(pair.second);
    if (!key.is_string() || !provider.is_mapping()) continue;
    const Doc* payload = provider.find("payload");
    if (!payload || !drop_tags(*payload).is_sequence()) continue;
    VX_TRY(examine_provider(key.text(), provider, drop_tags(*payload), findings));
  }
  return vx::ok_status();
}

// ---- phase 5: single-proxy checks ----

struct TypeKeys {
  std::string_view type;
  std::span<const std::string_view> keys;
};
constexpr std::string_view kTuicKeys[] = {"max-udp-relay-packet-size"};
constexpr std::string_view kVlessKeys[] = {"client-fingerprint"};
constexpr std::string_view kAnytlsKeys[] = {"client-fingerprint", "idle-session-check-interval",
                                            "idle-session-timeout", "min-idle-session"};
constexpr TypeKeys kTypeKeys[] = {{"tuic", kTuicKeys}, {"vless", kVlessKeys}, {"anytls", kAnytlsKeys}};

constexpr std::string_view kObfsOpts[] = {"mode", "host"};
constexpr std::string_view kRestlsOpts[] = {"host", "password", "version-hint", "version_hint", "restls-script",
                                            "script"};
constexpr std::string_view kShadowTlsOpts[] = {"host", "password", "strict", "version", "alpn"};
constexpr std::string_view kV2rayOpts[] = {"mode", "host", "port", "path", "mux", "tls", "skip-cert-verify",
                                           "headers"};
constexpr TypeKeys kPluginOpts[] = {
    {"obfs", kObfsOpts}, {"restls", kRestlsOpts}, {"shadow-tls", kShadowTlsOpts}, {"v2ray-plugin", kV2rayOpts}};

bool holds_non_null(const Doc& mapping, std::string_view key) {
  const Doc* v = mapping.is_mapping() ? mapping.find(key) : nullptr;
  return v && !drop_tags(*v).is_null();
}

// What the checks read of a proxy's typed record: whether a shadowsocks
// proxy on the shadow-tls plugin has options that do not say which version,
// and whether a vmess proxy has an alter-id.
bool shadow_tls_version_missing(const config::TypedOutboundProxyProtocol& record) {
  const auto* ss = std::get_if<config::SsOutbound>(&record);
  return ss && ss->plugin && *ss->plugin == "shadow-tls" && ss->plugin_opts && !ss->plugin_opts->contains("version");
}
bool has_vmess_alter_id(const config::TypedOutboundProxyProtocol& record) {
  const auto* vmess = std::get_if<config::VmessOutbound>(&record);
  return vmess && vmess->alter_id > 0;
}

void proxy_checks(const Doc& root, std::span<const config::TypedOutboundProxyProtocol> records,
                  Findings& findings) {
  const Doc* list_value = root.find("proxies");
  if (!list_value) return;
  const Doc& list = drop_tags(*list_value);
  if (!list.is_sequence()) return;
  for (std::size_t i = 0; i < list.items().size(); ++i) {
    const Doc& entry = drop_tags(list.items()[i]);
    const config::TypedOutboundProxyProtocol* record = i < records.size() ? &records[i] : nullptr;
    const std::string head = indexed("proxies", i);
    if (record && shadow_tls_version_missing(*record)) {
      findings.record(head + ".plugin-opts.version", kFieldShadowTlsVersion);
    }
    const Doc* type = text_of(entry, "type");
    if (type) {
      for (const TypeKeys& row : kTypeKeys) {
        if (row.type != type->text()) continue;
        for (std::string_view key : row.keys) {
          if (holds_non_null(entry, key)) findings.record(head + "." + std::string(key));
        }
      }
    }
    if (record && has_vmess_alter_id(*record)) {
      bool old_spelling = entry.is_mapping() && entry.find("alterId") != nullptr;
      findings.record(head + (old_spelling ? ".alterId" : ".alter-id"), kFieldKnown);
    }
    if (type && (type->text() == "ss" || type->text() == "ssr")) {
      const Doc* udp_value = entry.find("udp");
      bool udp = !(udp_value && drop_tags(*udp_value).is_bool()) || drop_tags(*udp_value).as_bool();
      bool uot = false;
      if (const Doc* uot_value = entry.find("uot")) {
        const Doc* mode = text_of(drop_tags(*uot_value), "mode");
        uot = mode && (mode->text() == "force" || mode->text() == "prefer");
      }
      bool applies = false;
      if (type->text() == "ss") {
        const Doc* uot_flag = entry.find("udp-over-tcp");
        applies = udp && uot && !(uot_flag && drop_tags(*uot_flag).is_bool());
      } else {
        const Doc* obfs = text_of(entry, "obfs");
        bool psk = obfs && (equals_ascii_nocase(obfs->text(), "tls_psk_auth") ||
                            equals_ascii_nocase(obfs->text(), "tls_psk_auth_compatible"));
        applies = udp && (uot || psk);
      }
      if (applies && holds_non_null(entry, "ip-version")) findings.record(head + ".ip-version");
    }
    if (type && type->text() == "ss") {
      const Doc* opts_value = entry.find("plugin-opts");
      const Doc* plugin = text_of(entry, "plugin");
      if (opts_value && plugin && drop_tags(*opts_value).is_mapping()) {
        for (const TypeKeys& row : kPluginOpts) {
          if (row.type != plugin->text()) continue;
          for (const yaml::YamlPair& pair : drop_tags(*opts_value).pairs()) {
            const Doc& key = drop_tags(pair.first);
            if (!key.is_string()) continue;
            if (std::find(row.keys.begin(), row.keys.end(), std::string_view(key.text())) == row.keys.end()) {
              findings.record(head + ".plugin-opts." + key.text());
            }
          }
        }
      }
    }
  }
}

}  // namespace

vx::Status normalize_document(const Doc& document, const config::Config& config,
                              std::span<const config::TypedOutboundProxyProtocol> proxy_records,
                              std::vector<std::string>& paths, FieldClassMap& classes) {
  Findings findings{paths, classes};
  const Doc& root = drop_tags(document);
  const bool mapping = root.is_mapping();

  if (mapping) VX_TRY(provider_proxies_phase(root, findings));

  // A section is compared by what its tag holds: the readers take a tagged
  // section as the section, so a tag must not hide the keys they drop.
  if (mapping && config.proxy_groups) {
    if (const Doc* source = root.find("proxy-groups")) {
      VX_TRY(compare_resaved_list(drop_tags(*source), *config.proxy_groups, &resave_group, "proxy-groups", paths));
    }
  }

  if (mapping && config.proxies) {
    if (const Doc* source = root.find("proxies")) compare_proxy_records(drop_tags(*source), proxy_records, paths);
  }

  std::vector<ResavedSection> sections;
  sections.reserve(5);
  sections.push_back(resave_map("proxy-providers", config.proxy_providers, &resave_proxy_provider));
  sections.push_back(resave_map("rule-providers", config.rule_providers, &resave_rule_provider));
  sections.push_back(resave_map("inbound-providers", config.inbound_providers, &resave_inbound_provider));
  if (config.listeners) {
    vx::Result<Doc> listeners = resave_list(*config.listeners, &resave_listener);
    if (listeners.ok()) {
      sections.push_back({"listeners", std::move(listeners).value()});
    } else {
      sections.push_back({"listeners", std::move(listeners).error()});
    }
  } else {
    sections.push_back({"listeners", Doc::null()});
  }
  sections.push_back({"dns", config::write_dns_section(config.dns)});

  for (ResavedSection& section : sections) {
    if (!mapping) continue;
    const Doc* source = root.find(section.key);
    if (!source) continue;
    if (auto* error = std::get_if<vx::Error>(&section.result)) return std::move(*error);
    config::compare_document_with_resaved(drop_tags(*source), std::get<Doc>(section.result), std::string(section.key),
                                          paths);
    section.result = Doc::null();
  }

  if (mapping) proxy_checks(root, proxy_records, findings);
  return vx::ok_status();
}

vx::Result<Doc> write_back_sections(const config::Config& config) {
  Doc out = Doc::mapping();
  if (config.proxy_groups) {
    VX_ASSIGN_OR_RETURN(Doc groups, resave_list(*config.proxy_groups, &resave_group));
    out.put("proxy-groups", std::move(groups));
  }
  if (config.proxies) {
    VX_ASSIGN_OR_RETURN(Doc proxies, resave_list(*config.proxies, &resave_proxy));
    out.put("proxies", std::move(proxies));
  }
  ResavedSection maps[] = {resave_map("proxy-providers", config.proxy_providers, &resave_proxy_provider),
                           resave_map("rule-providers", config.rule_providers, &resave_rule_provider),
                           resave_map("inbound-providers", config.inbound_providers, &resave_inbound_provider)};
  for (ResavedSection& section : maps) {
    if (auto* error = std::get_if<vx::Error>(&section.result)) return std::move(*error);
    if (!std::get<Doc>(section.result).is_null()) out.put(section.key, std::move(std::get<Doc>(section.result)));
  }
  if (config.listeners) {
    VX_ASSIGN_OR_RETURN(Doc listeners, resave_list(*config.listeners, &resave_listener));
    out.put("listeners", std::move(listeners));
  }
  out.put("dns", config::write_dns_section(config.dns));
  return out;
}

}  // namespace vx::expr
