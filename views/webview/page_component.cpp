/*
 * Runs one embedded browser page behind a view and reports everything it does as "topNativeEvent"
 * events. Mounting the view leads through Start, a task posted to the UI side, InitializeCore and
 * BootstrapCore to the first navigation, and unmounting leads to Teardown. A LoadToken, made of a
 * generation and a revision, travels with this work; starting and tearing down both raise the
 * generation, so work left over from an earlier load carries a token that no longer matches. The
 * browser handlers share the navigation id, the loading flag and the core, and hold the component
 * only weakly. Messages from the page pass through ReadWebMessage before they are emitted.
 */
#include "views/webview/page_component.h"


#include "common/json_reader.h"
#include "common/log.h"
#include "platform/ui_thread.h"

namespace vx::views::webview {

namespace asio = boost::asio;
using platform::webview::DownloadStartingArgs;
using platform::webview::EngineResult;
using platform::webview::Environment;
using platform::webview::Frame;
using platform::webview::NavigationCompletedArgs;
using platform::webview::NavigationStartingArgs;
using platform::webview::NewWindowRequestedArgs;
using platform::webview::ProcessFailedKind;
using platform::webview::WebMessageReceivedArgs;
using platform::webview::WebResourceResponseReceivedArgs;

namespace {

constexpr std::string_view kLogTarget = "page_component";

// The fixed bridge script; "__PROPERTY__" and "__VALUE__" are replaced by the
// instance's nested-message property and its marker.
constexpr std::string_view kBridgeScript = R"JS((function () {
  window.ReactNativeWebView = {
    postMessage: function (data) {
      if (window !== window.top && window.parent !== window.top) {
        var envelope = { data: String(data), url: String(window.location.href) };
        envelope.__PROPERTY__ = __VALUE__;
        window.top.postMessage(envelope, '*');
        return;
      }
      window.chrome.webview.postMessage(String(data));
    }
  };
  if (window === window.top) {
    window.addEventListener('message', function (event) {
      var message = event.data;
      if (event.source === window || !message || message.__PROPERTY__ !== __VALUE__) return;
      if (typeof message.data !== 'string' || typeof message.url !== 'string') return;
      window.chrome.webview.postMessage(JSON.stringify(message));
    });
  }
  document.addEventListener('click', function (event) {
    var node = event.target;
    var link = node && typeof node.closest === 'function' ? node.closest('a[target]') : null;
    if (link && link.getAttribute('target') && link.getAttribute('target') !== '_self') link.setAttribute('target', '_self');
  }, true);
  document.addEventListener('submit', function (event) {
    var form = event.target;
    if (form && form.getAttribute && form.getAttribute('target')) form.setAttribute('target', '_self');
  }, true);
  if (typeof HTMLFormElement !== 'undefined') {
    var submit = HTMLFormElement.prototype.submit;
    HTMLFormElement.prototype.submit = function () {
      this.target = '_self';
      return submit.apply(this, arguments);
    };
  }
  window.open = function (url) {
    if (url === undefined || url === null || String(url) === '') return null;
    window.location.assign(String(url));
    return window;
  };
})();
)JS";

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, because an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

bool IsHttpUrl(std::string_view address) {
  auto separator = address.find("://");
  if (separator == std::string_view::npos || separator + 3 >= address.size()) return false;
  std::string scheme(address.substr(0, separator));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme == "http" || scheme == "https";
}

// With the property "p", the template's assignment becomes envelope.p = "p", or envelope.p = true
// when value_is_true is set. ReadWebMessage must be given the same pair to recognise the envelope.
// The property is pasted after a dot and between quotes without escaping, so it has to be a plain
// JavaScript identifier.
std::string BuildBridgeScript(std::string_view injected_before_content_loaded, bool main_frame_only,
                              std::string_view nested_property, bool value_is_true) {
  std::string script(kBridgeScript);
  // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on "literal" + std::string.
  std::string value;
  if (value_is_true) {
    value = "true";
  } else {
    value.reserve(nested_property.size() + 2);
    value.push_back('"');
    value.append(nested_property);
    value.push_back('"');
  }
  replace_all(script, "__PROPERTY__", nested_property);
  replace_all(script, "__VALUE__", value);
  // The injected text is appended after the replacements, so a placeholder name occurring in it
  // stays untouched. The braces keep its let and const declarations out of the global scope, and
  // the newline before the closing brace stops a trailing // comment from swallowing that brace.
  if (!injected_before_content_loaded.empty()) {
    script += main_frame_only ? "if (window === window.top) {\n" : "{\n";
    script += injected_before_content_loaded;
    script += "\n}\n";
  }
  return script;
}

