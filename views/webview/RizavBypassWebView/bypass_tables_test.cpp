// The bypass view's route resolution and props reading, without a browser.

#include <gtest/gtest.h>

#include "views/webview/RizavBypassWebView/bypass_web_view.h"

namespace vx::views::webview::RizavBypassWebView {
namespace {

TEST(BypassTables, RoutesResolveFromTheRoutingProps) {
  struct Case {
    bool enabled;
    const char* mode;
    std::int32_t port;
    Route route;
  };
  const Case cases[] = {
      {false, "system", 0, {}},
      {false, "direct", 8080, {}},
      {true, "blocked", 8080, {}},
      {true, "system", 8080, {RouteKind::System, 0}},
      {true, "System", 0, {}},
      {true, "direct", 8080, {RouteKind::Direct, 8080}},
      {true, "direct", 0, {}},
      {true, "direct", 70000, {}},
      {true, "direct", -1, {}},
      {true, "direct", 65535, {RouteKind::Direct, 65535}},
      {true, "null", 80, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveRoute(c.enabled, c.mode, c.port), c.route) << c.mode << " " << c.port;
  EXPECT_EQ((Route{RouteKind::Direct, 7890}).BrowserArguments(), "--proxy-server=\"http://127.0.0.1:7890\" --disable-quic");
  EXPECT_EQ((Route{RouteKind::System, 0}).BrowserArguments(), "");

  Props props;
  props.set_prop("uri", Json("http://a/"));
  EXPECT_EQ(props.route, Route{});
  props.set_prop("enabled", Json(true));
  props.set_prop("routingMode", Json("direct"));
  props.set_prop("directProxyPort", Json(8080.9));
  EXPECT_EQ(props.route, (Route{RouteKind::Direct, 8080}));
  props.set_prop("directProxyPort", Json("70000"));
  EXPECT_EQ(props.route, Route{});
  props.set_prop("enabled", nullptr);
  props.set_prop("routingMode", Json("system"));
  EXPECT_EQ(props.route, Route{});
  props.set_prop("enabled", Json("yes"));
  props.set_prop("unknownProp", Json(1));
  EXPECT_EQ(props.route, (Route{RouteKind::System, 0}));
}

}  // namespace
}  // namespace vx::views::webview::RizavBypassWebView
