/*
 * Builds, searches and compares YAML values, each a kind plus the storage that kind uses. A tagged
 * value keeps its tag in the string storage and its inner value as the single item of the sequence
 * storage, so code that walks items reaches it too. Mappings are lists of entries searched from
 * the front. Helpers that look for the underlying value strip tags with unwrap_tags first, and a
 * string list, a sequence of strings under its own tag, is deliberately told apart from a plain
 * sequence.
 */
#include "config/expr_syntax/value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vx::expr {

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

YamlValue YamlValue::uinteger(std::uint64_t u) {
  YamlValue v;
  v.kind_ = Kind::UInt;
  v.u_ = u;
  return v;
}

// Non-negative numbers become UInt, so 5 built here equals 5 built by uinteger; comparison needs
// equal kinds, and two forms of one number would break it.
YamlValue YamlValue::integer(std::int64_t i) {
  if (i >= 0) return uinteger(static_cast<std::uint64_t>(i));
  YamlValue v;
  v.kind_ = Kind::Int;
  v.i_ = i;
  return v;
}

// The digits are kept as text and not checked here; operator== compares that text, not the numeric
// value.
YamlValue YamlValue::big_integer(std::string written) {
  YamlValue v;
  v.kind_ = Kind::BigInt;
  v.s_ = std::move(written);
  return v;
}

YamlValue YamlValue::floating(double d) {
  YamlValue v;
  v.kind_ = Kind::Float;
  v.d_ = d;
  return v;
}

YamlValue YamlValue::string(std::string s) {
  YamlValue v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

YamlValue YamlValue::sequence(YamlSequence items) {
  YamlValue v;
  v.kind_ = Kind::Sequence;
  v.seq_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping(YamlMapping entries) {
  YamlValue v;
  v.kind_ = Kind::Mapping;
  v.map_ = std::move(entries);
  return v;
}

YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
  YamlValue v;
  v.kind_ = Kind::Tagged;
  v.s_ = std::move(tag);
  v.seq_.push_back(std::move(inner));
  return v;
}

// Keys of any kind can be looked up, compared with operator==, so the integer 1 does not find the
// float key 1.0. The cost grows with the number of entries.
const YamlValue* YamlValue::find(const YamlValue& key) const {
  for (const auto& [k, val] : map_) {
    if (k == key) return &val;
  }
  return nullptr;
}

// Casting const away is sound here because this overload was called on a non-const value.
YamlValue* YamlValue::find(const YamlValue& key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

// Only untagged string keys match; a tagged key has another kind.
const YamlValue* YamlValue::find(std::string_view string_key) const {
  for (const auto& [k, val] : map_) {
    if (k.kind_ == Kind::String && k.s_ == string_key) return &val;
  }
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view string_key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(string_key));
}

// An existing key keeps its place and only its value is replaced; a new key goes to the end. The
// kind is not changed, so call this on a mapping.
YamlValue& YamlValue::insert(YamlValue key, YamlValue value) {
  for (auto& [k, val] : map_) {
    if (k == key) {
      val = std::move(value);
      return val;
    }
  }
  map_.emplace_back(std::move(key), std::move(value));
  return map_.back().second;
}

bool YamlValue::erase(std::string_view string_key) {
  for (auto it = map_.begin(); it != map_.end(); ++it) {
    if (it->first.kind_ == Kind::String && it->first.s_ == string_key) {
      map_.erase(it);
      // Returns at once, because the erase has invalidated the iterator.
      return true;
    }
  }
  return false;
}

namespace {

std::string_view tag_without_bang(std::string_view tag) {
  // A lone "!" is kept, so stripping never leaves an empty tag: "!x" and "x" both give "x", while
  // "!" stays "!".
  if (tag.size() > 1 && tag.front() == '!') tag.remove_prefix(1);
  return tag;
}

}  // namespace

bool operator==(const YamlValue& a, const YamlValue& b) {
  using Kind = YamlValue::Kind;
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.b_ == b.b_;
    case Kind::UInt:
      return a.u_ == b.u_;
    case Kind::Int:
      return a.i_ == b.i_;
    case Kind::BigInt:
      return a.s_ == b.s_;
    case Kind::Float:
      // NaN counts as equal to NaN, so a value equals its own copy and a NaN key can be found
      // again.
      return a.d_ == b.d_ || (std::isnan(a.d_) && std::isnan(b.d_));
    case Kind::String:
      return a.s_ == b.s_;
    case Kind::Sequence:
      return a.seq_ == b.seq_;
    case Kind::Mapping:
      // Entry order does not matter. With equal sizes and no repeated keys, finding each entry of
      // a in b is enough, and no second pass from b is needed.
      if (a.map_.size() != b.map_.size()) return false;
      for (const auto& [k, v] : a.map_) {
        const YamlValue* other = b.find(k);
        if (other == nullptr || !(*other == v)) return false;
      }
      return true;
    case Kind::Tagged:
      return tag_without_bang(a.s_) == tag_without_bang(b.s_) && a.seq_ == b.seq_;
  }
  return false;
}

