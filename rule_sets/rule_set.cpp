/*
 * Reads rule lists in three forms, the binary MRS container, a YAML document with a "payload" list
 * and plain text lines, and reduces each to a format, a behaviour and a rule count.
 * parse_downloaded_rule_set picks the reader from the leading bytes; check_rule_set_resource
 * verifies a digest before calling it and compares the summary with the expected one afterwards.
 * In the two textual forms the first entry fixes the behaviour and the others must fit it.
 * Classical entries are cut by split_rule_fields and judged against one keyword table.
 * parse_rule_set_text applies the same entry checks but answers with a single word.
 */
#include "rule_sets/rule_set.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "common/crypto.h"
#include "common/ip_text.h"
#include "common/utf8.h"
#include "yaml/yaml_text.h"
#include "yaml/yaml_value.h"
#include "rule_sets/rule_fields.h"

namespace vx::rules {
namespace {

using yaml::YamlKind;
using yaml::YamlValue;

constexpr std::string_view kZstdMagic{"\x28\xB5\x2F\xFD", 4};
constexpr std::string_view kMrsMagic{"MRS\x01", 4};
// Stands in wherever no keyword from the table can be named.
constexpr std::string_view kInvalidWord = "INVALID";
// Logical rules nest as deep as the other readers of downloaded text read.
constexpr std::size_t kLogicalRuleLevels = 1024;

RuleSetFailure failure(RuleSetFailureKind kind, std::string message = {}) { return {kind, std::move(message)}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Empty text is not a number; is_number_at_most relies on this so that std::stoul is not given
// text without digits.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_number_at_most(std::string_view text, unsigned long max) {
  // The length limit counts leading zeros too: "00000000080" has 11 characters and is refused
  // although its value is small.
  if (!all_digits(text) || text.size() > 10) return false;
  return std::stoul(std::string(text)) <= max;
}

// "80", "1000-2000", "80/443/8000-9000".
bool is_port_list(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    // Each pass judges one item between slashes. An empty item, as in "80//443" or after the last
    // slash of "80/", fails the number check.
    const std::size_t slash = text.find('/', start);
    const std::string_view item = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    // Cut at the first dash only, so in "1-2-3" the second part is "2-3", which is not all digits
    // and fails.
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (!is_number_at_most(item, 65535)) return false;
    } else if (!is_number_at_most(item.substr(0, dash), 65535) || !is_number_at_most(item.substr(dash + 1), 65535)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// How check_classical judges the payload of a rule; kText takes whatever is not empty, and
// kLogical queues the operands for checks of their own.
enum class PayloadCheck { kText, kCidr, kPorts, kNetwork, kNumber, kLogical };

struct RuleType {
  std::string_view keyword;
  PayloadCheck check;
};

// Keywords are kept in upper case because find_rule_type raises its argument before comparing. The
// array size must match the number of rows: a spare row would have an empty keyword, which an
// empty first field would match.
constexpr std::array<RuleType, 31> kRuleTypes{{
    {"DOMAIN", PayloadCheck::kText},          {"DOMAIN-SUFFIX", PayloadCheck::kText},
    {"DOMAIN-KEYWORD", PayloadCheck::kText},  {"DOMAIN-REGEX", PayloadCheck::kText},
    {"DOMAIN-WILDCARD", PayloadCheck::kText}, {"GEOSITE", PayloadCheck::kText},
    {"GEOIP", PayloadCheck::kText},           {"IP-CIDR", PayloadCheck::kCidr},
    {"IP-CIDR6", PayloadCheck::kCidr},        {"IP-SUFFIX", PayloadCheck::kCidr},
    {"IP-ASN", PayloadCheck::kNumber},        {"SRC-GEOIP", PayloadCheck::kText},
    {"SRC-IP-ASN", PayloadCheck::kNumber},    {"SRC-IP-CIDR", PayloadCheck::kCidr},
    {"SRC-IP-SUFFIX", PayloadCheck::kCidr},   {"DST-PORT", PayloadCheck::kPorts},
    {"SRC-PORT", PayloadCheck::kPorts},       {"IN-PORT", PayloadCheck::kPorts},
    {"IN-TYPE", PayloadCheck::kText},         {"IN-USER", PayloadCheck::kText},
    {"IN-NAME", PayloadCheck::kText},         {"PROCESS-PATH", PayloadCheck::kText},
    {"PROCESS-PATH-REGEX", PayloadCheck::kText}, {"PROCESS-NAME", PayloadCheck::kText},
    {"PROCESS-NAME-REGEX", PayloadCheck::kText}, {"UID", PayloadCheck::kPorts},
    {"NETWORK", PayloadCheck::kNetwork},      {"DSCP", PayloadCheck::kNumber},
    {"AND", PayloadCheck::kLogical},          {"OR", PayloadCheck::kLogical},
    {"NOT", PayloadCheck::kLogical},
}};

// Matches in any letter case but does not trim, so callers pass a trimmed keyword. The result
// points into the static table and stays valid; null means an unknown keyword.
const RuleType* find_rule_type(std::string_view keyword) {
  const std::string wanted = upper(keyword);
  for (const auto& type : kRuleTypes) {
    if (type.keyword == wanted) return &type;
  }
  return nullptr;
}

// One classical rule: its type, payload and options, and for a logical rule
// ("AND,((A,x),(B,y))") every operand, itself a parenthesised classical rule,
// at any level down to kLogicalRuleLevels. The operands still to be checked
// wait on the heap, so no nesting runs the stack out.
bool check_classical(std::string_view entry) {
  // Owns its text, because the fields and views it is cut from die at the end of the loop pass
  // that queues it.
  struct Operand {
    std::string text;
    std::size_t level;
  };
  std::vector<Operand> pending;
  pending.push_back({std::string(entry), 0});
  while (!pending.empty()) {
    // Moved out before the pop, and before operands are pushed, since push_back may reallocate the
    // vector.
    const Operand rule = std::move(pending.back());
    pending.pop_back();
    const auto fields = split_rule_fields(rule.text);
    if (fields.size() < 2) return false;
    const RuleType* type = find_rule_type(fields[0]);
    if (type == nullptr || fields[1].empty()) return false;
    // Options are compared exactly, so "No-Resolve" is refused, while keywords may be in any
    // letter case.
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (fields[i] != "no-resolve" && fields[i] != "src") return false;
    }
    const std::string& payload = fields[1];
    bool fits = false;
    switch (type->check) {
      case PayloadCheck::kText: fits = true; break;
      // A bare address passes too, as is_ip_cidr_rule does not insist on a prefix.
      case PayloadCheck::kCidr: fits = is_ip_cidr_rule(payload); break;
      case PayloadCheck::kPorts: fits = is_port_list(payload); break;
      case PayloadCheck::kNetwork: {
        const std::string word = upper(payload);
        fits = word == "TCP" || word == "UDP";
        break;
      }
      case PayloadCheck::kNumber: fits = is_number_at_most(payload, 0xFFFFFFFFul); break;
      case PayloadCheck::kLogical: {
        // The entry itself is level 0, so logical rules may stand on levels 0 to 1023; an operand
        // on level 1024 has to be a plain rule.
        if (rule.level >= kLogicalRuleLevels) return false;
        // For "AND,((NETWORK,tcp),(DST-PORT,443))" the payload loses its outer pair here, leaving
        // "(NETWORK,tcp),(DST-PORT,443)". That splits into two operands, queued below as
        // "NETWORK,tcp" and "DST-PORT,443".
        auto outer = parse_parenthesized_rule(payload);
        if (!outer || !trim(outer->rest).empty()) return false;
        const auto operands = split_rule_fields(outer->inner);
        // The cutter gives one empty field for empty text, so "AND,()" arrives with one operand
        // and is refused by the parse below, as "" has no parentheses.
        if (type->keyword == "NOT" ? operands.size() != 1 : operands.empty()) return false;
        for (const auto& operand : operands) {
          auto inner = parse_parenthesized_rule(operand);
          if (!inner || !trim(inner->rest).empty()) return false;
          // Only the parentheses have been checked so far; the operand's own type and payload are
          // judged when it is popped. The last one pushed goes first, which cannot change the
          // verdict because a single failure refuses the entry.
          pending.push_back({std::string(trim(inner->inner)), rule.level + 1});
        }
        fits = true;
        break;
      }
    }
    if (!fits) return false;
  }
  return true;
}

// The behaviour that the first rule of a list announces.
RuleBehavior behavior_of_first(std::string_view entry) {
  if (entry.find(',') != std::string_view::npos) return RuleBehavior::kClassical;
  if (is_ip_cidr_rule(entry)) return RuleBehavior::kIpcidr;
  return RuleBehavior::kDomain;
}

bool entry_fits(RuleBehavior behavior, std::string_view entry) {
  switch (behavior) {
    case RuleBehavior::kDomain: return is_domain_rule(entry);
    case RuleBehavior::kIpcidr: return is_ip_cidr_rule(entry);
    case RuleBehavior::kClassical: return is_classical_rule(entry);
  }
  return false;
}

// The fixed keyword naming an entry that did not read as a rule.
std::string offending_keyword(std::string_view entry) {
  // Returns the table's spelling rather than the entry's own text: "geoip," gives "GEOIP", and an
  // unknown keyword or an entry without a comma gives the invalid word.
  const std::size_t comma = entry.find(',');
  if (comma == std::string_view::npos) return std::string(kInvalidWord);
  const RuleType* type = find_rule_type(trim(entry.substr(0, comma)));
  return type == nullptr ? std::string(kInvalidWord) : std::string(type->keyword);
}

bool is_comment(std::string_view line) { return line.starts_with("#") || line.starts_with("//"); }

template <typename Visit>
void for_each_text_entry(std::string_view content, Visit&& visit) {
  // Calls visit for each line that is neither blank nor a comment, until it returns false. The
  // views point into `content`. Text ending in a newline gets one last pass with an empty line,
  // which is skipped.
  std::size_t start = 0;
  while (start <= content.size()) {
    const std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? content.npos : end - start);
    // Trimming also removes the carriage return of CRLF line ends, and lets indented comments be
    // recognised.
    line = trim(line);
    if (!line.empty() && !is_comment(line)) {
      if (!visit(line)) return;
    }
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

bool looks_like_yaml_list(std::string_view content) {
  const std::string_view head = trim(content);
  return head.starts_with("payload:") || head.starts_with("---");
}

// A leading "<" marks markup such as an HTML page delivered in place of a list; neither a domain,
// an address nor a classical keyword can start with it.
bool looks_like_page(std::string_view content) {
  const std::string_view head = trim(content);
  return head.starts_with("<");
}

// Names the kind of a payload item that is not a string, with one word for the three integer
// kinds. The caller drops tags first.
std::string_view yaml_kind_word(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kNull: return "null";
    case YamlKind::kBool: return "boolean";
    case YamlKind::kUnsigned:
    case YamlKind::kNegative:
    case YamlKind::kBigInteger: return "integer";
    case YamlKind::kFloat: return "float";
    case YamlKind::kString: return "string";
    case YamlKind::kSequence: return "sequence";
    case YamlKind::kMapping: return "mapping";
    case YamlKind::kTagged: return "tagged";
  }
  return "INVALID";
}

// The "payload" list of a YAML rule list, or nothing when the document has none.
Result<const YamlValue*, RuleSetFailure> yaml_payload(const YamlValue& document) {
  // There are three outcomes: a null pointer when the document or its "payload" is null or the key
  // is absent, a syntax failure when either has the wrong shape, and otherwise a pointer to the
  // sequence. The document must outlive that pointer.
  const YamlValue& top = yaml::drop_tags(document);
  if (top.is_null()) return static_cast<const YamlValue*>(nullptr);
  if (!top.is_mapping()) return failure(RuleSetFailureKind::kSyntax);
  const YamlValue* payload = top.find("payload");
  if (payload == nullptr || yaml::drop_tags(*payload).is_null()) return static_cast<const YamlValue*>(nullptr);
  if (!yaml::drop_tags(*payload).is_sequence()) return failure(RuleSetFailureKind::kSyntax);
  return &yaml::drop_tags(*payload);
}

Result<RuleSetSummary, RuleSetFailure> read_entries(const std::vector<std::string_view>& entries, RuleFormat format) {
  if (entries.empty()) return failure(RuleSetFailureKind::kEmpty);
  const RuleBehavior behavior = behavior_of_first(entries.front());
  // One entry that does not fit refuses the whole list. Blank entries are not dropped here, unlike
  // blank lines in a text list.
  for (const auto entry : entries) {
    if (!entry_fits(behavior, entry)) return failure(RuleSetFailureKind::kSyntax);
  }
  return RuleSetSummary{format, behavior, entries.size()};
}

Result<RuleSetSummary, RuleSetFailure> read_yaml_list(std::string_view content) {
  auto document = yaml::parse_yaml_text(content);
  if (!document.ok()) return failure(RuleSetFailureKind::kSyntax);
  VX_ASSIGN_OR_RETURN(const YamlValue* payload, yaml_payload(*document));
  // The entries view strings held by `document`, which lives until the return; the summary carries
  // only a count and two enums out.
  std::vector<std::string_view> entries;
  if (payload != nullptr) {
    entries.reserve(payload->items().size());
    for (const auto& item : payload->items()) {
      const YamlValue& value = yaml::drop_tags(item);
      // Numbers and booleans are refused, not converted, so an unquoted 80 in the list is a syntax
      // failure.
      if (!value.is_string()) return failure(RuleSetFailureKind::kSyntax);
      entries.push_back(trim(value.text()));
    }
  }
  return read_entries(entries, RuleFormat::kYaml);
}

// Streams over the lines: a 64 MiB list of short lines must not become a
// list of views several times its size.
Result<RuleSetSummary, RuleSetFailure> read_text_list(std::string_view content) {
  std::uint64_t count = 0;
  RuleBehavior behavior = RuleBehavior::kDomain;
  bool sound = true;
  for_each_text_entry(content, [&](std::string_view line) {
    if (count == 0) behavior = behavior_of_first(line);
    if (!entry_fits(behavior, line)) {
      sound = false;
      return false;
    }
    ++count;
    return true;
  });
  // Tested before the count: when the very first line is bad the count is still 0, and the list
  // must be reported as malformed, not as empty.
  if (!sound) return failure(RuleSetFailureKind::kSyntax);
  if (count == 0) return failure(RuleSetFailureKind::kEmpty);
  return RuleSetSummary{RuleFormat::kText, behavior, count};
}

// Decompresses a zstd stream, refusing output past the rule-set limit.
Result<std::string, RuleSetFailure> inflate_zstd(std::string_view content) {
  // The smart pointer frees the decoder on each of the early returns below.
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), &ZSTD_freeDStream);
  // Carries no failure kind, since this says nothing about the content.
  if (!stream) return RuleSetFailure{std::nullopt, "zstd decoder could not be created"};
  ZSTD_initDStream(stream.get());
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Starting at 1
  // counts as unfinished, and a further frame after a finished one is still read because input
  // remains.
  std::size_t last = 1;
  while (in.pos < in.size || last != 0) {
    ZSTD_outBuffer buffer{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(last)) return failure(RuleSetFailureKind::kSyntax);
    // Checked before appending, so `out` never grows past the limit however well the input is
    // compressed; at most one chunk is decoded beyond it.
    if (out.size() + buffer.pos > kMaxRuleSetBytes) return failure(RuleSetFailureKind::kSizeLimit);
    out.append(chunk.data(), buffer.pos);
    if (in.pos == in.size && buffer.pos == 0 && last != 0) return failure(RuleSetFailureKind::kSyntax);  // truncated
  }
  return out;
}

