#pragma once
// The messages between the module host and the bundle's runtime: one compact
// JSON object per line, in both directions. The runtime is outside input: a
// request that cannot be read is answered with kBadMessage, never trusted.
//
// Runtime -> host, on the call channel:
//   {"t":"call","id":7,"m":"Module","f":"method","a":[...],"fn":{"2":5}}
//     id 0: fire-and-forget (no answer); "fn" maps argument positions that
//     held functions to the callback ids the runtime keeps them under.
// Runtime -> host, on the synchronous channel (one request at a time):
//   {"t":"describe","m":"Module"} / {"t":"sync","m":..,"f":..,"a":[..],"fn":{..}}
// Host -> runtime: "settle", "cb", "release", "event", "quit", "error" (see
// the writers below); synchronous answers are {"ok":true,"v":..} or
// {"ok":false,"code":..,"message":..}.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "modules/native_module.h"

namespace vx::platform {

using modules::Json;

// The longest line either side accepts.
inline constexpr std::size_t kBridgeLineLimit = 16 * 1024 * 1024;

enum class BridgeRequestKind { kCall, kDescribe, kSync };

struct BridgeRequest {
  BridgeRequestKind kind = BridgeRequestKind::kCall;
  std::uint64_t id = 0;  // kCall only; 0 = no answer wanted
  std::string module;
  std::string method;                          // not for kDescribe
  Json arguments = Json::array();              // function positions hold null
  std::map<std::size_t, std::uint64_t> callbacks;  // argument position -> callback id
};

struct BridgeRequestError {
  Error error;                     // code kBadMessage
  std::optional<std::uint64_t> id;  // the call to reject, when it could be read
};

Result<BridgeRequest, BridgeRequestError> parse_bridge_request(std::string_view line);

// Host -> runtime lines, each ending in a line feed.
std::string settle_line(std::uint64_t id, const Result<Json>& outcome);
std::string callback_line(std::uint64_t callback_id, const Json& arguments);
std::string release_line(std::uint64_t callback_id);
std::string event_line(std::string_view event, const Json& payload);
std::string quit_line(int exit_code);
std::string error_line(const Error& error);
std::string sync_answer_line(const Result<Json>& outcome);

}  // namespace vx::platform
