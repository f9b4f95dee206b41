// The "rizavDocument" source: a Rizav configuration given as JSON, checked
// section by section, written as Rizav YAML, read back and checked again as
// the core will read it.
#include <set>

#include "common/utf8.h"
#include "config/compiler/proxies_import.h"
#include "config/compiler/section_seam.h"
#include "config/compiler/yaml_lines.h"
#include "config/compiler/sources.h"
#include "config/compiler/request_checks.h"
#include "config/expr/listener_checks.h"
#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"
#include "rule_sets/rule_fields.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kInvalidDocument = "Invalid rizavDocument";
using OutboundNameSet = std::set<std::string, std::less<>>;

CompileError fail(std::string text) { return CompileError::from_text(std::move(text)); }

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-empty single-line text, trimmed, or nothing.
std::optional<std::string> single_line_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty() || has_line_break(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

CompileResult<std::string> read_document_single_line_text(const Json* value, std::string_view label) {
  auto text = single_line_text(value);
  if (!text) return fail(std::string(label) + " must be a non-empty single-line string");
  return std::move(*text);
}

CompileResult<std::vector<std::string>> read_document_string_list(const Json* value, std::string_view message) {
  if (value == nullptr || !value->is_array() || value->empty()) return fail(std::string(message));
  std::vector<std::string> texts;
  for (const Json& element : *value) {
    auto text = single_line_text(&element);
    if (!text) return fail(std::string(message));
    texts.push_back(std::move(*text));
  }
  return texts;
}

// An integer without sign or fraction, however many digits it has: one past
// 64 bits is kept as written and copied into the text as it is.
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  if (auto n = json_unsigned(&value)) return n;
  return json::saturating_unsigned_value(value);
}
bool positive_integer(const Json& value) {
  auto n = unsigned_integer(value);
  return n && *n >= 1;
}
bool non_negative_integer(const Json& value) { return unsigned_integer(value).has_value(); }

bool http_url_accepted(const Json& value) {
  return value.is_string() && validate_http_url(value.get_ref<const std::string&>()).ok();
}

CompileResult<Json> check_document_rule_providers(const Json& value) {
  if (!value.is_object()) return fail("Invalid rizavDocument.ruleProviders");
  if (value.empty()) return fail("rizavDocument.ruleProviders must not be empty");
  static const std::set<std::string, std::less<>> kKeys = {"type", "path", "url", "interval", "behavior", "format"};
  Json providers = Json::object();
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    const Json& provider = item.value();
    const std::string label = "rizavDocument rule-providers[" + name + "]";
    // Only the trimmed name must be one line: the name itself stays as written.
    if (std::string_view trimmed = trim_unicode_white_space(name); trimmed.empty() || has_line_break(trimmed)) {
      return fail(label + " name must be a non-empty single-line string");
    }
    if (!provider.is_object()) return fail("Invalid rizavDocument rule-providers");
    for (const auto& key : provider.items()) {
      if (kKeys.count(key.key()) == 0) return fail(label + " contains an unsupported field: " + key.key());
    }
    auto text_in = [&](std::string_view key, std::initializer_list<std::string_view> allowed) -> const std::string* {
      const Json* v = member(provider, key);
      if (v == nullptr || !v->is_string()) return nullptr;
      for (std::string_view a : allowed) {
        if (v->get_ref<const std::string&>() == a) return &v->get_ref<const std::string&>();
      }
      return nullptr;
    };
    const std::string* type = text_in("type", {"file", "http"});
    if (type == nullptr) return fail(label + " type must be file or http");
    const std::string* behavior = text_in("behavior", {"classical", "domain", "ipcidr"});
    if (behavior == nullptr) return fail(label + " behavior must be classical, domain or ipcidr");
    const std::string* format = text_in("format", {"yaml", "text", "mrs", "srs"});
    if (format == nullptr) return fail(label + " format must be yaml, text, mrs or srs");
    Json normalized = Json::object();
    normalized["type"] = *type;
    if (*type == "file") {
      if (provider.contains("url") || provider.contains("interval")) return fail(label + " file providers support path only");
      auto path = read_document_single_line_text(member(provider, "path"), label + " path");
      if (!path.ok()) return std::move(path).error();
      normalized["path"] = std::move(path).value();
    } else {
      if (provider.contains("path")) return fail(label + " http providers support url only");
      const Json* url = member(provider, "url");
      if (url == nullptr || !url->is_string()) return fail(label + " requires an http or https url");
      if (!http_url_accepted(*url)) return fail(label + " url must be an http or https URL");
      normalized["url"] = *url;
      if (const Json* interval = member(provider, "interval")) {
        if (!positive_integer(*interval)) return fail(label + " interval must be a positive integer");
        normalized["interval"] = *interval;
      }
    }
    normalized["behavior"] = *behavior;
    normalized["format"] = *format;
    providers[name] = std::move(normalized);
  }
  return providers;
}

