/*
 * Builds, edits, looks up and compares YAML values held as a kind plus the storage that kind uses:
 * bits_ for scalars, text_ for strings, big integers and tags, items_ and pairs_ for children. The
 * factories choose one kind for each number, and equality relies on that choice because it
 * compares kinds first. Mapping lookups scan pairs_ in order, and they rest on that same equality
 * or on a direct text comparison for string keys. The free functions at the end turn integers and
 * tags into text, with integers too big for 64 bits carried as digits throughout.
 */
#include "yaml/yaml_value.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

namespace vx::yaml {
namespace {

// Keys are short and mostly differ in their first byte: that byte is
// compared before the call that compares the rest.
bool same_key(const std::string& text, std::string_view key) {
  // The sizes are compared first, so memcmp stays within both buffers, and the empty test keeps
  // key[0] from being read on an empty view.
  return text.size() == key.size() &&
         (key.empty() || (text[0] == key[0] && std::memcmp(text.data(), key.data(), key.size()) == 0));
}

}  // namespace


YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = YamlKind::kBool;
  v.bits_.b = b;
  return v;
}

YamlValue YamlValue::unsigned_int(std::uint64_t u) {
  YamlValue v;
  v.kind_ = YamlKind::kUnsigned;
  v.bits_.u = u;
  return v;
}

// Zero and positive numbers become kUnsigned, so 5 built here equals 5 built by unsigned_int;
// kNegative holds only values below zero when made this way.
YamlValue YamlValue::signed_int(std::int64_t i) {
  if (i >= 0) return unsigned_int(static_cast<std::uint64_t>(i));
  YamlValue v;
  v.kind_ = YamlKind::kNegative;
  v.bits_.i = i;
  return v;
}

YamlValue YamlValue::big_integer(std::string written) {
  YamlValue v;
  v.kind_ = YamlKind::kBigInteger;
  v.text_ = std::move(written);
  return v;
}

YamlValue YamlValue::floating(double f) {
  YamlValue v;
  v.kind_ = YamlKind::kFloat;
  // Every NaN is replaced by one quiet NaN, which drops its sign and payload.
  v.bits_.f = std::isnan(f) ? std::numeric_limits<double>::quiet_NaN() : f;
  return v;
}

YamlValue YamlValue::string(std::string s, ScalarStyle style) {
  YamlValue v;
  v.kind_ = YamlKind::kString;
  v.style_ = style;
  v.text_ = std::move(s);
  return v;
}

// Turns an existing value into a string in place, reusing the capacity of text_. The text is
// copied before the children are cleared, so a view into a child's text can still be read at that
// point.
void YamlValue::assign_string(std::string_view text, ScalarStyle style) {
  kind_ = YamlKind::kString;
  style_ = style;
  mark_ = {};
  bits_ = {};
  text_.assign(text);
  items_.clear();
  pairs_.clear();
}

YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = YamlKind::kSequence;
  v.items_ = std::move(items);
  return v;
}

// The pairs are taken as given: duplicate keys are not merged, and find returns the first match.
YamlValue YamlValue::mapping(std::vector<YamlPair> pairs) {
  YamlValue v;
  v.kind_ = YamlKind::kMapping;
  v.pairs_ = std::move(pairs);
  return v;
}

// The tag goes in text_ and the tagged value is the single element of items_, which is where
// operator== compares it.
YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
  YamlValue v;
  v.kind_ = YamlKind::kTagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

// Replacing a value keeps the pair's position and its original key; a new key goes at the end. The
// scan is linear.
void YamlValue::put(YamlValue key, YamlValue value) {
  for (auto& pair : pairs_) {
    if (pair.first == key) {
      pair.second = std::move(value);
      return;
    }
  }
  pairs_.emplace_back(std::move(key), std::move(value));
}

void YamlValue::put(std::string_view key, YamlValue value) {
  for (auto& pair : pairs_) {
    if (pair.first.is_string() && same_key(pair.first.text(), key)) {
      pair.second = std::move(value);
      return;
    }
  }
  add_pair(key, std::move(value));
}

