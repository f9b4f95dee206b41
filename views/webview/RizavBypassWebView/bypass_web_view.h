#pragma once
// "RizavBypassWebView": the page component whose traffic follows the
// system's settings, goes through the local HTTP proxy port the bundle names
// (the direct route), or shows nothing.

#include <cstdint>
#include <string>

#include "modules/module_registry.h"
#include "views/webview/page_component.h"

namespace vx::views::webview {

namespace RizavBypassWebView {

enum class RouteKind : std::int32_t { None = 0, Direct = 1, System = 2 };

struct Route {
  RouteKind kind = RouteKind::None;
  std::uint16_t port = 0;
  bool operator==(const Route&) const = default;
  // The quoted proxy arguments for Direct; empty otherwise.
  std::string BrowserArguments() const;
};

Route ResolveRoute(bool enabled, const std::string& routing_mode, std::int32_t direct_proxy_port);

struct Props final : modules::ViewProps {
  PageSettings settings;
  Route route;
  bool enabled = false;
  std::string routing_mode = "blocked";
  std::int32_t direct_proxy_port = 0;
  void set_prop(std::string_view name, const Json& value) override;
};

class Component final : public PageComponent {
 public:
  ~Component() override;
  void UpdateProps(const Props& props);
  const Route& route() const { return route_; }

 protected:
  bool route_startable() const override { return route_.kind != RouteKind::None; }
  std::string browser_arguments() const override { return route_.BrowserArguments(); }
  Result<std::filesystem::path, EngineError> user_data_folder() const override;
  std::string_view nested_property() const override { return "__rizavBypassNestedMessage"; }
  bool nested_marker_is_true() const override { return true; }

 private:
  Route route_;
};

// Adds the view component "RizavBypassWebView".
void RegisterNativeComponent(modules::PackageBuilder& builder);

}  // namespace RizavBypassWebView

modules::PackageProvider makeBypassWebViewPackageProvider();

}  // namespace vx::views::webview