CompileResult<std::vector<Json>> check_document_proxy_groups(const Json& value) {
  if (!value.is_array() || value.empty()) return fail("rizavDocument proxy-groups must be a non-empty array");
  static const std::set<std::string, std::less<>> kKeys = {"name", "type", "proxies", "url", "interval", "tolerance"};
  static const std::set<std::string, std::less<>> kTypes = {"select", "url-test", "fallback",
                                                            "load-balance", "relay", "smart"};
  std::vector<Json> groups;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& group = value[i];
    const std::string label = "rizavDocument proxy-groups[" + std::to_string(i) + "]";
    if (!group.is_object()) return fail("Invalid " + label);
    for (const auto& key : group.items()) {
      if (kKeys.count(key.key()) == 0) return fail(label + " contains an unsupported field: " + key.key());
    }
    auto name = read_document_single_line_text(member(group, "name"), label + " name");
    if (!name.ok()) return std::move(name).error();
    const Json* type = member(group, "type");
    if (type == nullptr || !type->is_string() || kTypes.count(type->get_ref<const std::string&>()) == 0) {
      return fail(label + " type must be select, url-test, fallback, load-balance, relay or smart");
    }
    auto proxies = read_document_string_list(member(group, "proxies"), label + " requires a non-empty proxies array");
    if (!proxies.ok()) return std::move(proxies).error();
    Json normalized = Json::object();
    normalized["name"] = std::move(name).value();
    normalized["type"] = *type;
    normalized["proxies"] = std::move(proxies).value();
    if (const Json* url = member(group, "url")) {
      if (!http_url_accepted(*url)) return fail(label + " url must be an http or https URL");
      normalized["url"] = *url;
    } else if (type->get_ref<const std::string&>() == "url-test" || type->get_ref<const std::string&>() == "fallback") {
      return fail(label + " requires a health check url");
    }
    if (const Json* interval = member(group, "interval")) {
      if (!positive_integer(*interval)) return fail(label + " interval must be a positive integer");
      normalized["interval"] = *interval;
    }
    if (const Json* tolerance = member(group, "tolerance")) {
      if (!non_negative_integer(*tolerance)) return fail(label + " tolerance must be a non-negative integer");
      normalized["tolerance"] = *tolerance;
    }
    groups.push_back(std::move(normalized));
  }
  return groups;
}

bool is_known_outbound(const OutboundNameSet& names, std::string_view text) {
  return text == "DIRECT" || text == "REJECT" || text == "GLOBAL" || names.count(text) != 0;
}

CompileResult<OutboundNameSet> check_duplicate_outbound_names(const Json& proxies,
                                                              const std::optional<std::vector<Json>>& groups) {
  OutboundNameSet names;
  auto add = [&](const std::string& name) -> CompileStatus {
    if (!names.insert(name).second) return fail("rizavDocument contains a duplicate outbound name: " + name);
    return {};
  };
  for (const Json& proxy : proxies) {
    const Json* name = proxy.is_object() ? member(proxy, "name") : nullptr;
    if (name != nullptr && name->is_string()) {
      if (auto s = add(name->get<std::string>()); !s.ok()) return std::move(s).error();
    }
  }
  if (groups) {
    for (const Json& group : *groups) {
      if (auto s = add(group.at("name").get<std::string>()); !s.ok()) return std::move(s).error();
    }
  }
  return names;
}

