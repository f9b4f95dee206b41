#pragma once
// How a section's value reaches its reader: a null written without a tag
// means absent or an empty section (per key), a tagged null an empty one,
// tags are dropped, and a value of the wrong kind names the expected record.

#include <optional>
#include <span>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/read_error.h"
#include "config/model/reading_context.h"
#include "config/model/record_reader.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

enum class NullMeans { kAbsent, kEmpty };

// What a sniffer "sniff" or a tun "dns-hijack" left out gives: the main
// document read keeps it none (a plain-null "sniff" too); the listener
// checks' read and the compiler's fill in the empty table and the switch
// form with false.
enum class LeftOut { kNone, kFilled };
Result<SnifferConfig> read_sniffer_mapping(const YamlValue& mapping, LeftOut left_out);
Result<TunConfig> read_tun_mapping(const YamlValue& mapping, LeftOut left_out);

inline const YamlValue& empty_mapping() {
  static const YamlValue kEmpty = YamlValue::mapping();
  return kEmpty;
}
inline const YamlValue& empty_sequence() {
  static const YamlValue kEmpty = YamlValue::sequence();
  return kEmpty;
}

// The mapping to read, or nullptr for an absent section.
inline Result<const YamlValue*> section_mapping(const YamlValue& value, std::string_view expecting,
                                                NullMeans plain_null) {
  if (is_plain_null(value)) return plain_null == NullMeans::kAbsent ? nullptr : &empty_mapping();
  const YamlValue& v = drop_tags(value);
  if (v.is_null()) return &empty_mapping();
  if (v.is_mapping()) return &v;
  return invalid_type(v, expecting);
}

// A section field that `read` reads from the section's mapping; an absent
// section leaves the field as it was.
template <typename T, typename Read>
Status read_section_into(T& field, const YamlValue& value, std::string_view expecting, NullMeans plain_null,
                         Read read) {
  VX_ASSIGN_OR_RETURN(const YamlValue* m, section_mapping(value, expecting, plain_null));
  if (!m) return ok_status();
  return assign(field, read(*m));
}

// The sequence to read ("a sequence"), or nullptr for a plain null.
inline Result<const YamlValue*> section_sequence(const YamlValue& value) {
  if (is_plain_null(value)) return static_cast<const YamlValue*>(nullptr);
  const YamlValue& v = drop_tags(value);
  if (v.is_null()) return &empty_sequence();
  if (v.is_sequence()) return &v;
  return invalid_type(v, "a sequence");
}

// The elements of a sequence, in order, unread.
inline std::span<const YamlValue> collect_yaml_values(const YamlValue& sequence) { return sequence.items(); }

// A list whose items are kept as the raw values they are (proxies, the
// sniffer lists): none for a plain null, no items for a tagged null, else as
// section_sequence; under the listener checks no item may hold a non-string key.
using YamlValueList = std::optional<std::span<const YamlValue>>;
inline Result<YamlValueList> read_optional_yaml_value_list(const YamlValue& value) {
  VX_ASSIGN_OR_RETURN(const YamlValue* list, section_sequence(value));
  if (!list) return YamlValueList();
  VX_TRY(check_held_keys(*list));
  return YamlValueList(collect_yaml_values(*list));
}

}  // namespace vx::config