// Returns true only when the name was recognised and stored. For other names the settings stay
// unchanged and the caller learns that the property is still unhandled.
bool read_page_prop(PageSettings& settings, std::string_view name, const Json& value) {
  using platform::js_boolean;
  using platform::js_int32;
  using platform::js_string;
  // The three flags whose null reads as their default.
  auto flag = [&](bool fallback) { return value.is_null() ? fallback : js_boolean(value); };
  if (name == "uri") {
    settings.uri = js_string(value);
  } else if (name == "revision") {
    settings.revision = js_int32(value);
  } else if (name == "cacheEnabled") {
    settings.cache_enabled = flag(true);
  } else if (name == "injectedJavaScriptBeforeContentLoaded") {
    settings.injected_java_script_before_content_loaded = js_string(value);
  } else if (name == "injectedJavaScriptBeforeContentLoadedForMainFrameOnly") {
    settings.injected_java_script_before_content_loaded_for_main_frame_only = flag(true);
  } else if (name == "injectedJavaScript") {
    settings.injected_java_script = js_string(value);
  } else if (name == "androidReleaseOnBackground") {
    settings.android_release_on_background = flag(false);
  } else if (name == "showsHorizontalScrollIndicator") {
    settings.shows_horizontal_scroll_indicator = flag(true);
  } else {
    return false;
  }
  return true;
}

// Takes the extra properties by value so that they can be moved out. They follow the common ones
// in their given order, and duplicate names are not filtered.
std::vector<modules::ViewProp> page_view_props(std::vector<modules::ViewProp> extra) {
  std::vector<modules::ViewProp> props{{"uri", "string"},
                                       {"revision", "number"},
                                       {"enabled", "boolean"},
                                       {"cacheEnabled", "boolean"},
                                       {"injectedJavaScriptBeforeContentLoaded", "string"},
                                       {"injectedJavaScriptBeforeContentLoadedForMainFrameOnly", "boolean"},
                                       {"injectedJavaScript", "string"},
                                       {"androidReleaseOnBackground", "boolean"},
                                       {"showsHorizontalScrollIndicator", "boolean"}};
  for (auto& prop : extra) props.push_back(std::move(prop));
  return props;
}

// One child frame's subscriptions; releasing the record revokes both.
struct PageComponent::FrameSubscriptions {
  // Weak, so that a record kept in frames_ does not prolong the life of the browser's frame. If
  // the frame has already gone, there is nothing left to revoke.
  std::weak_ptr<Frame> frame;
  std::uint64_t message_token = 0;
  std::uint64_t destroyed_token = 0;
  ~FrameSubscriptions() {
    if (auto live = frame.lock()) {
      live->remove_handler(destroyed_token);
      live->remove_handler(message_token);
    }
  }
};

PageComponent::~PageComponent() { Teardown(); }

// Yields an empty executor once the view has gone, so a caller must not assume that the result can
// run work.
asio::any_io_executor PageComponent::ui_executor() const {
  auto view = component_view_.lock();
  return view ? view->ui_executor() : asio::any_io_executor();
}

platform::webview::UiContext PageComponent::ui_context() const {
  auto view = component_view_.lock();
  // Without a view the dispatcher returns false and never runs the function it is given.
  if (!view) return {asio::any_io_executor(), [](std::function<void()>) { return false; }};
  return {view->ui_executor(), view->ui_dispatcher()};
}

