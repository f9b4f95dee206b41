#include "config/compiler/rule_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>

#include "common/ip_text.h"
#include "common/utf8.h"
#include "config/compiler/yaml_lines.h"
#include "config/expr/regexp.h"
#include "rule_sets/rule_fields.h"

namespace vx::compiler {
namespace {

constexpr std::string_view kInterfaceOnPredicate = "rule option `interface=` cannot be used on a predicate";

std::string too_deep() {
  return "rule conditions are nested deeper than " + std::to_string(kRuleConditionLevels) + " levels";
}

// A port by its value: leading zeros are digits like any other ("000080").
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A port, or a range whose two sides are trimmed; a refusal ends with the
// text read as a port.
vx::Result<std::pair<std::uint16_t, std::uint16_t>, std::string> read_port_or_range(std::string_view text) {
  auto port_of = [](std::string_view side) -> vx::Result<std::uint16_t, std::string> {
    auto port = read_port(side);
    if (!port) return "invalid port: " + std::string(side);
    return *port;
  };
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto port = port_of(text);
    if (!port.ok()) return port.error();
    return std::pair{port.value(), port.value()};
  }
  auto start = port_of(trim_white(text.substr(0, dash)));
  if (!start.ok()) return start.error();
  auto end = port_of(trim_white(text.substr(dash + 1)));
  if (!end.ok()) return end.error();
  if (start.value() > end.value()) return "port range start is above its end: " + std::string(text);
  return std::pair{start.value(), end.value()};
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find_first_of(separators, start);
    pieces.push_back(trim_white(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

bool is_network(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return false;
  }
  unsigned bits = 0;
  for (char c : prefix) bits = bits * 10 + static_cast<unsigned>(c - '0');
  const auto address = vx::parse_ip_literal(text.substr(0, slash));
  if (!address) return false;
  return bits <= (address->is_v4() ? 32u : 128u);
}

// "(^|\." + labels joined by "\." + "$" gives the domain.
std::optional<std::string> regex_suffix_domain(std::string_view payload) {
  constexpr std::string_view kHead = "(^|\\.)";
  if (payload.size() <= 7 || payload.substr(0, kHead.size()) != kHead || payload.back() != '$') return std::nullopt;
  std::string_view body = payload.substr(kHead.size(), payload.size() - kHead.size() - 1);
  std::string domain;
  bool label_open = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (!label_open || i + 1 >= body.size() || body[i + 1] != '.') return std::nullopt;
      domain += '.';
      label_open = false;
      ++i;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      domain += c;
      label_open = true;
    } else {
      return std::nullopt;
    }
  }
  if (!label_open) return std::nullopt;
  return domain;
}

constexpr std::array<std::string_view, 16> kInboundTypeNames = {
    "HTTP",      "SOCKS",  "SOCKS5", "SHADOWSOCKS", "SSR",        "SHADOWSOCKSR", "REDIR",      "TPROXY",
    "TUNNEL",    "RELAY",  "TUN",    "HYSTERIA2",   "ANYTLS",     "SHADOWQUIC",   "SHADOW_QUIC", "INNER"};
// The type each name stands for (names of one type share it).
constexpr std::array<int, 16> kInboundTypeOf = {0, 1, 1, 2, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12};

}  // namespace

bool payload_may_hold_commas(std::string_view type, std::string_view payload) {
  return vx::equals_ascii_nocase(type, "IN-PORT") ||
         (vx::equals_ascii_nocase(type, "GEOSITE") && payload.find('@') != std::string_view::npos);
}

namespace {

template <typename Field>
std::string join_fields(std::span<const Field> fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    out += fields[i];
  }
  return out;
}

}  // namespace

std::string join_rule_fields(const std::vector<std::string>& fields) {
  return join_fields(std::span<const std::string>(fields));
}

