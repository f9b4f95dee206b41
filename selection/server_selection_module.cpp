#include "selection/server_selection_module.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "common/ffi.h"
#include "modules/bounded_executor.h"
#include "modules/serial_task_queue.h"
#include "modules/submit_owned.h"
#include "selection/selection_entries.h"

namespace vx::selection {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kOwnerFailed = "server selection could not open a probe owner";
constexpr std::string_view kTableClosed = "probe requests are closed";
constexpr std::string_view kRequestRefused = "probe request refused: too many outstanding requests";
constexpr std::string_view kInvalidId = "invalid probe request ID";
constexpr std::string_view kUnknownRequest = "unknown or already submitted probe request";
constexpr std::string_view kNoJson = "probe returned no JSON";
constexpr std::string_view kProbeBusy = "native_busy: probe queue full";
constexpr std::string_view kSelectionBusy = "native_busy: selection queue full";
constexpr std::string_view kSubmitFault = "the selection task could not be queued";
constexpr std::string_view kTaskFault = "the selection task failed";
constexpr std::string_view kNotFinished = R"({"error":"probe_request_not_finished"})";
constexpr std::string_view kCancelled = R"({"error":"probe_cancelled"})";

// The process's probe queue. At its end (the program's exit) the probes are
// cancelled before the workers are joined: a probe with any time limit cannot
// hold the exit.
struct ProbeWorkerQueue {
  modules::BoundedExecutor executor{2, 16};
  ~ProbeWorkerQueue() { end_probes_for_exit(); }
};

modules::BoundedExecutor& probeWorkerQueue() {
  static ProbeWorkerQueue queue;
  return queue.executor;
}

Error js_error(std::string_view message) { return make_error("", std::string(message)); }

// The bundle's side checks every call against the methods' declared
// signatures before it leaves the script, so a missing argument or one that
// is not a string throws at the call; a native caller that skips that check
// gets the host's argument error.
Result<std::string> string_argument(const Arguments& arguments, std::size_t position) {
  return arguments.string(position);
}

// A request the module holds; the last holder to let go takes it out of the
// registry unless a delivery step already has.
struct ProbeRequest {
  ProbeRequest(std::uint64_t owner_handle, std::uint64_t request_id) : owner(owner_handle), id(request_id) {}
  ~ProbeRequest() {
    if (!taken.load() && server_selection_take_probe_request(owner, id) != 0) taken.store(true);
  }
  ProbeRequest(const ProbeRequest&) = delete;
  ProbeRequest& operator=(const ProbeRequest&) = delete;

  std::uint64_t owner;
  std::uint64_t id;
  std::atomic<bool> taken{false};
};

struct ProbeRequestTable {
  std::uint64_t owner = 0;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<ProbeRequest>> pending;
  bool closed = false;

  // Once: cancels every request of the owner (waking running probes) and lets
  // the pending ones go, each taking itself out. Table lock, then registry lock.
  void close() {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    server_selection_close_probe_owner(owner);
    pending.clear();
  }
};

// One probeLines promise: settled at most once, on the delivery thread.
class ProbePromise : public std::enable_shared_from_this<ProbePromise> {
 public:
  ProbePromise(Promise promise, std::shared_ptr<modules::SerialTaskQueue> delivery)
      : promise_(std::move(promise)), delivery_(std::move(delivery)) {}

  void resolve(std::string json, std::shared_ptr<ProbeRequest> request, modules::AliveFlag alive) {
    schedule([json = std::move(json), request = std::move(request), alive](const Promise& promise) {
      if (!alive->load()) return;
      std::string text(kNotFinished);
      if (!request->taken.load()) {
        switch (server_selection_take_probe_request(request->owner, request->id)) {
          case 1:
            request->taken.store(true);
            text = json;
            break;
          case 2:
            request->taken.store(true);
            text = kCancelled;
            break;
          default: break;
        }
      }
      promise.resolve(Json(std::move(text)));
    });
  }

