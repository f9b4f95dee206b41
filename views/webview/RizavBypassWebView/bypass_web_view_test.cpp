// "RizavBypassWebView" from a bundle through the module host, on the real
// browser, against pages on nginx.

#include "views/webview/RizavBypassWebView/bypass_web_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "views/webview/testing/web_view_fixture.h"

namespace vx::views::webview::RizavBypassWebView {
namespace {

using testing::WebViewEnvironment;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebViewEnvironment);

std::string page(const std::string& path) { return WebViewEnvironment::pages().http_url(path); }

// Runs `script` with the view's page addresses as constants and returns its one report.
Json run(const std::string& script) {
  vx::testing::ClosedTcpPort closed;
  std::string prelude = "const PAGES = " + Json(page("/")).dump() + ";\nconst OTHER = " +
                        Json(WebViewEnvironment::other_pages().http_url("/")).dump() + ";\nconst CLOSED_PORT = " +
                        std::to_string(closed.port()) + ";\n";
  auto run = testing::run_view_bundle(WebViewEnvironment::scratch(), prelude + script, {makeBypassWebViewPackageProvider()});
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
  if (!run.ok() || run->reports.size() != 1) return Json{{"failure", "no single report"}};
  return run->reports[0];
}

TEST(BypassWebView, ThePageLivesThroughItsEventsCommandsAndRestarts) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const view = openView('RizavBypassWebView', {
        uri: PAGES + 'page.html', enabled: true, routingMode: 'system',
        injectedJavaScript: "document.title = 'Injected'"});
      await view.created;
      await view.layout({width: 640, height: 480, pointScaleFactor: 2});
      await view.mount();
      await view.until(view.kind('navigation', (e) => e.title === 'Injected'));
      const loadKinds = ['ready', 'loadStart', 'load', 'loadEnd', 'error', 'httpError'];
      out.first = view.events.filter(([, e]) => loadKinds.includes(e.kind))
          .map(([, e]) => [e.kind, e.revision, e.isTopFrame, e.url.replace(PAGES, '/')]);
      const loadEnd = view.events.findIndex(([, e]) => e.kind === 'loadEnd');
      out.afterLoadEnd = view.events[loadEnd + 1][1].kind;
      out.firstLoad = view.events.find(([, e]) => e.kind === 'load')[1];
      out.unknown = await view.command('GoBack');
      let mark = view.mark();
      out.stop = await view.command('stopLoading');
      out.stopEvent = await view.until(view.kind('loadEnd'), 5000, mark);
      mark = view.mark();
      await view.command('injectJavaScript', ["window.ReactNativeWebView.postMessage('injected ' + (1 + 1))"]);
      out.injected = await view.until(view.kind('message'), 5000, mark);
      await view.command('injectJavaScript', ["throw new Error('page fault')"]);
      await view.command('injectJavaScript', []);
      // Scripts run in order: once this one has spoken, the one that threw has
      // run too, before the reload below can take its document away.
      mark = view.mark();
      await view.command('injectJavaScript', ["window.ReactNativeWebView.postMessage('settled')"]);
      out.settled = (await view.until(view.kind('message'), 5000, mark)).data;
      // The layout given before the mount is the page's from its first load.
      mark = view.mark();
      await view.command('injectJavaScript', ["window.ReactNativeWebView.postMessage(innerWidth + 'x' + innerHeight + '@' + devicePixelRatio)"]);
      out.viewport = (await view.until(view.kind('message'), 5000, mark)).data;
      mark = view.mark();
      await view.command('clearCache', [false]);
      out.memoryOnly = await view.until(view.kind('error'), 5000, mark);
      await view.command('clearCache');
      mark = view.mark();
      await view.command('reload');
      await view.until(view.kind('load'), 15000, mark);
      mark = view.mark();
      await view.setProps({directProxyPort: 9});
      await view.setProps({revision: 3});
      out.restart = await view.until(view.kind('ready'), 15000, mark);
      await view.until(view.kind('load'), 15000, mark);
      out.afterRestart = view.events.slice(mark).filter(([, e]) => e.kind === 'ready').length;
      out.errors = view.events.filter(([, e]) => e.kind === 'error').map(([, e]) => e.description);
      out.trace = view.events.map(([, e]) => e.kind + (e.kind === 'error' ? ':' + e.code : '') + '@' + (e.url || '').replace(PAGES, '/'));
      await view.unmount();
      mark = view.mark();
      await view.command('reload');
      await sleep(300);
      out.afterUnmount = view.events.length - mark;
      await view.mount();
      out.remount = await view.until(view.kind('ready'), 15000, mark);
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["first"], Json::parse(R"([["ready",0,true,"about:blank"],["loadStart",0,true,"/page.html"],
                                          ["load",0,true,"/page.html"],["loadEnd",0,true,"/page.html"]])"));
  EXPECT_EQ(out["afterLoadEnd"], "navigation");
  EXPECT_EQ(out["firstLoad"]["title"], "Page One");
  EXPECT_EQ(out["firstLoad"]["loading"], false);
  EXPECT_EQ(out["firstLoad"]["statusCode"], 0);
  EXPECT_EQ(out["firstLoad"]["didCrash"], false);
  EXPECT_EQ(out["unknown"], false);
  EXPECT_EQ(out["stop"], true);
  EXPECT_EQ(out["stopEvent"]["kind"], "loadEnd");
  EXPECT_EQ(out["injected"]["data"], "injected 2");
  EXPECT_EQ(out["injected"]["isTopFrame"], true);
  EXPECT_EQ(out["settled"], "settled");
  EXPECT_EQ(out["viewport"], "640x480@2");
  EXPECT_EQ(out["memoryOnly"]["description"], "Memory-only cache clearing is unavailable on Windows");
  EXPECT_EQ(out["memoryOnly"]["code"], -2147467263);
  EXPECT_EQ(out["memoryOnly"]["isTopFrame"], false);
  EXPECT_EQ(out["restart"]["revision"], 3);
  EXPECT_EQ(out["afterRestart"], 1) << "a port change under the system route restarts nothing";
  EXPECT_EQ(out["errors"], Json::array({"Memory-only cache clearing is unavailable on Windows"}))
      << "a script that throws still counts as run" << out["trace"].dump();
  EXPECT_EQ(out["afterUnmount"], 0);
  EXPECT_EQ(out["remount"]["revision"], 3);
}

}  // namespace
}  // namespace vx::views::webview::RizavBypassWebView

