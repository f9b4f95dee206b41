// The runtime bridge's answer to a proxy endpoint query is outside input:
// every text classifies into one reason; only an answer equal to the route
// asked for yields an endpoint, and it is valid.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "views/webview/RizavProxyWebView/proxy_web_view_core.h"

using namespace vx::views::webview::ProxyWebViewCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const ProxyRoute asked{"proxy-a", "127.0.0.1", 7890, "out-a", "inst", "rev"};
  // The first byte picks the bridge's status and message; the rest is the answer.
  const std::uint8_t control = data[0];
  std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* message = (control & 1) != 0 ? "proxy_webview_control_busy" : ((control & 2) != 0 ? "other" : nullptr);
  const std::int32_t status = (control & 4) != 0 ? 11 : ((control & 8) != 0 ? 3 : 0);
  std::optional<std::string_view> text;
  if ((control & 16) == 0) text = answer;
  auto result = ClassifyProxyAnswer(asked, message, status, text);
  if (result.reason < kNone || result.reason > kEndpointMismatch) std::abort();
  if (result.endpoint.has_value() != (result.reason == kNone)) std::abort();
  if (result.endpoint && !(*result.endpoint == asked)) std::abort();
  if (result.reason == kControlBusy && (status != 11 || message == nullptr)) std::abort();
  auto record = makeProxyQueryRecord(result, "health", 1, 2, 3);
  if (record.empty() || record.front() != '{' || record.back() != '}') std::abort();
  return 0;
}