// Reads forward through borrowed bytes. pos_ never passes the end, and a read that does not fit
// returns false and leaves the position and the output unchanged.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view data) : data_(data) {}
  bool take(std::size_t n, std::string_view& out) {
    // Written as a subtraction because pos_ + n could wrap round for a huge length taken from the
    // data.
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool big_endian(std::size_t n, std::uint64_t& out) {
    std::string_view bytes;
    if (!take(n, bytes)) return false;
    out = 0;
    // The bytes 01 02 give 1 * 256 + 2 = 258. The cast keeps bytes from 0x80 up from being
    // sign-extended, and `out` has room for at most eight bytes.
    for (const char c : bytes) out = (out << 8) | static_cast<unsigned char>(c);
    return true;
  }
  std::size_t left() const { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

void put_big_endian(std::string& out, std::uint64_t value, std::size_t n) {
  // Counterpart of ByteCursor::big_endian, highest byte first: 258 in two bytes is written as 01
  // 02.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string_view rule_format_word(RuleFormat format) {
  switch (format) {
    case RuleFormat::kMrs: return "mrs";
    case RuleFormat::kYaml: return "yaml";
    case RuleFormat::kText: return "text";
  }
  return "text";
}

std::string_view rule_behavior_word(RuleBehavior behavior) {
  switch (behavior) {
    case RuleBehavior::kDomain: return "domain";
    case RuleBehavior::kIpcidr: return "ipcidr";
    case RuleBehavior::kClassical: return "classical";
  }
  return "classical";
}

std::string_view rule_format_extension(RuleFormat format) {
  // Only the text format has an extension that differs from its word.
  return format == RuleFormat::kText ? std::string_view("txt") : rule_format_word(format);
}

std::string_view rule_set_failure_kind_word(RuleSetFailureKind kind) {
  switch (kind) {
    case RuleSetFailureKind::kUnsupported: return "unsupported";
    case RuleSetFailureKind::kEncoding: return "encoding";
    case RuleSetFailureKind::kSyntax: return "syntax";
    case RuleSetFailureKind::kEmpty: return "empty";
    case RuleSetFailureKind::kSizeLimit: return "size_limit";
    case RuleSetFailureKind::kIntegrity: return "integrity";
  }
  return "syntax";
}

bool is_domain_rule(std::string_view entry) {
  // One leading "+.", "*." or "." is taken off before the checks, so the 253-byte limit applies to
  // the rest. A "+" elsewhere is refused, while "*" may stand anywhere in the name.
  std::string_view name = entry;
  if (name.starts_with("+.") || name.starts_with("*.")) {
    name.remove_prefix(2);
  } else if (name.starts_with(".")) {
    name.remove_prefix(1);
  }
  // Catches a bare "+." (nothing left), "..a" (a dot still in front) and "a.test." (a dot at the
  // end).
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  // Lists hold millions of names: one table look-up per byte.
  static constexpr auto kAllowed = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
      // Bytes from 0x80 up are let through for names in UTF-8; whether they form valid UTF-8 is
      // checked separately by the readers.
      table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '*' || c >= 0x80;
    }
    return table;
  }();
  char previous = 0;
  for (const char c : name) {
    // The cast is needed because a plain char may be negative and would index outside the table.
    // Two dots in a row would mean an empty label.
    if (!kAllowed[static_cast<unsigned char>(c)] || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return true;
}

bool is_ip_cidr_rule(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  // Without a slash the count is npos, so substr passes the whole entry.
  const auto address = vx::parse_ip_literal(entry.substr(0, slash));
  if (!address) return false;
  const int max_prefix = address->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = entry.substr(slash + 1);
  return prefix.size() <= 3 && is_number_at_most(prefix, static_cast<unsigned long>(max_prefix));
}

bool is_classical_rule(std::string_view entry) { return check_classical(entry); }

bool looks_like_mrs(std::string_view content) {
  // Looks at the leading bytes only. Whatever starts with the zstd magic is taken for MRS here;
  // decode_mrs finds out after inflating whether it is.
  return content.size() >= 4 && (content.starts_with(kZstdMagic) || content.starts_with(kMrsMagic));
}

Result<MrsRuleSet, RuleSetFailure> decode_mrs(std::string_view content) {
  // Declared outside the branch because `data` and the views cut from it point into this string
  // until the function returns.
  std::string inflated;
  std::string_view data = content;
  if (content.starts_with(kZstdMagic)) {
    VX_ASSIGN_OR_RETURN(inflated, inflate_zstd(content));
    data = inflated;
  }
  if (!data.starts_with(kMrsMagic)) return failure(RuleSetFailureKind::kUnsupported);
  ByteCursor cursor(data.substr(kMrsMagic.size()));
  std::uint64_t behavior = 0, count = 0, extra = 0;
  std::string_view skipped;
  // The header is one byte of behaviour, eight of rule count and four giving the length of an
  // extra block, which is skipped. The order of the conditions matters: `extra` must be read
  // before take uses it.
  if (!cursor.big_endian(1, behavior) || !cursor.big_endian(8, count) || !cursor.big_endian(4, extra) ||
      !cursor.take(extra, skipped)) {
    return failure(RuleSetFailureKind::kSyntax);
  }
  // 0 means domains and 1 means address ranges.
  if (behavior > 1) return failure(RuleSetFailureKind::kUnsupported);
  if (count == 0) return failure(RuleSetFailureKind::kEmpty);
  // Every rule takes at least three bytes, so a count the data cannot hold
  // is refused before anything is reserved for it.
  if (count > cursor.left() / 3) return failure(RuleSetFailureKind::kSyntax);
  if (behavior == 0) {
    MrsDomainSet set;
    // The count was bounded above, so this cannot ask for more than the data justifies: with 30
    // bytes left, at most 10 rules are accepted.
    set.patterns.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t length = 0;
      std::string_view pattern;
      // Each pattern is a two-byte length followed by that many bytes, wildcard prefix included. A
      // zero length yields an empty pattern, which is_domain_rule refuses.
      if (!cursor.big_endian(2, length) || !cursor.take(length, pattern) || !is_domain_rule(pattern) ||
          !is_valid_utf8(pattern)) {
        return failure(RuleSetFailureKind::kSyntax);
      }
      set.patterns.emplace_back(pattern);
    }
    // The rules must use up the data exactly, so leftover bytes mean that the count and the
    // content disagree.
    if (cursor.left() != 0) return failure(RuleSetFailureKind::kSyntax);
    return MrsRuleSet(std::move(set));
  }
  MrsIpRangeSet set;
  set.ranges.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t family = 0;
    std::string_view first, last;
    if (!cursor.big_endian(1, family) || (family != 4 && family != 6)) return failure(RuleSetFailureKind::kSyntax);
    // A range is a family byte and two addresses of 4 or 16 bytes, so 9 or 33 bytes in all.
    const std::size_t width = family == 4 ? 4 : 16;
    // Comparing the raw bytes orders the addresses correctly because they are big-endian and
    // string views compare bytes as unsigned. Equal bounds are a range of one address.
    if (!cursor.take(width, first) || !cursor.take(width, last) || first > last) {
      return failure(RuleSetFailureKind::kSyntax);
    }
    // The bounds are copied into strings, since the views may point into `inflated`, which is gone
    // after the return.
    set.ranges.push_back(IpRange{static_cast<std::uint8_t>(family), std::string(first), std::string(last)});
  }
  if (cursor.left() != 0) return failure(RuleSetFailureKind::kSyntax);
  return MrsRuleSet(std::move(set));
}

