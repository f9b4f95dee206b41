// The rules section: fixed rules, the compiled ACL grouped by target, the
// request's rules and the final MATCH rule, with the list adjustments and the
// smart-rule lines around it.

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_set>

#include "common/crypto.h"
#include "common/ip_text.h"
#include "config/compiler/section_writers.h"
#include "common/url.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kNoAclMessage = "rule mode requires a compiled ACL";

std::vector<std::string> split_trimmed(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.emplace_back(trim_white(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

bool is_match_rule(std::string_view rule) {
  std::string_view trimmed = trim_white(rule);
  return trimmed.size() >= 6 && ascii_upper(trimmed.substr(0, 6)) == "MATCH,";
}

// A decimal prefix length from 0 to 255, one leading "+" allowed; leading
// zeros, however many, add nothing to the value.
std::optional<unsigned> prefix_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  return value <= 255 ? std::optional<unsigned>(value) : std::nullopt;
}

void mask_bytes(unsigned char* bytes, std::size_t size, unsigned prefix) {
  for (std::size_t i = 0; i < size; ++i) {
    unsigned bits_before = static_cast<unsigned>(i) * 8;
    if (prefix >= bits_before + 8) continue;
    unsigned keep = prefix > bits_before ? prefix - bits_before : 0;
    bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF << (8 - keep)));
  }
}

void append_hex_group(std::string& out, unsigned value) {
  char buf[8];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value, 16).ptr);
}

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

}  // namespace

std::string_view rule_action_text(RuleAction action) {
  switch (action) {
    case RuleAction::Direct: return "DIRECT";
    case RuleAction::Proxy: return "PROXY";
    case RuleAction::Reject: return "REJECT";
  }
  return "REJECT";
}

namespace {

// Whether a trimmed rule is an IP or GeoIP rule that does not yet carry
// "no-resolve" among its options. Field by field without copies: this runs
// over every line of a rule list.
bool lacks_no_resolve(std::string_view trimmed) {
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    std::size_t comma = trimmed.find(',', start);
    std::string_view field =
        trim_white(trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (index == 0 && !vx::equals_ascii_nocase(field, "geoip") && !vx::equals_ascii_nocase(field, "ip-cidr6") &&
        !vx::equals_ascii_nocase(field, "ip-cidr")) {
      return false;
    }
    if (index >= 3 && vx::equals_ascii_nocase(field, "no-resolve")) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// with_no_resolve in place: a rule list is adjusted without a copy of each line.
void put_no_resolve(std::string& rule) {
  if (!rule.empty() && is_ascii_non_white(rule.front()) && is_ascii_non_white(rule.back())) {
    // Nothing to trim, and the first field starts with the first byte: one
    // that starts none of "geoip", "ip-cidr" and "ip-cidr6" settles it.
    const char first = static_cast<char>(rule.front() | 0x20);
    if ((first == 'g' || first == 'i') && lacks_no_resolve(rule)) rule += ",no-resolve";
    return;
  }
  std::string_view trimmed = trim_white(rule);
  const bool add = !trimmed.empty() && lacks_no_resolve(trimmed);
  const auto head = static_cast<std::size_t>(trimmed.data() - rule.data());
  const std::size_t size = trimmed.size();
  if (size != rule.size()) rule.erase(head + size).erase(0, head);
  if (add) rule += ",no-resolve";
}

}  // namespace

std::string with_no_resolve(std::string_view rule) {
  std::string_view trimmed = trim_white(rule);
  if (trimmed.empty() || !lacks_no_resolve(trimmed)) return std::string(trimmed);
  std::string out;
  out.reserve(trimmed.size() + 11);
  out.append(trimmed).append(",no-resolve");
  return out;
}

std::vector<std::string> skip_match_rules(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    if (!is_match_rule(rule)) out.push_back(rule);
  }
  return out;
}

std::optional<std::string> mapped_companion_rule(int ip_version, std::string_view value, std::string_view target) {
  std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view address = value.substr(0, slash);
  auto prefix = prefix_number(value.substr(slash + 1));
  if (!prefix) return std::nullopt;
  if (ip_version == 4) {
    std::array<unsigned char, 4> b{};
    const auto v4 = vx::parse_ipv4_literal(address);
    if (*prefix > 32 || !v4) return std::nullopt;
    b = v4->to_bytes();
    mask_bytes(b.data(), b.size(), *prefix);
    // One string for the whole line: an ACL may hold thousands of networks.
    std::string rule;
    rule.reserve(48 + target.size());
    rule.append("IP-CIDR6,0:0:0:0:0:ffff:");
    append_hex_group(rule, static_cast<unsigned>((b[0] << 8) | b[1]));
    rule.push_back(':');
    append_hex_group(rule, static_cast<unsigned>((b[2] << 8) | b[3]));
    rule.push_back('/');
    char digits[4];
    rule.append(digits, std::to_chars(digits, digits + sizeof digits, *prefix + 96).ptr);
    rule.append(1, ',').append(target);
    put_no_resolve(rule);
    return rule;
  }
  const auto v6 = vx::parse_ipv6_literal(address);
  if (*prefix > 128 || !v6) return std::nullopt;
  std::array<unsigned char, 16> b = v6->to_bytes();
  mask_bytes(b.data(), b.size(), *prefix);
  if (*prefix >= 97) {
    bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char x) { return x == 0; }) && b[10] == 0xFF &&
                  b[11] == 0xFF;
    if (!mapped) return std::nullopt;
    return with_no_resolve("IP-CIDR," + dotted(b.data() + 12) + "/" + std::to_string(*prefix - 96) + "," +
                           std::string(target));
  }
  std::array<unsigned char, 16> range{};
  range[10] = 0xFF;
  range[11] = 0xFF;
  mask_bytes(range.data(), range.size(), *prefix);
  if (b != range) return std::nullopt;
  return with_no_resolve("IP-CIDR,0.0.0.0/0," + std::string(target));
}

