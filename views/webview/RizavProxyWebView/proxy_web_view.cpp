/*
 * Drives one web page from its props through a proxy check to a browser core, and ends it once the
 * check fails. A change of settings tears the old run down and starts a query; a matching initial
 * answer starts the repeating health queries and the InitializeCore coroutine, which obtains the
 * profile lease, the environment and the core in that order. Timer and queue callbacks hop to the
 * UI through a dispatcher and carry the load token, so one that belongs to an earlier load is
 * dropped there. The admission record, under its mutex, lets one query be pending per component,
 * while the lease pool is shared by the whole process.
 */
#include "views/webview/RizavProxyWebView/proxy_web_view.h"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "views/webview/profile_folders.h"

namespace vx::views::webview {

namespace RizavProxyWebView {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ProxyWebViewCore::ExpectedRoute;
using ProxyWebViewCore::ProxyQueryAdmission;
using ProxyWebViewCore::ProxyQueryResult;
using platform::webview::EngineResult;
using platform::webview::Environment;

namespace {

constexpr std::string_view kLogTarget = "proxy_web_view";
// Four times the health period, so a slow query can span several health ticks; those ticks find it
// pending and start nothing.
constexpr auto kQueryTimeout = 2s;
constexpr auto kHealthPeriod = 500ms;
constexpr auto kProfileWait = 50ms;
// One budget for both waiting loops of InitializeCore: 4 s spent waiting for the lease leave 1 s
// for the environment.
constexpr auto kProfileBudget = 5s;
constexpr std::int32_t kTimeoutCode = platform::webview::kErrorTimeout;

// Atomic because it can be replaced while components run. BeginProxyQuery reads it once per query,
// so a change affects later queries and not one already posted.
std::atomic<ProxyWebViewCore::ProxyBridgeCall> g_bridge_call{nullptr};

// A function-local static gives the process a single pool, built on first use. The pages must
// share it, since they compete for the same profile key.
ProxyWebViewCore::SessionLeasePool<Environment, ProxyRoute>& lease_pool() {
  static ProxyWebViewCore::SessionLeasePool<Environment, ProxyRoute> pool;
  return pool;
}

// Suspends the coroutine without blocking the UI thread. A timer error goes into `ignored` instead
// of being thrown, so callers must check their own conditions again after the wait.
asio::awaitable<void> pause(const asio::any_io_executor& ui, std::chrono::milliseconds delay) {
  asio::steady_timer timer(ui);
  timer.expires_after(delay);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

void set_proxy_bridge_call_for_testing(ProxyWebViewCore::ProxyBridgeCall call) { g_bridge_call = call; }

void Props::set_prop(std::string_view name, const Json& value) {
  using platform::js_boolean;
  using platform::js_string;
  // The page's own props are tried first; a name that read_page_prop accepts never reaches the
  // proxy names below.
  if (!read_page_prop(settings.page, name, value)) {
    if (name == "enabled") {
      enabled = js_boolean(value);
    } else if (name == "proxyId") {
      requested.proxyId = js_string(value);
    } else if (name == "proxyHost") {
      requested.host = js_string(value);
    } else if (name == "proxyPort") {
      requested.port = platform::js_uint32(value);
    } else if (name == "outbound") {
      requested.outbound = js_string(value);
    } else if (name == "instanceId") {
      requested.instanceId = js_string(value);
    } else if (name == "configurationRevision") {
      requested.configurationRevision = js_string(value);
    }
  }
  // Props arrive one at a time, so the route is derived again after each of them from the flag and
  // the fields gathered so far. The order of arrival thus does not matter: "enabled" may come
  // before or after "proxyHost".
  settings.route = ProxyWebViewCore::EffectiveProxyRoute(enabled, requested);
}

// Returns an empty string when the path is unavailable or has 32768 or more UTF-16 units. The
// length is counted in units, not in UTF-8 bytes.
std::string ExecutablePathHash() {
  auto path = platform::program_path();
  if (!path.ok()) return {};
  const std::string bytes = path->string();
  std::u16string units;
  for (std::size_t at = 0; at < bytes.size();) {
    // The decoder advances `at` itself, which is why the loop header has no increment.
    char32_t point = decode_utf8_at(bytes, at);
    if (point >= 0x10000) {
      // Points beyond 16 bits become a surrogate pair. U+1F600 leaves 0xF600 after the
      // subtraction: the upper bits, 0x3D, give 0xD83D, and the lower ten, 0x200, give 0xDE00.
      point -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(point));
    }
  }
  if (units.size() >= 32768) return {};
  return fnv1a64_text(units);
}

// The admission record and the alive flag are shared objects because timer and queue callbacks
// hold them and may run after the component is gone. Throws when the task queue cannot be made, so
// a constructed component has one.
Component::Component()
    : admission_(std::make_shared<ProxyQueryAdmission>()), alive_(std::make_shared<std::atomic<bool>>(true)) {
  auto queue = modules::SerialTaskQueue::make();
  if (!queue.ok()) throw std::runtime_error(queue.error().message);
  query_queue_ = std::make_shared<modules::SerialTaskQueue>(std::move(queue).value());
}

// The flag falls first, so callbacks already under way stop at their next check. Teardown runs
// here, while the object is still a Component, so that virtual calls made from it reach this
// class's overrides.
Component::~Component() {
  *alive_ = false;
  Teardown();
}

void Component::Initialize(modules::View& view) {
  PageComponent::Initialize(view);
  executable_path_hash_ = ExecutablePathHash();
}

// Without a view the returned function drops the task and answers false, so callers can use the
// result without a null check.
Component::Dispatcher Component::dispatcher() const {
  auto view = component_view_.lock();
  return view ? view->ui_dispatcher() : Dispatcher([](std::function<void()>) { return false; });
}

void Component::UpdateProps(const Props& props) {
  // Equal settings change nothing, so repeated props neither reload a running page nor retry one
  // whose proxy was refused.
  if (props.settings == applied_ && props.settings.route == route_) return;
  Teardown();
  applied_ = props.settings;
  settings_ = applied_.page;
  route_ = applied_.route;
  // The flag is cleared nowhere else: after a refusal Start keeps returning early until different
  // settings arrive.
  proxy_unavailable_ = false;
  expected_route_.reset();
  if (route_.IsValid()) expected_route_ = ExpectedRoute{route_, false};
  Start();
}

void Component::Start() {
  // May be called repeatedly: it returns while the page is unmounted, has no usable route or
  // address, is initialising or already has a core. Otherwise it begins with a query; the browser
  // is started later, from onProxyQueryResult.
  if (proxy_unavailable_ || !mounted_) return;
  if (!route_.IsValid() || settings_.uri.empty() || initializing_ || core_ || !live_view()) return;
  auto token = take_start_token();
  BeginProxyQuery(token, dispatcher(), true);
}

// Posts one endpoint query and arms its timeout. `initial` marks the query that gates the
// browser's creation; health queries pass false. The query's id and the token travel with both
// callbacks, so each can be matched to the load that asked.
void Component::BeginProxyQuery(LoadToken token, Dispatcher dispatcher, bool initial) {
  if (!active_ || !(token == load_token_) || proxy_unavailable_) return;
  ProxyQueryAdmission::Query query;
  {
    std::lock_guard lock(admission_->mutex);
    // One query at a time: if a health query takes 1.2 s, the ticks at 0.5 s and 1.0 s after it
    // return here.
    if (admission_->pending) return;
    admission_->pending = true;
    admission_->running = true;
    admission_->current = ProxyQueryAdmission::Query{++admission_->nextId, token.generation};
    query = admission_->current;
  }
  current_query_ = query;
  std::weak_ptr<Component> weak = std::static_pointer_cast<Component>(shared_from_this());
  query_timer_ = platform::ThreadPoolTimer::create_timer(
      [weak, alive = alive_, admission = admission_, query, dispatcher, token, initial] {
        if (!*alive) return;
        {
          std::lock_guard lock(admission->mutex);
          // The timeout counts only if this very query is still pending. Ids increase with each
          // query, so a late timer of query 7 cannot end query 8. Clearing the flags under the
          // lock claims the outcome before the hop to the UI.
          if (!admission->pending || !admission->running || !(admission->current == query)) return;
          admission->pending = false;
          admission->running = false;
        }
        dispatcher([weak, alive, token, query, initial] {
          if (!*alive) return;
          if (auto self = weak.lock()) self->onProxyQueryTimeout(token, query, initial);
        });
      },
      kQueryTimeout);
  // The lambda below holds its own reference to the queue, so posting does not depend on the
  // component's lifetime.
  auto queue = query_queue_;
  auto bridge = g_bridge_call.load();
  ProxyWebViewCore::PostProxyQuery(
      admission_, query, [queue](std::function<void()> task) { return queue->post(std::move(task)); }, dispatcher,
      [route = route_, alive = alive_, bridge]() -> ProxyQueryResult {
        // The component may have died while the task waited in the queue; an empty result is
        // returned then, without a bridge call.
        if (!*alive) return ProxyQueryResult{};
        return ProxyWebViewCore::queryProxyEndpoint(route, bridge);
      },
      [weak, alive = alive_, query, token, dispatcher, initial](ProxyQueryResult result) {
        if (!*alive) return;
        if (auto self = weak.lock()) self->onProxyQueryResult(result, query, token, dispatcher, initial);
      });
}

// Runs through the dispatcher, so the load may have changed since the timer fired; the token is
// compared again. The unavailable flag is set before Teardown, which keeps Start from beginning
// another query for the same settings.
void Component::onProxyQueryTimeout(LoadToken token, ProxyQueryAdmission::Query query, bool initial) {
  if (!*alive_ || !active_ || !(load_token_ == token)) return;
  proxy_unavailable_ = true;
  ProxyQueryResult timed_out{std::nullopt, ProxyWebViewCore::kDeadline, 0, 0};
  auto record = ProxyWebViewCore::makeProxyQueryRecord(timed_out, initial ? "initial" : "health", query.id,
                                                       token.generation, token.revision);
  Emit(token, "proxyUnavailable", "", "Fixed proxy endpoint query timed out", kTimeoutCode, 0, true, record, false);
  Teardown();
}

// Decides what an answer means. A match on the initial query starts the health timer and the
// initialisation, a match on a health query just lets the page go on, and anything else reports
// "proxyUnavailable" and tears the page down.
void Component::onProxyQueryResult(const ProxyQueryResult& given, ProxyQueryAdmission::Query query, LoadToken token,
                                   Dispatcher dispatcher, bool initial) {
  if (!*alive_ || !active_ || !(load_token_ == token)) return;
  if (query_timer_) query_timer_->cancel();
  current_query_.reset();
  last_endpoint_ = given.endpoint;
  if (last_endpoint_ && expected_route_ && expected_route_->route.Matches(*last_endpoint_)) {
    expected_route_->verified = true;
    if (initial) {
      // Health checks begin before the browser exists, so a proxy lost during a slow
      // initialisation is noticed too.
      StartProxyHealthTimer(token, dispatcher);
      SpawnInitialization(token);
    }
    return;
  }
  if (last_endpoint_ && expected_route_) expected_route_->verified = false;
  ProxyQueryResult result = given;
  // An endpoint that was read without error but does not match the route carries kNone; it gets a
  // reason of its own so that the record does not show a refusal without a cause.
  if (result.reason == ProxyWebViewCore::kNone) result.reason = ProxyWebViewCore::kHealthRejected;
  proxy_unavailable_ = true;
  auto record = ProxyWebViewCore::makeProxyQueryRecord(result, initial ? "initial" : "health", query.id,
                                                       token.generation, token.revision);
  const char* description = result.reason == ProxyWebViewCore::kQueueRejected ? "Fixed proxy query queue is unavailable"
                                                                               : "Fixed proxy endpoint is unavailable";
  log::info(kLogTarget, "proxy endpoint refused", {{"reason", std::string(ProxyWebViewCore::reason_name(result.reason))}});
  Emit(token, "proxyUnavailable", "", description, -1, 0, true, record, false);
  Teardown();
}

// The timer fires off the UI thread, so its callback touches no component state and merely
// dispatches. The active flag and the token are read in the dispatched task.
void Component::StartProxyHealthTimer(LoadToken token, Dispatcher dispatcher) {
  std::weak_ptr<Component> weak = std::static_pointer_cast<Component>(shared_from_this());
  if (health_timer_) health_timer_->cancel();
  health_timer_ = platform::ThreadPoolTimer::create_periodic_timer(
      [weak, alive = alive_, token, dispatcher] {
        if (!*alive) return;
        dispatcher([weak, alive, token, dispatcher] {
          if (!*alive) return;
          auto self = weak.lock();
          if (!self || !self->active_ || !(self->load_token_ == token)) return;
          self->BeginProxyQuery(token, dispatcher, false);
        });
      },
      kHealthPeriod);
}

void Component::teardown_after_deactivate() {
  if (health_timer_) health_timer_->cancel();
  health_timer_.reset();
  if (query_timer_) query_timer_->cancel();
  query_timer_.reset();
  // Withdraws the query still in flight. If it stayed pending, the Start that follows a change of
  // settings would be turned away by BeginProxyQuery. The comparison with the current query leaves
  // a different query's flags alone.
  if (current_query_) {
    std::lock_guard lock(admission_->mutex);
    if (admission_->pending && admission_->current == *current_query_) {
      admission_->pending = false;
      admission_->running = false;
    }
  }
  current_query_.reset();
  last_endpoint_.reset();
}

// Gives up the component's share of the lease. A run of InitializeCore that is still suspended
// keeps its own copy until it ends.
void Component::teardown_before_clearing_address() { profile_lease_.reset(); }

Result<std::filesystem::path, EngineError> Component::user_data_folder() const {
  return proxy_profile_folder(executable_path_hash_);
}

// No query belongs to this failure, so the record carries id 0 and the stage name where query
// records say "initial" or "health".
void Component::ReportInitializationFailure(const LoadToken& token, std::int32_t code, const std::string& reason) {
  log::warn(kLogTarget, "proxy web view initialisation failed", {{"stage", initialization_stage_}, {"reason", reason}});
  ProxyQueryResult failure{std::nullopt, ProxyWebViewCore::kInitializationFailed, 0, code};
  auto record =
      ProxyWebViewCore::makeProxyQueryRecord(failure, initialization_stage_, 0, token.generation, token.revision);
  Emit(token, "proxyUnavailable", "", "Fixed proxy endpoint is unavailable", code, 0, true, record, false);
  Teardown();
}

// A fault that escaped the run carries no HRESULT (E_FAIL); its record names
// the stage the run had reached, which the run keeps in the component.
void Component::InitializationFault(const LoadToken& token, const std::string& reason) {
  ReportInitializationFailure(token, kEFail, reason);
}

// Each wait may outlast the load it serves, since new props can tear the page down meanwhile. The
// token is therefore checked after each wait before component state is used, and a stale run
// leaves without reporting.
asio::awaitable<void> Component::InitializeCore(LoadToken token) {
  // Keeps the component alive while the coroutine is suspended; the lambdas below use `this`.
  auto self = shared_from_this();
  const PageSettings snapshot = settings_;
  initialization_stage_ = "xaml";
  if (!IsHttpUrl(snapshot.uri)) {
    Emit(token, "error", "", "Only HTTP and HTTPS sources are supported", -1, 0, true, "", false);
    Teardown();
    co_return;
  }
  auto fail = [this, &token](const EngineError& error) {
    if (stale(token)) return;
    ReportInitializationFailure(token, error.hresult, error.message);
  };
  // A run that is no longer current leaves the newest run's stage alone.
  auto enter = [this, &token](const char* stage) {
    if (!stale(token)) initialization_stage_ = stage;
  };
  if (!live_view()) {
    Teardown();
    co_return;
  }
  // Arguments and route are copied before the first wait, so the lease and the environment are
  // made for the same route even if route_ changes later.
  const std::string arguments = route_.BrowserArguments();
  const ProxyRoute route = route_;

  enter("environment");
  const auto deadline = std::chrono::steady_clock::now() + kProfileBudget;
  const auto ui = ui_executor();
  const std::string key = executable_path_hash_;
  // The profile: taken for this route, or waited for while another holds it.
  for (;;) {
    if (profile_lease_ || stale(token)) break;
    profile_lease_ = lease_pool().Take(key, route);
    if (profile_lease_) break;
    // Checked after Take, so at least one attempt is made. With a poll every 50 ms, the 5 s budget
    // allows about 100.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(EngineError{kTimeoutCode, "Proxy WebView profile is still in use"});
    }
    auto waiting = pause(ui, kProfileWait);
    co_await std::move(waiting);
  }
  if (stale(token)) co_return;
  // A local copy, because a teardown during a later wait resets profile_lease_ while this run
  // still uses the lease.
  const auto lease = profile_lease_;
  // Its environment: made by one page of the route while the others poll.
  for (;;) {
    if (lease->environment || stale(token)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fail(EngineError{kTimeoutCode, "Proxy WebView profile initialization timed out"});
    }
    // No suspension lies between this test and the assignment, so two coroutines on the UI thread
    // cannot both become the creator. The others poll until the environment appears or the flag
    // falls.
    if (!lease->creating) {
      lease->creating = true;
      // Cleared on every way out of the creation, a fault that escapes it
      // included, so a page of the route that waits can try in its turn.
      struct ClearCreating {
        Lease& lease;
        ~ClearCreating() { lease.creating = false; }
      };
      std::optional<platform::webview::EngineResult<std::shared_ptr<platform::webview::Environment>>> environment;
      {
        // The inner scope ends the guard before the result is examined. No wait follows until the
        // environment is stored, so on the UI thread a polling page does not see the flag down and
        // the environment missing after a successful, current creation.
        const ClearCreating clear{*lease};
        auto folder = user_data_folder();
        if (!folder.ok()) environment.emplace(folder.error());
        if (!environment) {
          const auto context = ui_context();
          auto opening = platform::webview::open_environment(context, *folder, arguments);
          environment.emplace(co_await std::move(opening));
        }
      }
      if (!environment->ok()) co_return fail(environment->error());
      // A stale creator does not publish its environment; it waits once more and leaves at the
      // loop's first check.
      if (!stale(token)) lease->environment = **environment;
      if (lease->environment) continue;
    }
    auto waiting = pause(ui, kProfileWait);
    co_await std::move(waiting);
  }
  if (stale(token)) co_return;
  const auto environment = lease->environment;

