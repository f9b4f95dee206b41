#include "config/compiler/acl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "config/expr/regexp.h"

namespace vx::compiler {
namespace {

// The longest domain a rule names.
constexpr std::size_t kMaxDomainBytes = 253;

// ACL lines are short: a plain loop finds a byte sooner than a call to
// memchr, and a file's lines are searched many times each.
std::size_t find_byte(std::string_view text, char c, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

bool holds_byte(std::string_view text, char c) { return find_byte(text, c) != std::string_view::npos; }

// Whether `text` holds `part`, searched from its first byte.
bool holds_text(std::string_view text, std::string_view part) {
  for (std::size_t at = find_byte(text, part.front()); at != std::string_view::npos;
       at = find_byte(text, part.front(), at + 1)) {
    if (text.substr(at, part.size()) == part) return true;
  }
  return false;
}

// "(^|\.)", the labels joined by "\.", "$": the suffix pattern of a plain domain.
void append_suffix_pattern(std::string& out, std::string_view domain);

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

bool ascii_equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// Every label non-empty and of label characters only.
bool all_labels(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = find_byte(text, '.', start);
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The domain in `text`, lower-cased in place: trailing dots dropped, at most
// 253 bytes, labels of letters, digits, "_" and "-".
std::optional<std::string> normalize_domain_text(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > kMaxDomainBytes || !all_labels(text)) return std::nullopt;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<std::string> normalize_domain(std::string_view text) {
  return normalize_domain_text(std::string(trim_white(text)));
}

// An unsigned 8-bit decimal, one leading "+" allowed.
std::optional<unsigned> read_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  // Leading zeros, however many, add nothing to the value.
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 3) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value <= 255 ? std::optional<unsigned>(value) : std::nullopt;
}

// Calls `visit` with each piece of `text` cut at `separator` until it
// answers false; true when every piece was accepted. Lines are cut this way
// without a list of their pieces, as most of a large file's lines are read
// once and dropped.
template <typename Visit>
bool each_piece(std::string_view text, char separator, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t at = find_byte(text, separator, start);
    if (!visit(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start))) return false;
    if (at == std::string_view::npos) return true;
    start = at + 1;
  }
}

std::size_t piece_count(std::string_view text, char separator) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), separator)) + 1;
}

bool four_digit_parts(std::string_view text) {
  return piece_count(text, '.') == 4 && each_piece(text, '.', [](std::string_view p) {
           return !p.empty() && std::all_of(p.begin(), p.end(), is_digit);
         });
}

