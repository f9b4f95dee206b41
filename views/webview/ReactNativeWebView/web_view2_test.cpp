// The "WebView2" view from a bundle through the module host, on the real
// browser: sources, events, messages, alerts, commands, requests and cookies.

#include "views/webview/ReactNativeWebView/web_view2.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "views/webview/testing/web_view_fixture.h"

namespace vx::views::webview::ReactNativeWebView {
namespace {

using testing::WebViewEnvironment;

// A python3 peer that answers every request with what it received.
constexpr const char* kEchoServer = R"PY(
import http.server, json, sys
class Echo(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode('utf-8', 'replace') if length else ''
        text = json.dumps({'method': self.command, 'path': self.path, 'body': body,
                           'probe': self.headers.get('X-Probe'), 'five': self.headers.get('X-Five'),
                           'skipped': self.headers.get('X-Null'), 'cookie': self.headers.get('Cookie')})
        page = '<html><body><pre id=echo>' + text.replace('<', '&lt;') + '</pre></body></html>'
        data = page.encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def __getattr__(self, name):
        if name.startswith('do_'):
            return self.answer
        raise AttributeError(name)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Echo).serve_forever()
)PY";

// Runs bundle scripts against the view on a real browser and compares the JSON they report.
// WebView2Environment starts the echo server and the proxy once for the whole program, writes the
// Bundle folder, and installs a launcher and an alert presenter that write into one shared
// Recorded under its mutex. The TestControl module from control_provider lets a script read that
// record and dismiss the latest alert. run() empties the record, puts the peers' addresses in
// front of the script as constants and returns its single report, so the tests share peers and
// browser state but not launches or alerts.
struct Recorded {
  std::mutex mutex;
  std::vector<std::string> launches;
  std::vector<std::string> alerts;
  std::function<void()> close_alert;
};

// A function-local static is built on first use, so the hooks, the TestControl methods and run()
// reach the same record whatever the order in which they first ask for it.
Recorded& recorded() {
  static Recorded shared;
  return shared;
}

// The peers are static members because the tests and run() read them without holding the
// environment object. They are filled in SetUp, so nothing may use them before the tests start.
class WebView2Environment : public WebViewEnvironment {
 public:
  WebView2Environment() : WebViewEnvironment(true) {}
  void SetUp() override {
    // The base class goes first here and last in TearDown, so the peers and files added below live
    // within its set-up.
    WebViewEnvironment::SetUp();
    // Cookies are told apart by host names: the browser takes every name
    // under "localhost" for loopback itself, so none is resolved.
    echo_port = vx::testing::free_tcp_port();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // script before python3 is started on it. The same holds for the other files written this way.
    std::ofstream(scratch() / "echo.py") << kEchoServer;
    auto echo_peer = vx::testing::start_peer_process(vx::testing::find_program("python3"),
                                                     {(scratch() / "echo.py").string(), "127.0.0.1", std::to_string(echo_port)},
                                                     scratch());
    // A failed ASSERT returns from SetUp, so the value is not taken out of a failed result on the
    // next line.
    ASSERT_TRUE(echo_peer.ok()) << echo_peer.error().message;
    echo.emplace(std::move(echo_peer).value());
    // The server needs time to bind its port. If the wait runs out, set-up still goes on when the
    // environment has a private network, and stops otherwise.
    ASSERT_TRUE(vx::testing::wait_for_child_listening(*echo, {echo_port}, vx::testing::kPeerStartLimit) || in_private_network());
    // Both names lead to the same server and port. They differ only in the host, which is what
    // decides whether a cookie is sent, so the echo shows which cookies the browser chose for
    // either name.
    echo_origin = "http://app.localhost:" + std::to_string(echo_port);
    echo_subdomain = "http://sub.app.localhost:" + std::to_string(echo_port);
    auto proxy = vx::testing::TinyproxyPeer::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    tinyproxy = std::move(proxy).value();
    std::filesystem::create_directories(scratch() / "Bundle" / "app");
    // The page posts a message as it loads, so its arrival proves that this very file was served
    // and that the bridge works on bundle pages.
    std::ofstream(scratch() / "Bundle" / "app" / "index.html")
        << "<html><body><script>window.ReactNativeWebView.postMessage('from the bundle')</script></body></html>";
    // This file lies beside the Bundle folder, one level above its root, where a path with ".."
    // would lead.
    std::ofstream(scratch() / "secret.txt") << "outside the bundle";
    set_bundle_folder(scratch() / "Bundle");
    // Returning true reports the launch as done although no program starts, so the view goes on as
    // after a successful one.
    set_uri_launcher([](const std::string& uri) {
      std::lock_guard lock(recorded().mutex);
      recorded().launches.push_back(uri);
      return true;
    });
    // The callback is stored and not called, which keeps the alert open until a script runs
    // closeAlert. A further alert replaces the stored callback, so closeAlert dismisses the latest
    // one: with "hi" and "second while open" both showing, it is the second.
    set_alert_presenter([](const std::string& text, std::function<void()> closed) {
      std::lock_guard lock(recorded().mutex);
      recorded().alerts.push_back(text);
      recorded().close_alert = std::move(closed);
    });
  }
  // Peers go in the reverse order of their start, before the base class takes down what it set up.
  void TearDown() override {
    tinyproxy.reset();
    echo.reset();
    WebViewEnvironment::TearDown();
  }
  static inline std::optional<platform::ChildProcess> echo;
  static inline std::uint16_t echo_port = 0;
  static inline std::string echo_origin;
  static inline std::string echo_subdomain;
  static inline std::unique_ptr<vx::testing::TinyproxyPeer> tinyproxy;
};

// The variable exists for its initialiser: googletest must be given an environment before
// RUN_ALL_TESTS, and a namespace-scope object gets that done during start-up. googletest owns the
// environment and deletes it.
auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WebView2Environment);