namespace {

// One rule from its parts. The options are views of texts the caller holds.
// Where `logical_payload` is given, a logical rule's payload is handed back
// there as the view it was given as and not copied into the rule: a walk down
// nested conditions would otherwise copy the text below each level once per
// level.
RuleResult build_rule(std::string_view type, std::string_view payload_in, std::string_view target,
                      std::span<const std::string_view> options_in, std::string_view* logical_payload = nullptr) {
  // Compared as a view: each test below is a length and a memcmp.
  const std::string upper_type = ascii_upper(type);
  const std::string_view upper = upper_type;
  const bool holds_conditions = upper == "AND" || upper == "OR" || upper == "NOT";
  std::string payload;
  // The options as given, unless a GEOSITE payload takes some of them in.
  std::span<const std::string_view> options = options_in;
  if (upper != "MATCH" && payload_in.empty()) return "rule payload is required for " + std::string(type);
  if (upper == "GEOSITE" && target.empty() && !options_in.empty() && payload_in.find('@') != std::string_view::npos) {
    std::size_t keep = options_in.size();
    while (keep > 0 && (options_in[keep - 1] == "no-resolve" || options_in[keep - 1].starts_with("interface="))) --keep;
    payload = std::string(payload_in);
    for (std::size_t i = 0; i < keep; ++i) payload.append(",").append(options_in[i]);
    options = options_in.subspan(keep);
  } else if (logical_payload == nullptr || !holds_conditions) {
    payload = std::string(payload_in);
  }
  RoutingRule rule;
  rule.target = std::string(target);
  for (std::string_view option : options) {
    if (option == "no-resolve") {
      if (rule.no_resolve) return std::string("rule option no-resolve is given twice");
      rule.no_resolve = true;
    } else if (option.starts_with("interface=")) {
      if (option.size() == 10) return std::string("rule option interface= needs an interface name");
      if (rule.interface) return std::string("rule option interface= is given twice");
      rule.interface = std::string(option.substr(10));
    } else {
      return "unsupported rule option: " + std::string(option);
    }
  }
  if (rule.interface) {
    if (target.empty()) return std::string(kInterfaceOnPredicate);
    if (target == "PASS-RULE" || upper == "SUB-RULE" || upper == "PROTOCOL") {
      return "rule option interface= cannot be used with " + std::string(type) + " and target " + std::string(target);
    }
  }

  if (upper == "PROTOCOL") {
    if (target != "REJECT") return std::string("PROTOCOL requires the REJECT target and cannot be used as a predicate");
    if (payload != "bt_tcp" && payload != "bt_dht" && payload != "ssh" && payload != "smtp") {
      return "unsupported payload protocol: " + payload;
    }
    rule.kind = RuleKind::Protocol;
  } else if (upper == "DOMAIN" || upper == "DOMAIN-SUFFIX" || upper == "DOMAIN-KEYWORD" || upper == "PROCESS-NAME" ||
             upper == "PROCESS-PATH" || upper == "RULE-SET" || upper == "GEOSITE") {
    rule.kind = upper == "DOMAIN"           ? RuleKind::Domain
                : upper == "DOMAIN-SUFFIX"  ? RuleKind::DomainSuffix
                : upper == "DOMAIN-KEYWORD" ? RuleKind::DomainKeyword
                : upper == "PROCESS-NAME"   ? RuleKind::ProcessName
                : upper == "PROCESS-PATH"   ? RuleKind::ProcessPath
                : upper == "RULE-SET"       ? RuleKind::RuleSet
                                            : RuleKind::GeoSite;
  } else if (upper == "DOMAIN-REGEX") {
    if (auto domain = regex_suffix_domain(payload)) {
      rule.kind = RuleKind::DomainRegexSuffix;
      payload = *domain;
    } else {
      auto compiled = vx::expr::translate_override_regex(payload);
      if (!compiled.ok()) return compiled.error().message;
      rule.kind = RuleKind::DomainRegex;
    }
  } else if (upper == "GEOIP") {
    rule.kind = RuleKind::GeoIp;
    payload = ascii_upper(payload);
  } else if (upper == "IP-CIDR" || upper == "IP-CIDR6" || upper == "SRC-IP-CIDR") {
    if (!is_network(payload)) return std::string("invalid IP address syntax");
    rule.kind = upper == "SRC-IP-CIDR" ? RuleKind::SrcIpCidr : RuleKind::IpCidr;
  } else if (upper == "SRC-PORT" || upper == "DST-UDP-PORT" || upper == "DST-TCP-PORT") {
    auto port = read_port(payload);
    if (!port) return "invalid port: " + payload;
    rule.kind = upper == "SRC-PORT" ? RuleKind::SrcPort : upper == "DST-UDP-PORT" ? RuleKind::DstUdpPort
                                                                                   : RuleKind::DstTcpPort;
    rule.ports = {{*port, *port}};
  } else if (upper == "DST-PORT") {
    auto range = read_port_or_range(payload);
    if (!range.ok()) return range.error();
    rule.kind = payload.find('-') == std::string::npos ? RuleKind::DstPort : RuleKind::DstPortRange;
    rule.ports = {range.value()};
  } else if (upper == "NETWORK") {
    if (payload != "TCP" && payload != "tcp" && payload != "UDP" && payload != "udp") {
      return "unsupported network: " + payload;
    }
    rule.kind = RuleKind::Network;
  } else if (upper == "IN-NAME") {
    for (std::string_view piece : split_any(payload, "/")) {
      if (piece.empty()) return std::string("IN-NAME holds an empty inbound name");
      rule.names.emplace_back(piece);
    }
    rule.kind = RuleKind::InName;
  } else if (upper == "IN-PORT") {
    for (std::string_view piece : split_any(payload, "/,")) {
      if (piece.empty()) return std::string("IN-PORT holds an empty port");
      auto range = read_port_or_range(piece);
      if (!range.ok()) return range.error();
      rule.ports.push_back(range.value());
    }
    rule.kind = RuleKind::InPort;
  } else if (upper == "IN-TYPE") {
    std::vector<int> seen;
    for (std::string_view piece : split_any(payload, "/")) {
      if (piece.empty()) return std::string("IN-TYPE holds an empty inbound type");
      std::string name = ascii_upper(piece);
      auto it = std::find(kInboundTypeNames.begin(), kInboundTypeNames.end(), name);
      if (it == kInboundTypeNames.end()) return "unsupported inbound type: " + name;
      int type_number = kInboundTypeOf[static_cast<std::size_t>(it - kInboundTypeNames.begin())];
      if (std::find(seen.begin(), seen.end(), type_number) == seen.end()) {
        seen.push_back(type_number);
        rule.names.push_back(name);
      }
    }
    rule.kind = RuleKind::InType;
  } else if (upper == "MATCH") {
    rule.kind = RuleKind::Match;
  } else if (upper == "SUB-RULE") {
    if (target.empty()) return std::string("SUB-RULE requires a predicate and a target table");
    // A condition has no target, so this reads no SUB-RULE further down.
    auto condition = parse_sub_rule_predicate(payload);
    if (!condition.ok()) return condition.error();
    rule.kind = RuleKind::SubRule;
    rule.condition = std::make_shared<const RoutingRule>(std::move(condition).value());
  } else if (holds_conditions) {
    rule.kind = RuleKind::Logical;
    rule.logical_operator = std::string(type);
    if (logical_payload != nullptr) *logical_payload = payload_in;
  } else {
    return "unsupported rule type: " + std::string(type);
  }
  if (rule.no_resolve && rule.kind != RuleKind::GeoIp && rule.kind != RuleKind::IpCidr &&
      rule.kind != RuleKind::SrcIpCidr && rule.kind != RuleKind::RuleSet) {
    return "rule option no-resolve is not supported by " + std::string(type);
  }
  rule.payload = std::move(payload);
  return rule;
}

// A condition from its fields (views into the text the caller reads).
RuleResult condition_from_fields(const std::vector<std::string_view>& fields,
                                 std::string_view* logical_payload = nullptr) {
  if (fields.size() < 2) return std::string("rule condition requires a type and payload");
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (fields[i].size() >= 10 && fields[i].starts_with("interface=")) return std::string(kInterfaceOnPredicate);
  }
  std::string joined;
  std::string_view payload = fields[1];
  std::span<const std::string_view> options(fields.begin() + 2, fields.end());
  if (payload_may_hold_commas(fields[0], fields[1])) {
    std::size_t end = fields.size();
    while (end > 2 && (fields[end - 1] == "no-resolve" || fields[end - 1].starts_with("interface="))) --end;
    joined = join_fields(std::span<const std::string_view>(fields).subspan(1, end - 1));
    payload = joined;
    options = std::span<const std::string_view>(fields.begin() + static_cast<std::ptrdiff_t>(end), fields.end());
  }
  return build_rule(fields[0], payload, "", options, logical_payload);
}

}  // namespace

