#pragma once
// Whether a rule-set address may be fetched: it parses as a URL, its scheme
// is http or https, it has a host and it carries no credentials.

#include <optional>
#include <string>
#include <string_view>

namespace vx::rules {

// The serialized URL to request, or nothing when the address is refused.
std::optional<std::string> fetchable_rule_set_url(std::string_view text);

}  // namespace vx::rules