// Connects the component to its view's life cycle. The component must already be owned by a
// shared_ptr, otherwise weak_from_this is empty and none of these handlers would do anything.
void PageComponent::Initialize(modules::View& view) {
  component_view_ = view.weak_from_this();
  std::weak_ptr<PageComponent> weak = weak_from_this();
  view.on_layout_metrics_changed([weak](modules::View&, const modules::LayoutMetrics&, const modules::LayoutMetrics&) {
    if (auto self = weak.lock()) self->UpdateLayout();
  });
  view.on_mounted([weak](modules::View&) {
    if (auto self = weak.lock()) {
      // Set before Start, which returns at once while the component is not mounted.
      self->mounted_ = true;
      self->Start();
    }
  });
  // The same handler serves unmounting and destruction, so Teardown can run twice for one view and
  // has to tolerate being repeated.
  auto unmounted = [weak](modules::View&) {
    if (auto self = weak.lock()) {
      self->mounted_ = false;
      self->Teardown();
    }
  };
  view.on_unmounted(unmounted);
  view.on_destroying(unmounted);
}

// With generation 4 and revision 7 this yields {5, 7} and stores it in both token fields. Teardown
// raises only load_token_, to 6, so a later difference between the two fields tells HandleCommand
// that the started load is over.
LoadToken PageComponent::take_start_token() {
  LoadToken token{load_token_.generation + 1, settings_.revision};
  load_token_ = token;
  start_token_ = token;
  active_ = true;
  initializing_ = true;
  return token;
}

void PageComponent::Start() {
  // At most one load exists at a time: initializing_ blocks a second start while the first is
  // pending, and core_ blocks it once the browser is open. An empty address is no error here; the
  // start simply does not happen.
  if (!mounted_ || !route_startable() || settings_.uri.empty() || initializing_ || core_ || !live_view()) return;
  auto token = take_start_token();
  auto view = component_view_.lock();
  std::weak_ptr<PageComponent> weak = weak_from_this();
  view->post_to_ui([weak, token] {
    auto self = weak.lock();
    // The component may have been torn down, or even started anew, between the post and this
    // moment. Comparing the whole token lets only the task of the latest start go on.
    if (!self || !self->active_ || !(self->load_token_ == token)) return;
    self->SpawnInitialization(token);
  });
}

// Launches the coroutine and routes a failure reported for it to InitializationFault, unless the
// load has been superseded meanwhile.
void PageComponent::SpawnInitialization(LoadToken token) {
  std::weak_ptr<PageComponent> weak = weak_from_this();
  platform::spawn_reporting(ui_executor(), InitializeCore(token), [weak, token](const std::string& reason) {
    auto self = weak.lock();
    if (self && !self->stale(token)) self->InitializationFault(token, reason);
  });
}

void PageComponent::InitializationFault(const LoadToken& token, const std::string& reason) {
  log::warn(kLogTarget, "web view initialisation failed", {{"reason", reason}});
  // Emitted before Teardown, because Teardown clears active_ and raises the generation, and either
  // one makes Emit drop the event.
  Emit(token, "error", "", "WebView2 initialization failed", kEFail, 0, true, "", false);
  Teardown();
}

namespace {

// Turns the callback-style call into something a coroutine can await. The two character pointers
// are captured as they are, so the text must outlive the call; the callers here pass string
// literals.
asio::awaitable<EngineResult<std::string>> devtools(const std::shared_ptr<Core>& core, const char* method,
                                                    const char* parameters) {
  return platform::webview::engine_await<std::string>([core, method, parameters](auto done) {
    core->call_devtools_protocol_method(method, parameters, std::move(done));
  });
}

}  // namespace