// These methods run for a script as NativeModules.TestControl.closeAlert() and recorded(), which
// is how a bundle sees what the native hooks were given.
modules::PackageProvider control_provider() {
  using modules::Arguments;
  using modules::Method;
  using modules::Promise;
  return testing::test_control_provider(
      {Method::promise("closeAlert", 0,
                       [](const Arguments&, Promise p) {
                         std::function<void()> close;
                         {
                           std::lock_guard lock(recorded().mutex);
                           // The callback is taken out under the lock but called after it is
                           // released. Run under the lock, a callback that led to another alert
                           // would make the presenter lock the same non-recursive mutex again and
                           // hang. Leaving nullptr behind makes a second closeAlert do nothing but
                           // resolve its promise.
                           close = std::exchange(recorded().close_alert, nullptr);
                         }
                         if (close) close();
                         p.resolve(nullptr);
                       }),
       Method::promise("recorded", 0, [](const Arguments&, Promise p) {
         // The lists are copied into the JSON value while the lock is held, so a launch or alert
         // arriving meanwhile cannot change them halfway.
         std::lock_guard lock(recorded().mutex);
         p.resolve(Json{{"launches", recorded().launches}, {"alerts", recorded().alerts}});
       })});
}

// This is JavaScript text, not a C++ list: run() pastes it in as EVENTS, and scripts pass it to
// openView. An event a test waits for has to be named here.
const char* const kEvents = "['topLoadingStart', 'topLoadingFinish', 'topLoadingError', 'topSourceChanged', "
                            "'topFrameNavigationStart', 'topFrameNavigationFinish', 'topDOMContentLoaded', "
                            "'topMessage', 'topOpenWindow']";

