#include "views/webview/page_component.h"

#include <gtest/gtest.h>

#include "views/webview/profile_folders.h"

namespace vx::views::webview {
namespace {

TEST(PageComponentTables, OnlyHttpAndHttpsAddressesWithAHostPass) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a", true},        {"https://a/b", true},     {"HTTPS://A", true},   {"HtTp://x", true},
      {"https://", false},       {"http:/a", false},        {"ftp://a", false},    {"mailto:a@b", false},
      {"about:blank", false},    {"data:text/html,x", false}, {"", false},       {"null", false},
      {"javascript://x", false}, {"https ://a", false},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(IsHttpUrl(address), expected) << address;
}

TEST(PageComponentTables, TheBridgeScriptCarriesTheMarkerAndTheInjectedScript) {
  auto bypass = BuildBridgeScript("", true, "__rizavBypassNestedMessage", true);
  EXPECT_EQ(bypass.find("__PROPERTY__"), std::string::npos);
  EXPECT_EQ(bypass.find("__VALUE__"), std::string::npos);
  EXPECT_NE(bypass.find("envelope.__rizavBypassNestedMessage = true;"), std::string::npos);
  EXPECT_NE(bypass.find("message.__rizavBypassNestedMessage !== true"), std::string::npos);
  EXPECT_EQ(bypass.back(), '\n');

  auto proxy = BuildBridgeScript("var x = 1;", true, "__rizavProxyNestedMessage", false);
  EXPECT_NE(proxy.find(R"(envelope.__rizavProxyNestedMessage = "__rizavProxyNestedMessage";)"), std::string::npos);
  EXPECT_TRUE(proxy.ends_with("if (window === window.top) {\nvar x = 1;\n}\n"));
  // The appended script is not searched for placeholders.
  auto kept = BuildBridgeScript("'__VALUE__'", false, "p", true);
  EXPECT_TRUE(kept.ends_with("{\n'__VALUE__'\n}\n"));
  EXPECT_EQ(kScrollbarScript.size(), 160u);
}

TEST(PageComponentTables, SharedPropsTakeTheJsValueConversions) {
  PageSettings settings;
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"uri", "null"},
      {"revision", "7.9"},
      {"cacheEnabled", "null"},
      {"injectedJavaScriptBeforeContentLoadedForMainFrameOnly", "0"},
      {"androidReleaseOnBackground", "null"},
      {"showsHorizontalScrollIndicator", "\"no\""},
      {"injectedJavaScript", "5"},
  };
  for (const auto& c : cases) EXPECT_TRUE(read_page_prop(settings, c.name, Json::parse(c.json))) << c.name;
  EXPECT_FALSE(read_page_prop(settings, "Uri", Json("x")));
  EXPECT_FALSE(read_page_prop(settings, "routingMode", Json("system")));
  EXPECT_EQ(settings.uri, "null");
  EXPECT_EQ(settings.revision, 7);
  EXPECT_TRUE(settings.cache_enabled);
  EXPECT_FALSE(settings.injected_java_script_before_content_loaded_for_main_frame_only);
  EXPECT_FALSE(settings.android_release_on_background);
  EXPECT_FALSE(settings.shows_horizontal_scroll_indicator);
  EXPECT_EQ(settings.injected_java_script, "5");
}

TEST(ProfileFolders, ProxyArgumentsAndTheExecutablePathHash) {
  EXPECT_EQ(direct_proxy_arguments(8080), "--proxy-server=\"http://127.0.0.1:8080\" --disable-quic");
  EXPECT_EQ(direct_proxy_arguments(65535), "--proxy-server=\"http://127.0.0.1:65535\" --disable-quic");
  // Published FNV-1a 64 vectors: "" and "a"; and the Part's "abc".
  EXPECT_EQ(fnv1a64_text(u""), "14695981039346656037");
  EXPECT_EQ(fnv1a64_text(u"a"), std::to_string(0xaf63dc4c8601ec8cULL));
  EXPECT_EQ(fnv1a64_text(u"abc"), "16654208175385433931");
}

}  // namespace
}  // namespace vx::views::webview