std::optional<std::string> url_host(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->host) return std::nullopt;
  return *url->host;
}

namespace {

// The rule of one bypass text, or nothing when the text gives no usable
// domain or one `seen` already holds (which then also holds this one).
std::optional<std::string> domain_suffix_rule(std::string_view raw, std::unordered_set<std::string>& seen) {
  std::string_view text = trim_white(raw);
  if (text.empty()) return std::nullopt;
  std::string domain;
  if (text.find("://") != std::string_view::npos) {
    auto host = url_host(text);
    if (!host || host->empty()) return std::nullopt;
    domain = *host;
  } else {
    std::size_t dots = text.find_first_not_of('.');
    if (dots == std::string_view::npos) return std::nullopt;
    domain = std::string(text.substr(dots));
  }
  for (std::size_t pos = 0; pos < domain.size(); ++pos) {
    auto c = static_cast<unsigned char>(domain[pos]);
    // A comma would begin another field of the rule; C0 and C1 controls and
    // DEL are no part of a domain.
    if (c == ',' || c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == 0xC2 && pos + 1 < domain.size()) {
      auto next = static_cast<unsigned char>(domain[pos + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  if (!seen.insert(domain).second) return std::nullopt;
  return "DOMAIN-SUFFIX," + domain + ",DIRECT";
}

}  // namespace

std::vector<std::string> bypass_domain_rules(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    if (auto rule = domain_suffix_rule(text, seen)) out.push_back(std::move(*rule));
  }
  return out;
}

CompileResult<std::vector<std::string>> write_rules_section(const std::optional<CompiledAcl>& acl, std::string_view mode,
                                                         bool reject_quic,
                                                         const std::vector<std::uint16_t>& blocked_ports,
                                                         const std::vector<std::string>& bypass_domains,
                                                         const std::vector<std::string>& request_rules,
                                                         const std::vector<std::string>& fallback_rules,
                                                         const std::vector<std::string>& leading_rules) {
  static constexpr std::array<std::string_view, 6> kV4 = {"127.0.0.0/8",    "10.0.0.0/8",     "172.16.0.0/12",
                                                          "192.168.0.0/16", "169.254.0.0/16", "100.64.0.0/10"};
  static constexpr std::array<std::string_view, 3> kV6 = {"::1/128", "fc00::/7", "fe80::/10"};
  static constexpr std::array<std::string_view, 6> kSuffixes = {"local",       "lan",      "home.arpa",
                                                                "localdomain", "internal", "localhost"};
  std::vector<std::string> base;
  if (reject_quic) base.emplace_back("DST-UDP-PORT,443,REJECT");
  for (auto port : blocked_ports) base.push_back("DST-PORT," + std::to_string(port) + ",REJECT");
  for (auto v : kV4) base.push_back("IP-CIDR," + std::string(v) + ",DIRECT");
  for (auto v : kV6) base.push_back("IP-CIDR6," + std::string(v) + ",DIRECT");
  for (auto v : kSuffixes) base.push_back("DOMAIN-SUFFIX," + std::string(v) + ",DIRECT");
  for (auto& line : bypass_domain_rules(bypass_domains)) base.push_back(std::move(line));

  if (mode == "global") {
    base.emplace_back("MATCH,PROXY");
    return with_no_resolve_all(base);
  }
  if (!acl) return compile_message(std::string(kNoAclMessage));
  base.insert(base.end(), leading_rules.begin(), leading_rules.end());

  bool request_has_rule = std::any_of(request_rules.begin(), request_rules.end(),
                                      [](const std::string& rule) { return !is_match_rule(rule); });
  const std::vector<std::string>& chosen = request_has_rule ? request_rules : fallback_rules;

  // An ACL holds many thousands of rules: each line is built in one string
  // and moved from here on.
  std::vector<std::string> by_action[3];
  auto rule_line = [](std::string_view kind, std::string_view value, std::string_view target) {
    std::string line;
    line.reserve(kind.size() + value.size() + target.size() + 12);
    line.append(kind).append(value).append(1, ',').append(target);
    return line;
  };
  for (const AclRule& rule : acl->rules) {
    std::string_view target = rule_action_text(rule.action);
    std::vector<std::string>& list = by_action[static_cast<int>(rule.action)];
    switch (rule.kind) {
      case AclRuleKind::Domain: list.push_back(rule_line("DOMAIN,", rule.value, target)); break;
      case AclRuleKind::DomainSuffix: list.push_back(rule_line("DOMAIN-SUFFIX,", rule.value, target)); break;
      case AclRuleKind::DomainRegex: list.push_back(rule_line("DOMAIN-REGEX,", rule.value, target)); break;
      case AclRuleKind::IpNetwork: {
        list.push_back(rule_line(rule.ip_version == 4 ? "IP-CIDR," : "IP-CIDR6,", rule.value, target));
        put_no_resolve(list.back());
        if (auto companion = mapped_companion_rule(rule.ip_version == 4 ? 4 : 6, rule.value, target)) {
          list.push_back(std::move(*companion));
        }
        break;
      }
      case AclRuleKind::GeoIp:
        list.push_back(rule_line("GEOIP,", rule.value, target));
        put_no_resolve(list.back());
        break;
      case AclRuleKind::GeoSite: list.push_back(rule_line("GEOSITE,", rule.value, target)); break;
      case AclRuleKind::ProcessName: list.push_back(rule_line("PROCESS-NAME,", rule.value, target)); break;
    }
  }

  // Every line ends with no-resolve where it applies. An ACL line has its
  // three fields (no value holds a comma) and got it when written, so a
  // second look would leave it as it is; the other lines get it here.
  // A blank rule (of the request, or a residual geosite rule) is left out:
  // an empty entry is no rule the core reads, and the compile would fail on
  // a list index the user never wrote.
  std::vector<std::string> result = skip_match_rules(base);
  for (std::string& rule : result) put_no_resolve(rule);
  std::erase_if(result, [](const std::string& rule) { return rule.empty(); });
  result.reserve(result.size() + by_action[0].size() + by_action[1].size() + by_action[2].size() + chosen.size() + 1);
  for (int action : {2, 1, 0}) {
    result.insert(result.end(), std::make_move_iterator(by_action[action].begin()),
                  std::make_move_iterator(by_action[action].end()));
  }
  for (auto& rule : skip_match_rules(chosen)) {
    put_no_resolve(rule);
    if (!rule.empty()) result.push_back(std::move(rule));
  }
  result.push_back("MATCH," + std::string(rule_action_text(acl->final_action)));
  return result;
}

std::vector<std::string> with_no_resolve_all(const std::vector<std::string>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) out.push_back(with_no_resolve(rule));
  return out;
}

std::vector<std::string> geosite_rules(const Json& request, bool china_through_proxy) {
  std::vector<std::string> out;
  const Json* path = json_member(request, "geositeRuleSetPath");
  if (path == nullptr || !path->is_string()) {
    if (china_through_proxy) out.emplace_back("GEOIP,cn,PROXY");
    return out;
  }
  for (const auto& rule : read_text_list(json_member(request, "geositeResidualRules"))) {
    if (!china_through_proxy) {
      out.push_back(rule);
      continue;
    }
    std::string trimmed(trim_white(rule));
    std::size_t comma = trimmed.rfind(',');
    if (comma != std::string::npos && ascii_lower(trim_white(std::string_view(trimmed).substr(comma + 1))) == "direct") {
      out.push_back(trimmed.substr(0, comma) + ",PROXY");
    } else {
      out.push_back(trimmed);
    }
  }
  out.push_back(std::string("RULE-SET,cn-geosite,") + (china_through_proxy ? "PROXY" : "DIRECT"));
  if (china_through_proxy) out.emplace_back("GEOIP,cn,PROXY");
  return out;
}

bool keep_bt_rule_line(std::string_view rule, bool flag, const std::vector<std::uint16_t>& ports) {
  // Each of the lines holds "REJECT" and "bt_" or "6969" as written, white
  // space around the fields aside; most rules hold neither and need no copy.
  auto holds = [rule](std::string_view part) { return rule.find(part) != std::string_view::npos; };
  if (!holds("REJECT") || (!holds("bt_") && !holds("6969"))) return true;
  std::string normal = join(split_trimmed(rule, ','), ",");
  auto it = std::find(kBtRuleLines.begin(), kBtRuleLines.end(), normal);
  if (it == kBtRuleLines.end()) return true;
  return !flag && it == kBtRuleLines.begin() + 2 && std::find(ports.begin(), ports.end(), 6969) != ports.end();
}

std::vector<std::string> apply_bt_rules(std::vector<std::string> rules, std::optional<bool> flag,
                                        const std::vector<std::uint16_t>& ports) {
  if (!flag) return rules;
  std::vector<std::string> out;
  out.reserve(rules.size() + kBtRuleLines.size());
  if (*flag) out.assign(kBtRuleLines.begin(), kBtRuleLines.end());
  for (auto& rule : rules) {
    if (keep_bt_rule_line(rule, *flag, ports)) out.push_back(std::move(rule));
  }
  return out;
}

std::optional<RuleAction> final_match_target(std::optional<RuleAction> given, const Json& request) {
  if (given) return given;
  auto rules = collect_request_strings(request, "rules");
  if (!rules) return std::nullopt;
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    std::string upper = ascii_upper(*it);
    if (upper.rfind("MATCH,", 0) != 0) continue;
    std::string_view target = trim_white(std::string_view(upper).substr(6));
    if (target == "PROXY") return RuleAction::Proxy;
    if (target == "DIRECT") return RuleAction::Direct;
    if (target == "REJECT") return RuleAction::Reject;
  }
  return std::nullopt;
}

void write_rule_lines(Lines& lines, const std::vector<std::string>& rules) {
  lines.emplace_back("rules:");
  append_list_item_lines(lines, rules);
}

namespace {

constexpr std::string_view kInlineRulesMessage = "The rules block is an inline list, which is not read";

// Index of the first column-0 line that begins with "rules:".
std::optional<std::size_t> rules_header(const Lines& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::string_view(lines[i]).starts_with("rules:")) return i;
  }
  return std::nullopt;
}