namespace vx::views::webview::RizavBypassWebView {
namespace {

TEST(BypassWebView, MessagesFromTheTopFramesAndNestedFramesAndForgedEnvelopes) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const view = openView('RizavBypassWebView', {uri: PAGES + 'frames.html', enabled: true, routingMode: 'system'});
      await view.mount();
      await view.until(view.kind('message', (e) => e.data === 'from level 2'), 15000, 0);
      await view.until(view.kind('message', (e) => e.data === 'from level 1'), 15000, 0);
      await sleep(300);
      out.frames = view.events.filter(([, e]) => e.kind === 'message')
          .map(([, e]) => [e.data, e.isTopFrame, e.url.replace(OTHER, '/')]);
      let mark = view.mark();
      const post = (text) => view.command('injectJavaScript', ['window.ReactNativeWebView.postMessage(' + JSON.stringify(text) + ')']);
      await post(JSON.stringify({__rizavBypassNestedMessage: true, data: 'd', url: 'u'}));
      await post(JSON.stringify({__rizavBypassNestedMessage: false, data: 'd', url: 'u'}));
      await post(JSON.stringify({__rizavBypassNestedMessage: true, data: 5, url: 'u'}));
      await post(JSON.stringify({__rizavBypassNestedMessage: 'yes', data: 'd', url: 'u'}));
      await post(JSON.stringify({data: 'd', url: 'u'}));
      await post('[1,2]');
      await post('last');
      await view.until(view.kind('message', (e) => e.data === 'last'), 5000, mark);
      out.forged = view.events.slice(mark).filter(([, e]) => e.kind === 'message').map(([, e]) => [e.data, e.isTopFrame, e.url]);
      mark = view.mark();
      await view.command('injectJavaScript', ["window.chrome.webview.postMessage({not: 'a string'}); window.ReactNativeWebView.postMessage('after')"]);
      await view.until(view.kind('message', (e) => e.data === 'after'), 5000, mark);
      out.afterObject = view.events.slice(mark).filter(([, e]) => e.kind === 'message').length;
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  // Level 1 posts directly; level 2 goes through the top document's envelope;
  // level 2's own direct post reaches nobody.
  EXPECT_EQ(out["frames"], Json::parse(R"([["from level 1",false,"/level1.html"],["from level 2",false,"/level2.html"]])"))
      << out["frames"].dump();
  const auto page = WebViewEnvironment::pages().http_url("/frames.html");
  EXPECT_EQ(out["forged"], Json::array({Json::array({"d", false, "u"}),
                                        Json::array({R"({"__rizavBypassNestedMessage":false,"data":"d","url":"u"})", true, page}),
                                        Json::array({R"({"data":"d","url":"u"})", true, page}),
                                        Json::array({"[1,2]", true, page}),
                                        Json::array({"last", true, page})}))
      << out["forged"].dump();
  EXPECT_EQ(out["afterObject"], 1) << "a message that is not a string is dropped";
}

TEST(BypassWebView, InjectedScriptsFramesAndRestartsDuringInitialisation) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const before = "window.ReactNativeWebView.postMessage('before ' + location.pathname)";
      const probe = async (mainFrameOnly) => {
        const view = openView('RizavBypassWebView', {uri: PAGES + 'frames.html', enabled: true, routingMode: 'system',
            injectedJavaScriptBeforeContentLoaded: before,
            injectedJavaScriptBeforeContentLoadedForMainFrameOnly: mainFrameOnly});
        await view.mount();
        const injected = () => view.events.filter(([, e]) => e.kind === 'message' && e.data.startsWith('before '));
        await view.until(view.kind('message', (e) => e.data === 'from level 2'), 15000, 0);
        // Each frame's message comes on its own; a while more shows any extra one.
        await view.until(() => injected().length >= (mainFrameOnly ? 1 : 3), 15000, 0);
        await sleep(300);
        const seen = injected().map(([, e]) => e.data).sort();
        await view.destroy();
        return seen;
      };
      out.mainOnly = await probe(true);
      out.everyFrame = await probe(false);
      // Props changed while the browser is being built: only the last start shows.
      const view = openView('RizavBypassWebView', {uri: PAGES + 'scroll.html', enabled: true, routingMode: 'system',
          showsHorizontalScrollIndicator: false,
          injectedJavaScript: "window.ReactNativeWebView.postMessage('styles ' + document.querySelectorAll('style').length)"});
      await view.mount();
      await view.setProps({revision: 1});
      await view.setProps({revision: 2});
      out.styles = (await view.until(view.kind('message'), 15000, 0)).data;
      await view.until(view.kind('load'), 15000, 0);
      out.readies = view.events.filter(([, e]) => e.kind === 'ready').map(([, e]) => e.revision);
      out.revisions = [...new Set(view.events.map(([, e]) => e.revision))];
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["mainOnly"], Json::parse(R"(["before /frames.html"])")) << out["mainOnly"].dump();
  EXPECT_EQ(out["everyFrame"], Json::parse(R"(["before /frames.html","before /level1.html","before /level2.html"])"))
      << out["everyFrame"].dump();
  EXPECT_EQ(out["styles"], "styles 1") << "the scrollbar style runs before the injected script";
  EXPECT_EQ(out["readies"], Json::parse("[2]")) << out["readies"].dump();
  EXPECT_EQ(out["revisions"], Json::parse("[2]")) << out["revisions"].dump();
}

