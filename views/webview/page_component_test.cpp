#include "views/webview/page_component.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>

#include "platform/view_host.h"
#include "platform/webview/engine_errors.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"
#include "views/webview/RizavBypassWebView/bypass_web_view.h"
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

// A top document's message is unwrapped when it is a JSON object carrying
// the marker, read by the one JSON reader: a byte-order mark before it, or
// nesting past the reader's depth, makes it no object, and it passes as the
// page wrote it.
TEST(PageComponentTables, WebMessagesAndTheirEnvelopes) {
  struct Case {
    const char* what;
    std::optional<std::string> text;
    bool top_frame;
    std::optional<std::tuple<std::string, std::string, bool>> message;  // url, data, top frame
  };
  const std::string envelope = R"({"__m":true,"data":"d","url":"https://e/"})";
  const std::string deep = R"({"__m":true,"data":"d","url":"https://e/","x":)" + std::string(1100, '[') +
                           std::string(1100, ']') + "}";
  const Case cases[] = {
      {"not a string", std::nullopt, true, std::nullopt},
      {"an envelope", envelope, true, std::tuple{"https://e/", "d", false}},
      {"a later member counts", R"({"__m":true,"data":"a","url":"https://e/","data":"d"})", true,
       std::tuple{"https://e/", "d", false}},
      {"from a frame", envelope, false, std::tuple{"https://src/", envelope, false}},
      {"marker false", R"({"__m":false,"data":"d","url":"u"})", true,
       std::tuple{"https://src/", R"({"__m":false,"data":"d","url":"u"})", true}},
      {"marker of another kind", R"({"__m":"__m","data":"d","url":"u"})", true, std::nullopt},
      {"no data", R"({"__m":true,"url":"u"})", true, std::nullopt},
      {"a byte-order mark first", "\xEF\xBB\xBF" + envelope, true,
       std::tuple{"https://src/", "\xEF\xBB\xBF" + envelope, true}},
      {"nested past the reader's depth", deep, true, std::tuple{"https://src/", deep, true}},
      {"plain text", std::string("hello"), true, std::tuple{"https://src/", "hello", true}},
  };
  for (const auto& c : cases) {
    auto read = ReadWebMessage(c.text, "https://src/", c.top_frame, "__m", true);
    ASSERT_EQ(read.has_value(), c.message.has_value()) << c.what;
    if (!read) continue;
    EXPECT_EQ(std::tie(read->url, read->data, read->is_top_frame), *c.message) << c.what;
  }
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
  // Published FNV-1a 64 vectors: "" and "a"; and "abc".
  EXPECT_EQ(fnv1a64_text(u""), "14695981039346656037");
  EXPECT_EQ(fnv1a64_text(u"a"), std::to_string(0xaf63dc4c8601ec8cULL));
  EXPECT_EQ(fnv1a64_text(u"abc"), "16654208175385433931");
}

// Without a local data folder the page views fail, while the general view
// makes its profile under the current directory.
TEST(ProfileFolders, WithoutALocalDataFolder) {
  vx::testing::TempDir cwd("vx-profile-cwd");
  const std::filesystem::path before = std::filesystem::current_path();
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    const char* value = std::getenv(name);
    saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    ::unsetenv(name);
  }
  std::filesystem::current_path(cwd.path());
  auto refused = page_direct_profile_folder(0);
  auto proxy = proxy_profile_folder("1");
  auto made = direct_profile_folder(7890);
  std::filesystem::current_path(before);
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().hresult, kEFail);
  EXPECT_EQ(refused.error().message, "LOCALAPPDATA is unavailable");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(made, std::filesystem::path(".") / "VezerUv" / "WebView2-direct-7890");
  struct stat st {};
  ASSERT_EQ(::stat((cwd.path() / "VezerUv" / "WebView2-direct-7890").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The general view never makes the local data folder, and a folder it cannot
// make is no failure of its own: the environment's creation meets it. The
// page views make every folder on the way and fail on one they cannot make.
TEST(ProfileFolders, WhatEachViewMakesOnTheWay) {
  vx::testing::TempDir dir("vx-profile-made");
  {
    vx::testing::ScopedEnvironment data("XDG_DATA_HOME", (dir.path() / "fresh" / "share").string());
    EXPECT_EQ(direct_profile_folder(5), dir.path() / "fresh" / "share" / "VezerUv" / "WebView2-direct-5");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "fresh")) << "the local data folder was made";
    auto page = page_direct_profile_folder(5);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(*page));
  }
  {
    vx::testing::ScopedEnvironment data("XDG_DATA_HOME", (dir.path() / "data").string());
    std::filesystem::create_directories(dir.path() / "data");
    std::ofstream(dir.path() / "data" / "VezerUv") << "a file where the program folder goes";
    EXPECT_EQ(direct_profile_folder(6), dir.path() / "data" / "VezerUv" / "WebView2-direct-6");
    auto page = page_direct_profile_folder(6);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().hresult, platform::webview::hresult_from_errno(ENOTDIR));
  }
}