  void reject(std::string message, std::shared_ptr<ProbeRequest> request, modules::AliveFlag alive) {
    schedule([message = std::move(message), request = std::move(request), alive](const Promise& promise) {
      if (!alive->load()) return;
      if (request && !request->taken.load() && server_selection_take_probe_request(request->owner, request->id) != 0) {
        request->taken.store(true);
      }
      promise.reject_without_code(message);
    });
  }

 private:
  // The step runs here instead when the delivery queue has no memory to
  // hold it: the promise is already out of the module's hands, and would
  // otherwise never settle.
  template <typename Step>
  void schedule(Step step) {
    std::optional<Promise> promise;
    {
      std::lock_guard lock(mutex_);
      promise.swap(promise_);
    }
    if (!promise) return;
    std::shared_ptr<Step> held;
    try {
      held = std::make_shared<Step>(std::move(step));
      (void)delivery_->post([promise = *promise, held] { (*held)(promise); });
      return;
    } catch (const std::bad_alloc&) {
    }
    if (held) {
      (*held)(*promise);
    } else {
      step(*promise);
    }
  }

  std::mutex mutex_;
  std::optional<Promise> promise_;
  std::shared_ptr<modules::SerialTaskQueue> delivery_;
};

// The module's state; its destructor is the teardown.
struct ServerSelectionModule {
  modules::AliveFlag alive = modules::make_alive_flag();
  ProbeRequestTable table;
  // Probe results are delivered one at a time on this thread, as the bundle's
  // thread would take them.
  std::shared_ptr<modules::SerialTaskQueue> delivery;

  ServerSelectionModule() {
    table.owner = server_selection_open_probe_owner();
    if (table.owner == 0) throw std::runtime_error(std::string(kOwnerFailed));
    auto queue = modules::SerialTaskQueue::make();
    if (!queue.ok()) throw std::runtime_error(queue.error().message);
    delivery = std::make_shared<modules::SerialTaskQueue>(std::move(queue).value());
  }

  ~ServerSelectionModule() {
    alive->store(false);
    table.close();
  }

  Result<Json> create_request() {
    std::lock_guard lock(table.mutex);
    if (table.closed) return js_error(kTableClosed);
    const std::uint64_t id = server_selection_create_probe_request(table.owner);
    if (id == 0) return js_error(kRequestRefused);
    // The answer is made before the request is stored: a request stored
    // under an id the bundle never received would hold one of the 18 places
    // until the module goes. A failure is the module's own error, no code.
    try {
      Json answer(std::to_string(id));
      table.pending.emplace(id, std::make_shared<ProbeRequest>(table.owner, id));
      return answer;
    } catch (const std::exception& e) {
      (void)server_selection_take_probe_request(table.owner, id);
      return js_error(e.what());
    }
  }

  Result<Json> cancel(const Arguments& arguments) {
    VX_ASSIGN_OR_RETURN(std::string text, string_argument(arguments, 0));
    auto id = parse_probe_request_id(text);
    return Json(id && server_selection_cancel_probe(table.owner, *id));
  }

  void probe(const Arguments& arguments, Promise host_promise) {
    auto id_text = string_argument(arguments, 0);
    auto params_text = string_argument(arguments, 1);
    if (!id_text.ok()) return (void)host_promise.reject(id_text.error());
    if (!params_text.ok()) return (void)host_promise.reject(params_text.error());
    auto promise = std::make_shared<ProbePromise>(std::move(host_promise), delivery);
    std::shared_ptr<ProbeRequest> request;
    try {
      auto id = parse_probe_request_id(*id_text);
      if (!id) return promise->reject(std::string(kInvalidId), nullptr, alive);
      {
        std::lock_guard lock(table.mutex);
        auto found = table.closed ? table.pending.end() : table.pending.find(*id);
        if (found == table.pending.end()) return promise->reject(std::string(kUnknownRequest), nullptr, alive);
        request = std::move(found->second);
        table.pending.erase(found);
      }
      auto task = [promise, request, alive = alive, params = std::move(params_text).value()] {
        OwnedNativeString text(server_selection_probe_lines(request->owner, request->id, params.c_str()));
        if (!text.has_value()) return promise->reject(std::string(kNoJson), request, alive);
        promise->resolve(text.str(), request, alive);
      };
      auto failure = [promise, request, alive = alive](const std::string& message) {
        promise->reject(message, request, alive);
      };
      modules::submitOwned(&probeWorkerQueue, alive, std::move(task), std::move(failure),
                           {kProbeBusy, kSubmitFault, kTaskFault});
    } catch (const std::exception& e) {
      promise->reject(e.what(), request, alive);
    }
  }

