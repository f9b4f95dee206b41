// "RizavProxyWebView" from a bundle through the module host, the runtime
// bridge and the stand-in desktop service, with tinyproxy as the route's
// proxy, in a network namespace of the program's own (only lo, the pages on
// an address of their own) where the machine allows one.

#include "views/webview/RizavProxyWebView/proxy_web_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/crypto.h"
#include "common/native_string.h"
#include "runtime/bridge.h"
#include "runtime/bridge_session.h"
#include "runtime/service_install.h"
#include "testing/stand_in_service/harness.h"
#include "views/webview/RizavBypassWebView/bypass_web_view.h"
#include "views/webview/testing/web_view_fixture.h"

namespace vx::views::webview::RizavProxyWebView {
namespace {

using testing::WebViewEnvironment;

constexpr const char* kInstance = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
constexpr const char* kRevision = "0a1b2c3d-0000-4000-8000-000000000001";

// The route's peers: tinyproxy, a STUN server, and the stand-in service whose
// runtime the bridge holds.
class ProxyEnvironment : public WebViewEnvironment {
 public:
  ProxyEnvironment() : WebViewEnvironment(true) {}
  void SetUp() override {
    WebViewEnvironment::SetUp();
    // The proxy comes first because its port is passed to the service on the command line below.
    auto proxy = vx::testing::TinyproxyPeer::start();
    ASSERT_TRUE(proxy.ok()) << proxy.error().message;
    tinyproxy = std::move(proxy).value();
    // Without a private network stun stays null, and code that uses it has to check for that.
    if (in_private_network()) {
      auto stun_peer = vx::testing::StunPeer::start(testing::kPrivatePageAddress);
      ASSERT_TRUE(stun_peer.ok()) << stun_peer.error().message;
      stun = std::move(stun_peer).value();
    }
    // The service is given this path once at its start. The tests change its behaviour later by
    // rewriting the file, which is created empty here so that it exists from the beginning.
    faults = scratch() / "faults";
    std::ofstream(faults).flush();
    bridge::reset_session_for_testing();
    // A stalled answer takes 3000 ms, longer than the bridge's own limit of 2 seconds, so a stall
    // cannot end as a late success.
    auto service = vx::testing::StandInService::start(
        {"--proxy-web-view-port", std::to_string(tinyproxy->port()), "--fault-file", faults.string(), "--stall-ms", "3000"});
    ASSERT_TRUE(service.ok()) << service.error().message;
    stand_in.emplace(std::move(service).value());
    ::setenv("VEZER_UV_SERVICE_ENDPOINT", stand_in->socket_path().c_str(), 1);
    auto environment = bridge::default_bridge_environment();
    environment.service_digest = sha256_file_hex(vx::testing::StandInService::program()).value();
    bridge::set_bridge_environment(environment);
    start_runtime();
  }
  void TearDown() override {
    // The runtime is stopped while its service is still alive, then the service goes, and the
    // proxy it points to goes last. An error text from the stop is not checked, but it still has
    // to be freed.
    std::uint32_t status = 0;
    if (char* error = vezeruv_stop(&status)) native_string_free(error);
    stand_in.reset();
    stun.reset();
    tinyproxy.reset();
    WebViewEnvironment::TearDown();
  }

  static void start_runtime() {
    // The mixed port, 17890, is the first of the two candidates named in the line above it.
    const std::string config = "# desktop-proxy-candidates: [[17890,17891]]\nmixed-port: 17890\nproxies: []\n";
    std::uint32_t status = 0;
    char* error = vezeruv_start(config.data(), config.size(), &status);
    // The text is streamed only when the check fails, so a null error is never printed. It must be
    // printed before the release below.
    EXPECT_EQ(error, nullptr) << error;
    if (error != nullptr) native_string_free(error);
  }
  // Opening the file truncates it, so each call replaces the earlier faults. The temporary stream
  // closes at the end of the statement, which puts the lines in the file before the function
  // returns.
  static void set_faults(const std::string& lines) { std::ofstream(faults) << lines; }

