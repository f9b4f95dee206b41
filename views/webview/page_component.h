#pragma once
// The page component: the template behind the "RizavBypassWebView" and
// "RizavProxyWebView" views. One component per view, on the UI thread only;
// its browser is built by InitializeCore and destroyed by Teardown, and every
// handler, posted callback and asynchronous step carries the LoadToken of the
// browser instance it belongs to and does nothing once that token is stale.
// The bundle hears everything through the one view event "topNativeEvent".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "modules/module_registry.h"
#include "platform/js_value.h"
#include "platform/webview/webview.h"

namespace vx::views::webview {

using modules::Json;
using platform::webview::Core;
using platform::webview::EngineError;

struct LoadToken {
  std::uint64_t generation = 0;
  std::int32_t revision = 0;
  bool operator==(const LoadToken&) const = default;
};

// The props that decide the page, beside the instance's route.
struct PageSettings {
  std::string uri;
  std::string injected_java_script_before_content_loaded;
  std::string injected_java_script;
  std::int32_t revision = 0;
  bool cache_enabled = true;
  bool injected_java_script_before_content_loaded_for_main_frame_only = true;
  bool shows_horizontal_scroll_indicator = true;
  bool android_release_on_background = false;
  bool operator==(const PageSettings&) const = default;
};

// Reads the props every page component shares; false for any other name.
bool read_page_prop(PageSettings& settings, std::string_view name, const Json& value);

// An http or https address with something after "://" (scheme case ignored).
bool IsHttpUrl(std::string_view address);

// The document-created script of a page: ReactNativeWebView.postMessage that
// reaches the native side from any depth of frames, links and forms kept in
// the one window, and the bundle's before-content-loaded script.
std::string BuildBridgeScript(std::string_view injected_before_content_loaded, bool main_frame_only,
                              std::string_view nested_property, bool value_is_true);

inline constexpr std::string_view kScrollbarScript =
    "(function(){var s=document.createElement('style');s.textContent='::-webkit-scrollbar:horizontal{height:0!important}';"
    "document.documentElement.appendChild(s)})()";

// What a received web message becomes: the "message" event's url, data and
// top-frame flag, or nothing when it is dropped (not a string, a broken
// envelope). Only the top document's messages are unwrapped.
struct PageMessage {
  std::string url;
  std::string data;
  bool is_top_frame = false;
};
std::optional<PageMessage> ReadWebMessage(const std::optional<std::string>& text, std::string_view source, bool top_frame,
                                          std::string_view nested_property, bool marker_is_true);

// The native event's codes that travel as HRESULTs.
inline constexpr std::int32_t kENotImpl = platform::webview::kENotImpl;
inline constexpr std::int32_t kEFail = platform::webview::kEFail;

class PageComponent : public std::enable_shared_from_this<PageComponent> {
 public:
  virtual ~PageComponent();

  // The view's initialisation: weak view, layout, mount, unmount and destroying.
  virtual void Initialize(modules::View& view);
  virtual void Start();
  void Teardown();
  void UpdateLayout();
  bool HandleCommand(std::string_view command, const Json& arguments);
  void set_event_emitter(std::shared_ptr<modules::ViewEventEmitter> emitter) { event_emitter_ = std::move(emitter); }

  void Emit(const LoadToken& token, std::string_view kind, std::string url, std::string_view description,
            std::int32_t code, std::int32_t status_code, bool is_top_frame, std::string_view data, bool did_crash);

  // Observability for tests and diagnostics.
  const LoadToken& load_token() const { return load_token_; }
  bool active() const { return active_; }
  bool initializing() const { return initializing_; }
  bool has_browser() const { return core_ != nullptr; }
  const std::shared_ptr<Core>& core() const { return core_; }
  std::size_t frame_count() const { return frames_.size(); }

 protected:
  PageComponent() = default;

