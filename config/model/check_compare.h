#pragma once
// What the configuration checks use to find the parts of a source document
// that the typed model does not keep: the comparison walk of a source value
// against its written-back form, path texts ("proxies[0].alter-id"), the
// flattening of a value into path entries and the payload maps of an inline
// provider.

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
#include "config/model/yaml_tree.h"

namespace vx::config {

// Walks over untrusted values stop descending below this depth.
inline constexpr std::size_t kMaxCheckWalkDepth = 600;

// Appends to *dropped the path of every source entry that `written` lacks.
void compare_document_with_resaved(const YamlValue& source, const YamlValue& written, const std::string& path,
                                   std::vector<std::string>& dropped);
// The same for item `index` of the sequence at `path`, as the walk of the
// whole sequence compares it: a long list can so be resaved item by item.
void compare_item_with_resaved(const YamlValue& source_item, const YamlValue& written_item, std::string_view path,
                               std::size_t index, std::vector<std::string>& dropped);

// True when path is exactly section + "[" + unsigned index + "]".
bool is_indexed_section_path(std::string_view path, std::string_view section);

// Path of every node to the node itself (no copies): valid while the
// flattened value is neither changed nor destroyed.
using FlattenedValues = std::map<std::string, const YamlValue*>;
void flatten_value_paths(const YamlValue& value, const std::string& path, FlattenedValues& table);

using PathKindTable = std::map<std::string, std::uint8_t>;
void record_path_kind(PathKindTable& table, std::string path, std::uint8_t kind);

Result<std::vector<PayloadMap>> read_payload_maps(const YamlValue& sequence);

}  // namespace vx::config
