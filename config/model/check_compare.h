#pragma once
// What the configuration checks use to find the parts of a source document
// that the typed model does not keep: the comparison walk of a source value
// against its written-back form, path texts ("proxies[0].alter-id"), the
// flattening of a value into path entries, the payload maps of an inline
// provider, and the provider override readers with their messages.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/ordered_map.h"
#include "config/model/provider_model.h"
#include "config/model/provider_values.h"
#include "config/model/yaml_value.h"

namespace vx::config {

// Walks over untrusted values stop descending below this depth.
inline constexpr std::size_t kMaxCheckWalkDepth = 600;

// Appends to *dropped the path of every source entry that `written` lacks.
void compare_document_with_resaved(const YamlValue& source, const YamlValue& written, const std::string& path,
                                   std::vector<std::string>& dropped);

// True when path is exactly section + "[" + unsigned index + "]".
bool is_indexed_section_path(std::string_view path, std::string_view section);

// Path of every node to the node itself (no copies): valid while the
// flattened value is neither changed nor destroyed.
using FlattenedValues = std::map<std::string, const YamlValue*>;
void flatten_value_paths(const YamlValue& value, const std::string& path, FlattenedValues& table);

using PathKindTable = std::map<std::string, std::uint8_t>;
void record_path_kind(PathKindTable& table, std::string path, std::uint8_t kind);

Result<std::vector<PayloadMap>> read_payload_maps(const YamlValue& sequence);

// ---- provider override values ----

// The integer texts of provider overrides, read as the provider reader does.
using provider::parse_integer_text;

// Index of one of the sixteen override keys, or nullopt for "other".
std::optional<std::size_t> match_provider_override_key(std::string_view key);
Result<ProxyOverrideConfig> read_provider_override_for_checks(const YamlValue& mapping);
Result<std::optional<bool>> read_override_bool_or_integer(const YamlValue& value);
Result<std::optional<std::string>> read_override_string_or_number(const YamlValue& value);
Result<ProxyFilterConfig> read_provider_filters_for_checks(const YamlValue& mapping);
// 1.5 -> "1.5E+00", 100 -> "1E+02", 1.5e300 -> "1.5E+300".
inline std::string format_override_float(double value) { return provider::override_float_text(value); }

}  // namespace vx::config