std::string encode_mrs(const MrsRuleSet& set) {
  // Writes the uncompressed layout that decode_mrs reads, with an empty extra block. Nothing is
  // validated here: an empty set is encoded too, and decode_mrs then answers kEmpty.
  std::string out(kMrsMagic);
  if (const auto* domains = std::get_if<MrsDomainSet>(&set)) {
    out.push_back('\0');
    put_big_endian(out, domains->patterns.size(), 8);
    put_big_endian(out, 0, 4);
    for (const auto& pattern : domains->patterns) {
      put_big_endian(out, pattern.size(), 2);
      out += pattern;
    }
    return out;
  }
  const auto& ranges = std::get<MrsIpRangeSet>(set).ranges;
  out.push_back('\x01');
  put_big_endian(out, ranges.size(), 8);
  put_big_endian(out, 0, 4);
  for (const auto& range : ranges) {
    out.push_back(static_cast<char>(range.family));
    // No width is written, so both bounds must have the length that the family byte implies, 4 or
    // 16 bytes.
    out += range.first;
    out += range.last;
  }
  return out;
}

Result<RuleSetSummary, RuleSetFailure> parse_downloaded_rule_set(std::string_view content) {
  // The order of the checks decides the failure reported. Size comes first, before other work is
  // done, and MRS comes before the UTF-8 test, which binary data would normally fail.
  if (content.size() > kMaxRuleSetBytes) return failure(RuleSetFailureKind::kSizeLimit);
  if (looks_like_mrs(content)) {
    VX_ASSIGN_OR_RETURN(auto set, decode_mrs(content));
    if (const auto* domains = std::get_if<MrsDomainSet>(&set)) {
      return RuleSetSummary{RuleFormat::kMrs, RuleBehavior::kDomain, domains->patterns.size()};
    }
    return RuleSetSummary{RuleFormat::kMrs, RuleBehavior::kIpcidr, std::get<MrsIpRangeSet>(set).ranges.size()};
  }
  if (!is_valid_utf8(content)) return failure(RuleSetFailureKind::kEncoding);
  if (trim(content).empty()) return failure(RuleSetFailureKind::kEmpty);
  if (looks_like_yaml_list(content)) return read_yaml_list(content);
  // Asked before the text reader, which would report a page as a syntax failure instead of as
  // unsupported.
  if (looks_like_page(content)) return failure(RuleSetFailureKind::kUnsupported);
  return read_text_list(content);
}