// An entry the rule item writer quoted holds its rule as a JSON string
// literal; anything else is the rule as written.
std::string rule_of_entry(std::string_view entry) {
  if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
    Json decoded = Json::parse(entry, nullptr, false);
    if (decoded.is_string()) return decoded.get<std::string>();
  }
  return std::string(entry);
}

}  // namespace

// The end of the rules block: entry lines ("- " after any indentation, at
// column 0 too), blank and indented lines belong to it; the next other line
// ends it.
std::size_t rules_block_end(const Lines& lines, std::size_t header) {
  std::size_t i = header + 1;
  for (; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view entry = trim_white_start(line);
    if (!entry.starts_with("- ") && !is_blank(line) && entry.size() == line.size()) break;
  }
  return i;
}

CompileResult<std::vector<std::string>> read_rules_block(const Lines& lines) {
  std::vector<std::string> rules;
  auto header = rules_header(lines);
  if (!header) return rules;
  std::string_view rest = trim_white(std::string_view(lines[*header]).substr(6));
  if (rest == "[]") return rules;
  if (!rest.empty()) return compile_message(std::string(kInlineRulesMessage));
  const std::size_t end = rules_block_end(lines, *header);
  for (std::size_t i = *header + 1; i < end; ++i) {
    std::string_view entry = trim_white_start(lines[i]);
    if (entry.starts_with("- ")) rules.push_back(rule_of_entry(entry.substr(2)));
  }
  return rules;
}