CompileStatus check_group_members(const std::optional<std::vector<Json>>& groups, const OutboundNameSet& names) {
  if (!groups) return {};
  for (std::size_t i = 0; i < groups->size(); ++i) {
    for (const Json& member_name : (*groups)[i].at("proxies")) {
      const std::string& text = member_name.get_ref<const std::string&>();
      if (!is_known_outbound(names, text)) {
        return fail("rizavDocument proxy-groups[" + std::to_string(i) + "] references a missing outbound: " + text);
      }
    }
  }
  return {};
}

CompileResult<std::vector<std::string>> read_document_rules(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) {
    return fail("rizavDocument requires a non-empty rules array");
  }
  std::vector<std::string> rules;
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto text = single_line_text(&(*value)[i]);
    if (!text) return fail("rizavDocument rule " + std::to_string(i) + " must be a non-empty single-line string");
    rules.push_back(std::move(*text));
  }
  return rules;
}

CompileStatus check_document_rule_lines(const std::vector<std::string>& rules, const Json& providers,
                                        const OutboundNameSet& names) {
  static const std::set<std::string, std::less<>> kThreeFieldTypes = {
      "AND",      "OR",           "NOT",          "DOMAIN",       "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX",
      "GEOSITE",  "GEOIP",        "IP-CIDR",      "IP-CIDR6",     "SRC-IP-CIDR",   "SRC-PORT",       "DST-PORT",
      "DST-UDP-PORT", "DST-TCP-PORT", "IN-NAME",  "IN-PORT",      "IN-TYPE",       "NETWORK",        "PROTOCOL",
      "PROCESS-NAME", "PROCESS-PATH", "RULE-SET"};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const std::string prefix = "rizavDocument rule " + std::to_string(i);
    std::vector<std::string> fields = vx::rules::split_rule_fields(rules[i]);
    std::string type = fields.empty() ? std::string() : fields.front();
    for (char& c : type) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (fields.empty() || (type != "MATCH" && kThreeFieldTypes.count(type) == 0)) {
      return fail(prefix + " uses an unsupported rule type: " + type);
    }
    while (fields.size() > 2 && (fields.back() == "no-resolve" || fields.back().rfind("interface=", 0) == 0)) {
      fields.pop_back();
    }
    if (fields.size() != (type == "MATCH" ? 2u : 3u)) return fail(prefix + " is not a valid Rizav rule line");
    if (!is_known_outbound(names, fields.back())) return fail(prefix + " references a missing outbound: " + fields.back());
    if (type == "RULE-SET" && (providers.is_null() || !providers.contains(fields[1]))) {
      return fail(prefix + " references a missing rule-provider: " + fields[1]);
    }
  }
  return {};
}

// ---- Writing the text ----

bool plain_scalar_safe(std::string_view text) {
  if (text.empty() || !is_valid_utf8(text)) return false;
  static const std::set<std::string, std::less<>> kReserved = {
      "null", "true", "false", "yes", "no", "on", "off", "y", "n", "~"};
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kReserved.count(folded) != 0) return false;
  char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_' || first == '/' ||
        static_cast<unsigned char>(first) >= 0x80)) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ':' || c == '#' || c == '"' || c == '\'' || c == '`' || c == '{' || c == '}' || c == '[' ||
        c == ']' || c == ',' || c == '&' || c == '*' || c == '!' || c == '|' || c == '>' || c == '%' || c == '@') {
      return false;
    }
    if (c >= 0x80) {
      // Unicode line breaks and spaces, and what readers refuse raw, stay
      // inside quotes.
      std::size_t pos = i;
      char32_t cp = decode_utf8_at(text, pos);
      if (escaped_when_quoted(cp) || is_unicode_white_space(cp)) return false;
      i = pos - 1;
    }
  }
  return text.back() != ' ';
}

