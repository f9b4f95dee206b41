#include "config/model/compiler_sections.h"

#include "config/model/config_reader.h"
#include "config/model/read_error.h"
#include "config/model/section_forms.h"

namespace vx::config {

Result<SnifferConfig> read_sniffer_config_for_compiler(const YamlValue& mapping) {
  return read_sniffer_mapping(mapping, LeftOut::kFilled);
}

Result<SnifferConfig> read_compiler_sniffer(const YamlValue& value) {
  const YamlValue& v = drop_tags(value);
  if (v.is_null()) return read_sniffer_config_for_compiler(YamlValue::mapping());
  if (!v.is_mapping()) return invalid_type(v, "struct SnifferConfig");
  return read_sniffer_config_for_compiler(v);
}

std::map<std::string, std::string> select_group_selections(const std::vector<RemoteProxyGroup>& groups,
                                                           const OrderedMap<std::string, std::string>& requested) {
  std::map<std::string, std::string> out;
  for (const RemoteProxyGroup& group : groups) {
    if (group.type != "select" || group.members.empty()) continue;
    const std::string* chosen = requested.find(group.name);
    out[group.name] = chosen ? *chosen : group.members.front();
  }
  return out;
}

}  // namespace vx::config