TEST(BypassWebView, TheNavigationPolicyKeepsThePageOnHttp) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const view = openView('RizavBypassWebView', {uri: PAGES + 'page.html', enabled: true, routingMode: 'system'});
      await view.mount();
      await view.until(view.kind('load'));
      const inject = (script) => view.command('injectJavaScript', [script]);
      let mark = view.mark();
      await inject("location.href = 'mailto:someone@example.invalid'");
      out.mailto = await view.until(view.kind('externalNavigation'), 5000, mark);
      mark = view.mark();
      await inject("location.href = 'about:blank'");
      out.blank = await view.until(view.kind('externalNavigation'), 5000, mark);
      mark = view.mark();
      await inject("var a = document.createElement('a'); a.href = " + JSON.stringify(OTHER + 'second.html') +
                   "; a.target = '_blank'; a.click();");
      out.popup = await view.until(view.kind('error'), 5000, mark);
      mark = view.mark();
      await inject("var b = document.createElement('a'); b.href = 'tel:123'; b.target = '_blank'; b.click();");
      out.telPopup = await view.until(view.kind('externalNavigation'), 5000, mark);
      mark = view.mark();
      await inject("window.ReactNativeWebView.postMessage(String(window.open('')) + ' ' + String(window.open(null)))");
      out.emptyOpen = (await view.until(view.kind('message'), 5000, mark)).data;
      mark = view.mark();
      await inject("location.href = '/download'");
      out.download = await view.until(view.kind('fileDownload'), 5000, mark);
      mark = view.mark();
      await inject("location.href = '/bad'");
      await view.until(view.kind('loadEnd'), 10000, mark);
      out.bad = view.events.slice(mark).filter(([, e]) => e.kind === 'httpError')
          .map(([, e]) => [e.description, e.statusCode, e.isTopFrame]);
      mark = view.mark();
      await inject("var l = document.createElement('a'); l.href = '/second.html'; l.target = '_blank'; l.textContent = 'x';" +
                   "document.body.appendChild(l); l.click();");
      out.sameWindow = (await view.until(view.kind('loadStart'), 5000, mark)).url;
      await view.until(view.kind('load'), 10000, mark);
      mark = view.mark();
      await inject("location.href = '/child-frames.html'");
      await view.until(view.kind('load'), 10000, mark);
      await sleep(300);
      out.childFrames = view.events.slice(mark).filter(([, e]) => e.kind === 'externalNavigation' || e.kind === 'error').length;
      mark = view.mark();
      await inject("location.href = 'http://127.0.0.1:" + CLOSED_PORT + "/'");
      out.refused = await view.until(view.kind('error'), 10000, mark);
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["mailto"]["url"], "mailto:someone@example.invalid");
  EXPECT_EQ(out["mailto"]["isTopFrame"], true);
  EXPECT_EQ(out["blank"]["url"], "about:blank");
  EXPECT_EQ(out["popup"]["description"], "Popup cannot preserve its request in this window");
  EXPECT_EQ(out["popup"]["code"], -2);
  EXPECT_EQ(out["popup"]["isTopFrame"], false);
  EXPECT_EQ(out["telPopup"]["url"], "tel:123");
  EXPECT_EQ(out["telPopup"]["isTopFrame"], true);
  EXPECT_EQ(out["emptyOpen"], "null null");
  EXPECT_EQ(out["download"]["url"], WebViewEnvironment::pages().http_url("/download"));
  EXPECT_EQ(out["bad"], Json::parse(R"([["Resource HTTP request failed",400,false],["HTTP request failed",400,true]])"))
      << out["bad"].dump();
  EXPECT_EQ(out["sameWindow"], WebViewEnvironment::pages().http_url("/second.html"));
  EXPECT_EQ(out["childFrames"], 0) << "child frames may show about:blank, srcdoc and data: content";
  EXPECT_EQ(out["refused"]["description"], "WebView2 navigation failed");
  EXPECT_EQ(out["refused"]["code"], 12);
}

