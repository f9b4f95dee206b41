// The web views' hot paths on the real browser, each beside its floor on the
// same browser: a page's postMessage to the view's "message" event against
// the bare binding trip of the engine, and a proxied page's restart to "load"
// against a bare navigation through the same proxy.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/ffi.h"
#include "platform/ui_thread.h"
#include "platform/view_host.h"
#include "platform/webview/webview.h"
#include "testing/peers/peers.h"
#include "views/webview/RizavBypassWebView/bypass_web_view.h"
#include "views/webview/RizavProxyWebView/proxy_web_view.h"
#include "views/webview/profile_folders.h"

namespace {

using vx::modules::Json;
using namespace std::chrono_literals;
namespace webview = vx::platform::webview;

struct Peers {
  vx::testing::TempDir folder{"vx-bench-webview"};
  std::unique_ptr<vx::testing::NginxPeer> pages;
  std::unique_ptr<vx::testing::TinyproxyPeer> proxy;
  Peers() {
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    pages = vx::testing::NginxPeer::start({}).value();
    proxy = vx::testing::TinyproxyPeer::start().value();
    (void)vx::testing::write_text_file(pages->docroot() / "page.html", "<html><body>bench</body></html>");
  }
};

Peers& peers() {
  static Peers shared;
  return shared;
}

// Counts events by name and lets the benchmark wait for a count.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, long> counts;
  void add(const std::string& name) {
    std::lock_guard lock(mutex);
    ++counts[name];
    changed.notify_all();
  }
  long get(const std::string& name) {
    std::lock_guard lock(mutex);
    return counts[name];
  }
  bool wait(const std::string& name, long at_least) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return counts[name] >= at_least; });
  }
};

vx::platform::BridgeRequest view_request(vx::platform::ViewOperation operation, Json props = Json::object()) {
  vx::platform::BridgeRequest request;
  request.kind = vx::platform::BridgeRequestKind::kView;
  request.view_operation = operation;
  request.view_tag = 1;
  request.props = std::move(props);
  return request;
}

void apply(vx::platform::ViewHost& host, vx::platform::BridgeRequest request) {
  std::promise<void> done;
  host.handle(std::move(request), [&done](vx::Result<Json>) { done.set_value(); });
  done.get_future().wait();
}

std::string bench_url() { return peers().pages->http_url("/page.html"); }

// A view of `component` with `props`, mounted; its events counted by kind.
struct MountedView {
  Counter counter;
  vx::platform::ViewHost host;
  MountedView(vx::modules::ViewComponent component, Json props)
      : host({std::move(component)}, [this](std::int64_t, std::string_view, const Json& payload) {
          counter.add(payload.value("kind", std::string()));
        }) {
    auto create = view_request(vx::platform::ViewOperation::kCreate, std::move(props));
    create.module = "view";
    apply(host, create);
    apply(host, view_request(vx::platform::ViewOperation::kMount));
  }
};

vx::modules::ViewComponent component_of(const vx::modules::PackageProvider& provider, std::string name) {
  vx::modules::ModuleRegistry registry;
  registry.add_packages({provider});
  auto component = *registry.find_view_component(name);
  component.name = "view";
  return component;
}

constexpr int kMessages = 100;
const std::string kPostLoop =
    "for (let i = 0; i < " + std::to_string(kMessages) + "; i++) window.ReactNativeWebView.postMessage('m' + i)";

