#pragma once
// The one catalogue of configuration reading failures. Every reader builds its
// errors here so the texts stay identical across readers:
//
//   invalid type: <found>, expected <what>      invalid_type(value, what)
//   invalid value: <found>, expected <what>     invalid_value(value, what)
//   invalid length <n>, expected <what>         invalid_length(n, what)
//   missing field `<key>`                       missing_field(key)
//   duplicate field `<key>`                     duplicate_field(key)
//   unknown field `<key>`, expected ...         unknown_field(key, keys)
//   unknown variant `<name>`, expected ...      unknown_variant(name, names)
//   data did not match any variant of untagged enum <Type>
//   untagged and internally tagged enums do not support enum input
//
// <found> reads "unit value", "boolean `true`", "integer `8080`", "floating
// point `1.5`", "string \"text\"", "sequence", "map", or "enum" for a tagged
// node. Secret fields use the redacted forms, which name the kind only.
// Every error carries the code kInvalidConfigCode.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

inline constexpr std::string_view kInvalidConfigCode = yaml::kYamlErrorCode;

Error read_error(std::string message);

std::string describe_found(const YamlValue& value);
// Names the kind without the value ("integer", "string"), for secrets.
std::string describe_found_redacted(const YamlValue& value);

Error invalid_type(const YamlValue& found, std::string_view expected);
Error invalid_type_redacted(const YamlValue& found, std::string_view expected);
Error invalid_type_text(std::string_view found, std::string_view expected);
Error invalid_value(const YamlValue& found, std::string_view expected);
Error invalid_value_text(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> expected);
Error untagged_no_match(std::string_view type_name);
Error tagged_enum_input();

// Rust-style text of a number in messages: 5, -3, 1.5, 80.0, inf, NaN; an
// integer in decimal (decimal_integer_text).
std::string format_number(const YamlValue& number);
// The decimal text of an integer of any kind (yaml/yaml_value.h).
using yaml::decimal_integer_text;
using yaml::kMaxHexDigitsInDecimal;
// Shortest round-trip text as a YAML writer spells floats: 80.0, 1e16, 1.5e-7,
// .nan, .inf, -.inf.
std::string format_float_yaml(double value);
// Double-quoted text with \t \r \n \\ \" \0 and \u{..} escapes.
std::string debug_quote(std::string_view text);
// `a`, `a` or `b`, one of `a`, `b`, `c`.
std::string expected_names(std::span<const std::string_view> names);

}  // namespace vx::config
