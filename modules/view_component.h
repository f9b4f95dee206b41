#pragma once
// What a view component is to the host: a set of handlers the host calls for
// each view of that component (props, event emitter, commands, the view's
// initialisation) and the view object those handlers are given. The host
// creates, mounts, lays out, unmounts and destroys views as the bundle asks;
// everything here is called on the host's UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "modules/native_module.h"

namespace vx::modules {

struct LayoutMetrics {
  double x = 0;  // device-independent units
  double y = 0;
  double width = 0;
  double height = 0;
  float point_scale_factor = 1.0f;
  bool operator==(const LayoutMetrics&) const = default;
};

// Sends one view event ("top..." names) with its payload to the bundle.
class ViewEventEmitter {
 public:
  virtual ~ViewEventEmitter() = default;
  virtual void dispatch_event(std::string_view name, Json payload) = 0;
};

// The props object of one component: the host creates one per update (cloned
// from the previous one) and sets the changed props on it by name.
class ViewProps {
 public:
  virtual ~ViewProps() = default;
  virtual void set_prop(std::string_view name, const Json& value) = 0;
};

using ViewEventToken = std::uint64_t;

// One view, as its component sees it. Lives from the bundle's create to its
// destroy; components hold it weakly (weak_from_this).
class View : public std::enable_shared_from_this<View> {
 public:
  virtual ~View() = default;
  virtual std::int64_t tag() const = 0;
  virtual const LayoutMetrics& layout_metrics() const = 0;
  // The UI thread: posted tasks run there, coroutines are spawned on it.
  virtual bool post_to_ui(std::function<void()> task) = 0;
  virtual boost::asio::any_io_executor ui_executor() = 0;
  // A dispatcher that may outlive the view and the UI thread (it refuses once
  // the thread is gone): for timers and workers that post back.
  virtual std::function<bool(std::function<void()>)> ui_dispatcher() = 0;

  virtual ViewEventToken on_mounted(std::function<void(View&)> handler) = 0;
  virtual ViewEventToken on_unmounted(std::function<void(View&)> handler) = 0;
  virtual ViewEventToken on_destroying(std::function<void(View&)> handler) = 0;
  virtual ViewEventToken on_layout_metrics_changed(
      std::function<void(View&, const LayoutMetrics& now, const LayoutMetrics& before)> handler) = 0;
  virtual void revoke(ViewEventToken token) = 0;

  // The component's object for this view, set by the initializer.
  std::shared_ptr<void> user_data;
};

struct ViewComponentHandlers {
  // New props, cloned from `clone_from` when given (the view's current props).
  std::function<std::shared_ptr<ViewProps>(const ViewProps* clone_from)> create_props;
  std::function<void(View&, const std::shared_ptr<ViewProps>& props, const std::shared_ptr<ViewProps>& old_props)>
      update_props;
  std::function<void(View&, std::shared_ptr<ViewEventEmitter>)> update_event_emitter;
  // True when the command was recognised (handled), whatever it did.
  std::function<bool(View&, std::string_view command, const Json& arguments)> custom_command;
  // Runs once when the view is created, before its first props.
  std::function<void(View&)> initialize;
};

}  // namespace vx::modules
