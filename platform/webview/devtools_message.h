#pragma once
// The DevTools reader: the browser's side of --remote-debugging-pipe sends
// JSON messages each ended by a NUL byte. Every message is outside input:
// one that cannot be read is refused with a reason, never trusted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/record_splitter.h"
#include "common/result.h"

namespace vx::platform::webview {

using DevToolsJson = nlohmann::json;

// The longest message either side accepts (a screenshot or a large page
// answer stays well below).
inline constexpr std::size_t kDevToolsMessageLimit = 64 * 1024 * 1024;

struct DevToolsMessage {
  enum class Kind { kReply, kEvent } kind = Kind::kEvent;
  std::uint64_t id = 0;        // kReply
  std::string session_id;      // empty: the browser's own session
  std::string method;          // kEvent
  DevToolsJson params;         // kEvent: an object
  DevToolsJson result;         // kReply on success: an object
  std::optional<std::int64_t> error_code;  // kReply on failure
  std::string error_message;
};

// Reads one message; errors have the code "devtools_message".
Result<DevToolsMessage> parse_devtools_message(std::string_view text);

// A JSON text from outside (the browser, a page, the bundle) read by the one
// JSON reader of common/ into the engine's value; its errors are the reader's.
Result<DevToolsJson> read_devtools_json(std::string_view text);

// Splits the byte stream into messages at NUL bytes; a message past the
// limit is dropped whole (on_overlong is told once per dropped message).
class DevToolsFrameSplitter : public RecordSplitter {
 public:
  DevToolsFrameSplitter() : RecordSplitter('\0', kDevToolsMessageLimit) {}
};

// One command as the pipe carries it.
std::string devtools_command(std::uint64_t id, std::string_view method, const DevToolsJson& params,
                             std::string_view session_id);

}  // namespace vx::platform::webview
