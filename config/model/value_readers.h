#pragma once
// Readers of single configuration values. Unless a name says otherwise they
// drop YAML tags first and refuse a value of the wrong kind with the
// catalogue's "invalid type" text naming what they expect.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/utf8.h"
#include "config/model/ordered_map.h"
#include "config/model/read_error.h"
#include "config/model/reading_context.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

// Plain value kinds ("a boolean", "a string", "u8", "u16", "u32", "u64", "i32", "i64",
// "usize", "f64"). Integers out of their width are "invalid value".
Result<bool> read_bool(const YamlValue& value);
Result<std::string> read_string(const YamlValue& value);
// For secret fields: a wrong kind is named without its value.
Result<std::string> read_secret_string(const YamlValue& value);
Result<std::uint8_t> read_u8(const YamlValue& value);
Result<std::uint16_t> read_u16(const YamlValue& value);
Result<std::uint32_t> read_yaml_u32(const YamlValue& value);
Result<std::uint64_t> read_yaml_u64(const YamlValue& value);
Result<std::uint64_t> read_yaml_size(const YamlValue& value);
Result<std::int32_t> read_i32(const YamlValue& value);
Result<std::int64_t> read_yaml_i64(const YamlValue& value);
Result<double> read_f64(const YamlValue& value);

// Optional forms: a null written without a tag is none; otherwise as above.
Result<std::optional<bool>> read_optional_bool(const YamlValue& value);
Result<std::optional<std::string>> read_optional_string(const YamlValue& value);
Result<std::optional<std::string>> read_optional_secret_string(const YamlValue& value);
Result<std::optional<std::uint32_t>> read_optional_u32(const YamlValue& value);
Result<std::optional<std::uint64_t>> read_optional_u64(const YamlValue& value);

// Ports: a text of decimal digits (optional "+") or an integer 0..65535.
Result<std::optional<std::uint16_t>> read_optional_port(const YamlValue& value);

// The key of one entry of a mapping whose keys are free text (tags dropped,
// "a string" otherwise). A key that is no text is refused at the "?"
// element: outside held content the listener-check path keeps only text
// keys, so "hosts: {1: x}" fails at hosts.? as "{1: x}" does at the top.
inline Result<std::string> next_text_map_key(const YamlPair& pair) {
  const YamlValue& key = drop_tags(pair.first);
  if (key.is_string()) return std::string(key.text());
  return read_at([](ReadingContext& c) { c.push_placeholder(); }, [&] { return read_string(key); });
}

using StringList = std::vector<std::string>;
using StringMap = OrderedMap<std::string, std::string>;
using StringListMap = OrderedMap<std::string, StringList>;

// null (tagged or not) gives an empty list; a sequence of strings its texts.
Result<StringList> read_yaml_string_list(const YamlValue& value);
// A sequence of strings; null and every other kind refused ("a sequence").
Result<StringList> read_string_sequence(const YamlValue& value);
// The elements of a sequence as strings (tags dropped on each).
Result<StringList> read_yaml_string_elements(const YamlValue& sequence);
Result<StringMap> read_yaml_string_map(const YamlValue& value);
// The caller has turned null into an empty mapping and refused non-mappings.
Result<StringListMap> read_yaml_string_list_map(const YamlValue& mapping);

// A mapping ("a map") of string keys to values `read` reads, key before value
// pair by pair; a repeated key keeps its last value.
template <typename Map, typename Read>
Result<Map> read_string_keyed_map(const YamlValue& value, Read read) {
  const YamlValue& v = drop_tags(value);
  if (!v.is_mapping()) return invalid_type(v, "a map");
  Map out;
  for (const YamlPair& pair : v.pairs()) {
    VX_ASSIGN_OR_RETURN(std::string key, read_string(pair.first));
    auto item = read(pair.second);
    if (!item.ok()) return std::move(item).error();
    if constexpr (requires { out.insert_or_replace(std::move(key), std::move(item).value()); }) {
      out.insert_or_replace(std::move(key), std::move(item).value());
    } else {
      out.insert_or_assign(std::move(key), std::move(item).value());
    }
  }
  return out;
}

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4

  static IpAddress v4_any() { return IpAddress{}; }
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// "*" -> 0.0.0.0, "::" and "[::]" -> ::, "localhost" -> 127.0.0.1, else a
// complete dotted IPv4 (no leading zeros) or RFC 4291 IPv6 text.
Result<IpAddress> parse_bind_address(std::string_view text);
Error bind_address_error(std::string_view text);

enum class RunMode : std::uint8_t { kGlobal, kRule, kDirect };
enum class LogLevel : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kOff };
Result<RunMode> parse_run_mode(std::string_view text);
Result<LogLevel> parse_log_level(std::string_view text);
std::string_view run_mode_word(RunMode mode);
std::string_view log_level_word(LogLevel level);

using vx::equals_ascii_nocase;

// A variant named by a tag carries no value: what stands under the tag (none
// for a plain name) must be null, else "expected unit".
Status check_unit_variant_value(const YamlValue* inner);

// Which fault a tag that names no variant over content ("!Snappy 5") reports:
// the readings disagree, so each caller says which comes first.
enum class TagContentCheck : std::uint8_t {
  kAfterName,   // "unknown variant `Snappy` ...": the name, then the content
  kBeforeName,  // "invalid type: integer `5`, expected unit": the content, then the name
};

// An enumeration written as a string naming it, or as a tag naming it on a
// null value ("!fake-ip"); `parse` turns the name into the value. Content
// under the tag fails ("expected unit") at the variant name's path element.
template <typename T, typename Parse>
Result<T> read_name_or_tag(const YamlValue& value, Parse parse, TagContentCheck order) {
  if (value.is_string()) return parse(value.text());
  if (value.is_tagged()) {
    std::string_view name = tag_name(value.text());
    auto check_content = [&] { return read_at_key(name, [&] { return check_unit_variant_value(&value.inner()); }); };
    if (order == TagContentCheck::kBeforeName) VX_TRY(check_content());
    VX_ASSIGN_OR_RETURN(T parsed, parse(name));
    if (order == TagContentCheck::kAfterName) VX_TRY(check_content());
    return parsed;
  }
  return invalid_type(value, "a Value::Tagged enum");
}
// The same, returning the spelling's index in `names`.
Result<std::size_t> read_unit_variant_by_name_or_tag(const YamlValue& value, std::span<const std::string_view> names,
                                                     TagContentCheck order);

}  // namespace vx::config
