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

// What a byte is to the line readers, answered by one look-up: a large file's
// lines are read byte by byte several times over.
enum ByteClass : std::uint8_t {
  kAlnum = 1, kDash = 2, kDot = 4, kUnderscore = 8, kPatternChar = 16, kHigh = 32, kLineFeed = 64
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t k = 0;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) k |= kAlnum;
    if (c == '-') k |= kDash;
    if (c == '.') k |= kDot;
    if (c == '_') k |= kUnderscore;
    if (c == '\\' || c == '*' || c == '+' || c == '?' || c == '^' || c == '$') k |= kPatternChar;
    if (c >= 0x80) k |= kHigh;
    if (c == '\n') k |= kLineFeed;
    table[static_cast<std::size_t>(c)] = k;
  }
  return table;
}();

std::uint8_t byte_class(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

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

// The domain in `text`, lower-cased in place: trailing dots dropped, at most
// 253 bytes, every label non-empty and of letters, digits, "_" and "-".
// False leaves `text` of no use.
bool normalize_domain_in_place(std::string& text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.size() > kMaxDomainBytes) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    const std::uint8_t k = byte_class(c);
    if (k & kDot) {
      if (i == label) return false;
      label = i + 1;
    } else if ((k & (kAlnum | kDash | kUnderscore)) == 0) {
      return false;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return label < text.size();
}

// ASCII white space at both ends of a line already known to be ASCII, where
// it is all the Unicode White_Space there is.
std::string_view trim_ascii_white(std::string_view text) {
  while (!text.empty() && !is_ascii_non_white(text.front())) text.remove_prefix(1);
  while (!text.empty() && !is_ascii_non_white(text.back())) text.remove_suffix(1);
  return text;
}

// `text` lower-cased into `out`, whose room is kept.
void assign_lower(std::string& out, std::string_view text) {
  out.resize(text.size());
  std::transform(text.begin(), text.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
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

// Where a line's entry is written: an entry of a document, or a rule of a
// compiled ACL written where it lands.
struct EntrySlot {
  AclEntryKind& kind;
  int& family;
  std::string& text;
};

// Four decimal parts of at most three digits without leading zeros from the
// start of `text`, each fitting a byte: where they end, or npos.
std::size_t dotted_ipv4_end(std::string_view text) {
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part != 0) {
      if (i >= text.size() || text[i] != '.') return std::string_view::npos;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i])) value = value * 10 + unsigned(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0') || value > 255) return std::string_view::npos;
  }
  return i;
}

// An IPv4 network whose address is already its dotted form.
bool ipv4_entry(std::string_view address_text, std::optional<std::string_view> prefix_text, EntrySlot entry) {
  unsigned prefix = 32;
  if (prefix_text) {
    auto p = read_prefix(*prefix_text);
    if (!p || *p > 32) return false;
    prefix = *p;
  }
  entry.kind = AclEntryKind::IpRange;
  entry.family = 4;
  // At most "255.255.255.255/32": written here, then copied once.
  char text[24];
  std::memcpy(text, address_text.data(), address_text.size());
  char* end = text + address_text.size();
  *end++ = '/';
  end = std::to_chars(end, text + sizeof text, prefix).ptr;
  entry.text.clear();
  entry.text.append(text, static_cast<std::size_t>(end - text));
  return true;
}

