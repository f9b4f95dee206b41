// The browser's pipe is outside input: any byte stream splits into messages
// that each read as one reply, one event or one refusal, in bounded memory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/webview/devtools_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  vx::platform::webview::DevToolsFrameSplitter splitter;
  std::size_t messages = 0;
  // Fed in two pieces, as reads split it.
  auto half = stream.size() / 2;
  for (auto piece : {stream.substr(0, half), stream.substr(half)}) {
    splitter.feed(
        piece,
        [&](std::string_view text) {
          ++messages;
          auto parsed = vx::platform::webview::parse_devtools_message(text);
          if (!parsed.ok()) {
            if (parsed.error().code != "devtools_message" || parsed.error().message.empty()) std::abort();
            return;
          }
          using Kind = vx::platform::webview::DevToolsMessage::Kind;
          if (parsed->kind == Kind::kEvent && (parsed->method.empty() || !parsed->params.is_object())) std::abort();
          if (parsed->kind == Kind::kReply && !parsed->error_code && !parsed->result.is_object()) std::abort();
        },
        [] {});
  }
  if (messages > size + 1) std::abort();
  return 0;
}
