#include "views/webview/RizavBypassWebView/bypass_web_view.h"

#include "views/webview/profile_folders.h"

namespace vx::views::webview {

namespace RizavBypassWebView {

std::string Route::BrowserArguments() const { return kind == RouteKind::Direct ? direct_proxy_arguments(port) : ""; }

Route ResolveRoute(bool enabled, const std::string& routing_mode, std::int32_t direct_proxy_port) {
  if (!enabled) return Route{};
  if (routing_mode == "system") return Route{RouteKind::System, 0};
  if (routing_mode == "direct" && direct_proxy_port >= 1 && direct_proxy_port <= 65535) {
    return Route{RouteKind::Direct, static_cast<std::uint16_t>(direct_proxy_port)};
  }
  return Route{};
}

void Props::set_prop(std::string_view name, const Json& value) {
  if (!read_page_prop(settings, name, value)) {
    if (name == "enabled") {
      enabled = platform::js_boolean(value);
    } else if (name == "routingMode") {
      routing_mode = platform::js_string(value);
    } else if (name == "directProxyPort") {
      direct_proxy_port = platform::js_int32(value);
    }
  }
  route = ResolveRoute(enabled, routing_mode, direct_proxy_port);
}

Component::~Component() { Teardown(); }

void Component::UpdateProps(const Props& props) {
  if (props.settings == settings_ && props.route == route_) return;
  Teardown();
  settings_ = props.settings;
  route_ = props.route;
  Start();
}

Result<std::filesystem::path, EngineError> Component::user_data_folder() const {
  return page_direct_profile_folder(route_.kind == RouteKind::Direct ? route_.port : 0);
}

void RegisterNativeComponent(modules::PackageBuilder& builder) {
  builder.add_view_component(page_view_component<Component, Props>(
      "RizavBypassWebView", page_view_props({{"routingMode", "string"}, {"directProxyPort", "number"}})));
}

}  // namespace RizavBypassWebView

modules::PackageProvider makeBypassWebViewPackageProvider() {
  return [](modules::PackageBuilder& builder) { RizavBypassWebView::RegisterNativeComponent(builder); };
}

}  // namespace vx::views::webview
