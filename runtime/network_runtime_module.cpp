/*
 * Builds a table of named methods whose handlers read their arguments, queue a task on a worker
 * and settle a promise from what a native entry hands back. Entries that report a status share one
 * convention: they return an error text or none and write a status and, where there is one, a
 * result through pointers; take, code_name and reject_error turn that into a resolution or a coded
 * rejection. The handlers share one ModuleState, while queued tasks copy just the values they need
 * and so do not keep it alive. Letting go of the handlers destroys the state, whose destructor
 * shuts its parts down in a fixed order.
 */
#include "runtime/network_runtime_module.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/decimal_text.h"
#include "common/ffi.h"
#include "common/json_writer.h"
#include "common/native_string.h"
#include "common/status_codes.h"
#include "config/compiler/config_tool_entries.h"
#include "modules/bounded_executor.h"
#include "modules/serial_task_queue.h"
#include "platform/paths.h"
#include "platform/proxy_settings.h"
#include "rules/resources/entry.h"
#include "runtime/bridge.h"
#include "runtime/nat_check.h"

namespace vx::bridge {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kWorkerUnavailable = "native worker is unavailable";
constexpr std::string_view kOperationFailed = "native operation failed";
constexpr std::string_view kNatBusy = "NAT checks are busy; try again shortly";
constexpr std::string_view kNatInternal = "the NAT check could not be run";
constexpr std::string_view kNatMissing = "the NAT check returned no result";

// The record of ACL request ids in use; outlives the module while tasks run.
class AclRequestOwner {
 public:
  // Checking closed_, claiming the id and telling the native side happen under one lock, so other
  // threads see them as a single step. False means the owner is closed or already holds the id. An
  // empty id gets true without being recorded, so several requests may carry it at once.
  bool register_id(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (id.empty()) return true;
    if (!active_.insert(id).second) return false;
    acl_request_register(bytes(id), id.size());
    return true;
  }
  // Accepts an id that is no longer in active_, as after close() has emptied the set: the erase
  // does nothing and the native side is still told. An empty id is not passed on, in keeping with
  // register_id.
  void unregister_id(const std::string& id) {
    std::lock_guard lock(mutex_);
    active_.erase(id);
    if (!id.empty()) acl_request_unregister(bytes(id), id.size());
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // The first call cancels what the set holds and later ones return early, so the call in
  // ~ModuleState and the one in the destructor below do not cancel twice. closed_ is not set back,
  // so register_id refuses from then on.
  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    for (const auto& id : active_) acl_request_cancel(bytes(id), id.size());
    active_.clear();
  }
  ~AclRequestOwner() { close(); }

 private:
  // The native calls take a pointer and a length, so an id needs no terminating zero. The pointer
  // is valid just as long as the string it came from.
  static const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }
  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_set<std::string> active_;
};

// Held by the handlers of one module through a shared_ptr. A queue that could not be made leaves
// its optional empty, and dispatch then rejects the calls meant for it. owner and alive are shared
// pointers of their own because tasks may outlast this struct.
struct ModuleState {
  std::shared_ptr<modules::EventEmitter> events;
  std::optional<modules::SerialTaskQueue> control;
  std::optional<modules::SerialTaskQueue> query;
  std::shared_ptr<AclRequestOwner> owner = std::make_shared<AclRequestOwner>();
  std::optional<modules::SerialTaskQueue> acl;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // The order matters. Closing the owner first makes closed() true, so progress callbacks stop
  // emitting, and alive turns false before the queues are let go, so a NAT task that looks at it
  // afterwards drops its outcome. The emitter goes last; a running ACL task still has its own
  // reference to it.
  ~ModuleState() {
    owner->close();
    alive->store(false);
    acl.reset();
    owner.reset();
    query.reset();
    control.reset();
    events.reset();
  }
};

// Allocated once and not freed, so no destructor runs at process exit while a check may still be
// on one of its threads. Module instances share it, and the static is initialised once even if two
// threads arrive together.
modules::BoundedExecutor& nat_executor() {
  static modules::BoundedExecutor* executor = new modules::BoundedExecutor(2, 16);
  return *executor;
}