bool address_entry(std::string_view line, EntrySlot entry) {
  // The dotted IPv4 form, most addresses of a file, is read in the pass that
  // finds where it ends: its address holds no colon, and a second slash
  // would leave a prefix that is no number.
  if (!line.empty() && is_digit(line.front())) {
    const std::size_t end = dotted_ipv4_end(line);
    if (end == line.size()) return ipv4_entry(line, std::nullopt, entry);
    if (end != std::string_view::npos && line[end] == '/') {
      return ipv4_entry(line.substr(0, end), line.substr(end + 1), entry);
    }
  }
  // One look at the line for its slashes and for a colon before the first.
  std::size_t slash = std::string_view::npos;
  bool colon = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '/') {
      if (slash != std::string_view::npos) return false;
      slash = i;
    } else if (line[i] == ':' && slash == std::string_view::npos) {
      colon = true;
    }
  }
  std::string_view address_text = line.substr(0, slash);
  std::optional<std::string_view> prefix_text;
  if (slash != std::string_view::npos) prefix_text = line.substr(slash + 1);
  if (colon) {
    bool hex_only = std::all_of(address_text.begin(), address_text.end(),
                                [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
    if (!hex_only) return false;
    std::string address(address_text);
    unsigned char buf[16];
    if (inet_pton(AF_INET6, address.c_str(), buf) != 1) return false;
    unsigned prefix = 128;
    if (prefix_text) {
      auto p = read_prefix(*prefix_text);
      if (!p || *p > 128) return false;
      prefix = *p;
    }
    entry.kind = AclEntryKind::IpRange;
    entry.family = 6;
    entry.text = address + "/" + std::to_string(prefix);
    return true;
  }
  // The text is already the address's dotted form once each part fits a byte.
  if (dotted_ipv4_end(address_text) != address_text.size()) return false;
  return ipv4_entry(address_text, prefix_text, entry);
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
// Bracket expressions are told as the pattern engine reads them: a "]" right
// after "[" or "[^" is a member, not the end, and a "[" inside opens a nested
// expression (a line holding ":" never comes here, so no "[:name:]").
std::string unescape_dashes(std::string_view line) {
  std::string out;
  std::size_t depth = 0;
  bool first = false;  // at the first member of the innermost expression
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
      first = false;
      continue;
    }
    out += c;
    if (c == '[') {
      ++depth;
      first = true;
      if (i + 1 < line.size() && line[i + 1] == '^') out += line[++i];
    } else if (depth > 0) {
      if (c == ']' && !first) --depth;
      first = false;
    }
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

namespace {

// One trimmed line read into `entry`. `ascii` tells a line the sanitiser
// already found to be ASCII. A refusal lands in `error`: the many lines that
// pass build no result.
bool read_acl_line(std::string_view line, std::size_t line_number, EntrySlot entry, CompileError& error,
                   bool ascii = false) {
  auto refuse = [&](std::string_view what) {
    error = refusal(what, line_number);
    return false;
  };
  if (!ascii) {
    unsigned char bytes = 0;
    for (char c : line) bytes |= static_cast<unsigned char>(c);
    if (bytes >= 0x80) return refuse("only ASCII text is accepted");
  }
  auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (line.size() < prefix.size() || !ascii_equal_nocase(line.substr(0, prefix.size()), prefix)) return std::nullopt;
    return line.substr(prefix.size());
  };
  auto set = [entry](AclEntryKind kind) {
    entry.kind = kind;
    entry.family = 0;
  };
  // The named forms start with their letter: other lines skip the three.
  const char first = line.empty() ? '\0' : static_cast<char>(line.front() | 0x20);
  if (first == 'g') {
    if (auto rest = after("geosite:")) {
      assign_lower(entry.text, trim_ascii_white(*rest));
      if (entry.text.empty()) return refuse("a geosite name is required");
      if (holds_comma(entry.text)) return refuse("a geosite name cannot hold a comma");
      set(AclEntryKind::GeoSiteName);
      return true;
    }
    if (auto rest = after("geoip:")) {
      if (!rest->empty() && rest->front() == '!') return refuse("negated geoip entries are not supported");
      assign_lower(entry.text, trim_ascii_white(*rest));
      if (entry.text.empty()) return refuse("a geoip code is required");
      if (holds_comma(entry.text)) return refuse("a geoip code cannot hold a comma");
      set(AclEntryKind::GeoIpCode);
      return true;
    }
  } else if (first == 'p') {
    if (auto rest = after("process-name:")) {
      entry.text.assign(trim_ascii_white(*rest));
      if (entry.text.empty()) return refuse("a process name is required");
      if (holds_comma(entry.text)) return refuse("a process name cannot hold a comma");
      set(AclEntryKind::Process);
      return true;
    }
  }
  if (line.substr(0, 2) == "||") {
    entry.text.clear();
    entry.text.append(trim_ascii_white(line.substr(2)));
    if (!normalize_domain_in_place(entry.text)) return refuse("invalid domain after ||");
    set(AclEntryKind::SuffixDomain);
    return true;
  }
  if (line.substr(0, 1) == "|") {
    entry.text.assign(trim_ascii_white(line.substr(1)));
    if (!normalize_domain_in_place(entry.text)) return refuse("invalid domain after |");
    set(AclEntryKind::ExactDomain);
    return true;
  }
  // A line that opens a group is no address; most lines of a sanitised file
  // are suffix patterns, so they skip the address readers.
  const bool opens_group = !line.empty() && line.front() == '(';
  if (!opens_group && address_entry(line, entry)) return true;
  if (holds_byte(line, '/') || (!opens_group && four_digit_parts(line)) || holds_byte(line, ':')) {
    return refuse("invalid address or network");
  }
  if (comma_outside_parentheses(line)) return refuse("a comma outside parentheses is not allowed");
  // A line without "\-" is its own pattern (the common case: no copy yet).
  std::string unescaped;
  bool dashes = holds_text(line, "\\-");
  if (dashes) unescaped = unescape_dashes(line);
  std::string_view pattern = dashes ? std::string_view(unescaped) : line;
  // The suffix form is a valid pattern by its shape; most lines of a
  // sanitised file have it, so they skip the engine.
  if (auto body = suffix_pattern_domain(pattern)) {
    entry.text = std::move(*body);
    if (normalize_domain_in_place(entry.text)) {
      set(AclEntryKind::SuffixDomain);
      return true;
    }
  }
  auto compiled = vx::expr::translate_override_regex(pattern);
  if (!compiled.ok()) return refuse("invalid regular expression: " + compiled.error().message);
  entry.text.assign(pattern);
  set(AclEntryKind::Pattern);
  return true;
}

}  // namespace

CompileResult<AclEntry> compile_acl_line(std::string_view line, std::size_t line_number) {
  AclEntry entry;
  CompileError error;
  if (!read_acl_line(line, line_number, EntrySlot{entry.kind, entry.family, entry.text}, error)) return error;
  return entry;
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

  // Each line answers whether it was read; the first refusal is error().
  bool line(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return trimmed_line(trim_white(raw));
  }

  // A line already trimmed, as the sanitiser leaves every line; `ascii` as
  // read_acl_line takes it.
  bool trimmed_line(std::string_view line, bool ascii = false) {
    ++number_;
    if (line.empty()) return true;
    content_ = true;
    if (line.front() == '#') return true;
    if (line.front() == '[' && line.back() == ']') {
      auto parsed = parse_acl_section_header(ascii_lower(line), number_);
      if (!parsed.ok()) return refuse(std::move(parsed).error());
      const AclHeader& header = parsed.value();
      if (header.is_mode) {
        mode_ = header.mode_action;
        mode_seen_ = true;
      } else {
        in_list_ = true;
        sink_.list(header.list);
      }
      return true;
    }
    if (!in_list_) return refuse(refusal("a rule comes before any list section", number_));
    return sink_.entry([&](EntrySlot slot) { return read_acl_line(line, number_, slot, error_, ascii); });
  }

  // A plain domain line, which the sanitiser writes as its suffix pattern:
  // read as that line would be, without writing it first. Its labels make
  // it ASCII.
  bool domain_line(std::string_view domain, std::string& pattern) {
    if (domain.size() <= kMaxDomainBytes) {
      ++number_;
      content_ = true;
      if (!in_list_) return refuse(refusal("a rule comes before any list section", number_));
      sink_.suffix_domain(domain);
      return true;
    }
    pattern.clear();
    append_suffix_pattern(pattern, domain);
    return trimmed_line(pattern);
  }

  CompileError&& error() { return std::move(error_); }

  // Text of white space alone holds no ACL.
  CompileStatus finish() const {
    if (!content_) return compile_message("ACL file is empty or invalid");
    return CompileStatus();
  }

  // The last mode header's action.
  std::optional<RuleAction> mode() const { return mode_seen_ ? std::optional<RuleAction>(mode_) : std::nullopt; }

 private:
  bool refuse(CompileError error) {
    error_ = std::move(error);
    return false;
  }

  Sink& sink_;
  CompileError error_;
  std::size_t number_ = 0;
  bool content_ = false;
  bool in_list_ = false;
  // Kept apart rather than as one optional, which GCC's flow analysis
  // takes for unset when the reader is moved from.
  bool mode_seen_ = false;
  RuleAction mode_ = RuleAction::Proxy;
};

// A sink takes the list headers and, through `entry`, gives each line's
// reading the slot it fills; a refused line leaves a slot the failed
// reading then drops with everything else.
struct DocumentSink {
  AclDocument& document;
  void list(AclList list) { document.sections.push_back({list, {}}); }
  template <typename Read>
  bool entry(Read&& read) {
    AclEntry& entry = document.sections.back().entries.emplace_back();
    return read(EntrySlot{entry.kind, entry.family, entry.text});
  }
};

// Entries land in the list last opened, so in text order they are the rules.
// The one-pass reading hands a plain domain's suffix entry over as the
// domain, lower-cased where it lands.
struct RulesSink {
  CompiledAcl& acl;
  RuleAction action = RuleAction::Proxy;
  void list(AclList list) { action = list_action(list); }
  template <typename Read>
  bool entry(Read&& read) {
    AclRule& rule = acl.rules.emplace_back();
    AclEntryKind kind = AclEntryKind::Pattern;
    int family = 0;
    if (!read(EntrySlot{kind, family, rule.value})) return false;
    rule.action = action;
    rule.kind = rule_kind(kind);
    rule.ip_version = family == 6 ? 6 : 4;
    return true;
  }
  void suffix_domain(std::string_view domain) {
    AclRule& rule = acl.rules.emplace_back();
    rule.action = action;
    rule.kind = AclRuleKind::DomainSuffix;
    rule.ip_version = 4;
    assign_lower(rule.value, domain);
  }
};

// The lines of a text cut at its line feeds, the piece after the last one
// included; a visit that answers false ends the walk, and so the answer.
template <typename Visit>
bool each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if constexpr (std::is_void_v<std::invoke_result_t<Visit&, std::string_view>>) {
      visit(line);
    } else if (!visit(line)) {
      return false;
    }
    if (nl == std::string_view::npos) return true;
    start = nl + 1;
  }
}