// Brings a freshly opened core to its first navigation. A failed step returns its error for the
// caller to report, whereas a load that went stale returns success, so that an abandoned load
// produces no error event.
asio::awaitable<Result<std::monostate, EngineError>> PageComponent::BootstrapCore(LoadToken token, PageSettings snapshot,
                                                                                std::shared_ptr<Core> core,
                                                                                std::function<void()> on_bootstrap_stage) {
  using Outcome = Result<std::monostate, EngineError>;
  core_ = core;
  // The control and its core are one here: the view's layout reaches the
  // page once the core is stored, before anything is loaded.
  UpdateLayout();
  // Needs core_ to be set, since it dereferences it, and comes before navigate so that the events
  // of the first navigation are caught.
  RegisterEvents(token);
  if (on_bootstrap_stage) on_bootstrap_stage();
  const std::string script =
      BuildBridgeScript(snapshot.injected_java_script_before_content_loaded,
                        snapshot.injected_java_script_before_content_loaded_for_main_frame_only, nested_property(),
                        nested_marker_is_true());
  auto adding = platform::webview::add_document_script(core, script);
  auto added = co_await std::move(adding);
  if (!added.ok()) co_return Outcome(added.error());
  // Each co_await lets other work run, including Teardown, which closes this core. The check
  // therefore follows every wait before the core is used again.
  if (stale(token)) co_return std::monostate{};
  auto enabling = devtools(core, "Network.enable", "{}");
  auto enabled = co_await std::move(enabling);
  if (!enabled.ok()) co_return Outcome(enabled.error());
  if (stale(token)) co_return std::monostate{};
  // The setting is inverted on the way: cache_enabled true sends cacheDisabled false.
  auto caching = devtools(core, "Network.setCacheDisabled",
                          snapshot.cache_enabled ? R"({"cacheDisabled":false})" : R"({"cacheDisabled":true})");
  auto cached = co_await std::move(caching);
  if (!cached.ok()) co_return Outcome(cached.error());
  if (stale(token)) co_return std::monostate{};
  // Cleared before "ready" is emitted, because HandleCommand ignores commands while initializing_
  // is set and a listener may answer "ready" with one.
  initializing_ = false;
  Emit(token, "ready", "", "", 0, 0, true, "", false);
  // An error returned here means that the navigation was refused at once. Failures that arise
  // later arrive through the navigation completed handler.
  auto navigated = core->navigate(snapshot.uri);
  if (!navigated.ok()) co_return Outcome(navigated.error());
  co_return std::monostate{};
}

asio::awaitable<void> PageComponent::InitializeCore(LoadToken token) {
  // Keeps the component alive while the coroutine is suspended, since the code after each wait
  // uses its members.
  auto self = shared_from_this();
  // A copy, so that property changes arriving during the waits cannot mix old and new values
  // within one load.
  const PageSettings snapshot = settings_;
  if (!IsHttpUrl(snapshot.uri)) {
    Emit(token, "error", "", "Only HTTP and HTTPS sources are supported", -1, 0, true, "", false);
    Teardown();
    co_return;
  }
  // Reports and then tears down, but only for the current load. It may hold the token by reference
  // because coroutine parameters live in the coroutine's frame.
  auto fail = [this, &token](const EngineError& error) {
    if (stale(token)) return;
    log::warn(kLogTarget, "web view initialisation failed", {{"reason", error.message}});
    Emit(token, "error", "", "WebView2 initialization failed", error.hresult, 0, true, "", false);
    Teardown();
  };
  // The island and its view: headless, only the view's presence matters.
  if (!live_view()) {
    Teardown();
    co_return;
  }
  const std::string arguments = browser_arguments();
  auto folder = user_data_folder();
  if (!folder.ok()) co_return fail(folder.error());
  const auto ui = ui_context();
  auto opening = platform::webview::open_environment(ui, *folder, arguments);
  auto environment = co_await std::move(opening);
  // Staleness is tested before the result, so an environment error that belongs to an abandoned
  // load goes unreported.
  if (stale(token)) co_return;
  if (!environment.ok()) co_return fail(environment.error());
  auto environment_value = *environment;
  auto creating = platform::webview::open_core(environment_value);
  auto core = co_await std::move(creating);
  if (stale(token)) {
    // This core was never stored in core_, so the Teardown that made the load stale could not
    // close it. It has to be closed here.
    if (core.ok()) (*core)->close();
    co_return;
  }
  if (!core.ok()) co_return fail(core.error());
  auto core_value = *core;
  auto bootstrapping = BootstrapCore(token, snapshot, core_value, nullptr);
  auto booted = co_await std::move(bootstrapping);
  // BootstrapCore has stored the core in core_ by now, so the Teardown inside fail also closes it.
  if (!booted.ok()) fail(booted.error());
}

