#pragma once
// The "WebView2" view: a general web view with address and HTML sources,
// requests with a method, body, headers and cookies, page messaging, alerts,
// new-window handling, nine commands and an optional local proxy port. It
// tells the bundle what happens through view events whose names begin with
// "top". Everything runs on the UI thread; asynchronous work compares the
// component's generation instead of being cancelled.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/module_registry.h"
#include "platform/js_value.h"
#include "platform/webview/webview.h"

namespace vx::views::webview::ReactNativeWebView {

using modules::Json;

struct WebView2Props final : modules::ViewProps {
  Json source = nullptr;
  bool messagingEnabled = true;
  bool linkHandlingEnabled = true;
  bool contextMenuEnabled = true;
  std::string injectedJavaScript;
  std::int32_t directProxyPort = 0;
  void set_prop(std::string_view name, const Json& value) override;
};

// The document-created script of every page (given text, 517 characters).
extern const std::string kWebView2BridgeScript;

// Cookie texts: pieces split at `separator` (occurrences do not overlap) and
// trimmed; a cookie's attributes by exact name ("Name", "Value", "Domain", "Path").
std::string trimWhitespace(std::string_view text);
std::vector<std::string> splitTrimmed(std::string_view text, std::string_view separator);
std::map<std::string, std::string> parseCookieString(std::string_view text);

// Where "ms-appx-web:///Bundle/" addresses are served from: the program's
// Bundle folder unless set.
void set_bundle_folder(std::filesystem::path folder);
// Opens an address with the system's default program (xdg-open); tests
// record instead. Only launchable addresses are ever handed to it.
void set_uri_launcher(std::function<bool(const std::string& uri)> launcher);
// An address a page's new window may hand to the system: an http, https or
// mailto address the URI parser takes.
bool launchable_address(const std::string& uri);
// Shows an alert with one "OK" button and calls `closed` when dismissed.
void set_alert_presenter(std::function<void(const std::string& text, std::function<void()> closed)> presenter);

class WebView2Component : public std::enable_shared_from_this<WebView2Component> {
 public:
  ~WebView2Component();
  void Initialize(modules::View& view);
  void Mount(modules::View& view);
  void updateProps(const std::shared_ptr<const WebView2Props>& props);
  void applyLayout();
  bool handleCommand(std::string_view command, const Json& arguments);
  void set_event_emitter(std::shared_ptr<modules::ViewEventEmitter> emitter) { event_emitter_ = std::move(emitter); }

  void resetWebView();
  void closeWebViewHost();

  // Observability for tests.
  std::int32_t generation() const { return generation_; }
  std::uint16_t direct_proxy_port() const { return direct_proxy_port_; }
  bool initialised() const { return initialised_; }
  const std::shared_ptr<platform::webview::Core>& core() const { return core_web_view_; }

 private:
  boost::asio::awaitable<bool> startWebViewInitialization();
  void applySource();
  boost::asio::awaitable<void> navigateToHtml(std::string html, std::string base);
  boost::asio::awaitable<void> navigateWithRequest(Json source);
  // Starts a navigation, not awaited; a fault that escapes it resets the
  // browser and reports `prefix` and the fault as "topLoadingError".
  void spawnNavigation(boost::asio::awaitable<void> navigation, std::string prefix);
  void onWebResourceRequested(platform::webview::WebResourceRequestedArgs& args);
  void decorateRequest(const Json& source, platform::webview::WebResourceRequest& request);
  // A cookie without a Domain attribute is a host-only cookie of `address`'s host.
  void writeCookies(const std::string& list, const std::string& address);
  void RegisterEvents();
  void RegisterCoreEvents();
  void emitNavigationEvent(std::string_view name);
  void emitLoadingError(const std::string& description);
  void OnWebMessageReceived(const std::string& text);
  void OnNewWindowRequested(platform::webview::NewWindowRequestedArgs& args);
  Json navigationPayload() const;
  boost::asio::any_io_executor ui_executor() const;

  std::weak_ptr<modules::View> component_view_;
  float visual_scale_ = 1.0f;
  bool island_ = false;
  bool web_view_control_ = false;
  std::shared_ptr<platform::webview::Core> core_web_view_;
  std::shared_ptr<const WebView2Props> props_;
  std::shared_ptr<modules::ViewEventEmitter> event_emitter_;
  bool messaging_enabled_ = true;
  bool link_handling_enabled_ = true;
  bool island_connected_ = false;
  bool initialised_ = false;
  bool loading_ = false;
  bool initialising_ = false;
  std::int32_t generation_ = 0;
  std::uint16_t direct_proxy_port_ = 0;
  std::uint16_t initialised_port_ = 0;
  std::string injected_java_script_;
  Json request_source_ = Json::object();
  std::string html_base_url_;
  std::optional<std::string> html_content_;
  std::vector<platform::webview::HandlerToken> browser_handlers_;
  platform::webview::HandlerToken message_token_ = 0;
  int open_alerts_ = 0;
};

void RegisterWebView2NativeComponent(modules::PackageBuilder& builder);

}  // namespace vx::views::webview::ReactNativeWebView