// Strips all nested tags, not just the outer one. The result refers into v and must not outlive
// it.
const YamlValue& unwrap_tags(const YamlValue& v) {
  const YamlValue* p = &v;
  while (p->is_tagged()) p = &p->inner();
  return *p;
}

YamlValue& unwrap_tags(YamlValue& v) {
  YamlValue* p = &v;
  while (p->is_tagged()) p = &p->inner();
  return *p;
}

bool is_truthy(const YamlValue& v) {
  return !(v.is_null() || (v.is_bool() && !v.as_bool()));
}

// Only the outermost tag decides. Further tags on the sequence or its items are looked through,
// and an empty sequence qualifies.
bool is_string_list(const YamlValue& v) {
  if (!v.is_tagged() || tag_without_bang(v.tag()) != kStringListTag) return false;
  const YamlValue& inner = unwrap_tags(v.inner());
  if (!inner.is_sequence()) return false;
  for (const auto& item : inner.items()) {
    if (!unwrap_tags(item).is_string()) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> string_list_items(const YamlValue& v) {
  // No value means that v is not a string list; an empty vector means a list without items.
  if (!is_string_list(v)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : unwrap_tags(v.inner()).items()) out.push_back(unwrap_tags(item).as_string());
  return out;
}

const YamlSequence* sequence_items(const YamlValue& v) {
  // A string list has a sequence inside but is refused here; sequences under other tags are
  // accepted.
  if (is_string_list(v)) return nullptr;
  const YamlValue& u = unwrap_tags(v);
  return u.is_sequence() ? &u.items() : nullptr;
}

// Large integers may be rounded, since a double holds whole numbers exactly only up to 2^53, and
// digits beyond its range become infinity.
std::optional<double> number_as_double(const YamlValue& v) {
  const YamlValue& u = unwrap_tags(v);
  switch (u.kind()) {
    case YamlValue::Kind::UInt:
      return static_cast<double>(u.as_uint());
    case YamlValue::Kind::Int:
      return static_cast<double>(u.as_int());
    case YamlValue::Kind::BigInt:
      return std::strtod(u.big_integer_text().c_str(), nullptr);
    case YamlValue::Kind::Float:
      return u.as_float();
    default:
      return std::nullopt;
  }
}

std::string_view override_type_name(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null:
      return "!!null";
    case YamlValue::Kind::Bool:
      return "!!bool";
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::BigInt:
      return "!!int";
    case YamlValue::Kind::Float:
      return "!!float";
    case YamlValue::Kind::String:
      return "!!str";
    case YamlValue::Kind::Sequence:
      return "!!seq";
    case YamlValue::Kind::Mapping:
      return "!!map";
    case YamlValue::Kind::Tagged:
      // Tags are not looked through, so a tagged integer is "tagged" and not "!!int".
      return is_string_list(v) ? "[]string" : "tagged";
  }
  return "tagged";
}

// Numbers are compared by value within one type name, so UInt and BigInt forms can match while 1
// and 1.0 do not. A tagged 1 differs from a plain 1, as their type names differ. Unlike
// operator==, NaN is not equal to itself here.
bool override_values_equal(const YamlValue& a, const YamlValue& b) {
  if (unwrap_tags(a).is_number()) {
    if (override_type_name(a) != override_type_name(b)) return false;
    auto da = number_as_double(a);
    auto db = number_as_double(b);
    return da && db && *da == *db;
  }
  return a == b;
}

// A scalar has depth 1, `[1]` depth 2, and a tag counts as a level. The limit bounds the
// recursion, so the result is at most limit + 1, which means "deeper than limit": `[[[[1]]]]` with
// limit 2 returns 3.
std::size_t value_depth(const YamlValue& v, std::size_t limit) {
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  switch (v.kind()) {
    case YamlValue::Kind::Sequence:
    case YamlValue::Kind::Tagged:
      for (const auto& item : v.items()) {
        deepest = std::max(deepest, value_depth(item, limit - 1));
        // Once this holds, the result already exceeds the limit and the remaining items cannot
        // change the answer.
        if (deepest >= limit) break;
      }
      break;
    case YamlValue::Kind::Mapping:
      for (const auto& [k, item] : v.entries()) {
        // Keys count as well as values, since a key may itself be a nested collection.
        deepest = std::max({deepest, value_depth(k, limit - 1), value_depth(item, limit - 1)});
        if (deepest >= limit) break;
      }
      break;
    default:
      break;
  }
  return deepest + 1;
}

}  // namespace vx::expr