// Room for a rule a line, found with one count of the line feeds rather than
// by growing the list many times over.
void make_room_for_lines(CompiledAcl& acl, std::string_view text) {
  acl.rules.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
}

}  // namespace

CompileResult<AclDocument> read_acl_document(std::string_view text) {
  AclDocument document;
  DocumentSink sink{document};
  AclLineReader reader(sink);
  if (!each_line(text, [&](std::string_view line) { return reader.line(line); })) return reader.error();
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
  if (!each_line(sanitised_text, [&](std::string_view line) { return reader.line(line); })) return reader.error();
  VX_TRY(reader.finish());
  acl.final_action = reader.mode().value_or(RuleAction::Proxy);
  return acl;
}

namespace {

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
  bool ascii = false;  // known to hold ASCII only
};

// What one look at each byte of a line tells: whether a pattern character
// keeps the line as it stands, and whether the line is a plain domain,
// ^[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9\-]*[a-zA-Z0-9])?)+$,
// so far as the bytes before its last label tell it.
struct LineShape {
  bool pattern = false;
  bool high = false;  // a byte from 0x80 on
  bool domain = true;
  bool dotted = false;
  std::size_t label = 0;  // where the last label starts
};

bool is_alnum(char c) { return (byte_class(c) & kAlnum) != 0; }

