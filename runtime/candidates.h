#pragma once
// The desktop proxy candidates that the configuration compiler writes as the
// first line of the configuration text; sent with every start and reload.

#include <string_view>
#include <vector>

#include "runtime/bridge_error.h"
#include "runtime/protocol.h"

namespace vx::bridge {

inline constexpr std::string_view kCandidatesMarker = "# desktop-proxy-candidates:";

// Looks only at the first line that is not blank: a text without the marker
// there has no candidates. A malformed list is INVALID_CONFIG with the JSON
// reader's description and its position after the marker.
BridgeResult<std::vector<runtime::ProxyPortPair>> parse_desktop_proxy_candidates(std::string_view configuration);

}  // namespace vx::bridge