// A local data folder is taken at any length: no count of 260 or 32,767
// characters stands here. One of 300 characters holds every profile; one
// past what the file system names fails the page views in making their
// folders, with the system's error, and the general view still names it
// (its environment meets the failure), never the current directory.
TEST(ProfileFolders, ALocalDataFolderOfAnyLengthIsTakenAsItIs) {
  vx::testing::TempDir dir("vx-profile-long");
  struct Case {
    const char* name;
    std::size_t length;  // of the local data folder's path text
    bool page_made;
  };
  const Case cases[] = {
      {"past 260", 300, true},
      {"past 32767", 33000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path local = dir.path() / c.name;
    while (local.string().size() + 101 < c.length) local /= std::string(100, 'd');
    local /= std::string(c.length - local.string().size() - 1, 'e');
    ASSERT_EQ(local.string().size(), c.length);
    vx::testing::ScopedEnvironment data("XDG_DATA_HOME", local.string());
    EXPECT_EQ(direct_profile_folder(3), local / "VezerUv" / "WebView2-direct-3");
    auto page = page_direct_profile_folder(3);
    auto proxy = proxy_profile_folder("1");
    if (c.page_made) {
      ASSERT_TRUE(page.ok()) << page.error().message;
      EXPECT_EQ(*page, local / "VezerUv" / "WebView2-direct-3");
      EXPECT_TRUE(std::filesystem::is_directory(*page));
      ASSERT_TRUE(proxy.ok()) << proxy.error().message;
      EXPECT_EQ(*proxy, local / "VezerUv" / "WebView2-proxy-1");
    } else {
      ASSERT_FALSE(page.ok());
      EXPECT_EQ(page.error().hresult, platform::webview::hresult_from_errno(ENAMETOOLONG));
      EXPECT_EQ(page.error().message, "cannot create " + (local / "VezerUv").string());
      ASSERT_FALSE(proxy.ok());
      EXPECT_EQ(proxy.error().hresult, platform::webview::hresult_from_errno(ENAMETOOLONG));
    }
  }
}

// A page whose profile cannot even be asked for: the fault escapes the
// initialisation coroutine.
class FaultyPage final : public PageComponent {
 public:
  void UpdateProps(const RizavBypassWebView::Props& props) {
    Teardown();
    settings_ = props.settings;
    Start();
  }

 protected:
  bool route_startable() const override { return true; }
  std::string browser_arguments() const override { return {}; }
  Result<std::filesystem::path, EngineError> user_data_folder() const override {
    throw std::runtime_error("the profile is out of reach");
  }
  std::string_view nested_property() const override { return "__faultyNestedMessage"; }
  bool nested_marker_is_true() const override { return true; }
};

// A fault inside a page's asynchronous start is its initialisation failure:
// the "error" event and a teardown, so the next props start it again.
TEST(PageComponentFaults, AFaultInTheStartIsReportedAndTheViewStartsAgain) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> events;
  platform::ViewHost host({page_view_component<FaultyPage, RizavBypassWebView::Props>("FaultyPage", {})},
                          [&](std::int64_t, std::string_view name, const Json& payload) {
                            std::lock_guard lock(mutex);
                            if (name == "topNativeEvent") events.push_back(payload);
                            changed.notify_all();
                          });
  auto request = [&](platform::ViewOperation operation, Json props = Json::object()) {
    platform::BridgeRequest r;
    r.kind = platform::BridgeRequestKind::kView;
    r.view_operation = operation;
    r.view_tag = 7;
    r.module = "FaultyPage";
    r.props = std::move(props);
    std::promise<Result<Json>> settled;
    host.handle(std::move(r), [&settled](Result<Json> outcome) { settled.set_value(std::move(outcome)); });
    return vx::testing::get_within_limit(settled.get_future(), "the call's settlement");
  };
  auto wait_for = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return events.size() >= count; });
    return events;
  };
  ASSERT_TRUE(request(platform::ViewOperation::kCreate, {{"uri", "http://127.0.0.1:9/"}}).ok());
  ASSERT_TRUE(request(platform::ViewOperation::kMount).ok());
  auto seen = wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["kind"], "error");
  EXPECT_EQ(seen[0]["description"], "WebView2 initialization failed");
  EXPECT_EQ(seen[0]["code"], kEFail);
  ASSERT_TRUE(request(platform::ViewOperation::kUpdate, {{"uri", "http://127.0.0.1:10/"}}).ok());
  EXPECT_EQ(wait_for(2).size(), 2u) << "not left initialising: new props start the page again";
  ASSERT_TRUE(request(platform::ViewOperation::kDestroy).ok());
}

}  // namespace
}  // namespace vx::views::webview