Json run(const std::string& script) {
  {
    // A run sees only what its own pages launched and alerted.
    std::lock_guard lock(recorded().mutex);
    recorded().launches.clear();
    recorded().alerts.clear();
    // Dropping a callback left by an earlier run keeps this run's closeAlert from dismissing an
    // alert of a view that is gone.
    recorded().close_alert = nullptr;
  }
  // The object stays in scope until run() returns, so it outlives the script that navigates to
  // CLOSED_PORT.
  vx::testing::ClosedTcpPort closed;
  std::string prelude = "const PAGES = " + Json(WebViewEnvironment::pages().http_url("/")).dump() + ";\nconst ECHO = " +
                        Json(WebView2Environment::echo_origin).dump() + ";\nconst ECHO_SUBDOMAIN = " +
                        Json(WebView2Environment::echo_subdomain).dump() + ";\nconst CLOSED_PORT = " +
                        std::to_string(closed.port()) + ";\nconst PROXY_PORT = " +
                        std::to_string(WebView2Environment::tinyproxy->port()) + ";\nconst EVENTS = " + kEvents + ";\n";
  auto run = testing::run_view_bundle(WebViewEnvironment::scratch(), prelude + script,
                                      {[](modules::PackageBuilder& builder) { RegisterWebView2NativeComponent(builder); },
                                       control_provider()});
  // EXPECT is used since ASSERT cannot return from a function with a result. The object with a
  // "failure" key tells the caller instead, and the caller's first ASSERT stops the test on it.
  EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
  if (!run.ok() || run->reports.size() != 1) return Json{{"failure", "no single report"}};
  return run->reports[0];
}

