#pragma once
// Rule-set payload reading: a binary MRS rule set, or a text or YAML rule
// list. Everything read here is downloaded data: sizes are bounded before
// anything is decompressed or parsed, and failure messages never copy text
// from the content.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace vx::rules {

enum class RuleFormat : std::uint8_t { kMrs, kYaml, kText };
enum class RuleBehavior : std::uint8_t { kDomain, kIpcidr, kClassical };

// "mrs", "yaml", "text" / "domain", "ipcidr", "classical".
std::string_view rule_format_word(RuleFormat format);
std::string_view rule_behavior_word(RuleBehavior behavior);
// The stored file's extension: "mrs", "yaml", "txt".
std::string_view rule_format_extension(RuleFormat format);

inline constexpr std::size_t kMaxRuleSetBytes = 64u << 20;

enum class RuleSetFailureKind : std::uint8_t { kUnsupported, kEncoding, kSyntax, kEmpty, kSizeLimit, kIntegrity };
std::string_view rule_set_failure_kind_word(RuleSetFailureKind kind);

// A reader failure; `kind` is absent for failures that are not the reader's
// own judgement of the content (the callers treat them as syntax).
struct RuleSetFailure {
  std::optional<RuleSetFailureKind> kind;
  std::string message;
  bool operator==(const RuleSetFailure&) const = default;
};

struct RuleSetSummary {
  RuleFormat format = RuleFormat::kText;
  RuleBehavior behavior = RuleBehavior::kDomain;
  std::uint64_t rule_count = 0;
  bool operator==(const RuleSetSummary&) const = default;
};

// Reads the payload and reports what it holds.
Result<RuleSetSummary, RuleSetFailure> parse_downloaded_rule_set(std::string_view content);

// The rule count of content that has the given digest, format and behaviour.
Result<std::uint64_t, RuleSetFailure> check_rule_set_resource(std::string_view content, RuleFormat format,
                                                              RuleBehavior behavior, std::string_view sha256);

// A short word naming the first offending entry of content that failed to
// read ("DOMAIN-SUFFIX", "mapping", ...), or "INVALID"; never content text.
std::string parse_rule_set_text(std::string_view content);

// ---- MRS binary rule sets ----
// Layout (after an optional zstd frame around it): "MRS" 0x01, behaviour
// byte (0 domain, 1 ipcidr), rule count (u64 big-endian), extra length
// (u32 big-endian) and that many bytes, then the rules: for domains a u16
// big-endian length and the pattern; for address ranges a family byte (4 or
// 6) and the first and last address.
struct IpRange {
  std::uint8_t family = 4;
  std::string first;  // 4 or 16 bytes
  std::string last;
  bool operator==(const IpRange&) const = default;
};
struct MrsDomainSet {
  std::vector<std::string> patterns;
};
struct MrsIpRangeSet {
  std::vector<IpRange> ranges;
};
using MrsRuleSet = std::variant<MrsDomainSet, MrsIpRangeSet>;

bool looks_like_mrs(std::string_view content);
Result<MrsRuleSet, RuleSetFailure> decode_mrs(std::string_view content);
// The MRS bytes (uncompressed) of a rule set; for tests and tools.
std::string encode_mrs(const MrsRuleSet& set);

// ---- Single entries ----
bool is_domain_rule(std::string_view entry);
bool is_ip_cidr_rule(std::string_view entry);
// The classical rule's type keyword when the entry is a sound rule.
bool is_classical_rule(std::string_view entry);

}  // namespace vx::rules
