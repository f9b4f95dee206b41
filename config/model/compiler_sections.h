#pragma once
// What the configuration compiler reads of a remote YAML document besides its
// proxies: the sniffer section (read only to check its rule-set references;
// any failure is reported as "Remote configuration is not supported") and
// the selected member of every select group.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/model/config.h"
#include "config/model/ordered_map.h"
#include "config/model/yaml_tree.h"

namespace vx::config {

// The value stored under "sniffer": tags dropped, null as an empty section,
// a mapping read with the document reader's sniffer reader, anything else
// "invalid type: <found>, expected struct SnifferConfig".
Result<SnifferConfig> read_compiler_sniffer(const YamlValue& value);
Result<SnifferConfig> read_sniffer_config_for_compiler(const YamlValue& mapping);

struct RemoteProxyGroup {
  std::string name;
  std::string type;                  // as written in the document
  std::vector<std::string> members;  // never empty; the routing step refuses that first
};

// Group name -> selected member for every group whose type is exactly
// "select": the requested member when the request names the group, else
// the group's first member. Ordered by group name.
std::map<std::string, std::string> select_group_selections(const std::vector<RemoteProxyGroup>& groups,
                                                           const OrderedMap<std::string, std::string>& requested);

}  // namespace vx::config