  // Static, so that the fixture, the test bodies and the bundle's control methods can reach the
  // peers without holding the environment object.
  static inline std::unique_ptr<vx::testing::TinyproxyPeer> tinyproxy;
  static inline std::unique_ptr<vx::testing::StunPeer> stun;
  static inline std::optional<vx::testing::StandInService> stand_in;
  static inline std::filesystem::path faults;
};

// Registered during static initialisation. GoogleTest then owns the object, calls SetUp before the
// first test and TearDown after the last, so all tests here share the same peers.
auto* const kEnvironment = static_cast<ProxyEnvironment*>(::testing::AddGlobalTestEnvironment(new ProxyEnvironment));

// A bridge that answers late: the real one, after a pause.
std::atomic<int> g_bridge_delay_ms{0};
char* late_bridge(const char* outbound, std::size_t outbound_len, const char* identity, std::size_t identity_len,
                  char** result, std::uint32_t* status) {
  // The pause is atomic because a bundle's call sets it while a query on a worker thread may be
  // reading it. The sleep comes before the real call, so the answer itself is genuine and only
  // late.
  std::this_thread::sleep_for(std::chrono::milliseconds(g_bridge_delay_ms.load()));
  return vezeruv_get_proxy_webview_proxy(outbound, outbound_len, identity, identity_len, result, status);
}

// What a test bundle may ask of the peers while it runs.
modules::PackageProvider test_control_provider() {
  using modules::Arguments;
  using modules::Method;
  using modules::Promise;
  // Every method here settles its promise, also when there is nothing to return, because the
  // scripts await each call.
  return testing::test_control_provider(
      {
          Method::promise("setFaults", 1,
                          [](const Arguments& a, Promise p) {
                            ProxyEnvironment::set_faults(a.string(0).value_or(""));
                            p.resolve(nullptr);
                          }),
          Method::promise("stopProxy", 0,
                          [](const Arguments&, Promise p) {
                            ProxyEnvironment::tinyproxy->stop();
                            p.resolve(nullptr);
                          }),
          Method::promise("stunBindings", 0,
                          [](const Arguments&, Promise p) {
                            // Gives 0 when there is no STUN peer, so a script can subtract two
                            // counts in either case.
                            p.resolve(ProxyEnvironment::stun ? ProxyEnvironment::stun->binding_requests() : 0);
                          }),
          Method::promise("delayBridge", 1,
                          [](const Arguments& a, Promise p) {
                            // The pause is stored before late_bridge is installed, so the first
                            // delayed call already sees it. A pause of 0 passes nullptr, the value
                            // for which queryProxyEndpoint takes the real bridge.
                            g_bridge_delay_ms = static_cast<int>(a.integer(0).value_or(0));
                            set_proxy_bridge_call_for_testing(g_bridge_delay_ms > 0 ? &late_bridge : nullptr);
                            p.resolve(nullptr);
                          }),
          Method::promise("browserCount", 0,
                          [](const Arguments&, Promise p) { p.resolve(platform::webview::running_browser_count()); }),
          Method::promise("stopRuntime", 0,
                          [](const Arguments&, Promise p) {
                            std::uint32_t status = 0;
                            // The runtime may already be stopped when a script asks for this, so
                            // an error is released and not reported.
                            if (char* error = vezeruv_stop(&status)) native_string_free(error);
                            p.resolve(nullptr);
                          }),
          Method::promise("startRuntime", 0,
                          [](const Arguments&, Promise p) {
                            ProxyEnvironment::start_runtime();
                            p.resolve(nullptr);
                          }),
      });
}

// A proxy page whose profile folder cannot even be asked for: the fault
// escapes its initialisation once it has reached "environment".
class FaultyProfilePage final : public Component {
 protected:
  Result<std::filesystem::path, EngineError> user_data_folder() const override {
    // Throws although the signature offers an EngineError, because the test is about an exception
    // that leaves the start, not about a returned failure.
    throw std::runtime_error("the profile is out of reach");
  }
};

modules::PackageProvider faulty_profile_provider() {
  return [](modules::PackageBuilder& builder) {
    // Registered under a name of its own but with the same props, so a script can open it with
    // ROUTE unchanged.
    builder.add_view_component(page_view_component<FaultyProfilePage, Props>("FaultyProxyWebView", proxy_view_props()));
  };
}

class ProxyWebViewTest : public ::testing::Test {
 protected:
  // Faults are cleared on both sides of a test, so one that stopped halfway does not hand its
  // faults to the next.
  void SetUp() override { ProxyEnvironment::set_faults(""); }
  void TearDown() override { ProxyEnvironment::set_faults(""); }