// Unlike put, this leaves an existing entry alone and returns false, and the value passed in is
// then dropped.
bool YamlValue::append(std::string_view key, YamlValue value) {
  if (find(key) != nullptr) return false;
  add_pair(key, std::move(value));
  return true;
}

// Does no duplicate check itself: put and append search first and call this only when the key is
// absent.
void YamlValue::add_pair(std::string_view key, YamlValue value) {
  // The key is made where it stands rather than moved in from a temporary.
  YamlPair& pair =
      pairs_.emplace_back(std::piecewise_construct, std::tuple<>(), std::forward_as_tuple(std::move(value)));
  pair.first.kind_ = YamlKind::kString;
  pair.first.text_.assign(key);
}

// The result points into pairs_, so adding a pair later can leave it dangling.
const YamlValue* YamlValue::find(const YamlValue& key) const {
  for (const auto& pair : pairs_) {
    if (pair.first == key) return &pair.second;
  }
  return nullptr;
}

const YamlValue* YamlValue::find(std::string_view key) const {
  for (const auto& pair : pairs_) {
    if (pair.first.is_string() && same_key(pair.first.text(), key)) return &pair.second;
  }
  return nullptr;
}

// Kinds must match, so the integer 1 and the float 1.0 differ. Style and mark take no part.
// Mappings compare pair by pair in order, so the same entries in another order are unequal.
bool YamlValue::operator==(const YamlValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case YamlKind::kNull:
      return true;
    case YamlKind::kBool:
      return bits_.b == other.bits_.b;
    case YamlKind::kUnsigned:
      return bits_.u == other.bits_.u;
    case YamlKind::kNegative:
      return bits_.i == other.bits_.i;
    case YamlKind::kBigInteger:
      return text_ == other.text_;
    case YamlKind::kFloat:
      // NaN equals NaN here, unlike in plain floating-point comparison, so a NaN key can be found
      // again by find and put.
      return bits_.f == other.bits_.f || (std::isnan(bits_.f) && std::isnan(other.bits_.f));
    case YamlKind::kString:
      return text_ == other.text_;
    case YamlKind::kSequence:
      return items_ == other.items_;
    case YamlKind::kMapping:
      return pairs_ == other.pairs_;
    case YamlKind::kTagged:
      return tag_name(text_) == tag_name(other.text_) && items_ == other.items_;
  }
  return false;
}

std::string integer_text(const YamlValue& value) {
  switch (value.kind()) {
    case YamlKind::kUnsigned: return std::to_string(value.as_unsigned());
    case YamlKind::kNegative: return std::to_string(value.as_negative());
    case YamlKind::kBigInteger: return value.text();
    // Floats also land here, so an empty result means the value is not an integer.
    default: return std::string();
  }
}

double number_as_double(const YamlValue& value) {
  switch (value.kind()) {
    // Integers above 2^53 may be rounded, as a double has 53 bits of precision.
    case YamlKind::kUnsigned: return static_cast<double>(value.as_unsigned());
    case YamlKind::kNegative: return static_cast<double>(value.as_negative());
    // strtod rounds decimal and "0x" texts alike to the nearest double, and
    // gives an infinity past the range.
    case YamlKind::kBigInteger: return std::strtod(value.text().c_str(), nullptr);
    case YamlKind::kFloat: return value.as_float();
    default: return 0;
  }
}

