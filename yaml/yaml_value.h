#pragma once
// The YAML value tree that the configuration readers and writers and the
// rule-set reader share (yaml_text.h reads text into it and writes it back).
//
// YamlValue is one of: null, boolean, number (unsigned 64-bit, negative
// signed 64-bit, an integer past both 64-bit ranges, or float), string,
// sequence, mapping, tagged value. A parsed
// node also remembers its source position (1-based line and column; 0 when
// the value was built in memory) and, for scalars, how it was written (plain
// or quoted); writers leave both at their defaults.
//
// Mappings keep their pairs in document order and keep a repeated key
// visible (the document reader refuses it with "duplicate entry ...").
// A tagged value wraps exactly one inner value; drop_tags() looks through it.
// Writers build mappings with put(), which replaces an existing key in place
// so the first position wins and the last value wins, or with append(),
// which refuses a key the mapping holds.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::yaml {

enum class YamlKind : std::uint8_t { kNull, kBool, kUnsigned, kNegative, kBigInteger, kFloat, kString, kSequence, kMapping, kTagged };

// How a scalar was written in the source; kPlain for values built in memory.
enum class ScalarStyle : std::uint8_t { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

struct SourceMark {
  std::uint32_t line = 0;    // 1-based, 0 when unknown
  std::uint32_t column = 0;  // 1-based
};

class YamlValue;
using YamlPair = std::pair<YamlValue, YamlValue>;

class YamlValue {
 public:
  YamlValue() = default;  // null

  static YamlValue null() { return YamlValue(); }
  static YamlValue boolean(bool b);
  static YamlValue unsigned_int(std::uint64_t u);
  // Non-negative values become unsigned, so equal numbers compare equal.
  static YamlValue signed_int(std::int64_t i);
  // An integer past both 64-bit ranges, kept as written so that its meaning
  // survives: an optional "-", then decimal digits, or "0x" and lower-case
  // hex digits, with no leading zeros (big_integer_text makes the form).
  static YamlValue big_integer(std::string written);
  // Every NaN is stored as the one canonical quiet NaN.
  static YamlValue floating(double f);
  static YamlValue string(std::string s, ScalarStyle style = ScalarStyle::kPlain);
  static YamlValue sequence(std::vector<YamlValue> items = {});
  static YamlValue mapping(std::vector<YamlPair> pairs = {});
  static YamlValue tagged(std::string tag, YamlValue inner);

  YamlKind kind() const { return kind_; }
  bool is_null() const { return kind_ == YamlKind::kNull; }
  bool is_bool() const { return kind_ == YamlKind::kBool; }
  bool is_integer() const {
    return kind_ == YamlKind::kUnsigned || kind_ == YamlKind::kNegative || kind_ == YamlKind::kBigInteger;
  }
  bool is_big_integer() const { return kind_ == YamlKind::kBigInteger; }
  // An integer of 0 or more, of either width.
  bool is_non_negative_integer() const {
    return kind_ == YamlKind::kUnsigned || (kind_ == YamlKind::kBigInteger && text_.front() != '-');
  }
  bool is_number() const { return is_integer() || kind_ == YamlKind::kFloat; }
  bool is_string() const { return kind_ == YamlKind::kString; }
  bool is_sequence() const { return kind_ == YamlKind::kSequence; }
  bool is_mapping() const { return kind_ == YamlKind::kMapping; }
  bool is_tagged() const { return kind_ == YamlKind::kTagged; }

  bool as_bool() const { return bits_.b; }
  std::uint64_t as_unsigned() const { return bits_.u; }
  std::int64_t as_negative() const { return bits_.i; }
  double as_float() const { return bits_.f; }
  // String text, the tag text of a tagged value ("!name" as written), or a
  // big integer as written.
  const std::string& text() const { return text_; }
  std::string& mutable_text() { return text_; }