CompileResult<std::vector<std::string>> read_rules_block(std::string_view text) {
  return read_rules_block(split_yaml_lines(text));
}

void replace_rules_block(Lines& lines, const std::vector<std::string>& rules) {
  Lines block;
  write_rule_lines(block, rules);
  auto header = rules_header(lines);
  if (!header) {
    lines.insert(lines.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    return;
  }
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(*header);
  // The block as read_rules_block reads it, so a column-0 entry it reads is
  // replaced too and not left behind the new block.
  const auto last = lines.begin() + static_cast<std::ptrdiff_t>(rules_block_end(lines, *header));
  const auto at = lines.erase(first, last);
  lines.insert(at, std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
}

std::string replace_rules_block(std::string_view text, const std::vector<std::string>& rules) {
  Lines lines = split_yaml_lines(text);
  replace_rules_block(lines, rules);
  return join_yaml_lines(lines);
}

void append_list_item_lines(Lines& lines, const std::vector<std::string>& texts) {
  lines.reserve(lines.size() + texts.size());
  for (const auto& text : texts) {
    std::string& line = lines.emplace_back();
    line.reserve(text.size() + 4);
    line.append("  - ");
    yaml_rule_item(line, text);
  }
}

std::string smart_rule_set_name(std::string_view rule_id) {
  // Built at run time so that the prefix is one text for every caller.
  static const std::string kPrefix = std::string("vx") + "-smart-";
  return kPrefix + vx::sha256_hex(rule_id);
}

std::vector<std::string> write_smart_rule_lines(const std::vector<SmartRule>& rules) {
  std::vector<std::string> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    std::string target = rule.outbound == "default"  ? "PROXY"
                         : rule.outbound == "reject" ? "REJECT"
                         : rule.outbound == "direct" ? "DIRECT"
                                                     : rule.outbound;
    out.push_back("RULE-SET," + smart_rule_set_name(rule.id) + "," + target);
  }
  return out;
}

std::string rules_fingerprint(const std::vector<std::string>& rules) {
  std::string text = "{\"version\":1,\"rules\":[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) text += ',';
    text += json_string_literal(rules[i], false);
  }
  text += "]}";
  return vx::sha256(text);
}