// Looks at the bytes of `text` from `start` up to its next line feed, or its
// end, and answers where it stopped: the look that finds a line's end is the
// one that reads it.
std::size_t scan_line(std::string_view text, std::size_t start, LineShape& shape) {
  std::size_t at = start;
  for (; at < text.size(); ++at) {
    const std::uint8_t k = byte_class(text[at]);
    if (k & (kAlnum | kDash)) continue;
    if (k & kDot) {
      const std::size_t i = at - start;
      if (i == shape.label || !is_alnum(text[start + shape.label]) || !is_alnum(text[at - 1])) shape.domain = false;
      shape.dotted = true;
      shape.label = i + 1;
      continue;
    }
    if (k & kLineFeed) break;
    shape.domain = false;
    shape.pattern |= (k & kPatternChar) != 0;
    shape.high |= (k & kHigh) != 0;
  }
  return at;
}

// The sanitised form of a trimmed, non-empty line of the given shape.
// `rewritten` holds a line that had to change, rare: the others are used as
// they stand. A line holding "(^|.)" holds "^".
SanitisedLine sanitised_line(std::string_view line, const LineShape& shape, std::string& rewritten) {
  // A pattern line is kept, so it can be neither a domain nor either address
  // below.
  if (shape.pattern) {
    if (!holds_text(line, "(^|.)")) return {SanitisedKind::kLine, line, !shape.high};
    rewritten = replace_all(std::string(line), "(^|.)", "(^|\\.)");
    return {SanitisedKind::kLine, rewritten, !shape.high};
  }
  // A line of labels holds no "||", no leading "#", "[", "(" or "|" and no
  // "geosite:" or "geoip:": only the address form keeps it as it stands.
  const bool domain = shape.domain && shape.dotted && shape.label < line.size() && is_alnum(line[shape.label]) &&
                      is_alnum(line.back());
  if (domain && !(is_digit(line.front()) && matches_address_line(line))) return {SanitisedKind::kDomain, line};
  // A domain line becomes its suffix pattern, which cannot be either address
  // below. The line is trimmed already.
  if (ascii_equal_nocase(line, "::ffff:0:0:0:0/1") || ascii_equal_nocase(line, "::ffff:128:0:0:0/1")) {
    return {SanitisedKind::kDropped, {}};
  }
  return {SanitisedKind::kLine, line, !shape.high};
}

