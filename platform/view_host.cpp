/*
 * Keeps one HostView per view tag and runs requests against it. ViewHost::handle posts each
 * request to the UI thread, where State::run creates the view or looks it up by tag and turns the
 * operation into calls to the component's handlers and the view's listeners. Events take the other
 * way: a component calls its HostEmitter, which passes the tag and payload to the shared sink. The
 * view map is touched on the UI thread alone, so it has no lock, and teardown has to run there
 * before that thread stops.
 */
#include "platform/view_host.h"

#include <map>
#include <string>
#include <utility>

#include "common/exception_text.h"
#include "common/log.h"

namespace vx::platform {

namespace {

using modules::LayoutMetrics;
using modules::View;
using modules::ViewEventToken;

constexpr std::string_view kLogTarget = "view_host";
// These codes reach the bundle as the code of a rejected request, so scripts can compare them.
constexpr std::string_view kViewNotFound = "E_VIEW_NOT_FOUND";
constexpr std::string_view kViewFailed = "E_VIEW_FAILED";

// The host's side of a view: it holds the listeners a component adds and decides when they fire.
// State keeps it in a shared_ptr; the UiThread is a plain reference and must outlive it.
class HostView final : public View {
 public:
  HostView(std::int64_t tag, UiThread& ui) : tag_(tag), ui_(ui) {}

  std::int64_t tag() const override { return tag_; }
  const LayoutMetrics& layout_metrics() const override { return metrics_; }
  bool post_to_ui(std::function<void()> task) override { return ui_.post(std::move(task)); }
  boost::asio::any_io_executor ui_executor() override { return ui_.executor(); }
  std::function<bool(std::function<void()>)> ui_dispatcher() override { return ui_.dispatcher(); }

  ViewEventToken on_mounted(std::function<void(View&)> handler) override { return add(mounted_, std::move(handler)); }
  ViewEventToken on_unmounted(std::function<void(View&)> handler) override {
    return add(unmounted_, std::move(handler));
  }
  ViewEventToken on_destroying(std::function<void(View&)> handler) override {
    return add(destroying_, std::move(handler));
  }
  ViewEventToken on_layout_metrics_changed(
      std::function<void(View&, const LayoutMetrics&, const LayoutMetrics&)> handler) override {
    // All four listener lists draw from one counter, so a token names one listener across them and
    // revoke can search every list without knowing the kind. The first token is 1, and revoking an
    // unknown token does nothing.
    auto token = ++next_token_;
    layout_handlers_.emplace_back(token, std::move(handler));
    return token;
  }
  void revoke(ViewEventToken token) override {
    for (auto* list : {&mounted_, &unmounted_, &destroying_}) std::erase_if(*list, [&](auto& e) { return e.first == token; });
    std::erase_if(layout_handlers_, [&](auto& e) { return e.first == token; });
  }

  void fire(std::vector<std::pair<ViewEventToken, std::function<void(View&)>>>& list) {
    // A handler may revoke itself or others: run a copy.
    auto handlers = list;
    // Because the copy is walked, a listener revoked by an earlier one still runs this time, and
    // one added meanwhile waits for the next event.
    for (auto& [token, handler] : handlers) handler(*this);
  }
  void mount() {
    // A repeated mount is ignored, so listeners see mounted and unmounted strictly in turn. The
    // flag changes before they run, so a nested call returns here as well.
    if (mounted) return;
    mounted = true;
    fire(mounted_);
  }
  void unmount() {
    if (!mounted) return;
    mounted = false;
    fire(unmounted_);
  }
  void destroying() { fire(destroying_); }
  void layout(const LayoutMetrics& metrics) {
    // Equal metrics fire nothing. That includes a first layout that equals the default-constructed
    // metrics.
    if (metrics == metrics_) return;
    // The new metrics are stored before the listeners run, so layout_metrics() already agrees with
    // the first metrics argument; the second one is the previous value.
    auto before = std::exchange(metrics_, metrics);
    auto handlers = layout_handlers_;
    for (auto& [token, handler] : handlers) handler(*this, metrics_, before);
  }