  // Sequence elements.
  const std::vector<YamlValue>& items() const { return items_; }
  std::vector<YamlValue>& mutable_items() { return items_; }
  // Mapping pairs in document order.
  const std::vector<YamlPair>& pairs() const { return pairs_; }
  std::vector<YamlPair>& mutable_pairs() { return pairs_; }
  // The value inside a tagged value.
  const YamlValue& inner() const { return items_.front(); }
  YamlValue& mutable_inner() { return items_.front(); }

  ScalarStyle style() const { return style_; }
  void set_style(ScalarStyle s) { style_ = s; }
  SourceMark mark() const { return mark_; }
  void set_mark(SourceMark m) { mark_ = m; }

  // Makes this value the string `text`, reusing its room: the reader fills
  // each node of a document where it stands.
  void assign_string(std::string_view text, ScalarStyle style = ScalarStyle::kPlain);

  // Mapping edits for writers: put() replaces in place (first position, last
  // value); find() returns the value of the first pair whose key equals key.
  void put(YamlValue key, YamlValue value);
  // The same with a plain string key, compared as text (writers put every key
  // of a record this way, so the test stays a string compare).
  void put(std::string_view key, YamlValue value);
  // Appends a pair under a plain string key the mapping does not hold yet,
  // for writers that name each key of a record once. A key it already holds
  // is refused in every build: the mapping keeps its pair unchanged and the
  // call returns false, so no written mapping repeats a key.
  bool append(std::string_view key, YamlValue value);
  const YamlValue* find(const YamlValue& key) const;
  // The value under the plain string key `key` (a tagged key never matches).
  const YamlValue* find(std::string_view key) const;

  // Value equality: kind, content, tags compared without one leading "!";
  // positions and scalar styles are ignored; NaN equals NaN.
  bool operator==(const YamlValue& other) const;

 private:
  // A pair under a plain string key, appended unsought.
  void add_pair(std::string_view key, YamlValue value);

  YamlKind kind_ = YamlKind::kNull;
  ScalarStyle style_ = ScalarStyle::kPlain;
  SourceMark mark_;
  union Bits {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } bits_{};
  std::string text_;
  std::vector<YamlValue> items_;
  std::vector<YamlPair> pairs_;
};

// Looks through every tagged wrapper to the value inside (inline: every
// reader calls it on every value).
inline const YamlValue& drop_tags(const YamlValue& value) {
  const YamlValue* v = &value;
  while (v->is_tagged()) v = &v->inner();
  return *v;
}
// The decimal text of an integer of any kind ("-" in front when negative); a
// big integer as the tree holds it. Empty for any other value.
std::string integer_text(const YamlValue& value);
// The nearest double of a number of any kind: a big integer past the double
// range is an infinity. 0 for any other value.
double number_as_double(const YamlValue& value);
// The form the tree keeps a big integer in: `digits` in `base` 10, 16 or 8
// (no sign, no prefix, at least one digit of that base), `negative` for a "-"
// in front. Octal is regrouped to hex, which both YAML 1.1 and 1.2 read as an
// integer; decimal digits are not worked out from hex or octal, which takes
// time quadratic in the numeral's length.
std::string big_integer_text(bool negative, std::string_view digits, int base);
// The decimal digits of a big integer as the tree holds it ("-" in front when
// negative). One held as hex is worked out for up to kMaxHexDigitsInDecimal hex
// digits; a longer one keeps its hex text, as the work grows with the square of
// the length and such numerals come from downloaded documents.
inline constexpr std::size_t kMaxHexDigitsInDecimal = 1024;
std::string big_integer_decimal_text(std::string_view written);
// The decimal text of an integer of any kind; a big integer as
// big_integer_decimal_text gives it. Empty for any other value.
std::string decimal_integer_text(const YamlValue& value);
// A null written without a tag.
inline bool is_plain_null(const YamlValue& value) { return value.is_null(); }
// A tag's name with one leading "!" removed ("!fake-ip" -> "fake-ip"; "!" stays "!").
std::string_view tag_name(std::string_view tag);
// The text form of a tag used as a mapping key: "!" + name ("brutal" and "!brutal" -> "!brutal").
std::string tag_key_text(std::string_view tag);

}  // namespace vx::yaml