// One view goes through loading, messages, alerts, commands and a refused connection, then a
// second one runs with messaging off. The script takes a mark before it acts and waits for events
// from that mark on, so an event of an earlier step cannot satisfy a later wait. The mark taken
// before the first alert is kept for the whole message part, which is why "after second" is
// filtered out of the list.
TEST(WebView2View, AnAddressSourceWithItsEventsMessagesAndAlerts) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const view = openView('WebView2', {source: {uri: PAGES + 'page.html'}, injectedJavaScript: "document.title = 'Injected'"}, EVENTS);
      out.early = await view.command('reload');
      await view.mount();
      await view.until(view.named('topLoadingFinish'), 15000, 0);
      out.first = view.events.filter(([n]) => ['topLoadingStart', 'topDOMContentLoaded', 'topLoadingFinish'].includes(n))
          .map(([n, e]) => [n, e.loading, (e.url || '').replace(PAGES, '/'), typeof e.target]);
      out.sourceChanged = view.events.some(([n]) => n === 'topSourceChanged');
      const post = (text) => view.command('injectJavaScript', ['window.ReactNativeWebView.postMessage(' + JSON.stringify(text) + ')']);
      let mark = view.mark();
      const alerts = (count) => waitUntil(async () => (await NativeModules.TestControl.recorded()).alerts.length >= count,
          count + ' alerts');
      await post(JSON.stringify({type: '__alert', message: 'hi'}));
      await alerts(1);
      await view.command('injectJavaScript', ["alert('second while open'); window.ReactNativeWebView.postMessage('after second')"]);
      await view.until(view.named('topMessage', (e) => e.data === 'after second'), 5000, mark);
      await NativeModules.TestControl.closeAlert();
      await sleep(100);
      await view.command('injectJavaScript', ["alert(42)"]);
      // A byte-order mark before an alert makes it no JSON document: it passes as a message.
      for (const text of [JSON.stringify({type: '__ALERT', message: 'x'}), JSON.stringify({type: 1}), '[1,2]', 'hello',
                          '\uFEFF' + JSON.stringify({type: '__alert', message: 'bom'})]) await post(text);
      await view.command('injectJavaScript', ["postMessage({object: true})"]);
      await view.until(view.named('topMessage', (e) => e.data === '{"object":true}'), 5000, mark);
      out.messages = view.events.slice(mark).filter(([n, e]) => n === 'topMessage' && e.data !== 'after second').map(([, e]) => e.data);
      await alerts(3);
      out.recorded = await NativeModules.TestControl.recorded();
      await NativeModules.TestControl.closeAlert();
      out.title = await new Promise(async (resolve) => {
        const m = view.mark();
        await view.command('injectJavaScript', ['window.ReactNativeWebView.postMessage(document.title)']);
        resolve((await view.until(view.named('topMessage'), 5000, m)).data);
      });
      out.unknown = await view.command('GoBack');
      out.noHistory = await view.command('goBack');
      out.noScript = await view.command('injectJavaScript', []);
      out.focus = await view.command('requestFocus');
      let failMark = view.mark();
      await view.setProps({source: {uri: 'http://127.0.0.1:' + CLOSED_PORT + '/'}});
      out.failed = await view.until(view.named('topLoadingError'), 15000, failMark);
      out.afterFailure = await view.until(view.named('topLoadingFinish'), 15000, failMark);
      await view.destroy();
      const quiet = openView('WebView2', {source: {uri: PAGES + 'message.html'}, messagingEnabled: false}, EVENTS);
      await quiet.mount();
      await quiet.until(quiet.named('topLoadingFinish'), 15000, 0);
      await sleep(300);
      out.quiet = quiet.events.filter(([n]) => n === 'topMessage').length;
      await quiet.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["early"], false) << "no browser yet: the command is not handled";
  // The start reports the address the browser still shows.
  EXPECT_EQ(out["first"].front(), Json::parse(R"(["topLoadingStart",true,"about:blank","number"])")) << out["first"].dump();
  // The script cuts the page server's origin off the address, which leaves "/page.html" whatever
  // port the server got. Just the first and last events are compared, so the number of events
  // between them is left open.
  EXPECT_EQ(out["first"].back(), Json::parse(R"(["topLoadingFinish",false,"/page.html","number"])")) << out["first"].dump();
  EXPECT_EQ(out["sourceChanged"], true);
  // An alert needs a JSON object whose type is exactly "__alert". Upper case, a numeric type, an
  // array and plain text all reach the bundle as messages, and an object given to postMessage
  // arrives as its JSON text.
  EXPECT_EQ(out["messages"], Json::parse(R"(["{\"type\":\"__ALERT\",\"message\":\"x\"}","{\"type\":1}","[1,2]","hello",)"
                                         R"("\ufeff{\"type\":\"__alert\",\"message\":\"bom\"}","{\"object\":true}"])"))
      << out["messages"].dump();
  // The three came by different ways: "hi" as an __alert message, the second through the page's
  // alert(), and alert(42) with its number turned into text.
  EXPECT_EQ(out["recorded"]["alerts"], Json::parse(R"(["hi","second while open","42"])"))
      << "an alert that comes while another is open gets its own dialog";
  // The title was set by the injectedJavaScript prop, so reading it back shows that the script ran
  // in the page.
  EXPECT_EQ(out["title"], "Injected");
  // Command names are case-sensitive: "GoBack" is not handled, while "goBack" is.
  EXPECT_EQ(out["unknown"], false);
  // True means that the command is known, not that it had an effect: there was no page to go back
  // to here, and injectJavaScript below is given no script.
  EXPECT_EQ(out["noHistory"], true);
  EXPECT_EQ(out["noScript"], true);
  EXPECT_EQ(out["focus"], true);
  // The browser's error number appears in the description alone; the event's code stays 0, so a
  // bundle cannot tell failures apart by it.
  EXPECT_EQ(out["failed"]["description"], "WebView2 navigation failed: 12");
  EXPECT_EQ(out["failed"]["code"], 0);
  // A failed navigation still ends with topLoadingFinish and loading false, so a bundle that shows
  // progress from these events gets its end.
  EXPECT_EQ(out["afterFailure"]["loading"], false);
  // An event that must not come can only be waited out, so the script gives it 300 ms after the
  // load has finished.
  EXPECT_EQ(out["quiet"], 0);
}