// For example, status 0 with the fallback STOP_FAILED gives STOP_FAILED, while a nonzero status
// gives the name that rizav_error_code_name returns for it.
std::string code_name(std::uint32_t status, std::string_view fallback) {
  return status == 0 ? std::string(fallback) : std::string(rizav_error_code_name(status));
}

// Copies and releases a native string; it is released also when the copy
// cannot be made.
std::optional<std::string> take(char* text) {
  const OwnedNativeString owned(text);
  // No text means the entry reported nothing; callers that pass an error text here read nullopt as
  // success.
  if (!owned.has_value()) return std::nullopt;
  return owned.str();
}

// Queues work on the worker and turns a refusal or an exception into a rejection. True says that
// the task was queued and nothing of its outcome; on the paths it handles, work settles the
// promise itself.
bool dispatch(modules::SerialTaskQueue* worker, const Promise& promise, std::string_view code,
              std::function<void()> work) {
  // An own copy, since the task runs later and the view's text may be gone by then; text_call, for
  // one, passes a view of a string that belongs to its handler.
  std::string dispatch_code(code);
  // The task gets its own copy of the promise, so the rejection below still has one to settle
  // after the task was moved into post.
  auto task = [promise, dispatch_code, work = std::move(work)]() {
    // An exception, such as a failed allocation while a result is copied, becomes a rejection here
    // on the worker's thread instead of leaving the task.
    try {
      work();
    } catch (const std::exception& e) {
      promise.reject(dispatch_code, e.what());
    } catch (...) {
      promise.reject(dispatch_code, std::string(kOperationFailed));
    }
  };
  if (worker == nullptr || !worker->post(std::move(task))) {
    promise.reject(dispatch_code, std::string(kWorkerUnavailable));
    return false;
  }
  return true;
}

// Rejects an error text with the status's name or the failure code.
void reject_error(const Promise& promise, std::string message, std::uint32_t status, std::string_view failure_code) {
  promise.reject(code_name(status, failure_code), std::move(message));
}

// Keeps the reader's message but sets the code, so a wrong type is reported as INVALID_ARGUMENT
// whichever method asked for the text.
Result<std::string> text_argument(const Arguments& arguments, std::size_t index) {
  auto text = arguments.string(index);
  if (!text.ok()) return make_error("INVALID_ARGUMENT", text.error().message);
  return text;
}

// Reads the texts at `indices` or rejects the promise; false when rejected.
bool read_texts(const Arguments& arguments, const Promise& promise, std::initializer_list<std::size_t> indices,
                std::vector<std::string>& out) {
  // Texts are appended, so a position in out is the order of reading and not the argument's index.
  // Reading stops at the first bad argument, which is the one reported; texts read before it stay
  // in out.
  for (std::size_t index : indices) {
    auto text = text_argument(arguments, index);
    if (!text.ok()) {
      promise.reject(text.error());
      return false;
    }
    out.push_back(std::move(text).value());
  }
  return true;
}

// Programs that cache the proxy settings are told they changed, then to
// re-read them; the results play no part.
void notify_proxy_change() {
  platform::internet_set_option(platform::kInternetOptionProxySettingsChanged);
  platform::internet_set_option(platform::kInternetOptionRefresh);
}

}  // namespace

std::optional<std::uint64_t> parse_runtime_handle(std::string_view text) {
  const auto value = parse_decimal<std::uint64_t>(text);
  // Zero parses but counts as no handle, so callers need one check for both cases: "007" gives 7,
  // while "0" and "0x1" give nullopt.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::string encode_bypass_targets(const std::vector<std::string>& targets) {
  std::string out = "[";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The comma goes before every item but the first, so no targets give [] and the targets a and
    // b give ["a","b"].
    if (i) out.push_back(',');
    json::append_json_string(out, targets[i]);
  }
  out.push_back(']');
  return out;
}