// One line (cut at a line feed) in its sanitised form.
SanitisedLine sanitize_acl_line(std::string_view raw, std::string& rewritten) {
  std::string_view line = trim_white(raw);
  if (line.empty()) return {SanitisedKind::kLine, line};
  LineShape shape;
  scan_line(line, 0, shape);
  return sanitised_line(line, shape, rewritten);
}

// The line of `text` that starts at `at`, sanitised, as each_line cuts it:
// `at` moves past its line feed, or to npos after the last line. A line with
// no white space at its ends is looked at once, its end found on the way.
SanitisedLine sanitize_next_acl_line(std::string_view text, std::size_t& at, std::string& rewritten) {
  const std::size_t start = at;
  LineShape shape;
  const std::size_t stop = scan_line(text, start, shape);
  at = stop < text.size() ? stop + 1 : std::string_view::npos;
  std::string_view raw = text.substr(start, stop - start);
  if (raw.empty() || !is_ascii_non_white(raw.front()) || !is_ascii_non_white(raw.back())) {
    return sanitize_acl_line(raw, rewritten);
  }
  return sanitised_line(raw, shape, rewritten);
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
  for (std::size_t at = 0; at != std::string_view::npos;) {
    SanitisedLine line = sanitize_next_acl_line(text, at, rewritten);
    if (line.kind == SanitisedKind::kDropped) continue;
    if (!first) out += '\n';
    first = false;
    if (line.kind == SanitisedKind::kDomain) {
      append_suffix_pattern(out, line.text);
    } else {
      out += line.text;
    }
  }
  return out;
}

CompileResult<CompiledAcl> sanitize_and_compile_acl_text(std::string_view text) {
  CompiledAcl acl;
  make_room_for_lines(acl, text);
  RulesSink sink{acl};
  AclLineReader reader(sink);
  std::string rewritten;
  std::string pattern;
  for (std::size_t at = 0; at != std::string_view::npos;) {
    SanitisedLine line = sanitize_next_acl_line(text, at, rewritten);
    bool read = true;
    switch (line.kind) {
      case SanitisedKind::kDropped: break;
      case SanitisedKind::kDomain: read = reader.domain_line(line.text, pattern); break;
      case SanitisedKind::kLine: read = reader.trimmed_line(line.text, line.ascii); break;
    }
    if (!read) return reader.error();
  }
  VX_TRY(reader.finish());
  acl.final_action = reader.mode().value_or(RuleAction::Proxy);
  return acl;
}

}  // namespace vx::compiler