void append_scalar_text(std::string& out, std::string_view text) {
  if (plain_scalar_safe(text)) {
    out += text;
    return;
  }
  // Double-quoted as the section writers quote: UTF-8 as it is, an emoji
  // included, and escapes only for the controls YAML cannot carry plainly.
  // An ASCII-only form would write characters beyond U+FFFF as surrogate
  // escapes, which YAML readers refuse.
  out += json_string_literal(text);
}

// Single quotes hold no escapes: a key with a character that must be escaped
// is left to the double-quoted form, which reads back as the same key where
// single quotes would be refused or folded.
bool key_needs_single_quotes(std::string_view key) {
  if (key.empty() || key.find('\n') != std::string_view::npos) return false;
  static constexpr std::string_view kLeading = "-?[{&*!|>@%'`";
  if (key.find_first_of("#:") == std::string_view::npos && kLeading.find(key.front()) == std::string_view::npos) {
    return false;
  }
  for (std::size_t pos = 0; pos < key.size();) {
    if (escaped_when_quoted(decode_utf8_at(key, pos))) return false;
  }
  return true;
}

void append_key(std::string& out, std::string_view key) {
  if (key_needs_single_quotes(key)) {
    out += '\'';
    for (char c : key) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return;
  }
  append_scalar_text(out, key);
}

bool append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float: {
      std::string text = Json(value).dump();
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      out += text;
      return true;
    }
    case Json::value_t::string:
      append_scalar_text(out, value.get_ref<const std::string&>());
      return true;
    case Json::value_t::binary:
      // An integer past 64 bits keeps its digits, which YAML reads back as
      // that integer.
      if (const auto kept = json::kept_numeral(value); kept && kept->integer_past_64_bits) {
        out += kept->written;
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool append_block(std::string& out, const Json& value, std::size_t indent);

// The value after "key:" or "- ": inline for scalars and empty containers.
// False for a value YAML has no form for here.
bool append_after_indicator(std::string& out, const Json& value, std::size_t indent) {
  if ((value.is_object() || value.is_array()) && !value.empty()) {
    out += '\n';
    return append_block(out, value, indent + 2);
  }
  if (value.is_object()) {
    out += " {}\n";
  } else if (value.is_array()) {
    out += " []\n";
  } else {
    out += ' ';
    if (!append_scalar(out, value)) return false;
    out += '\n';
  }
  return true;
}

bool append_block(std::string& out, const Json& value, std::size_t indent) {
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      out.append(indent, ' ');
      append_key(out, item.key());
      out += ':';
      if (!append_after_indicator(out, item.value(), indent)) return false;
    }
    return true;
  }
  for (const Json& element : value) {
    out.append(indent, ' ');
    out += '-';
    if (element.is_object() && !element.empty()) {
      // The first key shares the item's line; the rest line up under it.
      std::string nested;
      if (!append_block(nested, element, indent + 2)) return false;
      out += ' ';
      out.append(nested, indent + 2, std::string::npos);
    } else if (!append_after_indicator(out, element, indent)) {
      return false;
    }
  }
  return true;
}

struct CheckedRizavDocument {
  // Null where the document has none; checked sections are always mappings.
  Json dns;
  Json tun;
  bool ipv6 = false;
  Json rule_providers;
  Json proxies;
  std::optional<std::vector<Json>> proxy_groups;
  std::vector<std::string> rules;
};

CompileResult<std::string> write_document_text(const CheckedRizavDocument& document) {
  Json root = Json::object();
  root["mode"] = "rule";
  root["log-level"] = "info";
  root["ipv6"] = document.ipv6;
  if (!document.tun.is_null()) root["tun"] = document.tun;
  if (!document.dns.is_null()) root["dns"] = document.dns;
  if (!document.rule_providers.is_null()) root["rule-providers"] = document.rule_providers;
  root["proxies"] = document.proxies;
  if (document.proxy_groups) root["proxy-groups"] = Json(*document.proxy_groups);
  root["rules"] = Json(document.rules);
  std::string text;
  text.reserve(256 + document.proxies.size() * 128);
  if (!append_block(text, root, 0)) return fail(std::string(kInvalidDocument));
  return text;
}