// Runs on every layout change and once from BootstrapCore. Before a core exists only the scale is
// kept, and the later call hands over the bounds.
void PageComponent::UpdateLayout() {
  auto view = component_view_.lock();
  if (!view) return;
  const auto& metrics = view->layout_metrics();
  visual_scale_ = metrics.point_scale_factor;
  if (core_) core_->set_bounds(metrics.width, metrics.height, metrics.point_scale_factor);
}

// Ends the current load and may be called in any state, even with no browser open. Each call
// raises the generation, so it also cancels a start that is still waiting in the UI queue.
void PageComponent::Teardown() {
  active_ = false;
  initializing_ = false;
  load_token_.generation += 1;
  navigation_id_ = 0;
  loading_ = false;
  // This hook runs while core_ is still set but the component is already inactive. Its counterpart
  // further down runs after the core has gone, with last_navigation_uri_ still readable.
  teardown_after_deactivate();
  if (core_) {
    // Handlers and frame subscriptions are removed before stop and close, so that the events those
    // calls may raise do not come back into the component.
    for (auto token : core_handlers_) core_->remove_handler(token);
  }
  core_handlers_.clear();
  frames_.clear();
  if (core_) {
    (void)core_->stop();
    core_->close();
    core_.reset();
  }
  teardown_before_clearing_address();
  last_navigation_uri_.clear();
}

// The single exit for events. It drops those whose token is not the current one, so many handlers
// call it without checking staleness themselves.
void PageComponent::Emit(const LoadToken& token, std::string_view kind, std::string url, std::string_view description,
                         std::int32_t code, std::int32_t status_code, bool is_top_frame, std::string_view data,
                         bool did_crash) {
  if (!active_ || !(token == load_token_) || !event_emitter_) return;
  // An empty url stands for the current page: the core's source, or the configured address while
  // no core exists yet.
  if (url.empty()) url = core_ ? core_->source() : settings_.uri;
  Json event{{"kind", kind},
             {"revision", token.revision},
             {"url", url},
             {"title", core_ ? core_->document_title() : std::string()},
             {"loading", loading_},
             {"canGoBack", core_ ? core_->can_go_back() : false},
             {"canGoForward", core_ ? core_->can_go_forward() : false},
             {"isTopFrame", is_top_frame},
             {"data", data},
             {"code", code},
             {"statusCode", status_code},
             {"description", description},
             {"didCrash", did_crash}};
  event_emitter_->dispatch_event("topNativeEvent", std::move(event));
}

// Returns true when the navigation was cancelled and false when it may proceed. For example,
// "about:blank" is allowed in a child frame, but in the top frame it is cancelled and reported as
// "externalNavigation".
bool PageComponent::ApplyNavigationPolicy(const LoadToken& token, NavigationStartingArgs& args, bool is_top_frame) {
  if (!active_ || !(token == load_token_)) {
    args.cancel = true;
    return true;
  }
  if (IsHttpUrl(args.uri)) return false;
  if (!is_top_frame && (args.uri == "about:blank" || args.uri == "about:srcdoc" || args.uri.starts_with("blob:") ||
                        args.uri.starts_with("data:"))) {
    return false;
  }
  args.cancel = true;
  if (is_top_frame) {
    // The flag is cleared before emitting so that "loadEnd" itself carries loading as false. It is
    // sent only if a load was under way, which pairs it with the earlier "loadStart".
    bool was_loading = loading_;
    navigation_id_ = 0;
    loading_ = false;
    if (was_loading) Emit(token, "loadEnd", "", "", 0, 0, true, "", false);
  }
  Emit(token, "externalNavigation", args.uri, "", 0, 0, is_top_frame, "", false);
  return true;
}