  // What the instances fill in.
  virtual bool route_startable() const = 0;
  virtual std::string browser_arguments() const = 0;
  virtual Result<std::filesystem::path, EngineError> user_data_folder() const = 0;
  virtual std::string_view nested_property() const = 0;
  virtual bool nested_marker_is_true() const = 0;
  // Proxy additions to Teardown: right after the token moves on, and after
  // the browser is released.
  virtual void teardown_after_deactivate() {}
  virtual void teardown_before_clearing_address() {}
  // The instance's initialisation of one browser.
  virtual boost::asio::awaitable<void> InitializeCore(LoadToken token);
  // Starts InitializeCore for `token`, not awaited; a fault that escapes it
  // goes to InitializationFault instead of leaving the view half-made.
  void SpawnInitialization(LoadToken token);
  // The failure report of such a fault (the token still current): the
  // "error" event "WebView2 initialization failed" with E_FAIL, then Teardown.
  virtual void InitializationFault(const LoadToken& token, const std::string& reason);

  bool stale(const LoadToken& token) const { return !active_ || !(load_token_ == token); }
  bool live_view() const { return !component_view_.expired(); }
  boost::asio::any_io_executor ui_executor() const;
  platform::webview::UiContext ui_context() const;
  // Takes a new token and marks the component active and initializing.
  LoadToken take_start_token();
  // The common steps of InitializeCore once the core exists: layout, events,
  // the bridge script, the cache setting, "ready" and the first navigation;
  // errors go to the caller's failure path.
  boost::asio::awaitable<Result<std::monostate, EngineError>> BootstrapCore(LoadToken token, PageSettings snapshot,
                                                                           std::shared_ptr<Core> core,
                                                                           std::function<void()> on_bootstrap_stage);
  void RegisterEvents(const LoadToken& token);

  std::weak_ptr<modules::View> component_view_;
  std::shared_ptr<modules::ViewEventEmitter> event_emitter_;
  PageSettings settings_;
  LoadToken load_token_;
  LoadToken start_token_;
  bool active_ = false;
  bool mounted_ = false;
  bool initializing_ = false;
  std::uint64_t navigation_id_ = 0;
  bool loading_ = false;
  std::string last_navigation_uri_;
  std::shared_ptr<Core> core_;
  std::vector<platform::webview::HandlerToken> core_handlers_;
  float visual_scale_ = 1.0f;

 private:
  struct FrameSubscriptions;
  bool ApplyNavigationPolicy(const LoadToken& token, platform::webview::NavigationStartingArgs& args, bool is_top_frame);
  void RegisterFrame(const LoadToken& token, const std::shared_ptr<platform::webview::Frame>& frame);
  void OnWebMessage(const LoadToken& token, const platform::webview::WebMessageReceivedArgs& args, bool top_frame);
  void RunScript(const LoadToken& token, const std::string& script);
  void ClearCache(const LoadToken& token, bool include_disk_files);

  std::vector<std::shared_ptr<FrameSubscriptions>> frames_;
};

// Registers a page component under `name`: `Props` is the instance's props
// object (a modules::ViewProps that can be copied), `Component` its component.
template <typename Component, typename Props>
modules::ViewComponent page_view_component(std::string name, std::vector<modules::ViewProp> props) {
  modules::ViewComponentHandlers handlers;
  auto component_of = [](modules::View& view) { return std::static_pointer_cast<Component>(view.user_data); };
  handlers.create_props = [](const modules::ViewProps* clone) -> std::shared_ptr<modules::ViewProps> {
    auto created = std::make_shared<Props>();
    if (clone != nullptr) *created = static_cast<const Props&>(*clone);
    return created;
  };
  handlers.update_props = [component_of](modules::View& view, const std::shared_ptr<modules::ViewProps>& props,
                                         const std::shared_ptr<modules::ViewProps>&) {
    if (auto component = component_of(view)) component->UpdateProps(static_cast<const Props&>(*props));
  };
  handlers.update_event_emitter = [component_of](modules::View& view, std::shared_ptr<modules::ViewEventEmitter> emitter) {
    if (auto component = component_of(view)) component->set_event_emitter(std::move(emitter));
  };
  handlers.custom_command = [component_of](modules::View& view, std::string_view command, const Json& arguments) {
    auto component = component_of(view);
    return component != nullptr && component->HandleCommand(command, arguments);
  };
  handlers.initialize = [](modules::View& view) {
    auto component = std::make_shared<Component>();
    component->Initialize(view);
    view.user_data = component;
  };
  return modules::ViewComponent{std::move(name), std::move(props), std::move(handlers)};
}

// The props every page component lists (names and types for the registry).
std::vector<modules::ViewProp> page_view_props(std::vector<modules::ViewProp> extra);

}  // namespace vx::views::webview
