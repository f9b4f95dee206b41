#pragma once
// "RizavProxyWebView": the page component whose traffic must leave through
// exactly one proxy of the running proxy runtime. Before its browser exists,
// and every 500 ms while it lives, the component asks the runtime bridge for
// that proxy's endpoint on its own SerialTaskQueue; a wrong, missing or late
// answer ends the page with "proxyUnavailable". Every proxy page of the
// program uses one profile folder, leased to one route at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "modules/serial_task_queue.h"
#include "platform/ui_thread.h"
#include "views/webview/RizavProxyWebView/proxy_web_view_core.h"
#include "views/webview/page_component.h"

namespace vx::views::webview {

namespace RizavProxyWebView {

using ProxyWebViewCore::ProxyRoute;

struct PageSettingsWithRoute {
  PageSettings page;
  ProxyRoute route;
  bool operator==(const PageSettingsWithRoute&) const = default;
};

struct Props final : modules::ViewProps {
  PageSettingsWithRoute settings;
  bool enabled = false;
  ProxyRoute requested;
  void set_prop(std::string_view name, const Json& value) override;
};

// The profile key: FNV-1a 64 of the program's path in UTF-16 units; empty when
// the path cannot be read.
std::string ExecutablePathHash();

// The bridge call the queries make (tests point it at a fake bridge).
void set_proxy_bridge_call_for_testing(ProxyWebViewCore::ProxyBridgeCall call);

class Component : public PageComponent {
 public:
  Component();
  ~Component() override;
  void Initialize(modules::View& view) override;
  void UpdateProps(const Props& props);
  void Start() override;

  // Observability for tests.
  bool proxy_unavailable() const { return proxy_unavailable_; }
  const std::optional<ProxyRoute>& last_endpoint() const { return last_endpoint_; }
  const std::string& executable_path_hash() const { return executable_path_hash_; }

 protected:
  bool route_startable() const override { return route_.IsValid(); }
  std::string browser_arguments() const override { return route_.BrowserArguments(); }
  Result<std::filesystem::path, EngineError> user_data_folder() const override;
  std::string_view nested_property() const override { return "__rizavProxyNestedMessage"; }
  bool nested_marker_is_true() const override { return false; }
  void teardown_after_deactivate() override;
  void teardown_before_clearing_address() override;
  boost::asio::awaitable<void> InitializeCore(LoadToken token) override;
  void InitializationFault(const LoadToken& token, const std::string& reason) override;

 private:
  using Dispatcher = std::function<bool(std::function<void()>)>;
  using Lease = ProxyWebViewCore::SessionLeasePool<platform::webview::Environment, ProxyRoute>::Lease;

  void BeginProxyQuery(LoadToken token, Dispatcher dispatcher, bool initial);
  void StartProxyHealthTimer(LoadToken token, Dispatcher dispatcher);
  void onProxyQueryResult(const ProxyWebViewCore::ProxyQueryResult& result, ProxyWebViewCore::ProxyQueryAdmission::Query query,
                          LoadToken token, Dispatcher dispatcher, bool initial);
  void onProxyQueryTimeout(LoadToken token, ProxyWebViewCore::ProxyQueryAdmission::Query query, bool initial);
  Dispatcher dispatcher() const;
  // The initialisation's failure under `token`: "proxyUnavailable" with the
  // record of the stage the run had reached, then the teardown.
  void ReportInitializationFailure(const LoadToken& token, std::int32_t code, const std::string& reason);

  PageSettingsWithRoute applied_;
  // The stage the newest run of InitializeCore has reached: "xaml",
  // "environment", "controller", "bootstrap".
  std::string initialization_stage_ = "xaml";
  ProxyRoute route_;
  std::optional<ProxyWebViewCore::ExpectedRoute> expected_route_;
  std::optional<ProxyRoute> last_endpoint_;
  std::shared_ptr<Lease> profile_lease_;
  std::shared_ptr<platform::ThreadPoolTimer> health_timer_;
  std::shared_ptr<platform::ThreadPoolTimer> query_timer_;
  std::shared_ptr<ProxyWebViewCore::ProxyQueryAdmission> admission_;
  std::optional<ProxyWebViewCore::ProxyQueryAdmission::Query> current_query_;
  bool proxy_unavailable_ = false;
  std::string executable_path_hash_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<modules::SerialTaskQueue> query_queue_;
};

// Adds the view component "RizavProxyWebView".
void RegisterNativeComponent(modules::PackageBuilder& builder);
// The props the component takes beside the page's own.
std::vector<modules::ViewProp> proxy_view_props();

}  // namespace RizavProxyWebView

modules::PackageProvider makeProxyWebViewPackageProvider();

}  // namespace vx::views::webview