RuleResult parse_rule(std::string_view type, std::string_view payload, std::string_view target,
                      const std::vector<std::string>& options) {
  std::vector<std::string_view> views(options.begin(), options.end());
  return build_rule(type, payload, target, views);
}

RuleResult parse_rule_condition(std::string_view text) {
  return condition_from_fields(vx::rules::split_rule_field_views(text));
}

namespace {

// What a walk keeps of a condition it has read.
struct Condition {
  RuleKind kind = RuleKind::Match;
  std::string text;          // a RULE-SET's provider name, a logical rule's operator
  std::string_view payload;  // a logical rule's payload, a view into the text walked
};

// The conditions of a logical rule of operator `op` whose payload is
// `payload_text`, a view into `text`, each given to `take` as a rule and, for
// a logical one, the view of its payload (not copied into the rule).
template <typename Take>
vx::Result<void, std::string> read_logical_conditions(const vx::rules::NestedRuleText& text, std::string_view op,
                                                      std::string_view payload_text, Take&& take) {
  std::string_view payload = trim_white(payload_text);
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') {
    return "logical rule payload must be parenthesized: " + std::string(payload_text);
  }
  std::string_view inside = payload.substr(1, payload.size() - 2);
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < inside.size()) {
    char c = inside[i];
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c != '(') {
      // The position is told in characters, not bytes: a name before it may be non-ASCII.
      auto position = static_cast<std::size_t>(std::count_if(inside.begin(), inside.begin() + static_cast<std::ptrdiff_t>(i),
                                                              [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
      return "expected a parenthesized condition at " + std::to_string(position) + " in: " + std::string(payload_text);
    }
    auto item = text.parenthesized(inside.substr(i));
    if (!item) return "a condition is missing its closing parenthesis in: " + std::string(payload_text);
    std::string_view below;
    auto condition = condition_from_fields(text.fields(item->inner), &below);
    if (!condition.ok()) return condition.error();
    take(std::move(condition).value(), below);
    ++count;
    i = inside.size() - item->rest.size();
  }
  std::string upper = ascii_upper(op);
  if ((upper == "AND" || upper == "OR") && count == 0) return upper + " needs at least one condition";
  if (upper == "NOT" && count != 1) return std::string("NOT needs exactly one condition");
  if (upper != "AND" && upper != "OR" && upper != "NOT") return "unsupported logical operator: " + std::string(op);
  return {};
}

// Walks the conditions below `root`, whose own conditions are at `level` + 1,
// giving `visit` each condition in document order. A logical rule's
// conditions are all read before the first of them is entered, so the first
// fault in that order is the one reported. Every condition below stands in
// one text (the root's payload, or its SUB-RULE predicate's), read once
// beforehand so that each level is cut into its fields without reading again
// the levels below it: the walk's work grows with the text's size, not with
// the size times the depth. What is still to be walked waits on the heap as
// views into that text, so the walk costs no stack at any depth.
template <typename Visit>
vx::Result<void, std::string> walk_conditions(const RoutingRule& root, std::size_t level, Visit&& visit) {
  const bool sub_rule = root.kind == RuleKind::SubRule && root.condition;
  if (!sub_rule && root.kind != RuleKind::Logical) return {};
  if (level >= kRuleConditionLevels) return too_deep();
  const RoutingRule& holder = sub_rule ? *root.condition : root;
  struct Pending {
    std::vector<Condition> conditions;
    std::size_t next = 0;
  };
  std::vector<Pending> pending;
  std::optional<vx::rules::NestedRuleText> text;
  auto read_below = [&](std::string_view op, std::string_view payload) -> vx::Result<void, std::string> {
    // A level takes two parentheses: its payload's and its condition's.
    if (!text) text.emplace(holder.payload, 2 * kRuleConditionLevels);
    Pending below;
    auto read = read_logical_conditions(*text, op, payload, [&](RoutingRule&& rule, std::string_view logical) {
      Condition condition;
      condition.kind = rule.kind;
      if (rule.kind == RuleKind::RuleSet) condition.text = std::move(rule.payload);
      if (rule.kind == RuleKind::Logical) {
        condition.text = std::move(rule.logical_operator);
        condition.payload = logical;
      }
      below.conditions.push_back(std::move(condition));
    });
    if (!read.ok()) return read;
    pending.push_back(std::move(below));
    return {};
  };
  if (sub_rule) {
    Condition predicate;
    predicate.kind = holder.kind;
    if (holder.kind == RuleKind::RuleSet) predicate.text = holder.payload;
    if (holder.kind == RuleKind::Logical) {
      predicate.text = holder.logical_operator;
      predicate.payload = holder.payload;
    }
    pending.push_back(Pending{{std::move(predicate)}});
  } else {
    auto below_root = read_below(root.logical_operator, root.payload);
    if (!below_root.ok()) return below_root;
  }
  while (!pending.empty()) {
    Pending& top = pending.back();
    if (top.next == top.conditions.size()) {
      pending.pop_back();
      continue;
    }
    Condition condition = std::move(top.conditions[top.next++]);
    const std::size_t condition_level = level + pending.size();
    auto visited = visit(condition);
    if (!visited.ok()) return visited;
    if (condition.kind != RuleKind::Logical) continue;
    if (condition_level >= kRuleConditionLevels) return too_deep();
    auto below = read_below(condition.text, condition.payload);
    if (!below.ok()) return below;
  }
  return {};
}

vx::Result<void, std::string> refuse_match(const Condition& condition) {
  if (condition.kind == RuleKind::Match) return std::string("MATCH cannot be used as a SUB-RULE predicate");
  return {};
}

}  // namespace