  enter("controller");
  auto creating = platform::webview::open_core(environment);
  auto core = co_await std::move(creating);
  if (stale(token)) {
    // The core arrived after the load ended and no member refers to it yet, so this run has to
    // close it itself.
    if (core.ok()) (*core)->close();
    co_return;
  }
  if (!core.ok()) co_return fail(core.error());
  const auto core_value = *core;
  // The callback refers to `enter` in this coroutine's frame, which stays valid because the frame
  // is suspended here until BootstrapCore finishes.
  auto bootstrapping = BootstrapCore(token, snapshot, core_value, [&enter] { enter("bootstrap"); });
  auto booted = co_await std::move(bootstrapping);
  if (!booted.ok()) fail(booted.error());
}

// Names and types must agree with Props::set_prop: "proxyPort" is declared a number and read as an
// unsigned 32-bit value, the others are strings.
std::vector<modules::ViewProp> proxy_view_props() {
  return page_view_props({{"proxyId", "string"},
                          {"proxyHost", "string"},
                          {"proxyPort", "number"},
                          {"outbound", "string"},
                          {"instanceId", "string"},
                          {"configurationRevision", "string"}});
}

void RegisterNativeComponent(modules::PackageBuilder& builder) {
  builder.add_view_component(page_view_component<Component, Props>("RizavProxyWebView", proxy_view_props()));
}

}  // namespace RizavProxyWebView

// The returned function captures nothing, so it can be stored and called at any later time.
modules::PackageProvider makeProxyWebViewPackageProvider() {
  return [](modules::PackageBuilder& builder) { RizavProxyWebView::RegisterNativeComponent(builder); };
}

}  // namespace vx::views::webview