  void submit_selection(const Arguments& arguments, Promise promise, char* (*entry)(const char*)) {
    auto text = string_argument(arguments, 0);
    if (!text.ok()) return (void)promise.reject(text.error());
    auto task = [promise, entry, text = std::move(text).value()] {
      OwnedNativeString answer(entry(text.c_str()));
      promise.resolve(answer.has_value() ? Json(answer.str()) : Json(nullptr));
    };
    auto failure = [promise](const std::string& message) { promise.reject_without_code(message); };
    modules::submitOwned(&probeWorkerQueue, alive, std::move(task), std::move(failure),
                         {kSelectionBusy, kSubmitFault, kTaskFault});
  }
};

using modules::ArgumentKind;

Method quick_method(std::string name, char* (*entry)(const char*)) {
  const std::string no_answer = name + " returned no JSON";
  return Method::sync(std::move(name), std::nullopt,
                      [entry, no_answer](const Arguments& arguments) -> Result<Json> {
                        VX_ASSIGN_OR_RETURN(std::string text, string_argument(arguments, 0));
                        OwnedNativeString answer(entry(text.c_str()));
                        if (!answer.has_value()) return js_error(no_answer);
                        return Json(answer.str());
                      })
      .typed({ArgumentKind::kString});
}

}  // namespace

std::optional<std::uint64_t> parse_probe_request_id(std::string_view text) {
  if (text.empty() || text[0] == '0') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

modules::ModuleDefinition make_server_selection_module(const modules::ModuleContext&) {
  auto module = std::make_shared<ServerSelectionModule>();
  modules::ModuleDefinition definition;
  definition.name = std::string(kServerSelectionModuleName);
  definition.methods = {
      Method::sync("createProbeRequest", std::nullopt, [module](const Arguments&) { return module->create_request(); })
          .typed({}),
      Method::sync("cancelProbe", std::nullopt, [module](const Arguments& arguments) { return module->cancel(arguments); })
          .typed({ArgumentKind::kString}),
      Method::promise("probeLines", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) { module->probe(arguments, std::move(promise)); })
          .typed({ArgumentKind::kString, ArgumentKind::kString}),
      Method::promise("rankLines", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->submit_selection(arguments, std::move(promise), &server_selection_rank_lines);
                      })
          .typed({ArgumentKind::kString}),
      Method::promise("decideLine", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->submit_selection(arguments, std::move(promise), &server_selection_decide_line);
                      })
          .typed({ArgumentKind::kString}),
      quick_method("decideHomeConnection", &server_selection_decide_home_connection),
      quick_method("scoreRegionSpeed", &server_selection_score_region_speed),
      quick_method("matchUsageHistory", &server_selection_match_usage_history),
      quick_method("filterAllowedCountries", &server_selection_filter_allowed_countries),
      quick_method("selectProbeLoadLine", &server_selection_select_probe_load_line),
      quick_method("routeLinesCachePolicy", &server_selection_route_lines_cache_policy),
  };
  return definition;
}

modules::PackageProvider server_selection_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kServerSelectionModuleName), &make_server_selection_module);
  };
}

}  // namespace vx::selection
