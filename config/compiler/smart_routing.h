#pragma once
// The checked smart-routing data of a request: the node catalogue and the
// rules that route to rule resources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/compiler/compiler.h"

namespace vx::compiler {

struct RuleResource {
  std::string url;
  std::string format;
  std::string behavior;
  std::uint64_t rule_count = 0;
  std::string sha256;
  std::string path;
  std::uint64_t updated_at = 0;
};

struct SmartRule {
  std::string id;
  std::string outbound;
  RuleResource resource;
};

struct SmartRoutingCatalogue {
  // Node objects in ascending id order, each with its proxy "name".
  std::vector<Json> nodes;
  std::vector<SmartRule> rules;
  std::string default_node_id;
  std::string default_proxy_name;
};

// The proxy name of a catalogue node: a fixed prefix and the SHA-256 (hex) of its id.
std::string catalogue_node_proxy_name(std::string_view node_id);

// Reads and checks the request's "smartRouting"; nothing when it is absent.
CompileResult<std::optional<SmartRoutingCatalogue>> compile_smart_routing(const Json& request,
                                                                         const Json& default_node);

}  // namespace vx::compiler