// Shows HTML with and without a base address, then follows new windows with link handling on and
// off, then loads packaged pages. Switching linkHandlingEnabled off is itself a props change and
// reloads the source, so the script waits for that load before it clicks; a click made earlier
// could land in the page being replaced.
TEST(WebView2View, HtmlSourcesCommandsAndNewWindows) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const listen = "chrome.webview.addEventListener('message', (e) => window.ReactNativeWebView.postMessage('got ' + e.data));";
      const view = openView('WebView2', {source: {html: '<script>' + listen + "window.ReactNativeWebView.postMessage('plain html')</script>"}}, EVENTS);
      await view.mount();
      out.plain = (await view.until(view.named('topMessage'), 15000, 0)).data;
      let mark = view.mark();
      await view.command('postMessage', [42]);
      out.posted = (await view.until(view.named('topMessage'), 5000, mark)).data;
      const base = PAGES + 'virtual/page.html';
      mark = view.mark();
      await view.setProps({source: {html: '<script>window.ReactNativeWebView.postMessage(location.href)</script>', baseUrl: base}});
      out.based = (await view.until(view.named('topMessage'), 15000, mark)).data;
      mark = view.mark();
      await view.command('reload');
      out.reloaded = (await view.until(view.named('topMessage'), 15000, mark)).data;
      mark = view.mark();
      await view.setProps({source: {html: '<p>x</p>', baseUrl: 'ftp://example.invalid/'}});
      out.ftp = (await view.until(view.named('topLoadingError'), 5000, mark)).description;
      mark = view.mark();
      await view.setProps({source: {html: '<p>x</p>', baseUrl: 'http://exa mple/'}});
      out.invalid = (await view.until(view.named('topLoadingError'), 5000, mark)).description;
      mark = view.mark();
      await view.setProps({source: {uri: PAGES + 'page.html'}});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      mark = view.mark();
      await view.command('loadUrl', [PAGES + 'second.html']);
      await view.until(view.named('topLoadingFinish', (e) => e.url.endsWith('second.html')), 15000, mark);
      mark = view.mark();
      await view.setProps({messagingEnabled: true});
      out.back = (await view.until(view.named('topLoadingFinish'), 15000, mark)).url.replace(PAGES, '/');
      const click = (url) => view.command('injectJavaScript', ["var a = document.createElement('a'); a.href = " +
          JSON.stringify(url) + "; a.target = '_blank'; a.click();"]);
      mark = view.mark();
      await click(PAGES + 'second.html');
      out.openWindow = (await view.until(view.named('topOpenWindow'), 5000, mark)).targetUrl;
      await view.setProps({linkHandlingEnabled: false});
      await view.until(view.named('topLoadingFinish'), 15000, view.mark());
      await click('https://launch.example.invalid/x');
      await click('mailto:someone@example.invalid');
      await click('tel:123');
      await click('view-source:https://launch.example.invalid/');
      await click('file:///etc/passwd');
      // The two it hands on, then a while for any of the others to come.
      await waitUntil(async () => (await NativeModules.TestControl.recorded()).launches.length >= 2, 'two launches');
      await sleep(500);
      out.recorded = await NativeModules.TestControl.recorded();
      mark = view.mark();
      await view.setProps({source: {uri: 'file:///app/index.html', __packager_asset: true}});
      out.packaged = (await view.until(view.named('topMessage'), 15000, mark)).data;
      mark = view.mark();
      await view.setProps({source: {uri: 'file:///..%2Fsecret.txt', __packager_asset: true}});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      out.escape = await new Promise(async (resolve) => {
        const m = view.mark();
        await view.command('injectJavaScript', ['window.ReactNativeWebView.postMessage(document.body.innerText)']);
        resolve((await view.until(view.named('topMessage'), 5000, m)).data);
      });
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["plain"], "plain html");
  // The number 42 went to the page as the text "42", and the page's own listener sent it back, so
  // both directions of messaging were used.
  EXPECT_EQ(out["posted"], "got 42");
  const auto base = WebViewEnvironment::pages().http_url("/virtual/page.html");
  EXPECT_EQ(out["based"], base) << "the HTML shows under its base address";
  // The message can only come from the script in the given HTML, so a reload shows that HTML again
  // under its base address and does not fetch the address from the server.
  EXPECT_EQ(out["reloaded"], base);
  // The ftp address is well formed and is refused for its scheme. The next one has the right
  // scheme but a space in its host, so it fails later and is reported with the navigation's
  // prefix; the test leaves the detail after the prefix open.
  EXPECT_EQ(out["ftp"], "HTML baseUrl must use HTTP or HTTPS");
  EXPECT_EQ(out["invalid"].get<std::string>().rfind("WebView2 HTML navigation failed: ", 0), 0u) << out["invalid"];
  // loadUrl had moved the browser to second.html without touching the source prop. Setting
  // messagingEnabled to the value it already had was enough to bring page.html back.
  EXPECT_EQ(out["back"], "/page.html") << "a props change shows the source again";
  EXPECT_EQ(out["openWindow"], WebViewEnvironment::pages().http_url("/second.html"));
  // Five links were clicked. The https and mailto ones are launched in click order; tel,
  // view-source and file are dropped. The script waits 500 ms after the second launch so that a
  // late third one would be seen.
  EXPECT_EQ(out["recorded"]["launches"], Json::parse(R"(["https://launch.example.invalid/x","mailto:someone@example.invalid"])"))
      << "web and mail addresses go to the system's default programs, other handlers never";
  EXPECT_EQ(out["packaged"], "from the bundle");
  // "%2F" is an encoded slash, so the decoded path would be ../secret.txt, the file set-up put
  // beside the folder. What is shown instead does not matter here.
  EXPECT_NE(out["escape"], "outside the bundle") << "bundle addresses stay inside the Bundle folder";
}

// The echo server answers with a page holding the request it received, and read() fetches that
// JSON back through a message. The Cookie text is cut at ";," into cookies and at ";" into
// attributes, so it holds four pieces: a=1, b=2, "skipped" and c=3. The steps build on each other,
// since the cookies of the first source stay in the profile until clearCache.
TEST(WebView2View, RequestsCarryTheirMethodBodyHeadersAndCookies) {
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const read = async (view) => {
        const m = view.mark();
        await view.command('injectJavaScript', ["window.ReactNativeWebView.postMessage(document.getElementById('echo').textContent)"]);
        return JSON.parse((await view.until(view.named('topMessage'), 5000, m)).data);
      };
      const view = openView('WebView2', {source: {uri: ECHO + '/first', method: 'POST', body: 'héllo=1',
          headers: {'X-Probe': 'probe', 'X-Five': 5, 'X-Null': null, 'X-Split': 'a\r\nInjected: 1',
                    'Cookie': 'a=1; Path=/; Domain=' + new URL(ECHO).hostname + ';, b=2; Domain=' + new URL(ECHO).hostname +
                        ';, skipped;, c=3'}}}, EVENTS);
      await view.mount();
      await view.until(view.named('topLoadingFinish'), 15000, 0);
      out.post = await read(view);
      let mark = view.mark();
      await view.command('reload');
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      out.reload = await read(view);
      mark = view.mark();
      await view.command('loadUrl', [ECHO_SUBDOMAIN + '/below']);
      await view.until(view.named('topLoadingFinish', (e) => e.url.endsWith('/below')), 15000, mark);
      out.subdomain = await read(view);
      mark = view.mark();
      await view.setProps({source: {uri: ECHO + '/second', method: 'post', body: 'dropped'}});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      out.lower = await read(view);
      mark = view.mark();
      await view.setProps({source: {uri: ECHO + '/third', headers: 'not an object'}});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      out.plain = await read(view);
      await view.command('clearCache');
      mark = view.mark();
      await view.setProps({source: {uri: ECHO + '/fourth'}});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      out.cleared = await read(view);
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["post"]["method"], "POST");
  // The accented letter takes two bytes in UTF-8, so the body has 7 characters but 8 bytes. A
  // length counted in characters would cut off its last byte.
  EXPECT_EQ(out["post"]["body"], "héllo=1");
  EXPECT_EQ(out["post"]["probe"], "probe");
  // A numeric header value is sent as its text, and a header whose value is null is left out of
  // the request.
  EXPECT_EQ(out["post"]["five"], "5");
  EXPECT_EQ(out["post"]["skipped"], nullptr);
  // "skipped" has no "=" and so no value, and it is not sent.
  EXPECT_EQ(out["post"]["cookie"], "a=1; b=2; c=3") << "a cookie without a Domain goes with the source's host";
  EXPECT_EQ(out["subdomain"]["path"], "/below");
  // This covers a=1 and b=2 too: their Domain attribute names app.localhost, and still they do not
  // go to sub.app.localhost.
  EXPECT_EQ(out["subdomain"]["cookie"], nullptr) << "cookies of the source's host reached a host below it";
  EXPECT_EQ(out["reload"]["method"], "POST") << "a later request to the same address is decorated again";
  EXPECT_EQ(out["reload"]["body"], "héllo=1");
  // The method goes out as written, without being put in upper case, and the body given with
  // "post" does not arrive, unlike the one given with "POST". The server can answer such a method
  // because it accepts whatever name the request line carries.
  EXPECT_EQ(out["lower"]["method"], "post");
  EXPECT_EQ(out["lower"]["body"], "");
  // Headers that are not an object are ignored and the page still loads. The plain GET also shows
  // that nothing of the earlier sources' method or headers is carried over.
  EXPECT_EQ(out["plain"]["method"], "GET");
  EXPECT_EQ(out["plain"]["probe"], nullptr);
  EXPECT_EQ(out["cleared"]["cookie"], nullptr) << "clearCache deletes the profile's cookies";
}