std::string smart_routing_policy_digest(const std::vector<std::string>& rules, const std::vector<SmartRule>* smart_rules) {
  std::string base = vx::hex_encode(rules_fingerprint(rules));
  if (smart_rules == nullptr || smart_rules->empty()) return base;
  // Appended piece by piece: g++ 12 at -O3 reports a false overlap in "[" + text.
  std::string text = "[";
  auto put = [&text](std::string_view value, char after) {
    text += json_string_literal(value, false);
    text += after;
  };
  put(base, ',');
  text += '[';
  for (std::size_t i = 0; i < smart_rules->size(); ++i) {
    const SmartRule& rule = (*smart_rules)[i];
    if (i > 0) text += ',';
    text += '[';
    put(smart_rule_set_name(rule.id), ',');
    put(rule.resource.sha256, ',');
    put(rule.resource.format, ',');
    put(rule.resource.behavior, ']');
  }
  text += "]]";
  return vx::sha256_hex(text);
}

std::string routing_policy_version_line(std::string_view digest) {
  return "  routing-policy-version: " + yaml_scalar(digest);
}

std::optional<std::vector<std::string>> collect_request_strings(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *value) {
    if (!element.is_string()) continue;
    std::string_view text = trim_white(element.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> resolve_proxy_group_list(std::optional<std::vector<std::string>> given,
                                                                 const Json& object) {
  if (given) return given;
  return collect_request_strings(object, "proxy-groups");
}

bool read_request_ipv6(const Json& object) {
  const Json* value = json_member(object, "ipv6");
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace vx::compiler
