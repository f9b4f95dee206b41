#include "config/compiler/acl.h"

#include <arpa/inet.h>

#include <algorithm>

#include "config/expr/regexp.h"

namespace vx::compiler {
namespace {

std::string line_message(std::string_view lead, std::size_t line, std::string_view tail) {
  return std::string(lead) + std::to_string(line) + std::string(tail);
}

CompileError refusal(std::string_view what, std::size_t line) {
  return compile_message(line_message("ACL line ", line, ": " + std::string(what)));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

std::optional<std::string> normalize_domain(std::string_view text) {
  text = trim_white(text);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return std::nullopt;
  std::string lower = ascii_lower(text);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = lower.find('.', start);
    std::string_view label =
        std::string_view(lower).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return std::nullopt;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return lower;
}

// An unsigned 8-bit decimal, one leading "+" allowed.
std::optional<unsigned> read_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  unsigned value = static_cast<unsigned>(std::stoul(std::string(text)));
  return value <= 255 ? std::optional<unsigned>(value) : std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

bool four_digit_parts(std::string_view text) {
  auto parts = split(text, '.');
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
           return !p.empty() && std::all_of(p.begin(), p.end(), is_digit);
         });
}

std::optional<AclEntry> address_entry(std::string_view line) {
  auto pieces = split(line, '/');
  if (pieces.size() > 2) return std::nullopt;
  std::string address(pieces[0]);
  std::optional<std::string_view> prefix_text;
  if (pieces.size() == 2) prefix_text = pieces[1];
  if (address.find(':') != std::string::npos) {
    bool hex_only = std::all_of(address.begin(), address.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
    unsigned char buf[16];
    if (!hex_only || inet_pton(AF_INET6, address.c_str(), buf) != 1) return std::nullopt;
    unsigned prefix = 128;
    if (prefix_text) {
      auto p = read_prefix(*prefix_text);
      if (!p || *p > 128) return std::nullopt;
      prefix = *p;
    }
    return AclEntry{AclEntryKind::IpRange, 6, address + "/" + std::to_string(prefix)};
  }
  auto parts = split(address, '.');
  if (parts.size() != 4) return std::nullopt;
  for (std::string_view part : parts) {
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
  }
  unsigned char buf[4];
  if (inet_pton(AF_INET, address.c_str(), buf) != 1) return std::nullopt;
  unsigned prefix = 32;
  if (prefix_text) {
    auto p = read_prefix(*prefix_text);
    if (!p || *p > 32) return std::nullopt;
    prefix = *p;
  }
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, buf, dotted, sizeof dotted);
  return AclEntry{AclEntryKind::IpRange, 4, std::string(dotted) + "/" + std::to_string(prefix)};
}

bool comma_outside_parentheses(std::string_view line) {
  long depth = 0;
  for (char c : line) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth <= 0) return true;
  }
  return false;
}

// "\-" outside a bracket expression becomes "-"; every other escape stays.
std::string unescape_dashes(std::string_view line) {
  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      if (depth == 0 && line[i + 1] == '-') {
        out += '-';
      } else {
        out += c;
        out += line[i + 1];
      }
      ++i;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    out += c;
  }
  return out;
}

// The body of "(^|\.)" + body + "$" made of labels and "\." pairs.
std::optional<std::string> suffix_pattern_domain(std::string_view pattern) {
  constexpr std::string_view kHead = "(^|\\.)";
  if (pattern.size() <= 6 || pattern.substr(0, kHead.size()) != kHead || pattern.back() != '$') return std::nullopt;
  std::string_view body = pattern.substr(kHead.size(), pattern.size() - kHead.size() - 1);
  std::string domain;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      if (i + 1 >= body.size() || body[i + 1] != '.') return std::nullopt;
      domain += '.';
      ++i;
    } else if (is_label_char(body[i])) {
      domain += body[i];
    } else {
      return std::nullopt;
    }
  }
  return domain;
}