// Gives one spelling per base so that equal numbers compare equal as text: leading zeros go, hex
// letters become lower case and octal is rewritten as hex. Decimal digits stay decimal. The digits
// come without sign or prefix.
std::string big_integer_text(bool negative, std::string_view digits, int base) {
  std::size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  std::string out = negative ? "-" : "";
  if (base == 10) {
    out += digits;
    return out;
  }
  out += "0x";
  if (base == 16) {
    for (char c : digits) out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    return out;
  }
  // Octal: three bits a digit, taken from the lowest, four bits a hex digit.
  std::string reversed;
  // Octal "17" shows the steps: 7 gives three bits, 1 raises them to 15 with six held, so "f" is
  // written and two zero bits remain. They add a "0" that is trimmed as a leading zero, leaving
  // "0xf".
  unsigned bits = 0;
  int held = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    bits |= static_cast<unsigned>(*it - '0') << held;
    held += 3;
    while (held >= 4) {
      reversed += "0123456789abcdef"[bits & 0xf];
      bits >>= 4;
      held -= 4;
    }
  }
  if (held > 0) reversed += "0123456789abcdef"[bits & 0xf];
  while (reversed.size() > 1 && reversed.back() == '0') reversed.pop_back();
  out.append(reversed.rbegin(), reversed.rend());
  return out;
}

// Decimal input is returned unchanged, and so is hex with no digits or more than
// kMaxHexDigitsInDecimal, so a caller may still get "0x" text. The limit bounds work that grows
// with the square of the length.
std::string big_integer_decimal_text(std::string_view written) {
  std::string_view hex = written;
  const bool negative = !hex.empty() && hex.front() == '-';
  if (negative) hex.remove_prefix(1);
  if (!hex.starts_with("0x")) return std::string(written);
  hex.remove_prefix(2);
  if (hex.empty() || hex.size() > kMaxHexDigitsInDecimal) return std::string(written);
  // Base 2^32 limbs, most significant first, divided by 10^9 until nothing
  // is left; each division gives the next nine digits from the lowest.
  std::vector<std::uint32_t> limbs((hex.size() + 7) / 8, 0);
  // The top limb takes the leftover digits: nine hex digits make two limbs, with one digit in the
  // first and eight in the second.
  std::size_t lead = hex.size() - (limbs.size() - 1) * 8;
  for (std::size_t i = 0, at = 0; i < limbs.size(); ++i) {
    std::size_t n = i == 0 ? lead : 8;
    for (std::size_t k = 0; k < n; ++k, ++at) {
      char c = hex[at];
      // Only lower-case letters decode properly, which is the form big_integer_text writes.
      limbs[i] = (limbs[i] << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
  }
  std::vector<std::uint32_t> groups;  // nine digits each, lowest first
  std::size_t first = 0;
  while (first < limbs.size()) {
    std::uint64_t rest = 0;
    for (std::size_t i = first; i < limbs.size(); ++i) {
      // The remainder stays below 10^9, so the shifted value fits in 64 bits and the quotient fits
      // back in a 32-bit limb.
      std::uint64_t current = (rest << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(current / 1000000000);
      rest = current % 1000000000;
    }
    // Pushed before zero limbs are skipped, so "0x0" still yields one group and groups.back() is
    // valid below.
    groups.push_back(static_cast<std::uint32_t>(rest));
    while (first < limbs.size() && limbs[first] == 0) ++first;
  }
  std::string out = negative ? "-" : "";
  out += std::to_string(groups.back());
  for (std::size_t i = groups.size() - 1; i-- > 0;) {
    std::string digits = std::to_string(groups[i]);
    // Groups below the top one need their leading zeros: 42 followed by 5 must read 42000000005.
    out.append(9 - digits.size(), '0');
    out += digits;
  }
  return out;
}

std::string decimal_integer_text(const YamlValue& value) {
  return value.is_big_integer() ? big_integer_decimal_text(value.text()) : integer_text(value);
}

// Drops one leading "!", so "!foo" and "foo" name the same tag, while a lone "!" is kept. The
// result is a view into the argument and must not outlive it.
std::string_view tag_name(std::string_view tag) {
  if (tag.size() > 1 && tag.front() == '!') tag.remove_prefix(1);
  return tag;
}

// Puts back exactly one "!", so "foo" and "!foo" both give "!foo", and tags that operator== treats
// as equal get the same key text.
std::string tag_key_text(std::string_view tag) {
  std::string out = "!";
  out += tag == "!" ? tag : tag_name(tag);
  return out;
}

}  // namespace vx::yaml