CompileResult<Json> check_tun(const Json& tun) {
  if (!tun.is_object()) return fail("Invalid rizavDocument.tun");
  for (const auto& item : tun.items()) {
    if (item.key() != "dnsHijack" && item.key() != "routeAll" && item.key() != "enable") {
      return fail("rizavDocument.tun contains an unsupported field: " + item.key());
    }
  }
  Json mapping = Json::object();
  for (auto [from, to] : {std::pair{"enable", "enable"}, std::pair{"routeAll", "route-all"},
                          std::pair{"dnsHijack", "dns-hijack"}}) {
    const Json* flag = member(tun, from);
    if (flag == nullptr || !flag->is_boolean()) return fail("rizavDocument.tun requires enable, routeAll and dnsHijack booleans");
    mapping[to] = *flag;
  }
  return mapping;
}

CompileResult<Json> check_dns(const Json& dns, bool ipv6) {
  if (!dns.is_object()) return fail("Invalid rizavDocument.dns");
  for (const auto& item : dns.items()) {
    static const std::set<std::string, std::less<>> kKeys = {"fallback", "nameserver", "fakeIpRange", "enhancedMode",
                                                             "nameserverPolicy"};
    if (kKeys.count(item.key()) == 0) return fail("rizavDocument.dns contains an unsupported field: " + item.key());
  }
  auto nameserver = read_document_string_list(member(dns, "nameserver"), "rizavDocument.dns requires a non-empty nameserver array");
  if (!nameserver.ok()) return std::move(nameserver).error();
  const Json* mode = member(dns, "enhancedMode");
  if (mode != nullptr && !(mode->is_string() && (*mode == "normal" || *mode == "fake-ip" || *mode == "redir-host"))) {
    return fail("rizavDocument.dns.enhancedMode must be normal, fake-ip or redir-host");
  }
  std::optional<std::string> fake_ip_range;
  if (const Json* range = member(dns, "fakeIpRange")) {
    if (mode == nullptr || *mode != "fake-ip") return fail("rizavDocument.dns.fakeIpRange requires enhancedMode fake-ip");
    auto text = read_document_single_line_text(range, "rizavDocument.dns.fakeIpRange");
    if (!text.ok()) return std::move(text).error();
    fake_ip_range = std::move(text).value();
  }
  Json mapping = Json::object();
  mapping["enable"] = true;
  mapping["ipv6"] = ipv6;
  if (mode != nullptr) mapping["enhanced-mode"] = *mode;
  if (fake_ip_range) mapping["fake-ip-range"] = *fake_ip_range;
  mapping["nameserver"] = std::move(nameserver).value();
  if (const Json* fallback = member(dns, "fallback")) {
    auto list = read_document_string_list(fallback, "rizavDocument.dns.fallback must be a non-empty string array");
    if (!list.ok()) return std::move(list).error();
    mapping["fallback"] = std::move(list).value();
  }
  if (const Json* policy = member(dns, "nameserverPolicy")) {
    if (!policy->is_object()) return fail("Invalid rizavDocument.dns.nameserverPolicy");
    if (policy->empty()) return fail("rizavDocument.dns.nameserverPolicy must not be empty");
    Json policies = Json::object();
    constexpr std::string_view kValues = "rizavDocument.dns.nameserverPolicy must map domains to non-empty strings or string arrays";
    for (const auto& item : policy->items()) {
      if (std::string_view trimmed = trim_unicode_white_space(item.key()); trimmed.empty() || has_line_break(trimmed)) {
        return fail("rizavDocument.dns.nameserverPolicy domain must be a non-empty single-line string");
      }
      if (item.value().is_string()) {
        auto text = single_line_text(&item.value());
        if (!text) return fail(std::string(kValues));
        policies[item.key()] = *text;
      } else {
        auto list = read_document_string_list(&item.value(), kValues);
        if (!list.ok()) return std::move(list).error();
        policies[item.key()] = std::move(list).value();
      }
    }
    mapping["nameserver-policy"] = std::move(policies);
  }
  return mapping;
}

}  // namespace

