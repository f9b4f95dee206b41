#pragma once
// The smart-routing inputs of a compile request: the rule-resource record, the
// smart rules and the node objects, read strictly (every field required, no
// other member, or an array of the fields in order), and the node helpers.

#include <string>
#include <vector>

#include "common/result.h"
#include "config/compiler/smart_routing.h"

namespace vx::compiler {

// Reader errors are the JSON reader's messages.
vx::Result<RuleResource, std::string> deserialize_resource(const Json& value);
vx::Result<std::vector<SmartRule>, std::string> deserialize_smart_rule_list(const Json& value);
vx::Result<std::vector<Json>, std::string> deserialize_smart_routing_nodes(const Json& value);

// The value under "smartRouting": "nodes" then "rules", both required, no
// other member (or an array of the two), each read by its list reader.
struct SmartRoutingInput {
  std::vector<Json> nodes;
  std::vector<SmartRule> rules;
};
vx::Result<SmartRoutingInput, std::string> deserialize_smart_routing_input(const Json& value);

CompileResult<std::string> stable_node_id(const Json& node);
// True when the node holds any configuration-source key, whatever its value.
bool smart_routing_node_has_nested_source(const Json& node);

}  // namespace vx::compiler