  // Points into State::components, which is filled in the ViewHost constructor and not changed
  // afterwards, so the address stays good for the view's life.
  const modules::ViewComponent* component = nullptr;
  std::shared_ptr<modules::ViewProps> props;
  bool mounted = false;

 private:
  ViewEventToken add(std::vector<std::pair<ViewEventToken, std::function<void(View&)>>>& list,
                     std::function<void(View&)> handler) {
    auto token = ++next_token_;
    list.emplace_back(token, std::move(handler));
    return token;
  }

  std::int64_t tag_;
  UiThread& ui_;
  LayoutMetrics metrics_;
  ViewEventToken next_token_ = 0;
  std::vector<std::pair<ViewEventToken, std::function<void(View&)>>> mounted_, unmounted_, destroying_;
  std::vector<std::pair<ViewEventToken, std::function<void(View&, const LayoutMetrics&, const LayoutMetrics&)>>>
      layout_handlers_;
};

// Carries a component's events out under its view's tag. It holds a copy of the sink and no view,
// so a component may keep it longer than the view exists. Without a sink, events are dropped.
class HostEmitter final : public modules::ViewEventEmitter {
 public:
  HostEmitter(std::int64_t tag, ViewEventSink sink) : tag_(tag), sink_(std::move(sink)) {}
  void dispatch_event(std::string_view name, Json payload) override {
    if (sink_) sink_(tag_, name, payload);
  }

 private:
  std::int64_t tag_;
  ViewEventSink sink_;
};

Error not_found(std::string message) { return make_error(std::string(kViewNotFound), std::move(message)); }

}  // namespace

// Held by shared_ptr, so that tasks posted to the UI thread own the state they work on.
struct ViewHost::State {
  std::vector<modules::ViewComponent> components;
  ViewEventSink sink;
  // UI thread only.
  std::map<std::int64_t, std::shared_ptr<HostView>> views;

  // A linear search by exact, case-sensitive name; with duplicate names the first registered
  // component wins.
  const modules::ViewComponent* find(std::string_view name) const {
    for (const auto& component : components) {
      if (component.name == name) return &component;
    }
    return nullptr;
  }

  static void set_props(modules::ViewProps& props, const Json& values) {
    for (const auto& [name, value] : values.items()) props.set_prop(name, value);
  }

  Result<Json> create(UiThread& ui, const BridgeRequest& request) {
    const auto* component = find(request.module);
    if (component == nullptr) return not_found("no view component '" + request.module + "' is registered");
    if (views.contains(request.view_tag)) {
      return make_error(std::string(modules::kBadMessage), "view tag " + std::to_string(request.view_tag) + " is in use");
    }
    // The handlers run in a fixed order: initialize, then the emitter, then the props. A component
    // may therefore set up user_data in initialize and rely on it in the later ones. Each handler
    // is optional.
    const auto& handlers = component->handlers;
    auto view = std::make_shared<HostView>(request.view_tag, ui);
    view->component = component;
    views.emplace(request.view_tag, view);
    if (handlers.initialize) handlers.initialize(*view);
    if (handlers.update_event_emitter) handlers.update_event_emitter(*view, std::make_shared<HostEmitter>(request.view_tag, sink));
    if (handlers.create_props) {
      auto props = handlers.create_props(nullptr);
      if (props) set_props(*props, *request.props);
      view->props = props;
      // A null old value marks the first props of a view; update passes the previous ones instead.
      if (handlers.update_props) handlers.update_props(*view, props, nullptr);
    }
    return Json(nullptr);
  }