CompileResult<CompileResponse> compile_rizav_document(const Json& request) {
  const Json& document = request.at("rizavDocument");
  if (!document.is_object()) return fail(std::string(kInvalidDocument));
  static const std::set<std::string, std::less<>> kMembers = {"tun", "dns", "ipv6", "rules", "proxies", "proxyGroups",
                                                              "ruleProviders"};
  for (const auto& item : document.items()) {
    if (kMembers.count(item.key()) == 0) return fail("rizavDocument contains an unsupported field: " + item.key());
  }
  CheckedRizavDocument checked;
  if (const Json* ipv6 = member(document, "ipv6")) {
    if (!ipv6->is_boolean()) return fail("rizavDocument.ipv6 must be a boolean");
    checked.ipv6 = ipv6->get<bool>();
  }
  if (const Json* tun = member(document, "tun")) {
    auto mapping = check_tun(*tun);
    if (!mapping.ok()) return std::move(mapping).error();
    checked.tun = std::move(mapping).value();
  }
  if (const Json* dns = member(document, "dns")) {
    auto mapping = check_dns(*dns, checked.ipv6);
    if (!mapping.ok()) return std::move(mapping).error();
    checked.dns = std::move(mapping).value();
  }
  if (const Json* providers = member(document, "ruleProviders")) {
    auto map = check_document_rule_providers(*providers);
    if (!map.ok()) return std::move(map).error();
    checked.rule_providers = std::move(map).value();
  }
  const Json* proxies = member(document, "proxies");
  if (proxies == nullptr || !proxies->is_array() || proxies->empty()) {
    return fail("rizavDocument requires a non-empty proxies array");
  }
  for (std::size_t i = 0; i < proxies->size(); ++i) {
    if (!(*proxies)[i].is_object()) return fail("rizavDocument proxies[" + std::to_string(i) + "] must be an object");
  }
  checked.proxies = *proxies;
  if (const Json* groups = member(document, "proxyGroups")) {
    auto list = check_document_proxy_groups(*groups);
    if (!list.ok()) return std::move(list).error();
    checked.proxy_groups = std::move(list).value();
  }
  auto rules = read_document_rules(member(document, "rules"));
  if (!rules.ok()) return std::move(rules).error();
  checked.rules = std::move(rules).value();

  auto written = write_document_text(checked);
  if (!written.ok()) return std::move(written).error();
  std::string text = std::move(written).value();
  auto read_back = yaml::parse_yaml_text(text);
  if (!read_back.ok()) return fail(std::string(kInvalidDocument));
  if (auto imported = parse_document_proxies(read_back.value()); !imported.ok()) return std::move(imported).error();
  auto names = check_duplicate_outbound_names(checked.proxies, checked.proxy_groups);
  if (!names.ok()) return std::move(names).error();
  if (auto members = check_group_members(checked.proxy_groups, names.value()); !members.ok()) {
    return std::move(members).error();
  }
  if (auto lines = check_document_rule_lines(checked.rules, checked.rule_providers, names.value()); !lines.ok()) {
    return std::move(lines).error();
  }
  // The configuration checks read the text as the core will; their own
  // message is not passed on.
  auto checks = expr::check_document_listeners(text);
  if (!checks.ok()) return fail("rizavDocument is not supported");
  if (!checks->unsupported.empty()) {
    return fail("rizavDocument contains an unsupported field: " + checks->unsupported.front().path);
  }
  return CompileResponse{std::move(text), std::nullopt, std::nullopt};
}

}  // namespace vx::compiler