Result<std::uint64_t, RuleSetFailure> check_rule_set_resource(std::string_view content, RuleFormat format,
                                                              RuleBehavior behavior, std::string_view sha256) {
  // Only lower-case hex is accepted, because the digest is compared as text below.
  const bool digest_form = sha256.size() == 64 && std::all_of(sha256.begin(), sha256.end(), [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                           });
  // No failure kind is given, as the argument is malformed and the content has not been looked at.
  if (!digest_form) return RuleSetFailure{std::nullopt, "Invalid resource SHA-256"};
  // The digest is compared before parsing, so altered bytes do not reach the decoders.
  if (sha256_hex(content) != sha256) return failure(RuleSetFailureKind::kIntegrity);
  VX_ASSIGN_OR_RETURN(auto summary, parse_downloaded_rule_set(content));
  // A sound list of another format or behaviour than expected is still an integrity failure.
  if (summary.format != format || summary.behavior != behavior) return failure(RuleSetFailureKind::kIntegrity);
  return summary.rule_count;
}

std::string parse_rule_set_text(std::string_view content) {
  const std::string invalid(kInvalidWord);
  if (content.empty() || content.size() > kMaxRuleSetBytes || !is_valid_utf8(content)) return invalid;
  std::vector<std::string_view> entries;
  if (looks_like_yaml_list(content)) {
    auto document = yaml::parse_yaml_text(content);
    if (!document.ok()) return invalid;
    auto payload = yaml_payload(*document);
    if (!payload.ok() || *payload == nullptr) return invalid;
    // A pass of its own over the kinds, so a non-string item is reported ahead of a bad rule that
    // stands before it: a malformed string followed by 5 gives "integer".
    for (const auto& item : (*payload)->items()) {
      const YamlValue& value = yaml::drop_tags(item);
      if (!value.is_string()) return std::string(yaml_kind_word(value));
    }
    for (const auto& item : (*payload)->items()) entries.push_back(trim(yaml::drop_tags(item).text()));
    // The entries view the document: judge them while it lives.
    if (entries.empty()) return invalid;
    const RuleBehavior behavior = behavior_of_first(entries.front());
    for (const auto entry : entries) {
      if (!entry_fits(behavior, entry)) return offending_keyword(entry);
    }
    return invalid;
  } else {
    std::string word = invalid;
    bool first = true;
    RuleBehavior behavior = RuleBehavior::kDomain;
    // Stops at the first line that does not fit. With "DOMAIN,a.test" and then "GEOIP,", the
    // second has an empty payload and the word becomes "GEOIP".
    for_each_text_entry(content, [&](std::string_view line) {
      if (first) behavior = behavior_of_first(line);
      first = false;
      if (entry_fits(behavior, line)) return true;
      word = offending_keyword(line);
      return false;
    });
    return word;
  }
}

}  // namespace vx::rules