RuleResult parse_sub_rule_predicate(std::string_view text) {
  auto parsed = vx::rules::parse_parenthesized_rule(trim_white(text));
  if (!parsed || !trim_white(parsed->rest).empty()) return std::string("expected one parenthesized rule condition");
  auto condition = parse_rule_condition(parsed->inner);
  if (!condition.ok()) return condition.error();
  auto checked = check_sub_rule_predicate(condition.value());
  if (!checked.ok()) return checked.error();
  return condition;
}

vx::Result<void, std::string> check_sub_rule_predicate(const RoutingRule& rule) {
  if (rule.kind == RuleKind::Match) return std::string("MATCH cannot be used as a SUB-RULE predicate");
  return walk_conditions(rule, 1, refuse_match);
}

vx::Result<std::vector<RoutingRule>, std::string> logical_conditions(const RoutingRule& rule) {
  // One level is read once: no summary of the levels below is needed.
  vx::rules::NestedRuleText text(rule.payload, 0);
  std::vector<RoutingRule> conditions;
  auto read = read_logical_conditions(text, rule.logical_operator, rule.payload,
                                      [&](RoutingRule&& condition, std::string_view logical) {
                                        if (condition.kind == RuleKind::Logical) condition.payload = std::string(logical);
                                        conditions.push_back(std::move(condition));
                                      });
  if (!read.ok()) return read.error();
  return conditions;
}

vx::Result<std::vector<std::string>, std::string> collect_rule_set_names(const RoutingRule& rule) {
  std::vector<std::string> names;
  if (rule.kind == RuleKind::RuleSet) names.push_back(rule.payload);  // the rule itself may name a provider
  auto walked = walk_conditions(rule, 0, [&](const Condition& condition) -> vx::Result<void, std::string> {
    if (condition.kind == RuleKind::RuleSet) names.push_back(condition.text);
    return {};
  });
  if (!walked.ok()) return walked.error();
  return names;
}

}  // namespace vx::compiler