// Registers the browser callbacks and records their tokens in core_handlers_, from which Teardown
// removes them. Each callback holds its own copy of the load token.
void PageComponent::RegisterEvents(const LoadToken& token) {
  std::weak_ptr<PageComponent> weak = weak_from_this();
  auto& core = *core_;
  auto add = [this](platform::webview::HandlerToken handler) { core_handlers_.push_back(handler); };
  add(core.on_navigation_starting([weak, token](NavigationStartingArgs& args) {
    auto self = weak.lock();
    if (!self) {
      // With the component gone nobody can apply the policy, so the navigation is stopped rather
      // than let through.
      args.cancel = true;
      return;
    }
    if (self->ApplyNavigationPolicy(token, args, true)) return;
    self->navigation_id_ = args.navigation_id;
    self->loading_ = true;
    self->last_navigation_uri_ = args.uri;
    self->Emit(token, "loadStart", args.uri, "", 0, 0, true, "", false);
  }));
  add(core.on_navigation_completed([weak, token](const NavigationCompletedArgs& args) {
    auto self = weak.lock();
    // Only the navigation started last may finish the load. If 5 starts and then 6, the completion
    // of 5 is ignored; an id of 0 means that the load was stopped or cancelled.
    if (!self || self->stale(token) || args.navigation_id != self->navigation_id_ || self->navigation_id_ == 0 ||
        !self->loading_) {
      return;
    }
    self->loading_ = false;
    if (args.is_success) {
      // A completion with status 404 therefore gives "httpError", "loadEnd" and "navigation",
      // without a "load" event.
      if (args.http_status_code >= 400) {
        self->Emit(token, "httpError", self->last_navigation_uri_, "HTTP request failed", 0, args.http_status_code, true,
                   "", false);
      } else {
        self->Emit(token, "load", "", "", 0, 0, true, "", false);
      }
    } else {
      self->Emit(token, "error", self->last_navigation_uri_, "WebView2 navigation failed",
                 static_cast<std::int32_t>(args.web_error_status), 0, true, "", false);
    }
    self->Emit(token, "loadEnd", "", "", 0, 0, true, "", false);
    self->Emit(token, "navigation", "", "", 0, 0, true, "", false);
  }));
  add(core.on_dom_content_loaded([weak, token](std::uint64_t navigation_id) {
    auto self = weak.lock();
    if (!self || self->stale(token) || navigation_id != self->navigation_id_ || navigation_id == 0) return;
    // These settings are read live rather than from the load's snapshot, so a change made after
    // the start still takes effect here.
    if (!self->settings_.shows_horizontal_scroll_indicator) self->RunScript(token, std::string(kScrollbarScript));
    if (!self->settings_.injected_java_script.empty()) self->RunScript(token, self->settings_.injected_java_script);
  }));
  auto navigation_event = [weak, token] {
    if (auto self = weak.lock()) self->Emit(token, "navigation", "", "", 0, 0, true, "", false);
  };
  add(core.on_source_changed(navigation_event));
  add(core.on_document_title_changed(navigation_event));
  add(core.on_history_changed(navigation_event));
  add(core.on_web_message_received([weak, token](const WebMessageReceivedArgs& args) {
    if (auto self = weak.lock()) self->OnWebMessage(token, args, true);
  }));
  add(core.on_frame_created([weak, token](const std::shared_ptr<Frame>& frame) {
    auto self = weak.lock();
    if (!self || self->stale(token)) return;
    self->RegisterFrame(token, frame);
  }));
  add(core.on_frame_navigation_starting([weak, token](NavigationStartingArgs& args) {
    auto self = weak.lock();
    if (!self) {
      args.cancel = true;
      return;
    }
    // The result can be ignored because the policy has already set cancel where needed.
    self->ApplyNavigationPolicy(token, args, false);
  }));
  add(core.on_frame_navigation_completed([weak, token](const NavigationCompletedArgs& args) {
    auto self = weak.lock();
    if (!self || args.is_success) return;
    self->Emit(token, "error", "", "Frame navigation failed", static_cast<std::int32_t>(args.web_error_status), 0, false,
               "", false);
  }));
  add(core.on_web_resource_response_received([weak, token](const WebResourceResponseReceivedArgs& args) {
    auto self = weak.lock();
    if (!self || args.status < 400) return;
    self->Emit(token, "httpError", args.uri, "Resource HTTP request failed", 0, args.status, false, "", false);
  }));
  add(core.on_new_window_requested([weak, token](NewWindowRequestedArgs& args) {
    // Set before the component is looked up, so the browser opens no window of its own even when
    // the component has gone.
    args.handled = true;
    auto self = weak.lock();
    if (!self) return;
    if (IsHttpUrl(args.uri)) {
      self->Emit(token, "error", args.uri, "Popup cannot preserve its request in this window", -2, 0, false, "", false);
    } else {
      self->Emit(token, "externalNavigation", args.uri, "", 0, 0, true, "", false);
    }
  }));
  add(core.on_download_starting([weak, token](DownloadStartingArgs& args) {
    // The download is always cancelled in the browser; listeners receive just its address and can
    // act on it.
    args.cancel = true;
    args.handled = true;
    if (auto self = weak.lock()) self->Emit(token, "fileDownload", args.uri, "", 0, 0, true, "", false);
  }));
  add(core.on_process_failed([weak, token](ProcessFailedKind kind) {
    auto self = weak.lock();
    if (!self || self->stale(token)) return;
    // Sent first, since after Teardown the token no longer matches and the event would be lost.
    self->Emit(token, "renderProcessGone", "", "WebView2 process failed", static_cast<std::int32_t>(kind), 0, true, "",
               true);
    self->Teardown();
  }));
}

