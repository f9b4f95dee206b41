// A source's "Cookie" header is outside input: splitting and reading it
// always ends, keeps every piece trimmed, and names the cookie.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "views/webview/ReactNativeWebView/web_view2.h"

using namespace vx::views::webview::ReactNativeWebView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto is_trimmed = [](const std::string& piece) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    return piece.empty() || (kSpace.find(piece.front()) == std::string_view::npos &&
                             kSpace.find(piece.back()) == std::string_view::npos);
  };
  auto pieces = splitTrimmed(text, ";,");
  if (pieces.empty() || pieces.size() > size / 2 + 1) std::abort();
  for (const auto& piece : pieces) {
    if (!is_trimmed(piece)) std::abort();
    auto attributes = parseCookieString(piece);
    if (!attributes.contains("Name")) std::abort();
    for (const auto& [name, value] : attributes) {
      if (!is_trimmed(value)) std::abort();
    }
  }
  return 0;
}