std::optional<AclEntry> address_entry(std::string_view line) {
  if (piece_count(line, '/') > 2) return std::nullopt;
  std::size_t slash = find_byte(line, '/');
  std::string_view address_text = line.substr(0, slash);
  std::optional<std::string_view> prefix_text;
  if (slash != std::string_view::npos) prefix_text = line.substr(slash + 1);
  if (holds_byte(address_text, ':')) {
    bool hex_only = std::all_of(address_text.begin(), address_text.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
    if (!hex_only) return std::nullopt;
    std::string address(address_text);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, address.c_str(), buf) != 1) return std::nullopt;
    unsigned prefix = 128;
    if (prefix_text) {
      auto p = read_prefix(*prefix_text);
      if (!p || *p > 128) return std::nullopt;
      prefix = *p;
    }
    return AclEntry{AclEntryKind::IpRange, 6, address + "/" + std::to_string(prefix)};
  }
  // Four decimal parts of at most three digits without leading zeros: the
  // text is already the address's dotted form once each part fits a byte.
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (i >= address_text.size() || address_text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < address_text.size() && is_digit(address_text[i])) value = value * 10 + unsigned(address_text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && address_text[start] == '0') || value > 255) return std::nullopt;
  }
  if (i != address_text.size()) return std::nullopt;
  unsigned prefix = 32;
  if (prefix_text) {
    auto p = read_prefix(*prefix_text);
    if (!p || *p > 32) return std::nullopt;
    prefix = *p;
  }
  std::string text;
  text.reserve(address_text.size() + 3);
  text.append(address_text).push_back('/');
  char digits[4];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, prefix).ptr);
  return AclEntry{AclEntryKind::IpRange, 4, std::move(text)};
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
  domain.reserve(body.size());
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
bool holds_comma(std::string_view text) { return holds_byte(text, ','); }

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
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (line.size() < prefix.size() || !ascii_equal_nocase(line.substr(0, prefix.size()), prefix)) return std::nullopt;
    return line.substr(prefix.size());
  };
  if (auto rest = after("geosite:")) {
    std::string name = ascii_lower(trim_white(*rest));
    if (name.empty()) return refusal("a geosite name is required", line_number);
    if (holds_comma(name)) return refusal("a geosite name cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::GeoSiteName, 0, std::move(name)};
  }
  if (auto rest = after("geoip:")) {
    if (!rest->empty() && rest->front() == '!') return refusal("negated geoip entries are not supported", line_number);
    std::string code = ascii_lower(trim_white(*rest));
    if (code.empty()) return refusal("a geoip code is required", line_number);
    if (holds_comma(code)) return refusal("a geoip code cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::GeoIpCode, 0, std::move(code)};
  }
  if (auto rest = after("process-name:")) {
    std::string name(trim_white(*rest));
    if (name.empty()) return refusal("a process name is required", line_number);
    if (holds_comma(name)) return refusal("a process name cannot hold a comma", line_number);
    return AclEntry{AclEntryKind::Process, 0, std::move(name)};
  }
  if (line.substr(0, 2) == "||") {
    auto domain = normalize_domain(line.substr(2));
    if (!domain) return refusal("invalid domain after ||", line_number);
    return AclEntry{AclEntryKind::SuffixDomain, 0, std::move(*domain)};
  }
  if (line.substr(0, 1) == "|") {
    auto domain = normalize_domain(line.substr(1));
    if (!domain) return refusal("invalid domain after |", line_number);
    return AclEntry{AclEntryKind::ExactDomain, 0, std::move(*domain)};
  }
  // A line that opens a group is no address; most lines of a sanitised file
  // are suffix patterns, so they skip the address readers.
  const bool opens_group = !line.empty() && line.front() == '(';
  if (!opens_group) {
    if (auto entry = address_entry(line)) return std::move(*entry);
  }
  if (holds_byte(line, '/') || (!opens_group && four_digit_parts(line)) || holds_byte(line, ':')) {
    return refusal("invalid address or network", line_number);
  }
  if (comma_outside_parentheses(line)) return refusal("a comma outside parentheses is not allowed", line_number);
  // A line without "\-" is its own pattern (the common case: no copy yet).
  std::string unescaped;
  bool dashes = holds_text(line, "\\-");
  if (dashes) unescaped = unescape_dashes(line);
  std::string_view pattern = dashes ? std::string_view(unescaped) : line;
  // The suffix form is a valid pattern by its shape; most lines of a
  // sanitised file have it, so they skip the engine.
  if (auto body = suffix_pattern_domain(pattern)) {
    if (auto domain = normalize_domain_text(std::move(*body))) {
      return AclEntry{AclEntryKind::SuffixDomain, 0, std::move(*domain)};
    }
  }
  auto compiled = vx::expr::translate_override_regex(pattern);
  if (!compiled.ok()) return refusal("invalid regular expression: " + compiled.error().message, line_number);
  return AclEntry{AclEntryKind::Pattern, 0, std::string(pattern)};
}

namespace {

RuleAction list_action(AclList list) {
  return list == AclList::Bypass ? RuleAction::Direct : list == AclList::Proxy ? RuleAction::Proxy : RuleAction::Reject;
}

AclRuleKind rule_kind(AclEntryKind kind) {
  switch (kind) {
    case AclEntryKind::ExactDomain: return AclRuleKind::Domain;
    case AclEntryKind::SuffixDomain: return AclRuleKind::DomainSuffix;
    case AclEntryKind::Pattern: return AclRuleKind::DomainRegex;
    case AclEntryKind::IpRange: return AclRuleKind::IpNetwork;
    case AclEntryKind::GeoIpCode: return AclRuleKind::GeoIp;
    case AclEntryKind::GeoSiteName: return AclRuleKind::GeoSite;
    case AclEntryKind::Process: return AclRuleKind::ProcessName;
  }
  return AclRuleKind::Domain;
}

AclRule rule_of(RuleAction action, AclEntry&& entry) {
  return AclRule{action, rule_kind(entry.kind), entry.family == 6 ? 6 : 4, std::move(entry.text)};
}

// The reading of ACL text one line at a time, for every reader of it: a
// sink takes the list headers (`list`) and the entries (`entry`) in order.
template <typename Sink>
class AclLineReader {
 public:
  explicit AclLineReader(Sink& sink) : sink_(sink) {}

  CompileStatus line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return trimmed_line(trim_white(raw));
  }

  // A line already trimmed, as the sanitiser leaves every line.
  CompileStatus trimmed_line(std::string_view line) {
    ++number_;
    if (line.empty()) return CompileStatus();
    content_ = true;
    if (line.front() == '#') return CompileStatus();
    if (line.front() == '[' && line.back() == ']') {
      VX_ASSIGN_OR_RETURN(AclHeader header, parse_acl_section_header(ascii_lower(line), number_));
      if (header.is_mode) {
        mode_ = header.mode_action;
        mode_seen_ = true;
      } else {
        in_list_ = true;
        sink_.list(header.list);
      }
      return CompileStatus();
    }
    if (!in_list_) return refusal("a rule comes before any list section", number_);
    VX_ASSIGN_OR_RETURN(AclEntry entry, compile_acl_line(line, number_));
    sink_.entry(std::move(entry));
    return CompileStatus();
  }

  // A plain domain line, which the sanitiser writes as its suffix pattern:
  // read as that line would be, without writing it first.
  CompileStatus domain_line(std::string_view domain, std::string& pattern) {
    if (domain.size() <= kMaxDomainBytes &&
        std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      ++number_;
      content_ = true;
      if (!in_list_) return refusal("a rule comes before any list section", number_);
      sink_.entry(AclEntry{AclEntryKind::SuffixDomain, 0, ascii_lower(domain)});
      return CompileStatus();
    }
    pattern.clear();
    append_suffix_pattern(pattern, domain);
    return trimmed_line(pattern);
  }

  // Text of white space alone holds no ACL.
  CompileStatus finish() const {
    if (!content_) return compile_message("ACL file is empty or invalid");
    return CompileStatus();
  }

  // The last mode header's action.
  std::optional<RuleAction> mode() const { return mode_seen_ ? std::optional<RuleAction>(mode_) : std::nullopt; }

 private:
  Sink& sink_;
  std::size_t number_ = 0;
  bool content_ = false;
  bool in_list_ = false;
  // Kept apart rather than as one optional, which GCC's flow analysis
  // takes for unset when the reader is moved from.
  bool mode_seen_ = false;
  RuleAction mode_ = RuleAction::Proxy;
};

struct DocumentSink {
  AclDocument& document;
  void list(AclList list) { document.sections.push_back({list, {}}); }
  void entry(AclEntry&& entry) { document.sections.back().entries.push_back(std::move(entry)); }
};

// Entries land in the list last opened, so in text order they are the rules.
struct RulesSink {
  CompiledAcl& acl;
  RuleAction action = RuleAction::Proxy;
  void list(AclList list) { action = list_action(list); }
  void entry(AclEntry&& entry) { acl.rules.push_back(rule_of(action, std::move(entry))); }
};

// The lines of a text cut at its line feeds, the piece after the last one
// included; the first refusal of `visit` ends the walk.
template <typename Visit>
CompileStatus each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, std::string_view>>) {
      visit(line);
    } else {
      VX_TRY(visit(line));
    }
    if (nl == std::string_view::npos) return CompileStatus();
    start = nl + 1;
  }
}

