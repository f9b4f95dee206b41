#pragma once
// The messages between the module host and the bundle's runtime: one compact
// JSON object per line, in both directions. The runtime is outside input: a
// request that cannot be read is answered with kBadMessage, never trusted.
//
// Runtime -> host, on the call channel:
//   {"t":"call","id":7,"m":"Module","f":"method","a":[...],"fn":{"2":5}}
//     id 0: fire-and-forget (no answer); "fn" maps argument positions that
//     held functions to the callback ids the runtime keeps them under; "x"
//     carries top-level arguments JSON cannot: {"1":{"ab":"<base64>"}} an
//     ArrayBuffer (read as a binary JSON value), {"2":{"n":"NaN"}} a number
//     that is not finite ("NaN", "Infinity", "-Infinity").
// Runtime -> host, on the synchronous channel (one request at a time):
//   {"t":"describe","m":"Module"} / {"t":"sync","m":..,"f":..,"a":[..],"fn":{..},"x":{..}}
//     A sync request with an "id" calls a checked promise method: the answer
//     tells whether the call was taken (its promise settles on the call
//     channel under that id) or refused (the bundle throws at the call).
// Runtime -> host, view requests on the call channel (answered by "settle"):
//   {"t":"view","id":7,"op":"create","tag":3,"name":"Component","props":{..}}
//   {"t":"view","id":8,"op":"update","tag":3,"props":{..}}
//   {"t":"view","id":9,"op":"mount"|"unmount"|"destroy","tag":3}
//   {"t":"view","id":10,"op":"layout","tag":3,"layout":{"x":0,"y":0,"width":..,"height":..,"pointScaleFactor":1}}
//   {"t":"view","id":11,"op":"command","tag":3,"command":"reload","a":[..]}
// Host -> runtime: "settle", "cb", "release", "event", "viewEvent", "quit", "error" (see
// the writers below); synchronous answers are {"ok":true,"v":..} or
// {"ok":false,"code":..,"message":..}. A settled or answered value that is a
// binary JSON value crosses as {"v":"<base64>","ab":true} and becomes an
// ArrayBuffer; an undefined value (modules::undefined()) crosses without "v".
// An ArrayBuffer nested inside an argument or a settled value (a member or an
// element) crosses as {"\u0000ab":"<base64>"}; a settlement holding one says
// "bin":true so the runtime looks for them.
// A describe answer is
// {"methods":[{"name":..,"kind":"promise"|"checked"|"sync"|"void","args":[..]}],"constants":{..}},
// "args" (the declared argument kinds) only for methods that declare them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "modules/native_module.h"
#include "modules/view_component.h"

namespace vx::platform {

// The member name of a nested ArrayBuffer on the channel.
inline constexpr std::string_view kNestedArrayBufferTag{"\0ab", 3};

using modules::Json;

// The longest line either side accepts.
inline constexpr std::size_t kBridgeLineLimit = 16 * 1024 * 1024;

enum class BridgeRequestKind { kCall, kDescribe, kSync, kView };

enum class ViewOperation { kCreate, kUpdate, kMount, kUnmount, kLayout, kCommand, kDestroy };

struct BridgeRequest {
  BridgeRequestKind kind = BridgeRequestKind::kCall;
  std::uint64_t id = 0;  // kCall: 0 = no answer wanted; kSync: the checked promise's id, 0 for none
  std::string module;
  std::string method;                          // not for kDescribe
  Json arguments = Json::array();              // function positions hold null
  std::map<std::size_t, std::uint64_t> callbacks;  // argument position -> callback id
  // kView only: module holds the component name (create), method the command.
  ViewOperation view_operation = ViewOperation::kCreate;
  std::int64_t view_tag = 0;
  Json props = Json::object();  // create, update
  modules::LayoutMetrics layout;  // layout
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
std::string view_event_line(std::int64_t tag, std::string_view event, const Json& payload);
std::string quit_line(int exit_code);
std::string error_line(const Error& error);
std::string sync_answer_line(const Result<Json>& outcome);

}  // namespace vx::platform