// Packaged addresses the Bundle folder cannot serve answer 404, and the view,
// and the program, go on: a folder that cannot be resolved (behind a loop of
// links), and a file whose read fails (an I/O error: this process's own
// memory file, read from address 0).
TEST(WebView2View, APackagedAddressUnderABrokenFolderIsNotFound) {
  const auto loop = WebViewEnvironment::scratch() / "loop";
  // A link left by a run that stopped early would make create_directory_symlink throw. remove()
  // deletes the link itself and does not follow it.
  std::filesystem::remove(loop);
  // The link points to itself, so resolving a path through it fails with an error, which is
  // different from a folder that is merely absent.
  std::filesystem::create_directory_symlink(loop, loop);
  struct Case {
    std::string name;
    std::filesystem::path folder;
    std::string address;
    std::string shown;
  };
  const Case cases[] = {
      {"unresolvable folder", loop / "Bundle", "file:///app/index.html", "not found"},
      {"unreadable file", "/proc/self", "file://mem", "not found"},
  };
  for (const auto& c : cases) {
    set_bundle_folder(c.folder);
    auto out = run(R"JS(
      runTest(async () => {
        const out = {};
        const view = openView('WebView2', {source: {uri: ')JS" + c.address + R"JS(', __packager_asset: true}}, EVENTS);
        await view.mount();
        await view.until(view.named('topLoadingFinish'), 15000, 0);
        let mark = view.mark();
        await view.command('injectJavaScript', ['window.ReactNativeWebView.postMessage(document.body.innerText)']);
        out.shown = (await view.until(view.named('topMessage'), 5000, mark)).data;
        mark = view.mark();
        await view.setProps({source: {uri: PAGES + 'page.html'}});
        out.after = (await view.until(view.named('topLoadingFinish'), 15000, mark)).url.replace(PAGES, '/');
        await view.destroy();
        return out;
      });
    )JS");
    // The folder is put back before the ASSERT, which returns from the test on failure and would
    // leave the broken folder to the tests that follow.
    set_bundle_folder(WebViewEnvironment::scratch() / "Bundle");
    ASSERT_FALSE(out.contains("failure")) << c.name << ": " << out["failure"];
    EXPECT_EQ(out["shown"], c.shown) << c.name;
    // The same view then loads an ordinary page, so the failed address did not leave it unusable.
    EXPECT_EQ(out["after"], "/page.html") << c.name;
  }
  std::filesystem::remove(loop);
}