void BM_WebView_PageMessageToViewEvent(benchmark::State& state) {
  MountedView view(component_of(vx::views::webview::makeBypassWebViewPackageProvider(), "RizavBypassWebView"),
                   Json{{"uri", bench_url()}, {"enabled", true}, {"routingMode", "system"}});
  if (!view.counter.wait("load", 1)) return state.SkipWithError("the page did not load");
  long expected = 0;
  for (auto _ : state) {
    auto command = view_request(vx::platform::ViewOperation::kCommand);
    command.method = "injectJavaScript";
    command.arguments = Json::array({kPostLoop});
    apply(view.host, command);
    expected += kMessages;
    if (!view.counter.wait("message", expected)) return state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_WebView_PageMessageToViewEvent)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: the same page's binding calls counted as the engine receives them.
void BM_WebView_PageMessageBindingFloor(benchmark::State& state) {
  vx::platform::UiThread ui;
  Counter counter;
  std::shared_ptr<webview::Core> core;
  std::promise<bool> ready;
  ui.post([&] {
    webview::Environment::create(webview::UiContext{ui.executor(), ui.dispatcher()}, vx::views::webview::page_direct_profile_folder(0).value(), "",
                                 [&](webview::EngineResult<std::shared_ptr<webview::Environment>> environment) {
                                   if (!environment.ok()) return ready.set_value(false);
                                   (*environment)->create_core([&](webview::EngineResult<std::shared_ptr<webview::Core>> made) {
                                     if (!made.ok()) return ready.set_value(false);
                                     core = *made;
                                     core->on_web_message_received([&](const webview::WebMessageReceivedArgs&) { counter.add("message"); });
                                     core->on_navigation_completed([&](const webview::NavigationCompletedArgs&) { counter.add("load"); });
                                     core->add_script_to_execute_on_document_created(
                                         "window.ReactNativeWebView = {postMessage: (d) => chrome.webview.postMessage(String(d))};",
                                         [&](webview::EngineResult<std::string>) {
                                           (void)core->navigate(bench_url());
                                           ready.set_value(true);
                                         });
                                   });
                                 });
  });
  if (!ready.get_future().get() || !counter.wait("load", 1)) return state.SkipWithError("no browser");
  long expected = 0;
  for (auto _ : state) {
    ui.post([&] { core->execute_script(kPostLoop, [](webview::EngineResult<std::string>) {}); });
    expected += kMessages;
    if (!counter.wait("message", expected)) return state.SkipWithError("messages lost");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  ui.run_and_wait([&] { core.reset(); });
}
BENCHMARK(BM_WebView_PageMessageBindingFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The proxy view's bridge: an endpoint that always matches the route.
char* matching_bridge(const char* outbound, std::size_t outbound_len, const char*, std::size_t, char** result,
                      std::uint32_t* status) {
  *status = 0;
  Json answer{{"id", std::string(outbound, outbound_len)},
              {"host", "127.0.0.1"},
              {"port", peers().proxy->port()},
              {"outbound", std::string(outbound, outbound_len)},
              {"identity", {{"instanceId", "inst"}, {"configurationRevision", "rev"}}}};
  auto text = answer.dump();
  *result = vx::ffi_into_c_string(text);
  return nullptr;
}

// Keeps the proxy profile's browser open, as a second page of the route
// would, so a restart measures the page and not a browser start.
std::shared_ptr<webview::Environment> open_proxy_environment(vx::platform::UiThread& ui) {
  vx::views::webview::ProxyWebViewCore::ProxyRoute route{"p", "127.0.0.1", peers().proxy->port(), "p", "inst", "rev"};
  auto folder = vx::views::webview::proxy_profile_folder(vx::views::webview::RizavProxyWebView::ExecutablePathHash());
  std::promise<std::shared_ptr<webview::Environment>> opened;
  ui.post([&] {
    webview::Environment::create(webview::UiContext{ui.executor(), ui.dispatcher()}, folder.value(), route.BrowserArguments(),
                                 [&](webview::EngineResult<std::shared_ptr<webview::Environment>> environment) {
                                   opened.set_value(environment.ok() ? *environment : nullptr);
                                 });
  });
  return opened.get_future().get();
}

void BM_WebView_ProxiedPageToLoad(benchmark::State& state) {
  vx::platform::UiThread keeper_ui;
  auto keeper = open_proxy_environment(keeper_ui);
  if (!keeper) return state.SkipWithError("no browser");
  vx::views::webview::RizavProxyWebView::set_proxy_bridge_call_for_testing(&matching_bridge);
  Json props{{"uri", bench_url()},       {"enabled", true},        {"proxyId", "p"},
             {"proxyHost", "127.0.0.1"}, {"proxyPort", peers().proxy->port()}, {"outbound", "p"},
             {"instanceId", "inst"},     {"configurationRevision", "rev"}};
  MountedView view(component_of(vx::views::webview::makeProxyWebViewPackageProvider(), "RizavProxyWebView"), props);
  if (!view.counter.wait("load", 1)) return state.SkipWithError("the page did not load");
  long loads = 1;
  int revision = 0;
  for (auto _ : state) {
    apply(view.host, view_request(vx::platform::ViewOperation::kUpdate, Json{{"revision", ++revision}}));
    if (!view.counter.wait("load", ++loads)) return state.SkipWithError("the page did not load again");
  }
  vx::views::webview::RizavProxyWebView::set_proxy_bridge_call_for_testing(nullptr);
  keeper_ui.run_and_wait([&] { keeper.reset(); });
}
BENCHMARK(BM_WebView_ProxiedPageToLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: a bare core of the same proxy profile and arguments navigating again.
void BM_WebView_ProxiedNavigateFloor(benchmark::State& state) {
  vx::platform::UiThread ui;
  Counter counter;
  std::shared_ptr<webview::Core> core;
  std::promise<bool> ready;
  vx::views::webview::ProxyWebViewCore::ProxyRoute route{"p", "127.0.0.1", peers().proxy->port(), "p", "inst", "rev"};
  auto folder = vx::views::webview::proxy_profile_folder(vx::views::webview::RizavProxyWebView::ExecutablePathHash());
  ui.post([&] {
    webview::Environment::create(webview::UiContext{ui.executor(), ui.dispatcher()}, folder.value(), route.BrowserArguments(),
                                 [&](webview::EngineResult<std::shared_ptr<webview::Environment>> environment) {
                                   if (!environment.ok()) return ready.set_value(false);
                                   (*environment)->create_core([&](webview::EngineResult<std::shared_ptr<webview::Core>> made) {
                                     if (!made.ok()) return ready.set_value(false);
                                     core = *made;
                                     core->on_navigation_completed([&](const webview::NavigationCompletedArgs& args) {
                                       if (args.is_success) counter.add("load");
                                     });
                                     ready.set_value(true);
                                   });
                                 });
  });
  if (!ready.get_future().get()) return state.SkipWithError("no browser");
  long loads = 0;
  for (auto _ : state) {
    ui.post([&] { (void)core->navigate(bench_url() + "?" + std::to_string(loads)); });
    if (!counter.wait("load", ++loads)) return state.SkipWithError("the page did not load");
  }
  ui.run_and_wait([&] { core.reset(); });
}
BENCHMARK(BM_WebView_ProxiedNavigateFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