  Result<Json> update(HostView& view, const BridgeRequest& request) {
    const auto& handlers = view.component->handlers;
    if (!handlers.create_props) return Json(nullptr);
    // The component gets the current props to clone and the request's values are laid over the
    // clone. With {"a":1,"b":"x"} held and {"b":null,"c":[1]} sent, a component that copies
    // everything ends with {"a":1,"b":null,"c":[1]}; null is a value here, not a removal.
    auto props = handlers.create_props(view.props.get());
    if (props) set_props(*props, *request.props);
    // The view holds the new props before the handler runs, while the local keeps the old ones
    // alive for comparison.
    auto old = std::exchange(view.props, props);
    if (handlers.update_props) handlers.update_props(view, props, old);
    return Json(nullptr);
  }

  // A mounted view is unmounted first, so destroying listeners see it unmounted. The caller must
  // own the pointer it passes: a reference into the map would dangle after the erase.
  void destroy(const std::shared_ptr<HostView>& view) {
    view->unmount();
    view->destroying();
    views.erase(view->tag());
    // The component goes with the last reference to it; pending work it
    // posted holds it weakly.
    view->user_data.reset();
  }

  Result<Json> run(UiThread& ui, const BridgeRequest& request) {
    // Create comes before the lookup, since its tag must not exist yet; every other operation
    // needs an existing view.
    if (request.view_operation == ViewOperation::kCreate) return create(ui, request);
    auto found = views.find(request.view_tag);
    if (found == views.end()) return not_found("no view has tag " + std::to_string(request.view_tag));
    // A copy of the pointer, which keeps the view alive through a destroy that takes it out of the
    // map.
    auto view = found->second;
    switch (request.view_operation) {
      case ViewOperation::kUpdate:
        return update(*view, request);
      case ViewOperation::kMount:
        view->mount();
        return Json(nullptr);
      case ViewOperation::kUnmount:
        view->unmount();
        return Json(nullptr);
      case ViewOperation::kLayout:
        view->layout(request.layout);
        return Json(nullptr);
      case ViewOperation::kCommand: {
        const auto& handlers = view->component->handlers;
        // A component without a command handler reports handled as false, the same answer as for a
        // command it does not know; neither is an error.
        bool handled = handlers.custom_command && handlers.custom_command(*view, request.method, *request.arguments);
        return Json{{"handled", handled}};
      }
      case ViewOperation::kDestroy:
        destroy(view);
        return Json(nullptr);
      case ViewOperation::kCreate:
        break;
    }
    return Json(nullptr);
  }
};

ViewHost::ViewHost(std::vector<modules::ViewComponent> components, ViewEventSink sink)
    : state_(std::make_shared<State>()) {
  state_->components = std::move(components);
  state_->sink = std::move(sink);
}

ViewHost::~ViewHost() {
  // Views go first, because their handlers need a UI thread that still runs.
  destroy_all();
  ui_.stop();
}

void ViewHost::handle(BridgeRequest request, std::function<void(Result<Json>)> settle) {
  // settle is copied into the task rather than moved, because a refused post still has to answer
  // through it below, on the caller's thread.
  auto posted = ui_.post([this, state = state_, request = std::move(request), settle] {
    Result<Json> outcome = Json(nullptr);
    try {
      outcome = state->run(ui_, request);
    } catch (...) {
      // Whatever a handler throws, the request is answered.
      const std::string reason = exception_text(std::current_exception(), "an exception that is not a standard one");
      log::warn(kLogTarget, "a view component failed", {{"reason", reason}});
      outcome = make_error(std::string(kViewFailed), "view component failed: " + reason);
    }
    settle(std::move(outcome));
  });
  if (!posted) settle(make_error(std::string(modules::kModuleUnavailable), "the UI thread is stopping"));
}

void ViewHost::destroy_all() {
  ui_.run_and_wait([state = state_] {
    // destroy erases from the map, so the loop walks a copy. The catch is inside the loop: one
    // failing component does not keep the remaining views from being destroyed.
    auto views = state->views;
    for (auto& [tag, view] : views) {
      try {
        state->destroy(view);
      } catch (...) {
        log::warn(kLogTarget, "a view component failed while it was destroyed",
                  {{"reason", exception_text(std::current_exception(), "an exception that is not a standard one")}});
      }
    }
  });
}

}  // namespace vx::platform