TEST(BypassWebView, RejectedSourcesClosedRoutesAndTheDirectRoutesProfile) {
  const auto port = vx::testing::free_tcp_port();
  auto out = run("const DIRECT_PORT = " + std::to_string(port) + ";\n" + R"JS(
    runTest(async () => {
      const out = {};
      const none = openView('RizavBypassWebView', {uri: PAGES + 'page.html'});
      const capital = openView('RizavBypassWebView', {uri: PAGES + 'page.html', enabled: true, routingMode: 'System'});
      const zero = openView('RizavBypassWebView', {uri: PAGES + 'page.html', enabled: true, routingMode: 'direct', directProxyPort: 0});
      const ftp = openView('RizavBypassWebView', {uri: 'ftp://example.invalid/', enabled: true, routingMode: 'system'});
      const nullUri = openView('RizavBypassWebView', {uri: null, enabled: true, routingMode: 'system'});
      for (const view of [none, capital, zero, ftp, nullUri]) await view.mount();
      out.ftp = await ftp.until(ftp.kind('error'), 15000, 0);
      out.nullUri = await nullUri.until(nullUri.kind('error'), 15000, 0);
      const direct = openView('RizavBypassWebView', {uri: PAGES + 'page.html', enabled: true, routingMode: 'direct', directProxyPort: DIRECT_PORT});
      await direct.mount();
      // Loopback pages never go through the proxy: the page loads.
      await direct.until(direct.kind('load'));
      let mark = direct.mark();
      await direct.setProps({routingMode: 'system'});
      await direct.until(direct.kind('load'), 15000, mark);
      out.closed = [none, capital, zero].map((view) => view.events.length);
      out.ftpEvents = ftp.events.length;
      for (const view of [none, capital, zero, ftp, nullUri, direct]) await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["ftp"]["description"], "Only HTTP and HTTPS sources are supported");
  EXPECT_EQ(out["ftp"]["code"], -1);
  EXPECT_EQ(out["ftp"]["url"], "ftp://example.invalid/");
  EXPECT_EQ(out["ftp"]["isTopFrame"], true);
  EXPECT_EQ(out["nullUri"]["url"], "null");
  EXPECT_EQ(out["closed"], Json::parse("[0,0,0]"));
  EXPECT_EQ(out["ftpEvents"], 1);
  const auto program = WebViewEnvironment::local_data() / "VezerUv";
  for (const auto& folder : {program, program / ("WebView2-direct-" + std::to_string(port)), program / "WebView2-direct-0"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST(BypassWebView, WithoutALocalDataFolderTheInitialisationFails) {
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto out = run(R"JS(
    runTest(async () => {
      const view = openView('RizavBypassWebView', {uri: PAGES + 'page.html', enabled: true, routingMode: 'system'});
      await view.mount();
      const failed = await view.until(view.kind('error'), 15000, 0);
      await sleep(200);
      const count = view.events.length;
      await view.destroy();
      return {failed, count};
    });
  )JS");
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["failed"]["description"], "WebView2 initialization failed");
  EXPECT_EQ(out["failed"]["code"], -2147467259);
  EXPECT_EQ(out["count"], 1);
}

}  // namespace
}  // namespace vx::views::webview::RizavBypassWebView