  // The script runs with PAGES, the route's props (ROUTE) and the STUN target.
  static Json run(const std::string& script) {
    // proxyId equals outbound on purpose: the service names the proxy by its outbound, and any
    // other id would be an endpoint mismatch.
    Json route{{"enabled", true},
               {"proxyId", "proxy-a"},
               {"proxyHost", "127.0.0.1"},
               {"proxyPort", ProxyEnvironment::tinyproxy->port()},
               {"outbound", "proxy-a"},
               {"instanceId", kInstance},
               {"configurationRevision", kRevision}};
    // dump() writes JSON, which also reads as a JavaScript literal, so quotes and backslashes in
    // the values need no further care.
    std::string prelude = "const PAGES = " + Json(WebViewEnvironment::pages().http_url("/")).dump() +
                          ";\nconst ROUTE = " + route.dump() + ";\nconst STUN = " +
                          Json(ProxyEnvironment::stun ? std::string(testing::kPrivatePageAddress) + ":" +
                                                            std::to_string(ProxyEnvironment::stun->port())
                                                      : std::string())
                              .dump() +
                          ";\n";
    auto run = testing::run_view_bundle(WebViewEnvironment::scratch(), prelude + script,
                                        {makeBypassWebViewPackageProvider(), makeProxyWebViewPackageProvider(),
                                         faulty_profile_provider(), test_control_provider()});
    EXPECT_TRUE(run.ok()) << (run.ok() ? "" : run.error().message);
    // A run without exactly one report becomes a "failure" object. The tests check for that key
    // first, so they stop with a message instead of indexing into a missing report.
    if (!run.ok() || run->reports.size() != 1) return Json{{"failure", "no single report"}};
    return run->reports[0];
  }
};

TEST_F(ProxyWebViewTest, ThePageGoesThroughItsProxyUntilTheRouteChanges) {
  // The proxy's request list grows over the whole program. Its size now marks where this page's
  // requests begin.
  auto before = ProxyEnvironment::tinyproxy->requests().size();
  // The page loads with a correct route and stays quiet for 1.3 seconds of health checks. Then the
  // service answers with another revision, and the next health query ends the page. A remount with
  // the same settings must produce no event, and only a new revision prop starts the page again.
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const view = openView('RizavProxyWebView', Object.assign({uri: PAGES + 'frames.html'}, ROUTE));
      await view.mount();
      await view.until(view.kind('message', (e) => e.data === 'from level 2'), 15000, 0);
      await view.until(view.kind('load'), 15000, 0);
      out.kinds = view.events.filter(([, e]) => ['ready', 'loadStart', 'load', 'proxyUnavailable'].includes(e.kind)).map(([, e]) => e.kind);
      out.nested = view.events.filter(([, e]) => e.kind === 'message').map(([, e]) => [e.data, e.isTopFrame]);
      // Health answers keep the page.
      await sleep(1300);
      out.healthy = view.events.filter(([, e]) => e.kind === 'proxyUnavailable').length;
      await NativeModules.TestControl.setFaults('wrong_revision:proxy_web_view_proxy');
      out.refused = await view.until(view.kind('proxyUnavailable'), 5000, 0);
      await sleep(700);
      out.after = view.events.length - view.events.findIndex(([, e]) => e.kind === 'proxyUnavailable') - 1;
      await NativeModules.TestControl.setFaults('');
      await view.unmount();
      let mark = view.mark();
      await view.mount();
      await view.setProps({uri: PAGES + 'frames.html'});
      await sleep(700);
      out.stillClosed = view.events.length - mark;
      mark = view.mark();
      await view.setProps({revision: 4});
      out.restarted = await view.until(view.kind('ready'), 15000, mark);
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["kinds"], Json::parse(R"(["ready","loadStart","load"])")) << out["kinds"].dump();
  // Both messages come from nested frames, so isTopFrame is false for each.
  EXPECT_EQ(out["nested"], Json::parse(R"([["from level 1",false],["from level 2",false]])")) << out["nested"].dump();
  EXPECT_EQ(out["healthy"], 0);
  const auto& refused = out["refused"];
  EXPECT_EQ(refused["description"], "Fixed proxy endpoint is unavailable");
  EXPECT_EQ(refused["code"], -1);
  auto record = Json::parse(refused["data"].get<std::string>());
  EXPECT_EQ(record["type"], "proxy-query");
  EXPECT_EQ(record["stage"], "health");
  EXPECT_EQ(record["reason"], "endpoint_mismatch");
  // The initial query took an earlier id, so a refusal from a health query must carry a later one.
  // Ids are strings in the record, hence the conversion.
  EXPECT_GT(std::stoull(record["queryId"].get<std::string>()), 1u);
  // Counts the events behind the refusal: a page that has been declared unavailable sends nothing
  // more.
  EXPECT_EQ(out["after"], 0);
  EXPECT_EQ(out["stillClosed"], 0) << "an unavailable page ignores remounts and equal settings";
  EXPECT_EQ(out["restarted"]["revision"], 4);
  // tinyproxy carried the page and both frames.
  auto requests = ProxyEnvironment::tinyproxy->requests();
  std::vector<std::string> carried(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end());
  // The recorded lines hold more than the path, so it is searched for inside each line.
  auto saw = [&](const std::string& path) {
    return std::any_of(carried.begin(), carried.end(), [&](const std::string& line) { return line.find(path) != std::string::npos; });
  };
  EXPECT_TRUE(saw("/frames.html")) << ::testing::PrintToString(carried);
  EXPECT_TRUE(saw("/level1.html"));
  EXPECT_TRUE(saw("/level2.html"));
}

}  // namespace
}  // namespace vx::views::webview::RizavProxyWebView

