// The "WebView2" view's props, cookie texts and bridge script, without a browser.

#include <gtest/gtest.h>

#include "views/webview/ReactNativeWebView/web_view2.h"

namespace vx::views::webview::ReactNativeWebView {
namespace {

// Checks on plain values, with no browser, how props take JSON of the wrong type, how cookie texts
// are cut into pieces and attributes, and which addresses may leave for the system. Nothing is
// shared between the two tests, so they run in either order.
TEST(WebView2Tables, PropsCookiesAndTheBridgeScript) {
  struct Case {
    const char* json;
    std::int32_t port;
  };
  // Each case starts from 8080, so a result of 8080 for a string, null or true means the value was
  // ignored. Numbers outside the port range are stored as given, 8080.9 loses its fraction, and
  // 1e12, too large for an int32, becomes 0.
  const Case cases[] = {{"8080", 8080}, {"0", 0},          {"-1", -1},         {"65536", 65536}, {"70000", 70000},
                        {"8080.9", 8080}, {"1e12", 0},     {"\"9090\"", 8080}, {"null", 8080},   {"true", 8080}};
  WebView2Props props;
  props.directProxyPort = 8080;
  for (const auto& c : cases) {
    WebView2Props copy = props;
    copy.set_prop("directProxyPort", Json::parse(c.json));
    EXPECT_EQ(copy.directProxyPort, c.port) << c.json;
  }
  // Null is not ignored here as it is for the port: it turns the flag off and becomes the text
  // "null", while the string "on" leaves a flag as it was.
  props.set_prop("messagingEnabled", nullptr);
  props.set_prop("injectedJavaScript", nullptr);
  props.set_prop("linkHandlingEnabled", Json("on"));
  EXPECT_FALSE(props.messagingEnabled);
  EXPECT_EQ(props.injectedJavaScript, "null");
  EXPECT_TRUE(props.linkHandlingEnabled);
  WebView2Props clone = props;
  clone.set_prop("source", Json{{"uri", "x"}});
  EXPECT_TRUE(props.source.is_null()) << "a clone's source is its own";

  EXPECT_EQ(kWebView2BridgeScript.size(), 517u);
  // The pieces are " a ", " b", "" and " ": empty ones are kept, also after the last separator.
  EXPECT_EQ(splitTrimmed(" a ;, b;,;, ", ";,"), (std::vector<std::string>{"a", "b", "", ""}));
  EXPECT_EQ(splitTrimmed("\t\v x \f", ";"), (std::vector<std::string>{"x"}));
  // The match at index 1 uses up two semicolons and the search goes on at index 3, so the third
  // one stays with "b".
  EXPECT_EQ(splitTrimmed("a;;;b", ";;"), (std::vector<std::string>{"a", ";b"}));
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(parseCookieString("a=1; Path=/; Domain=example.test"),
            (Map{{"Name", "a"}, {"Value", "1"}, {"Path", "/"}, {"Domain", "example.test"}}));
  EXPECT_EQ(parseCookieString("a=1; b=2"), (Map{{"Name", "a"}, {"Value", "1"}, {"b", "2"}}));
  EXPECT_EQ(parseCookieString("c=x=y"), (Map{{"Name", "c"}, {"Value", "x"}}));
  EXPECT_EQ(parseCookieString("noequals"), (Map{{"Name", "noequals"}}));
  // An attribute called Name replaces the cookie's own name, and "path" stays apart from "Path"
  // because names compare exactly.
  EXPECT_EQ(parseCookieString("a=1; path=/; Secure; Name=b"), (Map{{"Name", "b"}, {"Value", "1"}, {"path", "/"}, {"Secure", ""}}));
}

TEST(WebView2Tables, AddressesANewWindowMayHandToTheSystem) {
  for (const char* uri : {"https://example.test/x", "http://127.0.0.1:8/", "mailto:a@example.test", "HTTPS://EXAMPLE.TEST/",
                          "MailTo:a@example.test"}) {
    EXPECT_TRUE(launchable_address(uri)) << uri;
  }
  // Only the web and mail: every other scheme starts a handler of the system.
  for (const char* uri : {"file:///etc/passwd", "FILE:///bin/sh", "data:text/html,<script>1</script>",
                          "javascript:alert(1)", "blob:https://example.test/1", "filesystem:https://example.test/t/x",
                          "view-source:https://example.test/", "smb://host/share", "tel:123", "myapp://open?x=1",
                          "ms-settings:privacy", "not an address", ""}) {
    EXPECT_FALSE(launchable_address(uri)) << uri;
  }
}

}  // namespace
}  // namespace vx::views::webview::ReactNativeWebView