// Room for a rule a line, found with one count of the line feeds rather than
// by growing the list many times over.
void make_room_for_lines(CompiledAcl& acl, std::string_view text) {
  std::size_t lines = 1;
  for (const char* p = text.data(), *end = text.data() + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++lines;
  }
  acl.rules.reserve(lines);
}

}  // namespace

CompileResult<AclDocument> read_acl_document(std::string_view text) {
  AclDocument document;
  DocumentSink sink{document};
  AclLineReader reader(sink);
  VX_TRY(each_line(text, [&](std::string_view line) { return reader.line(line); }));
  VX_TRY(reader.finish());
  document.mode = reader.mode();
  return document;
}

CompiledAcl compile_acl_document(const AclDocument& document) {
  CompiledAcl acl;
  acl.final_action = document.mode.value_or(RuleAction::Proxy);
  for (const AclSection& section : document.sections) {
    for (const AclEntry& entry : section.entries) acl.rules.push_back(rule_of(list_action(section.list), AclEntry(entry)));
  }
  return acl;
}

CompileResult<CompiledAcl> compile_acl_text(std::string_view sanitised_text) {
  CompiledAcl acl;
  make_room_for_lines(acl, sanitised_text);
  RulesSink sink{acl};
  AclLineReader reader(sink);
  VX_TRY(each_line(sanitised_text, [&](std::string_view line) { return reader.line(line); }));
  VX_TRY(reader.finish());
  acl.final_action = reader.mode().value_or(RuleAction::Proxy);
  return acl;
}