// A profile folder that cannot be made fails the environment's creation,
// which the view reports once, as it reports any failure of the environment.
TEST(WebView2View, AProfileThatCannotBeMadeFailsTheEnvironment) {
  // The profile folder's name ends in the proxy port, so port 9 leads to "WebView2-direct-9". The
  // port is used for that name alone; no proxy has to listen on it.
  const auto blocked = WebViewEnvironment::local_data() / "VezerUv" / "WebView2-direct-9";
  std::filesystem::create_directories(blocked.parent_path());
  // A regular file under the folder's name makes creating the folder fail for every user, whereas
  // a folder without write permission would not stop root.
  std::ofstream(blocked) << "a file where the profile goes";
  auto out = run(R"JS(
    runTest(async () => {
      const view = openView('WebView2', {source: {uri: PAGES + 'page.html'}, directProxyPort: 9}, EVENTS);
      await view.mount();
      const failed = await view.until(view.named('topLoadingError'), 15000, 0);
      await sleep(200);
      const errors = view.events.filter(([name]) => name === 'topLoadingError').length;
      await view.destroy();
      return {failed: failed.description, errors};
    });
  )JS");
  // The file goes before the checks, because a failed ASSERT would otherwise leave it in the way
  // of a later view on this port.
  std::filesystem::remove(blocked);
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["failed"], "WebView2 environment failed: cannot create the user data folder " + blocked.string());
  // The script waits another 200 ms after the first error before it counts, so a second report of
  // the same failure would show up.
  EXPECT_EQ(out["errors"], 1);
}