void PageComponent::RegisterFrame(const LoadToken& token, const std::shared_ptr<Frame>& frame) {
  auto record = std::make_shared<FrameSubscriptions>();
  record->frame = frame;
  std::weak_ptr<PageComponent> weak = weak_from_this();
  record->message_token = frame->on_web_message_received([weak, token](const WebMessageReceivedArgs& args) {
    if (auto self = weak.lock()) self->OnWebMessage(token, args, false);
  });
  // The handler must not own the record: the record's destructor is what removes this handler, so
  // a strong reference would keep both alive.
  std::weak_ptr<FrameSubscriptions> weak_record = record;
  record->destroyed_token = frame->on_destroyed([weak, weak_record] {
    auto self = weak.lock();
    // Holding the record here delays its destructor until the handler returns, after it has been
    // erased from frames_. If Teardown has cleared the list already, the lock fails and nothing is
    // left to do.
    auto gone = weak_record.lock();
    if (!self || !gone) return;
    std::erase(self->frames_, gone);
  });
  frames_.push_back(std::move(record));
}

// Tells relayed child frame messages from ordinary ones. With the property "p" and a string
// marker, the top frame text {"p":"p","data":"hi","url":"u"} yields url "u", data "hi" and
// is_top_frame false. With "p":"q" the whole text passes as an ordinary message, and with "p":1 it
// is dropped.
std::optional<PageMessage> ReadWebMessage(const std::optional<std::string>& text, std::string_view source, bool top_frame,
                                          std::string_view nested_property, bool marker_is_true) {
  if (!text) return std::nullopt;  // not a string: dropped
  if (top_frame) {
    auto read = json::parse_json_document(*text);
    // Text that is not valid JSON becomes a null value, fails the object test and is delivered
    // unchanged as an ordinary message.
    const Json object = read.ok() ? std::move(read).value() : Json();
    if (object.is_object()) {
      const std::string property(nested_property);
      auto marker = object.find(property);
      bool envelope = false;
      if (marker != object.end()) {
        // A marker of the wrong type fails its read, which drops the message.
        if (marker_is_true) {
          if (!marker->is_boolean()) return std::nullopt;
          envelope = marker->get<bool>();
        } else {
          if (!marker->is_string()) return std::nullopt;
          envelope = marker->get_ref<const std::string&>() == property;
        }
      }
      if (envelope) {
        auto data = object.find("data");
        auto url = object.find("url");
        // Once the marker matches, the text is no longer treated as ordinary, so an envelope
        // without string data and url is dropped.
        if (data == object.end() || !data->is_string() || url == object.end() || !url->is_string()) return std::nullopt;
        return PageMessage{url->get<std::string>(), data->get<std::string>(), false};
      }
    }
  }
  return PageMessage{std::string(source), *text, top_frame};
}

