#pragma once
// The "PROXY" group of a local-rules compile: a url-test group over every node,
// or a fallback group over the nodes of one region, put into the compiled text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/compiler/yaml_lines.h"
#include "yaml/yaml_value.h"

namespace vx::compiler {

std::vector<std::string> collect_node_names(const std::vector<Json>& nodes);
// The name of the first node from `position` on whose "flag" equals the flag
// and whose "name" is a string; `position` moves past it.
std::optional<std::string> find_node_name_by_flag(const std::vector<Json>& nodes, std::size_t& position,
                                                  std::string_view flag);
std::vector<std::string> collect_node_names_by_flag(const std::vector<Json>& nodes, std::string_view flag);
Json build_local_proxy_group(std::string_view type, const std::vector<std::string>& names);
// Replaces the first group named "PROXY" or inserts the group first; the text
// is read and written back whole (comments and layout are not kept).
CompileResult<std::string> put_proxy_group(std::string compiled_text, Json group);

}  // namespace vx::compiler