// Moves a loaded view to the proxy's port and then sets the same port once more. The second step
// must also end in topLoadingFinish, since a props change loads the source again even when the
// port stays the same.
TEST(WebView2View, AProxyPortMovesTheViewToThatPortsProfileAndProxy) {
  if (!WebViewEnvironment::in_private_network()) {
    GTEST_SKIP() << "network namespaces are refused here (" << WebViewEnvironment::namespace_refusal() << "); skipped";
  }
  // The proxy's list grows over the whole program, so its length now marks where this test's
  // requests begin.
  const auto before = WebView2Environment::tinyproxy->requests().size();
  auto out = run(R"JS(
    runTest(async () => {
      const view = openView('WebView2', {source: {uri: PAGES + 'page.html'}}, EVENTS);
      await view.mount();
      await view.until(view.named('topLoadingFinish'), 15000, 0);
      let mark = view.mark();
      await view.setProps({directProxyPort: PROXY_PORT});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      mark = view.mark();
      await view.setProps({directProxyPort: PROXY_PORT});
      await view.until(view.named('topLoadingFinish'), 15000, mark);
      await view.destroy();
      return {done: true};
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  auto requests = WebView2Environment::tinyproxy->requests();
  // This stops the test when nothing new passed through the proxy. Beyond that the proxy may have
  // seen other requests as well, so one line that names page.html is enough.
  ASSERT_GT(requests.size(), before);
  EXPECT_TRUE(std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                          [](const std::string& line) { return line.find("/page.html") != std::string::npos; }))
      << ::testing::PrintToString(requests);

  struct stat st {};
  auto folder = WebViewEnvironment::local_data() / "VezerUv" /
                ("WebView2-direct-" + std::to_string(WebView2Environment::tinyproxy->port()));
  // ASSERT is needed here: if stat fails, st keeps its zeros and the mode check below would say
  // nothing about the folder.
  ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
  // The mask drops the file type bits, so a directory's 040700 becomes 0700: the owner has full
  // access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace vx::views::webview::ReactNativeWebView