namespace {

// ASCII letters and digits (the program runs in the C locale, where isalnum
// answers the same).
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); }

// ^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(/\d+)?$, in one pass over the line.
bool matches_address_line(std::string_view line) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (i >= line.size() || line[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i == start || i - start > 3) return false;
  }
  if (i == line.size()) return true;
  if (line[i] != '/' || ++i == line.size()) return false;
  return std::all_of(line.begin() + static_cast<std::ptrdiff_t>(i), line.end(), is_digit);
}

// ^[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?)+$, in one
// pass over the line.
bool matches_domain_line(std::string_view line) {
  bool dotted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '.') {
      if (i == start || !is_alnum(line[start]) || !is_alnum(line[i - 1])) return false;
      dotted |= i < line.size();
      start = i + 1;
    } else if (!is_alnum(line[i]) && line[i] != '-') {
      return false;
    }
  }
  return dotted;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

namespace {

enum class SanitisedKind { kDropped, kDomain, kLine };

// One line in its sanitised form: dropped, a plain domain (written as its
// suffix pattern), or the line as `text` holds it.
struct SanitisedLine {
  SanitisedKind kind;
  std::string_view text;
};

// `rewritten` holds a line that had to change, rare: the others are used as
// they stand.
SanitisedLine sanitize_acl_line(std::string_view raw, std::string& rewritten) {
  std::string_view line = trim_white(raw);
  if (line.empty()) return {SanitisedKind::kLine, line};
  // One look at each byte for what keeps a line as it stands: a pattern
  // character or "||". A line holding "(^|.)" holds "^".
  bool pattern = false;
  bool bars = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    pattern |= c == '\\' || c == '*' || c == '+' || c == '?' || c == '^' || c == '$';
    bars |= c == '|' && i + 1 < line.size() && line[i + 1] == '|';
  }
  if (pattern && holds_text(line, "(^|.)")) {
    rewritten = replace_all(std::string(line), "(^|.)", "(^|\\.)");
    line = rewritten;
  }
  const char front = line.front();
  bool keep_as_is = pattern || bars || front == '#' || front == '[' || front == '(' || front == '|' ||
                    line.starts_with("geosite:") || line.starts_with("geoip:") || matches_address_line(line);
  if (!keep_as_is && matches_domain_line(line)) return {SanitisedKind::kDomain, line};
  // A domain line becomes its suffix pattern, which cannot be either address
  // below. The line is trimmed already.
  if (ascii_equal_nocase(line, "::ffff:0:0:0:0/1") || ascii_equal_nocase(line, "::ffff:128:0:0:0/1")) {
    return {SanitisedKind::kDropped, {}};
  }
  return {SanitisedKind::kLine, line};
}

void append_suffix_pattern(std::string& out, std::string_view domain) {
  out += "(^|\\.)";
  each_piece(domain, '.', [&out, at = std::size_t{0}](std::string_view label) mutable {
    if (at++ != 0) out += "\\.";
    out += label;
    return true;
  });
  out += '$';
}

}  // namespace

std::string sanitize_acl_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  bool first = true;
  std::string rewritten;
  // Nothing refuses a line here.
  (void)each_line(text, [&](std::string_view raw) {
    SanitisedLine line = sanitize_acl_line(raw, rewritten);
    if (line.kind == SanitisedKind::kDropped) return;
    if (!first) out += '\n';
    first = false;
    if (line.kind == SanitisedKind::kDomain) {
      append_suffix_pattern(out, line.text);
    } else {
      out += line.text;
    }
  });
  return out;
}

CompileResult<CompiledAcl> sanitize_and_compile_acl_text(std::string_view text) {
  CompiledAcl acl;
  make_room_for_lines(acl, text);
  RulesSink sink{acl};
  AclLineReader reader(sink);
  std::string rewritten;
  std::string pattern;
  VX_TRY(each_line(text, [&](std::string_view raw) {
    SanitisedLine line = sanitize_acl_line(raw, rewritten);
    switch (line.kind) {
      case SanitisedKind::kDropped: return CompileStatus();
      case SanitisedKind::kDomain: return reader.domain_line(line.text, pattern);
      case SanitisedKind::kLine: break;
    }
    return reader.trimmed_line(line.text);
  }));
  VX_TRY(reader.finish());
  acl.final_action = reader.mode().value_or(RuleAction::Proxy);
  return acl;
}

}  // namespace vx::compiler