namespace vx::views::webview::RizavProxyWebView {
namespace {

// Each failure of the query ends the page with its record.
TEST_F(ProxyWebViewTest, LateWrongAndMissingAnswersEndThePageWithTheirRecords) {
  // Every refusal opens a new page, waits for its proxyUnavailable event, and then clears the
  // fault and the delay, so each case starts clean. The case without a runtime stops it and starts
  // it again before the next one, which needs a real answer from the service.
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const control = NativeModules.TestControl;
      const refusal = async (faults, props = {}, delay = 0) => {
        await control.setFaults(faults);
        await control.delayBridge(delay);
        const view = openView('RizavProxyWebView', Object.assign({uri: PAGES + 'page.html'}, ROUTE, props));
        await view.mount();
        const event = await view.until(view.kind('proxyUnavailable'), 8000, 0);
        await sleep(400);
        const later = view.events.length;
        await view.destroy();
        await control.setFaults('');
        await control.delayBridge(0);
        return {description: event.description, code: event.code, record: JSON.parse(event.data), later,
                ready: view.events.some(([, e]) => e.kind === 'ready')};
      };
      const started = Date.now();
      out.late = await refusal('', {}, 3000);
      out.lateMs = Date.now() - started;
      // A service that stalls meets the bridge's own 2-second limit too:
      // whichever gives up first is reported.
      out.stalled = await refusal('stall:proxy_web_view_proxy');
      out.wrong = await refusal('wrong_revision:proxy_web_view_proxy');
      await control.stopRuntime();
      out.notReady = await refusal('');
      await control.startRuntime();
      out.otherId = await refusal('', {proxyId: 'proxy-b'});
      // An invalid route asks nothing and shows nothing.
      const invalid = openView('RizavProxyWebView', Object.assign({uri: PAGES + 'page.html'}, ROUTE, {proxyHost: 'localhost'}));
      await invalid.mount();
      await sleep(600);
      out.invalid = invalid.events.length;
      await invalid.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["late"]["description"], "Fixed proxy endpoint query timed out") << out["late"].dump();
  // The time-out has an event code of its own, while a refused answer such as the wrong revision
  // below reports -1.
  EXPECT_EQ(out["late"]["code"], -2147023436);
  EXPECT_EQ(out["late"]["record"]["reason"], "deadline");
  EXPECT_EQ(out["late"]["record"]["stage"], "initial");
  // Each page counts its own queries, so the first one of a new page has id 1.
  EXPECT_EQ(out["late"]["record"]["queryId"], "1");
  // The count covers all events of the page, so 1 leaves room for the refusal alone.
  EXPECT_EQ(out["late"]["later"], 1) << "the answer after the time-out is dropped";
  EXPECT_EQ(out["late"]["ready"], false);
  EXPECT_GE(out["lateMs"].get<int>(), 2000);
  // The service stalls for 3 seconds, and two limits of about 2 seconds run against it. If the
  // page's ends first the reason is "deadline"; if the bridge's does, its status 11 comes back
  // without the busy message and is classified as "ffi_error".
  EXPECT_TRUE(out["stalled"]["record"]["reason"] == "deadline" ||
              (out["stalled"]["record"]["reason"] == "ffi_error" && out["stalled"]["record"]["ffiCode"] == 11))
      << out["stalled"].dump();
  EXPECT_EQ(out["wrong"]["record"]["reason"], "endpoint_mismatch");
  EXPECT_EQ(out["wrong"]["record"]["stage"], "initial");
  EXPECT_EQ(out["wrong"]["code"], -1);
  // "not_ready" stands for a JSON null answer in ClassifyProxyAnswer: the call itself succeeded,
  // but there was no endpoint to report.
  EXPECT_EQ(out["notReady"]["record"]["reason"], "not_ready");
  EXPECT_EQ(out["notReady"]["description"], "Fixed proxy endpoint is unavailable");
  // The route asks for id proxy-b over outbound proxy-a. The answer carries proxy-a as its id, so
  // one differing field is enough to refuse it.
  EXPECT_EQ(out["otherId"]["record"]["reason"], "endpoint_mismatch") << "the service names the proxy by its outbound";
  // An invalid route is treated like no route: not even proxyUnavailable is sent.
  EXPECT_EQ(out["invalid"], 0);
  for (const char* name : {"late", "wrong", "notReady", "otherId"}) {
    const auto& record = out[name]["record"];
    EXPECT_EQ(record["type"], "proxy-query") << name;
    EXPECT_EQ(record["revision"], 0) << name;
    // nativeCode is 0 even for the late answer: the time-out's code is in the event, not in the
    // record.
    EXPECT_EQ(record["nativeCode"], 0) << name;
  }
}

// A fault that escapes the start is reported with the stage the run had
// reached (it used to say "unknown"), E_FAIL as its code, and the page is
// not marked unavailable: a remount starts it again.
TEST_F(ProxyWebViewTest, AFaultInTheStartNamesTheStageItReached) {
  // The second wait shows the difference from a refused endpoint: after an unmount and a mount
  // with unchanged props the page starts again, and so fails again.
  auto out = run(R"JS(
    runTest(async () => {
      const view = openView('FaultyProxyWebView', Object.assign({uri: PAGES + 'page.html'}, ROUTE));
      await view.mount();
      const event = await view.until(view.kind('proxyUnavailable'), 8000, 0);
      await view.unmount();
      await view.mount();
      const again = await view.until(view.kind('proxyUnavailable'), 8000, view.events.length);
      await view.destroy();
      return {description: event.description, code: event.code, record: JSON.parse(event.data), again: again.kind};
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_EQ(out["description"], "Fixed proxy endpoint is unavailable");
  // The event and the record's nativeCode carry the same number, unlike the query time-out, where
  // only the event has it.
  EXPECT_EQ(out["code"], -2147467259);
  EXPECT_EQ(out["record"]["stage"], "environment") << out["record"].dump();
  EXPECT_EQ(out["record"]["reason"], "initialization_failed");
  EXPECT_EQ(out["record"]["nativeCode"], -2147467259);
  EXPECT_EQ(out["again"], "proxyUnavailable");
}

// With its proxy gone, the page fails instead of leaving directly.
TEST_F(ProxyWebViewTest, WithoutItsProxyThePageFailsAndWebRtcStaysBehindTheProxy) {
  // The STUN server is started only inside the private network, so without it the WebRTC half
  // would have nothing to count.
  if (!WebViewEnvironment::in_private_network()) {
    GTEST_SKIP() << "network namespaces are refused here (" << WebViewEnvironment::namespace_refusal() << "); skipped";
  }
  // The direct page runs first as a control: unless it reaches the STUN server, a count of 0 for
  // the proxied page would prove nothing. The proxy is stopped last, because the proxied probe
  // still needs it to load its page.
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const control = NativeModules.TestControl;
      const rtc = async (component, props) => {
        const before = await control.stunBindings();
        const view = openView(component, Object.assign({uri: PAGES + 'webrtc.html?' + STUN}, props));
        await view.mount();
        const message = await view.until(view.kind('message'), 15000, 0);
        await view.destroy();
        return {ice: JSON.parse(message.data).ice, bindings: (await control.stunBindings()) - before};
      };
      // The same page without a proxy reaches the STUN server: the probe works.
      out.direct = await rtc('RizavBypassWebView', {enabled: true, routingMode: 'system'});
      out.proxied = await rtc('RizavProxyWebView', ROUTE);
      await control.stopProxy();
      const view = openView('RizavProxyWebView', Object.assign({uri: PAGES + 'page.html'}, ROUTE));
      await view.mount();
      out.failed = await view.until(view.kind('error'), 15000, 0);
      await view.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  EXPECT_GT(out["direct"]["bindings"].get<int>(), 0) << out["direct"].dump();
  EXPECT_EQ(out["proxied"]["bindings"], 0) << out["proxied"].dump();
  // A UDP candidate would be a way around the HTTP proxy. An empty candidate list passes as well,
  // since nothing is offered then.
  for (const auto& candidate : out["proxied"]["ice"]) {
    EXPECT_EQ(candidate.get<std::string>().find("udp"), std::string::npos) << out["proxied"].dump();
  }
  // The service still confirms the route, as only the proxy behind it has stopped. The failure
  // therefore shows up as a navigation error and not as proxyUnavailable.
  EXPECT_EQ(out["failed"]["description"], "WebView2 navigation failed");
  EXPECT_EQ(out["failed"]["code"], 12);
  // Restart the proxy on its port for the tests after this one.
  auto port = ProxyEnvironment::tinyproxy->port();
  ProxyEnvironment::tinyproxy.reset();
  auto again = vx::testing::TinyproxyPeer::start(port);
  ASSERT_TRUE(again.ok()) << again.error().message;
  ProxyEnvironment::tinyproxy = std::move(again).value();
}

// Pages of one route share the profile's browser; another route waits for it.
TEST_F(ProxyWebViewTest, TwoRoutesContendForTheProfileLease) {
  // The script first opens two pages of one route, then one of route B, which must wait until both
  // are destroyed. After that the roles change: route B holds the lease and a page of the first
  // route runs out of waiting time. openPast repeats an opening up to five times when the bridge
  // was busy, so a collision with a health query is not taken for a lease conflict.
  auto out = run(R"JS(
    runTest(async () => {
      const out = {};
      const open = (props) => openView('RizavProxyWebView', Object.assign({uri: PAGES + 'page.html'}, ROUTE, props));
      // The bridge answers a query that meets another page's query (a health
      // tick) as busy instead of queuing it; a page refused so is opened again.
      const busy = (e) => e.kind === 'proxyUnavailable' && JSON.parse(e.data).reason === 'control_busy';
      const openPast = async (props, settled) => {
        for (let attempt = 1; ; ++attempt) {
          const view = open(props);
          await view.mount();
          const outcome = await settled(view);
          if (!outcome || !busy(outcome) || attempt === 5) return [view, outcome];
          await view.destroy();
        }
      };
      const loaded = (view) => view.until((name, e) => e.kind === 'load' || busy(e), 15000, 0);
      const [first] = await openPast({}, loaded);
      out.oneBrowser = await NativeModules.TestControl.browserCount();
      const [twin] = await openPast({}, loaded);
      out.browsers = await NativeModules.TestControl.browserCount();
      // Another route (another outbound) waits while the profile is leased.
      const routeB = {proxyId: 'proxy-b', outbound: 'proxy-b'};
      let [other] = await openPast(routeB, async (view) => {
        await sleep(1000);
        return view.events.map(([, e]) => e).find(busy);
      });
      out.waited = other.events.filter(([, e]) => e.kind === 'ready').length;
      await first.destroy();
      await twin.destroy();
      // Its query once the lease is free can meet a health tick too.
      let freed = await other.until((name, e) => e.kind === 'load' || busy(e), 15000, 0);
      if (busy(freed)) {
        await other.destroy();
        [other, freed] = await openPast(routeB, loaded);
      }
      out.freed = freed.url;
      // The lease stays with proxy-b now; proxy-a waits out its budget. A
      // holder that ends meanwhile (its health query timed out on a loaded
      // machine) frees the lease, and the phase is tried again with a new one.
      let started = 0;
      let late, refused;
      for (let round = 1; ; ++round) {
        const held = other.mark();
        [late, refused] = await openPast({}, (view) => {
          started = Date.now();
          return view.until((name, e) => e.kind === 'proxyUnavailable' || e.kind === 'load', 15000, 0);
        });
        const holderEnded = other.events.slice(held).some(([, e]) => e.kind === 'proxyUnavailable');
        if (!holderEnded || round === 3) break;
        await late.destroy();
        await other.destroy();
        [other] = await openPast(routeB, loaded);
      }
      out.refused = refused;
      out.waitedMs = Date.now() - started;
      await other.destroy();
      // The refused page was not marked unavailable: a remount starts it again.
      await late.unmount();
      await late.mount();
      out.again = (await late.until(late.kind('load'), 15000, late.events.length)).kind;
      await late.destroy();
      return out;
    });
  )JS");
  ASSERT_FALSE(out.contains("failure")) << out["failure"];
  // Compared with the count taken after the first page, so the check is about the second page
  // adding none.
  EXPECT_EQ(out["browsers"], out["oneBrowser"]) << "two pages of one route, one browser";
  // Counts "ready" events of route B's page after one second, while both pages of the first route
  // were still open.
  EXPECT_EQ(out["waited"], 0);
  EXPECT_EQ(out["freed"], WebViewEnvironment::pages().http_url("/page.html"));
  const auto& refused = out["refused"];
  EXPECT_EQ(refused["description"], "Fixed proxy endpoint is unavailable");
  // The same number as for a query that timed out, but the record below tells them apart: here the
  // stage is "environment" and the reason "initialization_failed".
  EXPECT_EQ(refused["code"], -2147023436);
  auto record = Json::parse(refused["data"].get<std::string>());
  EXPECT_EQ(record["stage"], "environment");
  EXPECT_EQ(record["reason"], "initialization_failed");
  // The page waits for the lease before it asks the bridge, so no query had been given an id yet.
  EXPECT_EQ(record["queryId"], "0");
  EXPECT_EQ(record["nativeCode"], -2147023436);
  // The clock is set again for each attempt, just after the mount, so earlier attempts that met a
  // busy bridge do not count towards the wait.
  EXPECT_GE(out["waitedMs"].get<int>(), 4500);
  // Running out of waiting time does not close the page for good: once the holder is destroyed, a
  // plain remount gets the lease and loads.
  EXPECT_EQ(out["again"], "load");
}

}  // namespace
}  // namespace vx::views::webview::RizavProxyWebView
