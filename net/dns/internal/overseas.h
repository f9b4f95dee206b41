#pragma once
// Overseas-domain classification: a geosite domain rule set of domestic
// domains plus residual keywords and regular expressions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vx::dns {

struct OverseasRouteResponse {
  bool ok = false;
  bool ready = false;
  std::optional<bool> reloaded;
  std::optional<std::string> error;
};

// SHA-256 over the file bytes, one zero byte and the rules text; the first
// 8 bytes big-endian.
std::uint64_t overseas_route_fingerprint(std::string_view file_bytes, std::string_view residual_rules);

struct ResidualRules {
  std::vector<std::string> keywords;
  std::vector<std::string> patterns;
};
// The residual rules text: a JSON array of texts; the keyword and regex
// values of its "DOMAIN-KEYWORD," and "DOMAIN-REGEX," rules.
Result<ResidualRules> read_residual_rules(std::string_view text);

OverseasRouteResponse configure_overseas_route(std::string_view rule_set_path, std::string_view residual_rules);
// Nothing while no rule set is loaded.
std::optional<bool> is_overseas_domain(std::string_view domain);
bool overseas_route_ready();

}  // namespace vx::dns

namespace vx::dns {
// Tests only: back to the not-loaded state of a new process.
void unload_overseas_route_for_tests();
}  // namespace vx::dns