// The helper lambdas that capture by reference are used during this call only. The handlers they
// create copy what they need, because those run after this function has returned and its locals
// are gone.
modules::ModuleDefinition make_network_runtime_module(const modules::ModuleContext& context) {
  auto state = std::make_shared<ModuleState>();
  state->events = context.events;
  // A queue that cannot be made does not fail the module: its slot stays empty, and methods that
  // need no worker, such as the fixed answers, still work.
  for (auto* slot : {&state->control, &state->query, &state->acl}) {
    auto queue = modules::SerialTaskQueue::make();
    if (queue.ok()) slot->emplace(std::move(queue).value());
  }
  // Gives a plain pointer into the state, or null for an empty slot. The lambda itself holds the
  // shared_ptr, so a handler with a copy of it keeps the queue in place while it posts.
  auto control = [state]() { return state->control ? &*state->control : nullptr; };
  auto query = [state]() { return state->query ? &*state->query : nullptr; };

  modules::ModuleDefinition module;
  module.name = std::string(kNetworkRuntimeModuleName);
  std::vector<Method>& methods = module.methods;

  // Entries that answer with a status only; `resolve` runs after success.
  using StatusEntry = std::function<char*(const std::vector<std::string>&, std::uint32_t*)>;
  // Adds a method whose entry yields no value. worker_control picks the control queue, where tasks
  // run one after another, or the query queue, which does not wait for them. code is the rejection
  // code of a refused or throwing task and also the fallback for status 0. It is kept as a view,
  // so it has to be a literal or otherwise outlive the handler.
  auto status_method = [&](std::string name, std::size_t arity, std::initializer_list<std::size_t> texts, bool worker_control,
                           std::string_view code, StatusEntry entry, std::function<void(const Promise&)> resolve) {
    // An initializer_list does not own its elements, and they would be gone by the time the
    // handler runs, hence the copy.
    std::vector<std::size_t> indices(texts);
    methods.push_back(Method::promise(
        std::move(name), arity,
        [=](const Arguments& arguments, Promise promise) {
          std::vector<std::string> values;
          for (std::size_t index : indices) {
            // read_texts takes an initializer_list, which cannot be built from a vector, so the
            // indices go in one at a time; the effect is that of one call with them all.
            if (!read_texts(arguments, promise, {index}, values)) return;
          }
          dispatch(worker_control ? control() : query(), promise, code, [=]() {
            std::uint32_t status = 0;
            // The error text alone decides: a nonzero status that comes without a text still
            // resolves.
            if (auto error = take(entry(values, &status))) return reject_error(promise, *error, status, code);
            resolve(promise);
          });
        }));
  };
  auto resolve_true = [](const Promise& p) { p.resolve(true); };
  // Notifies before settling, so a caller that sees the promise resolved knows the system has
  // already been told.
  auto notify_then_true = [](const Promise& p) {
    notify_proxy_change();
    p.resolve(true);
  };

  status_method("start", 1, {0}, true, "START_FAILED",
                [](const auto& v, std::uint32_t* s) { return vezeruv_start(v[0].data(), v[0].size(), s); }, resolve_true);
  // The fallback here is START_FAILED as for start, unlike reloadVpn and reloadRuntime, which fall
  // back to RELOAD_FAILED.
  status_method("reload", 1, {0}, true, "START_FAILED",
                [](const auto& v, std::uint32_t* s) { return vezeruv_reload(v[0].data(), v[0].size(), s); }, resolve_true);
  status_method("stop", 0, {}, true, "STOP_FAILED", [](const auto&, std::uint32_t* s) { return vezeruv_stop(s); },
                notify_then_true);
  // Runs on the query worker, so a validation does not wait behind a start or stop in progress.
  status_method("validateConfig", 1, {0}, false, "INVALID_CONFIG",
                [](const auto& v, std::uint32_t* s) { return vezeruv_validate_config(v[0].data(), v[0].size(), s); },
                resolve_true);
  status_method("installService", 0, {}, true, "SERVICE_UNAVAILABLE",
                [](const auto&, std::uint32_t* s) { return vezeruv_ensure_service(s); }, resolve_true);
  // Calls the same entry as installService. After success the answer is a constant text, so its
  // fields are not measured from the system.
  status_method("prepare", 0, {}, true, "SERVICE_UNAVAILABLE",
                [](const auto&, std::uint32_t* s) { return vezeruv_ensure_service(s); }, [](const Promise& p) {
                  p.resolve(std::string(
                      R"({"platform":"windows","permissionState":"not_applicable","serviceState":"installed",)"
                      R"("windowsDnsProtection":"protected","batteryOptimizationState":"not_applicable",)"
                      R"("blocker":"none","canProceed":true})"));
                });

  // startVpn / reloadVpn: routing options checked here, not passed on.
  for (bool reload : {false, true}) {
    // One body serves both names. reload is copied into the handler and decides the arity, the
    // codes and the native entry; reloadVpn takes a sixth argument that startVpn lacks.
    methods.push_back(Method::promise(reload ? "reloadVpn" : "startVpn", reload ? 6 : 5,
                                      [=](const Arguments& arguments, Promise promise) {
      // Every argument is read, in its place's order, before the routing check.
      std::vector<std::string> values;
      if (!read_texts(arguments, promise, {0, 1, 2}, values)) return;
      auto system_proxy = arguments.boolean(3);
      if (!system_proxy.ok()) return (void)promise.reject("INVALID_ARGUMENT", system_proxy.error().message);
      // Argument 3 is the boolean and not in values, so argument 4 lands at values[3] and, for a
      // reload, argument 5 at values[4].
      if (!read_texts(arguments, promise, {4}, values)) return;
      if (reload && !read_texts(arguments, promise, {5}, values)) return;
      // Case matters: "smart" with "none" passes, "Smart" with "none" does not. The same refusal
      // has a different code in each method, so callers that branch on codes depend on this split.
      if ((values[1] != "smart" && values[1] != "global") || values[2] != "none") {
        if (reload) return (void)promise.reject("INVALID_ARGUMENT", "unsupported VPN routing options");
        return (void)promise.reject("UNSUPPORTED_PLATFORM", "application routing profiles are not implemented on Windows");
      }
      const std::string code = reload ? "RELOAD_FAILED" : "START_FAILED";
      const bool proxy = system_proxy.value();
      dispatch(control(), promise, code, [=]() {
        std::uint32_t status = 0;
        // Just the chosen branch is evaluated, so values[4], which a start does not have, is not
        // touched.
        char* error = reload ? vezeruv_reload_vpn(values[0].data(), values[0].size(), proxy ? 1 : 0, values[3].data(),
                                                  values[3].size(), values[4].data(), values[4].size(), &status)
                             : vezeruv_start_vpn(values[0].data(), values[0].size(), proxy ? 1 : 0, values[3].data(),
                                                 values[3].size(), &status);
        if (auto text = take(error)) return reject_error(promise, *text, status, code);
        // Sent after success whatever the boolean was, so a start without the system proxy
        // notifies as well.
        notify_proxy_change();
        promise.resolve(true);
      });
    }));
  }

  // Flags and handles.
  methods.push_back(Method::promise("isRunning", 0, [=](const Arguments&, Promise promise) {
    dispatch(query(), promise, "STATUS_FAILED", [=]() {
      std::int32_t flag = 0;
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_is_running(&flag, &status))) return reject_error(promise, *error, status, "STATUS_FAILED");
      // The flag is an integer and any nonzero value counts as running.
      promise.resolve(flag != 0);
    });
  }));
  methods.push_back(Method::promise("startRuntime", 1, [=](const Arguments& arguments, Promise promise) {
    std::vector<std::string> values;
    if (!read_texts(arguments, promise, {0}, values)) return;
    dispatch(control(), promise, "START_FAILED", [=]() {
      std::uint64_t handle = 0;
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_start_runtime(values[0].data(), values[0].size(), &handle, &status))) {
        return reject_error(promise, *error, status, "START_FAILED");
      }
      // Handed out as decimal text because a number carried as a double is exact just up to 2^53,
      // while a handle has 64 bits. parse_runtime_handle reads the same text back.
      promise.resolve(std::to_string(handle));
    });
  }));
  // The handle methods parse the handle text here, once every argument is
  // read as a text; a bad one makes no native call.
  auto handle_of = [](const std::string& text, const Promise& promise) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> handle = parse_runtime_handle(text);
    // Rejects here so that callers simply return on nullopt; rejecting there too would settle the
    // promise twice.
    if (!handle) promise.reject("INVALID_ARGUMENT", "invalid runtime handle");
    return handle;
  };
  methods.push_back(Method::promise("reloadRuntime", 2, [=](const Arguments& arguments, Promise promise) {
    std::vector<std::string> values;
    if (!read_texts(arguments, promise, {0, 1}, values)) return;
    auto handle = handle_of(values[0], promise);
    if (!handle) return;
    // The optional is copied into the task after the check above, so dereferencing it on the
    // worker is valid.
    dispatch(control(), promise, "RELOAD_FAILED", [=]() {
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_reload_runtime(*handle, values[1].data(), values[1].size(), &status))) {
        return reject_error(promise, *error, status, "RELOAD_FAILED");
      }
      promise.resolve(true);
    });
  }));
  methods.push_back(Method::promise("stopRuntime", 1, [=](const Arguments& arguments, Promise promise) {
    std::vector<std::string> values;
    if (!read_texts(arguments, promise, {0}, values)) return;
    auto handle = handle_of(values[0], promise);
    if (!handle) return;
    dispatch(control(), promise, "STOP_FAILED", [=]() {
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_stop_runtime(*handle, &status))) return reject_error(promise, *error, status, "STOP_FAILED");
      promise.resolve(true);
    });
  }));
  methods.push_back(Method::promise("isRuntimeRunning", 1, [=](const Arguments& arguments, Promise promise) {
    std::vector<std::string> values;
    if (!read_texts(arguments, promise, {0}, values)) return;
    auto handle = handle_of(values[0], promise);
    if (!handle) return;
    dispatch(query(), promise, "STATUS_FAILED", [=]() {
      std::int32_t flag = 0;
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_is_runtime_running(*handle, &flag, &status))) {
        return reject_error(promise, *error, status, "STATUS_FAILED");
      }
      promise.resolve(flag != 0);
    });
  }));

  // Owned getters: a missing text resolves with the method's default.
  auto getter = [&](std::string name, char* (*entry)(char**, std::uint32_t*), std::string fallback) {
    methods.push_back(Method::promise(std::move(name), 0, [=](const Arguments&, Promise promise) {
      dispatch(query(), promise, "STATUS_FAILED", [=]() {
        // Both strings are owned before either is copied.
        OwnedNativeString result;
        std::uint32_t status = 0;
        const OwnedNativeString error(entry(result.out(), &status));
        if (error.has_value()) return reject_error(promise, error.str(), status, "STATUS_FAILED");
        // An entry that reports neither error nor result still resolves, so callers have to expect
        // the default, for example an object without members.
        promise.resolve(result.has_value() ? result.str() : fallback);
      });
    }));
  };
  getter("getStatus", vezeruv_get_status, "{}");
  getter("getTrafficStats", vezeruv_get_traffic_stats, "{}");
  getter("drainUserTraffic", vezeruv_drain_user_traffic, "{}");
  getter("getConnectivityStatus", vezeruv_get_connectivity_status, "{}");
  getter("getLastError", vezeruv_get_last_error, "");
  // The default is the four-letter text null and not a JSON null, so the promise resolves with a
  // string here too.
  getter("getBrowserProxy", vezeruv_get_browser_proxy, "null");
  getter("getSessionBypassTargets", vezeruv_get_session_bypass_targets, "{}");

  // Result-text calls.
  using TextEntry = std::function<char*(const std::vector<std::string>&, char**, std::uint32_t*)>;
  auto text_call = [&](std::string name, std::size_t arity, std::string dispatch_code, std::string failure_code,
                       std::string missing_code, std::string missing_message, TextEntry entry) {
    // These methods take texts alone, so the arity gives the indices: 2 means 0 and 1.
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < arity; ++i) indices.push_back(i);
    methods.push_back(Method::promise(std::move(name), arity, [=](const Arguments& arguments, Promise promise) {
      std::vector<std::string> values;
      for (std::size_t index : indices) {
        if (!read_texts(arguments, promise, {index}, values)) return;
      }
      // The codes cover separate failures. For decodeShadowsocksUris a refused or throwing task
      // gives INTERNAL, an error text with status 0 gives INVALID_CONFIG, and neither text gives
      // RESPONSE_MISMATCH.
      dispatch(query(), promise, dispatch_code, [=]() {
        OwnedNativeString result;
        std::uint32_t status = 0;
        const OwnedNativeString error(entry(values, result.out(), &status));
        // The error is looked at first; should both texts come back, the result is released
        // unread.
        if (error.has_value()) return reject_error(promise, error.str(), status, failure_code);
        if (result.has_value()) return (void)promise.resolve(result.str());
        // Without a missing_code the code follows the status as for a failure, so
        // compileVpnConfiguration with status 0 and no texts reports INVALID_CONFIG.
        promise.reject(missing_code.empty() ? code_name(status, failure_code) : missing_code, missing_message);
      });
    }));
  };
  text_call("compileVpnConfiguration", 1, "INVALID_CONFIG", "INVALID_CONFIG", "", "native VPN compiler returned no result",
            [](const auto& v, char** r, std::uint32_t* s) { return vezeruv_compile_vpn_configuration(v[0].data(), v[0].size(), r, s); });
  text_call("inspectRemoteYaml", 1, "INVALID_CONFIG", "INVALID_CONFIG", "", "native VPN inspector returned no result",
            [](const auto& v, char** r, std::uint32_t* s) { return vezeruv_inspect_remote_yaml(v[0].data(), v[0].size(), r, s); });
  text_call("decodeShadowsocksUris", 1, "INTERNAL", "INVALID_CONFIG", "RESPONSE_MISMATCH",
            "native Shadowsocks URI decoder returned no result",
            [](const auto& v, char** r, std::uint32_t* s) { return vezeruv_decode_shadowsocks_uris(v[0].data(), v[0].size(), r, s); });
  text_call("parseMobileSubscription", 1, "INTERNAL", "INVALID_CONFIG", "RESPONSE_MISMATCH",
            "native mobile subscription parser returned no result",
            [](const auto& v, char** r, std::uint32_t* s) { return vezeruv_parse_mobile_subscription(v[0].data(), v[0].size(), r, s); });
  // The caller supplies the source and the destination. The folders the destination is held to are
  // added by the entry itself and cannot be set through these arguments.
  text_call("sanitizeAclFile", 2, "INVALID_CONFIG", "INVALID_CONFIG", "", "native ACL sanitizer returned no result",
            [](const auto& v, char** r, std::uint32_t* s) {
              return vezeruv_sanitize_acl_file(v[0].data(), v[0].size(), v[1].data(), v[1].size(), r, s);
            });
  text_call("getProxyWebViewProxy", 2, "STATUS_FAILED", "STATUS_FAILED", "RESPONSE_MISMATCH", "Missing proxy WebView response",
            [](const auto& v, char** r, std::uint32_t* s) {
              return vezeruv_get_proxy_webview_proxy(v[0].data(), v[0].size(), v[1].data(), v[1].size(), r, s);
            });

  // Session bypass targets.
  methods.push_back(Method::promise("addSessionBypassTargets", 1, [=](const Arguments& arguments, Promise promise) {
    auto list = arguments.array(0);
    std::vector<std::string> targets;
    bool readable = list.ok();
    if (readable) {
      // One item of another type fails the whole call: ["a", 1] adds nothing, not even a.
      for (const Json& item : list.value()) {
        if (!item.is_string()) {
          readable = false;
          break;
        }
        targets.push_back(item.get<std::string>());
      }
    }
    if (!readable) return (void)promise.reject("INVALID_ARGUMENT", "bypass targets must be a list of texts");
    std::string encoded;
    // Encoding happens on the calling thread, so a failure is reported without queueing anything
    // and the task copies one finished text instead of the list.
    try {
      encoded = encode_bypass_targets(targets);
    } catch (...) {
      return (void)promise.reject("INVALID_ARGUMENT", "failed to encode bypass targets");
    }
    // Uses the control worker, as the clear below does, so an add followed by a clear reaches the
    // native side in that order.
    dispatch(control(), promise, "INVALID_ARGUMENT", [=]() {
      std::int32_t flag = 0;
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_add_session_bypass_targets(encoded.data(), encoded.size(), &flag, &status))) {
        return reject_error(promise, *error, status, "INVALID_ARGUMENT");
      }
      promise.resolve(flag != 0);
    });
  }));
  methods.push_back(Method::promise("clearSessionBypassTargets", 0, [=](const Arguments&, Promise promise) {
    dispatch(control(), promise, "INVALID_ARGUMENT", [=]() {
      std::int32_t flag = 0;
      std::uint32_t status = 0;
      if (auto error = take(vezeruv_clear_session_bypass_targets(&flag, &status))) {
        return reject_error(promise, *error, status, "INVALID_ARGUMENT");
      }
      promise.resolve(flag != 0);
    });
  }));

  // ACL requests with progress events.
  methods.push_back(Method::promise("aclUpdaterCommand", 2, [=](const Arguments& arguments, Promise promise) {
    std::vector<std::string> values;
    if (!read_texts(arguments, promise, {0, 1}, values)) return;
    auto owner = state->owner;
    const std::string id = values[0];
    if (!owner || !owner->register_id(id)) {
      return (void)promise.reject("ACL_UPDATE_UNAVAILABLE", "Native module invalidated or duplicate request ID");
    }
    auto events = state->events;
    struct Progress {
      std::shared_ptr<modules::EventEmitter> events;
      std::string id;
      std::shared_ptr<AclRequestOwner> owner;
    };
    const std::string command = values[1];
    struct Unregister {
      std::shared_ptr<AclRequestOwner> owner;
      std::string id;
      ~Unregister() { owner->unregister_id(id); }
    };
    auto guard = std::make_shared<Unregister>(Unregister{owner, id});
    bool queued = dispatch(state->acl ? &*state->acl : nullptr, promise, "ACL_UPDATE_FAILED", [=]() {
      auto keep = guard;
      // Lives on the task's stack and is passed by address, so the callback may use it just until
      // acl_updater_command returns.
      Progress progress{events, id, owner};
      // Converts to a plain function pointer, which it could not do with captures; what it needs
      // comes through context.
      AclProgressCallback callback = [](void* context, std::uint64_t downloaded, std::uint64_t total) {
        try {
          auto* p = static_cast<Progress*>(context);
          if (p->owner->closed() || !p->events) return;
          // The counts go out as doubles, which hold whole numbers exactly up to 2^53.
          p->events->emit(kAclProgressEvent, Json{{"downloaded", static_cast<double>(downloaded)},
                                                  {"requestId", p->id},
                                                  {"total", static_cast<double>(total)}});
        } catch (...) {
          // A progress event that cannot be built is dropped.
        }
      };
      // No status comes back here. A returned text resolves the promise even if it describes an
      // error, and a missing one resolves with the fixed error object. A rejection with
      // ACL_UPDATE_FAILED comes from dispatch, for a refused or throwing task.
      auto answer = take(acl_updater_command(reinterpret_cast<const std::uint8_t*>(command.data()), command.size(),
                                             callback, &progress));
      promise.resolve(answer.value_or(R"({"error":"native ACL failed"})"));
    });
    (void)queued;  // a refused task drops the guard, which unregisters the id
  }));
  methods.push_back(Method::fire("aclUpdaterCancel", 1, [](const Arguments& arguments) {
    // Goes straight to the native side on the calling thread. The ACL queue is serial, so a cancel
    // posted there would wait for the very command it is meant to stop. An id that is no text is
    // dropped, since there is no promise to reject.
    auto id = arguments.string(0);
    if (id.ok()) acl_request_cancel(reinterpret_cast<const std::uint8_t*>(id->data()), id->size());
  }));

  // NAT check on the shared executor; results never reach a module that is gone.
  methods.push_back(Method::promise("detectNatType", std::nullopt, [=](const Arguments& arguments, Promise promise) {
    // Up to the submission this runs on the calling thread, and the outer handler turns an
    // exception there, such as a failed allocation, into a rejection.
    try {
      auto server = text_argument(arguments, 0);
      if (!server.ok()) return (void)promise.reject(server.error());
      std::optional<std::string> proxy;
      // A null argument and an empty text both mean no proxy; the entry then gets a null pointer
      // with length 0.
      if (!arguments.is_null(1)) {
        auto text = text_argument(arguments, 1);
        if (!text.ok()) return (void)promise.reject(text.error());
        if (!text->empty()) proxy = std::move(text).value();
      }
      auto timeout = arguments.number(2);
      if (!timeout.ok()) return (void)promise.reject("INVALID_ARGUMENT", timeout.error().message);
      // The task takes this flag and not the state, so a long check does not keep the module's
      // queues alive.
      auto alive = state->alive;
      if (!alive->load()) return;
      const std::string server_text = server.value();
      const double seconds = timeout.value();
      auto task = [=]() {
        // A task that waited in the executor past the module's end leaves here, before the native
        // call.
        if (!alive->load()) return;
        std::uint32_t status = 0;
        // These copies outlive the native strings, which are released at the end of the try block,
        // before the promise is settled.
        std::optional<std::string> error, text;
        try {
          OwnedNativeString result;
          const OwnedNativeString returned(vezeruv_detect_nat_type(server_text.data(), server_text.size(),
                                                                   proxy ? proxy->data() : nullptr,
                                                                   proxy ? proxy->size() : 0, seconds, result.out(),
                                                                   &status));
          if (result.has_value()) text = result.str();
          if (returned.has_value()) error = returned.str();
        } catch (const std::exception& e) {
          if (!alive->load()) return;
          // An exception whose text is empty would give a rejection without a message, so the
          // fixed text takes its place.
          return (void)promise.reject("INTERNAL", *e.what() ? e.what() : std::string(kNatInternal));
        } catch (...) {
          if (!alive->load()) return;
          return (void)promise.reject("INTERNAL", std::string(kNatInternal));
        }
        // Looked at again because the module may have gone during the check. Returning leaves the
        // promise unsettled, and releasing it does the rest.
        if (!alive->load()) return;
        // Status 0 and status 20 are both reported as NAT_CHECK_FAILED; another status gives its
        // own name. An error wins over a result text if both came back.
        if (error) return (void)promise.reject(status == 0 || status == 20 ? std::string("NAT_CHECK_FAILED")
                                                                            : std::string(rizav_error_code_name(status)),
                                               *error);
        if (text) return (void)promise.resolve(*text);
        promise.reject("RESPONSE_MISMATCH", std::string(kNatMissing));
      };
      bool submitted = false;
      try {
        // A false return is reported at once as NATIVE_BUSY instead of waiting for room, while an
        // exception is reported as INTERNAL.
        submitted = nat_executor().trySubmit(task);
      } catch (...) {
        return (void)promise.reject("INTERNAL", std::string(kNatInternal));
      }
      if (!submitted) promise.reject("NATIVE_BUSY", std::string(kNatBusy));
    } catch (...) {
      promise.reject("INTERNAL", "native NAT task failed");
    }
  }));

  // Fixed answers.
  methods.push_back(Method::promise("getPrivateDnsStatus", 0, [](const Arguments&, Promise promise) {
    promise.resolve(std::string(R"({"readable":false,"mode":"not_applicable","specifier":"","conflicts":false})"));
  }));
  // Makes no request: the answer is a constant, like the false of openPrivateDnsSettings.
  methods.push_back(Method::promise("requestBatteryOptimizationExemption", 0,
                                    [](const Arguments&, Promise promise) { promise.resolve(true); }));
  methods.push_back(Method::promise("openPrivateDnsSettings", 0,
                                    [](const Arguments&, Promise promise) { promise.resolve(false); }));
  // This method and the next have empty bodies, because the module emits its events without regard
  // to how many listeners there are.
  methods.push_back(Method::fire("addListener", 1, [](const Arguments&) {}));
  methods.push_back(Method::fire("removeListeners", 1, [](const Arguments&) {}));
  // The module's promises are the host's promise type: one that a task drops
  // (a NAT result after teardown) is rejected rather than left pending.
  modules::reject_promises_when_released(module);
  return module;
}

modules::PackageProvider network_runtime_package_provider() {
  return [](modules::PackageBuilder& builder) {
    // Registers the factory and not a finished module, so each instance made from it has its own
    // state and queues.
    builder.add_module(std::string(kNetworkRuntimeModuleName), make_network_runtime_module);
  };
}

}  // namespace vx::bridge

// Looks the folders up on each call instead of keeping them, so the environment at the time of the
// call decides.
extern "C" char* vezeruv_sanitize_acl_file(const char* source, std::size_t source_len, const char* destination,
                                           std::size_t destination_len, char** result, std::uint32_t* status) {
  std::vector<std::filesystem::path> data_folders;
  // A folder that cannot be found is left out and the other still counts. The loop variable is a
  // copy because elements of an initializer list are const and could not be moved from.
  for (auto folder : {vx::platform::local_app_data_dir(), vx::platform::roaming_app_data_dir()}) {
    if (folder.ok()) data_folders.push_back(std::move(folder).value());
  }
  return vx::compiler::sanitize_acl_file_entry(source, source_len, destination, destination_len, data_folders, result,
                                               status);
}