void PageComponent::OnWebMessage(const LoadToken& token, const WebMessageReceivedArgs& args, bool top_frame) {
  auto message = ReadWebMessage(args.text, args.source, top_frame, nested_property(), nested_marker_is_true());
  if (message) Emit(token, "message", message->url, "", 0, 0, message->is_top_frame, message->data, false);
}

// The script's result value is discarded; only a failure produces an event, and Emit drops that
// too if the load has changed by then.
void PageComponent::RunScript(const LoadToken& token, const std::string& script) {
  if (stale(token) || !core_) return;
  std::weak_ptr<PageComponent> weak = weak_from_this();
  core_->execute_script(script, [weak, token](EngineResult<std::string> result) {
    auto self = weak.lock();
    if (!self || result.ok()) return;
    self->Emit(token, "error", "", "JavaScript execution failed", result.error().hresult, 0, false, "", false);
  });
}

void PageComponent::ClearCache(const LoadToken& token, bool include_disk_files) {
  if (stale(token) || !core_) return;
  if (!include_disk_files) {
    Emit(token, "error", "", "Memory-only cache clearing is unavailable on Windows", kENotImpl, 0, false, "", false);
    return;
  }
  std::weak_ptr<PageComponent> weak = weak_from_this();
  core_->clear_disk_cache([weak, token](EngineResult<std::monostate> result) {
    auto self = weak.lock();
    if (!self || result.ok()) return;
    self->Emit(token, "error", "", "Cache clearing failed", result.error().hresult, 0, false, "", false);
  });
}

// The result says whether the command name is known, not whether it worked.
bool PageComponent::HandleCommand(std::string_view command, const Json& arguments) {
  static constexpr std::string_view kCommands[] = {"goBack", "goForward", "reload", "stopLoading", "injectJavaScript",
                                                   "clearCache"};
  if (std::find(std::begin(kCommands), std::end(kCommands), command) == std::end(kCommands)) return false;
  // A known command that arrives before "ready" or after Teardown is consumed without effect; it
  // is not queued.
  if (!core_ || initializing_ || !active_ || !(start_token_ == load_token_)) return true;
  const Json empty = Json::array();
  const Json& list = arguments.is_array() ? arguments : empty;
  const auto token = start_token_;
  // A browser call that fails (a page that has closed itself) skips the rest of the command.
  auto failed = [this, &token](const platform::webview::EngineStatus& status) {
    if (status.ok()) return false;
    Emit(token, "error", "", "WebView command failed", status.error().hresult, 0, false, "", false);
    return true;
  };
  if (command == "goBack") {
    if (core_->can_go_back()) failed(core_->go_back());
  } else if (command == "goForward") {
    if (core_->can_go_forward()) failed(core_->go_forward());
  } else if (command == "reload") {
    failed(core_->reload());
  } else if (command == "stopLoading") {
    if (failed(core_->stop())) return true;
    // Resetting the id makes a late completion of the stopped navigation fail its check, so it
    // cannot send a second "loadEnd".
    navigation_id_ = 0;
    loading_ = false;
    Emit(token, "loadEnd", "", "", 0, 0, true, "", false);
  } else if (command == "injectJavaScript") {
    if (!list.empty()) RunScript(token, platform::js_string(list[0]));
  } else if (command == "clearCache") {
    // Without an argument the disk cache is cleared. An argument that reads as false leads to the
    // unavailable error in ClearCache.
    ClearCache(token, list.empty() ? true : platform::js_boolean(list[0]));
  }
  return true;
}

}  // namespace vx::views::webview