// A value that lands in one field of a rule line: a comma would add fields.
bool holds_comma(std::string_view text) { return text.find(',') != std::string_view::npos; }

}  // namespace

CompileResult<AclHeader> parse_acl_section_header(std::string_view header, std::size_t line_number) {
  if (header == "[proxy_all]" || header == "[accept_all]") return AclHeader{true, AclList::Proxy, RuleAction::Proxy};
  if (header == "[bypass_all]") return AclHeader{true, AclList::Proxy, RuleAction::Direct};
  if (header == "[reject_all]" || header == "[final_reject_all]") {
    return AclHeader{true, AclList::Proxy, RuleAction::Reject};
  }
  if (header == "[bypass_list]" || header == "[black_list]") return AclHeader{false, AclList::Bypass, {}};
  if (header == "[proxy_list]" || header == "[white_list]") return AclHeader{false, AclList::Proxy, {}};
  if (header == "[reject_list]" || header == "[outbound_block_list]") return AclHeader{false, AclList::Reject, {}};
  if (header == "[inbound_allow_list]" || header == "[inbound_block_list]" || header == "[outbound_allow_list]") {
    return refusal("this section is not supported", line_number);
  }
  return refusal("unknown section header", line_number);
}

CompileResult<AclEntry> compile_acl_line(std::string_view line, std::size_t line_number) {
  if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return refusal("only ASCII text is accepted", line_number);
  }
  std::string lower = ascii_lower(line);
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (std::string_view(lower).substr(0, prefix.size()) != prefix) return std::nullopt;
    return line.substr(prefix.size());
  };
  if (auto rest = after("geosite:")) {
    std::string name = ascii_lower(trim_white(*rest));
    if (name.empty()) return refusal("a geosite name is required", line_number);
    if (holds_comma(name)) return refusal("a geosite name cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::GeoSiteName, 0, name};
  }
  if (auto rest = after("geoip:")) {
    if (!rest->empty() && rest->front() == '!') return refusal("negated geoip entries are not supported", line_number);
    std::string code = ascii_lower(trim_white(*rest));
    if (code.empty()) return refusal("a geoip code is required", line_number);
    if (holds_comma(code)) return refusal("a geoip code cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::GeoIpCode, 0, code};
  }
  if (auto rest = after("process-name:")) {
    std::string name(trim_white(*rest));
    if (name.empty()) return refusal("a process name is required", line_number);
    if (holds_comma(name)) return refusal("a process name cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::Process, 0, name};
  }
  if (line.substr(0, 2) == "||") {
    auto domain = normalize_domain(line.substr(2));
    if (!domain) return refusal("invalid domain after ||", line_number);
    return AclEntry{AclEntryKind::SuffixDomain, 0, *domain};
  }
  if (line.substr(0, 1) == "|") {
    auto domain = normalize_domain(line.substr(1));
    if (!domain) return refusal("invalid domain after |", line_number);
    return AclEntry{AclEntryKind::ExactDomain, 0, *domain};
  }
  if (auto entry = address_entry(line)) return *entry;
  if (line.find('/') != std::string_view::npos || four_digit_parts(line) || line.find(':') != std::string_view::npos) {
    return refusal("invalid address or network", line_number);
  }
  if (comma_outside_parentheses(line)) return refusal("a comma outside parentheses is not allowed", line_number);
  std::string pattern = unescape_dashes(line);
  // The suffix form is a valid pattern by its shape; most lines of a
  // sanitised file have it, so they skip the engine.
  if (auto body = suffix_pattern_domain(pattern)) {
    if (auto domain = normalize_domain(*body)) return AclEntry{AclEntryKind::SuffixDomain, 0, *domain};
  }
  auto compiled = vx::expr::translate_override_regex(pattern);
  if (!compiled.ok()) return refusal("invalid regular expression: " + compiled.error().message, line_number);
  return AclEntry{AclEntryKind::Pattern, 0, pattern};
}

CompileResult<AclDocument> read_acl_document(std::string_view text) {
  if (is_blank(text)) return compile_message("ACL file is empty or invalid");
  AclDocument document;
  std::optional<std::size_t> current;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = trim_white(raw);
    if (!line.empty() && line.front() != '#') {
      if (line.front() == '[' && line.back() == ']') {
        VX_ASSIGN_OR_RETURN(AclHeader header, parse_acl_section_header(ascii_lower(line), number));
        if (header.is_mode) {
          document.mode = header.mode_action;
        } else {
          document.sections.push_back({header.list, {}});
          current = document.sections.size() - 1;
        }
      } else {
        if (!current) return refusal("a rule comes before any list section", number);
        VX_ASSIGN_OR_RETURN(AclEntry entry, compile_acl_line(line, number));
        document.sections[*current].entries.push_back(std::move(entry));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return document;
}

CompiledAcl compile_acl_document(const AclDocument& document) {
  CompiledAcl acl;
  acl.final_action = document.mode.value_or(RuleAction::Proxy);
  for (const AclSection& section : document.sections) {
    RuleAction action = section.list == AclList::Bypass  ? RuleAction::Direct
                        : section.list == AclList::Proxy ? RuleAction::Proxy
                                                         : RuleAction::Reject;
    for (const AclEntry& entry : section.entries) {
      AclRule rule{action, AclRuleKind::Domain, entry.family == 6 ? 6 : 4, entry.text};
      switch (entry.kind) {
        case AclEntryKind::ExactDomain: rule.kind = AclRuleKind::Domain; break;
        case AclEntryKind::SuffixDomain: rule.kind = AclRuleKind::DomainSuffix; break;
        case AclEntryKind::Pattern: rule.kind = AclRuleKind::DomainRegex; break;
        case AclEntryKind::IpRange: rule.kind = AclRuleKind::IpNetwork; break;
        case AclEntryKind::GeoIpCode: rule.kind = AclRuleKind::GeoIp; break;
        case AclEntryKind::GeoSiteName: rule.kind = AclRuleKind::GeoSite; break;
        case AclEntryKind::Process: rule.kind = AclRuleKind::ProcessName; break;
      }
      acl.rules.push_back(std::move(rule));
    }
  }
  return acl;
}

CompileResult<CompiledAcl> compile_acl_text(std::string_view sanitised_text) {
  VX_ASSIGN_OR_RETURN(AclDocument document, read_acl_document(sanitised_text));
  return compile_acl_document(document);
}

namespace {

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// ^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(/\d+)?$
bool matches_address_line(std::string_view line) {
  std::size_t slash = line.find('/');
  std::string_view address = line.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view prefix = line.substr(slash + 1);
    if (prefix.empty() || !std::all_of(prefix.begin(), prefix.end(), is_digit)) return false;
  }
  auto parts = split(address, '.');
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](std::string_view p) {
           return !p.empty() && p.size() <= 3 && std::all_of(p.begin(), p.end(), is_digit);
         });
}

// ^[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?)+$
bool matches_domain_line(std::string_view line) {
  auto labels = split(line, '.');
  if (labels.size() < 2) return false;
  return std::all_of(labels.begin(), labels.end(), [](std::string_view label) {
    return !label.empty() && is_alnum(label.front()) && is_alnum(label.back()) &&
           std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
  });
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string sanitize_acl_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool first = true;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string line = replace_all(std::string(trim_white(raw)), "(^|.)", "(^|\\.)");
    bool keep_as_is = line.empty() || line.find_first_of("#[(|") == 0 || line.rfind("geosite:", 0) == 0 ||
                      line.rfind("geoip:", 0) == 0 || line.find("||") != std::string::npos ||
                      line.find_first_of("\\*+?^$") != std::string::npos || matches_address_line(line);
    if (!keep_as_is && matches_domain_line(line)) line = "(^|\\.)" + replace_all(line, ".", "\\.") + "$";
    std::string check = ascii_lower(trim_white(line));
    if (check != "::ffff:0:0:0:0/1" && check != "::ffff:128:0:0:0/1") {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace vx::compiler
