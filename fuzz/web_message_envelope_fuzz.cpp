// A page's message is outside input: it becomes at most one "message" event;
// only the top document's messages are unwrapped, and an unwrapped envelope
// carries its own strings and never claims the top frame.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "views/webview/page_component.h"

using vx::views::webview::ReadWebMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<std::string> text(std::string(reinterpret_cast<const char*>(data), size));
  for (bool marker_is_true : {true, false}) {
    const char* property = marker_is_true ? "__rizavBypassNestedMessage" : "__rizavProxyNestedMessage";
    auto top = ReadWebMessage(text, "https://page/", true, property, marker_is_true);
    if (top && !top->is_top_frame && top->url == "https://page/" && top->data == *text) std::abort();
    auto frame = ReadWebMessage(text, "https://frame/", false, property, marker_is_true);
    if (!frame || frame->data != *text || frame->is_top_frame || frame->url != "https://frame/") std::abort();
  }
  if (ReadWebMessage(std::nullopt, "x", true, "p", true)) std::abort();
  return 0;
}
