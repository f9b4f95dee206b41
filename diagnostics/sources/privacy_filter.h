#pragma once
// The privacy filter: what of a diagnostic record may leave the machine. A
// field policy is a whitelist of member names, each with the rule its value
// must meet; everything else is dropped and counted, a few values become
// salted pseudonyms, long texts are cut, and one record's output is bounded
// (128 values, 64 matched members, depth 7, 8191 bytes of JSON). The filter
// never fails and never writes a placeholder.
//
// Pure functions; the salt is made before a collection and only read during it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/bundle/bundle_error.h"
#include "diagnostics/bundle/bundle_input.h"

namespace vx::diagnostics::sources {

using Json = nlohmann::ordered_json;
using bundle::FilterStats;

// The rule kinds in the order of their numeric tags.
enum class RuleKind : std::uint8_t {
  kBoolean = 0,
  kNumber = 1,
  kCount = 2,
  kUuid = 3,
  kTimestamp = 4,
  kOneOf = 5,
  kOneOfOrAccepted = 6,
  kToken = 7,
  kVersion = 8,
  kLabel = 9,
  kText = 10,
  kShortText = 11,
  kFreeText = 12,
  kMessage = 13,
  kTimeZone = 14,
  kDecimalString = 15,
  kMediumText = 16,
  kSourcePath = 17,
  kSha256Hex = 18,
  kConfigFieldPath = 19,
  kPseudonym = 20,
  kObject = 21,
  kList = 22,
};

class FieldPolicy;

struct ValueRule {
  RuleKind kind = RuleKind::kBoolean;
  std::vector<std::string> words;                // OneOf, OneOfOrAccepted (kept sorted)
  bool (*accepted)(std::string_view) = nullptr;  // OneOfOrAccepted
  std::string label;                             // Pseudonym
  std::shared_ptr<const FieldPolicy> policy;     // Object
  std::shared_ptr<const ValueRule> element;      // List
};

struct FieldSpec {
  std::string name;
  ValueRule rule;
};

// An ordered list of field specs with an index from name to the first spec
// of that name (a repeated name is processed once).
class FieldPolicy {
 public:
  FieldPolicy() = default;
  explicit FieldPolicy(std::vector<FieldSpec> fields);
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // Position of the first spec named `name`.
  std::optional<std::size_t> find(std::string_view name) const;
  // A name the filter never lets through: empty, over 64 bytes or sensitive.
  bool refused(std::size_t index) const { return refused_[index]; }

 private:
  std::vector<FieldSpec> fields_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<bool> refused_;
};

// Builders for policy tables.
namespace rule {
ValueRule boolean();
ValueRule number();
ValueRule count();
ValueRule uuid();
ValueRule timestamp();
ValueRule one_of(std::vector<std::string> words);
ValueRule one_of_or_accepted(std::vector<std::string> words, bool (*accepted)(std::string_view));
ValueRule token();
ValueRule version();
ValueRule label();
ValueRule text();
ValueRule short_text();
ValueRule free_text();
ValueRule message();
ValueRule time_zone();
ValueRule decimal_string();
ValueRule medium_text();
ValueRule source_path();
ValueRule sha256_hex();
ValueRule config_field_path();
ValueRule pseudonym(std::string label);
ValueRule object(std::shared_ptr<const FieldPolicy> policy);
ValueRule list(ValueRule element);
}  // namespace rule

// The same rule for several names, in the order given.
void add_fields(std::vector<FieldSpec>& fields, std::initializer_list<std::string_view> names, const ValueRule& rule);
std::shared_ptr<const FieldPolicy> make_policy(std::vector<FieldSpec> fields);

// 32 bytes: two fresh version-4 UUIDs one after the other. Never written.
using FilterSalt = std::array<std::uint8_t, 32>;
bundle::BundleResult<FilterSalt> new_filter_salt();

inline constexpr std::size_t kFilterValues = 128;
inline constexpr std::size_t kFilterFields = 64;
inline constexpr std::size_t kFilterBytes = 8191;
inline constexpr std::size_t kFilterDepth = 7;

// Fresh for each record.
struct FilterBudget {
  std::size_t values = kFilterValues;
  std::size_t fields = kFilterFields;
  std::size_t bytes = kFilterBytes;
  FilterStats stats;
};

struct FilteredRecord {
  FilterStats stats;
  Json value;  // always an object
};

// One record against the root rule Object(policy) with a fresh budget; a
// record that is not an object gives {} and one more dropped field. The
// record is consumed (its strings are moved into the output).
FilteredRecord privacy_filter_record(const FilterSalt& salt, Json record, const FieldPolicy& policy);
// The recursive step: the filtered value, or nothing when it is dropped.
std::optional<Json> privacy_filter_value(const FilterSalt& salt, Json& value, const ValueRule& rule,
                                         std::size_t depth, FilterBudget& budget);

bool is_sensitive_key(std::string_view name);
bool has_inline_secret(std::string_view text);
// A code point below U+0020 or in U+007F..U+009F (text is UTF-8).
bool has_control_characters(std::string_view text);
// Bytes of the text written as a JSON string, quotes included.
std::size_t json_string_size(std::string_view bytes);

// Adds `from` to `into`, each counter saturating.
void add_stats(FilterStats& into, const FilterStats& from);

// Checks of single rules, shared with the record pipeline and the inventory.
bool is_rule_timezone(std::string_view text);
bool is_rule_source_path(std::string_view text);
bool is_rule_config_field_path(std::string_view text);
bool is_canonical_u64(std::string_view text);

}  // namespace vx::diagnostics::sources
