#pragma once
// The value tree the override language works on. Mappings keep insertion order
// and unique keys (inserting an existing key replaces its value in place), which
// is what assignment needs; the document reader's tree keeps duplicates and
// positions instead, and is converted into this one at the boundary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vx::expr {

class YamlValue;
using YamlSequence = std::vector<YamlValue>;
using YamlEntry = std::pair<YamlValue, YamlValue>;
using YamlMapping = std::vector<YamlEntry>;

class YamlValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, BigInt, Float, String, Sequence, Mapping, Tagged };

  YamlValue() = default;
  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b);
  static YamlValue uinteger(std::uint64_t u);
  // Non-negative values are stored as unsigned, negative ones as signed.
  static YamlValue integer(std::int64_t i);
  // An integer past both 64-bit ranges, as the document tree holds it
  // (yaml::YamlValue::big_integer): an integer whose value in arithmetic and
  // comparisons is its nearest double's, written back as it was read.
  static YamlValue big_integer(std::string written);
  static YamlValue floating(double d);
  static YamlValue string(std::string s);
  static YamlValue sequence(YamlSequence items = {});
  static YamlValue mapping(YamlMapping entries = {});
  static YamlValue tagged(std::string tag, YamlValue inner);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  // Every integer, a big one included: what is typed "!!int" and takes the
  // integer rules of arithmetic, repetition and the built-ins.
  bool is_integer() const { return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::BigInt; }
  // An integer below zero: a signed one, or a big one written with its "-".
  bool is_negative_integer() const {
    return kind_ == Kind::Int || (kind_ == Kind::BigInt && !s_.empty() && s_.front() == '-');
  }
  bool is_float() const { return kind_ == Kind::Float; }
  bool is_big_integer() const { return kind_ == Kind::BigInt; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  bool is_tagged() const { return kind_ == Kind::Tagged; }

  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_int() const { return i_; }
  double as_float() const { return d_; }
  const std::string& as_string() const { return s_; }
  // A big integer as written.
  const std::string& big_integer_text() const { return s_; }
  std::string& as_string() { return s_; }
  const std::string& tag() const { return s_; }
  const YamlSequence& items() const { return seq_; }
  YamlSequence& items() { return seq_; }
  const YamlMapping& entries() const { return map_; }
  YamlMapping& entries() { return map_; }
  const YamlValue& inner() const { return seq_.front(); }
  YamlValue& inner() { return seq_.front(); }

  // Mapping access by a key equal under tree equality.
  const YamlValue* find(const YamlValue& key) const;
  YamlValue* find(const YamlValue& key);
  const YamlValue* find(std::string_view string_key) const;
  YamlValue* find(std::string_view string_key);
  // Replaces in place or appends; returns the stored value.
  YamlValue& insert(YamlValue key, YamlValue value);
  YamlValue& insert(std::string_view string_key, YamlValue value) {
    return insert(YamlValue::string(std::string(string_key)), std::move(value));
  }
  bool erase(std::string_view string_key);

  // Tree equality: same kind, integers by representation, NaN equals NaN,
  // mappings regardless of order, tags compared without one leading '!'.
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  YamlSequence seq_;
  YamlMapping map_;
};

// Follows tags down to the first untagged value.
const YamlValue& unwrap_tags(const YamlValue& v);
YamlValue& unwrap_tags(YamlValue& v);

bool is_truthy(const YamlValue& v);
bool is_string_list(const YamlValue& v);
std::optional<std::vector<std::string>> string_list_items(const YamlValue& v);
const YamlSequence* sequence_items(const YamlValue& v);
std::optional<double> number_as_double(const YamlValue& v);
std::string_view override_type_name(const YamlValue& v);
bool override_values_equal(const YamlValue& a, const YamlValue& b);

// Nesting depth of a value, counted up to `limit` + 1 at most.
std::size_t value_depth(const YamlValue& v, std::size_t limit);

inline constexpr std::string_view kStringListTag = "provider-string-slice";

}  // namespace vx::expr
