#include "selection/ping/tcp_ping_module.h"

#include <cmath>
#include <limits>
#include <memory>

#include "common/ffi.h"
#include "common/json_reader.h"
#include "modules/bounded_executor.h"
#include "modules/submit_owned.h"
#include "selection/ping/ping_entries.h"
#include "storage/callback_lifetime.h"

namespace vx::ping {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kBusyText = "native_busy: tcp ping queue full";
constexpr std::string_view kUnexpectedText = "Unexpected error in startPing";
constexpr std::string_view kQueueFaultText = "startPing could not be queued";
constexpr std::string_view kRunFaultText = "startPing failed";
constexpr std::string_view kBatchFailureText = "the batch ping could not be started";

constexpr std::uint32_t kDefaultCount = 4;
constexpr std::uint64_t kDefaultTimeoutMs = 3000;
constexpr double kMaxCount = 4294967295.0;

// Destroyed at process exit after its workers finish what is queued; the
// pings are stopped first, so a ping of any count cannot hold the exit.
struct TcpPingQueue {
  modules::BoundedExecutor executor{2, 16};
  ~TcpPingQueue() { stop_pings_for_exit(); }
};

modules::BoundedExecutor& tcpPingExecutor() {
  static TcpPingQueue queue;
  return queue.executor;
}

using Emitter = std::function<void(const std::string&)>;

// Handed to tcp_ping_start_batch; the native side releases it once.
struct BatchPingContext {
  std::weak_ptr<storage::CallbackLifetime> lifetime;
  Emitter emit;
};

void onBatchPingResult(const char* text, void* context) {
  try {
    if (text == nullptr || context == nullptr) return;
    auto* batch = static_cast<BatchPingContext*>(context);
    auto lifetime = batch->lifetime.lock();
    if (!lifetime) return;
    // Under the lifetime's lock: a teardown waits for this emission, and none
    // starts after it.
    lifetime->deliver_if_alive([&] { batch->emit(std::string(text)); });
  } catch (...) {
    // A malformed record or a failed emission is dropped; the native side never sees it.
  }
}

void releaseBatchPingContext(void* context) { delete static_cast<BatchPingContext*>(context); }

void emitBatchResult(const std::shared_ptr<modules::EventEmitter>& events, const std::string& text) {
  if (!events) return;
  auto parsed = json::parse_json_document(text);
  if (!parsed.ok()) throw std::runtime_error(parsed.error().message);
  events->emit(kTcpPingBatchEvent, jsonToJSValue(*parsed));
}

std::optional<double> number_at(const Arguments& arguments, std::size_t index) {
  const Json& value = arguments.at(index);
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

std::uint64_t clamp_floor(double value, double low, double high) {
  return static_cast<std::uint64_t>(std::clamp(std::floor(value), low, high));
}

std::string ascii_trimmed(const Json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_string()) return {};
  const std::string& text = found->get_ref<const std::string&>();
  constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kAsciiSpace);
  return text.substr(first, last - first + 1);
}

std::optional<double> finite_number(const Json& object, const char* member) {
  auto found = object.find(member);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The module's state; its destructor is the teardown.
struct TcpPingModule {
  modules::AliveFlag alive = modules::make_alive_flag();
  std::shared_ptr<storage::CallbackLifetime> lifetime = storage::makeCallbackLifetime();
  std::shared_ptr<modules::EventEmitter> events;

  ~TcpPingModule() {
    alive->store(false);
    lifetime->invalidate();
    tcp_ping_shutdown();
    events.reset();
    lifetime.reset();
    alive.reset();
  }

  void start_ping(const Arguments& arguments, Promise promise) {
    std::string host = arguments.text_or_empty(0);
    // Left out: 0; present but not a finite number: not finite.
    auto number = [&](std::size_t index) -> std::optional<double> {
      if (index >= arguments.size()) return 0.0;
      return number_at(arguments, index);
    };
    std::optional<double> timeout = arguments.size() > 3 ? number_at(arguments, 3) : std::nullopt;
    const StartPingNumbers numbers = normalise_start_ping(number(1), number(2), timeout);
    auto fail = [promise](const std::string& message) { promise.reject(std::string(kTcpPingErrorCode), message); };
    auto job = [promise, host, numbers] {
      OwnedNativeString text(tcp_ping_start(host.c_str(), numbers.port, numbers.count, numbers.timeout_ms));
      if (!text.has_value()) {
        promise.resolve(nullptr);
        return;
      }
      auto average = parsePingAverage(text.view());
      if (!average.ok()) {
        promise.reject(std::string(kTcpPingErrorCode), std::string(kUnexpectedText));
        return;
      }
      promise.resolve(average->has_value() ? Json(**average) : Json(nullptr));
    };
    modules::submitOwned(&tcpPingExecutor, alive, std::move(job), std::move(fail),
                         {kBusyText, kQueueFaultText, kRunFaultText});
  }

  void start_batch(const Arguments& arguments) {
    const std::string request_id = arguments.text_or_empty(0);
    try {
      const std::string payload = buildBatchPayload(arguments.at(1), arguments.at(2));
      auto emitter = std::make_shared<Emitter>([events = events](const std::string& text) {
        emitBatchResult(events, text);
      });
      auto* context = new BatchPingContext{lifetime, *emitter};
      if (!tcp_ping_start_batch(request_id.c_str(), payload.c_str(), &onBatchPingResult, context,
                                &releaseBatchPingContext)) {
        (*emitter)(buildBatchFailure(request_id));
      }
    } catch (...) {
      try {
        emitBatchResult(events, buildBatchFailure(request_id));
      } catch (...) {
        // Nothing more can be told to the bundle.
      }
    }
  }
};

}  // namespace

StartPingNumbers normalise_start_ping(std::optional<double> port, std::optional<double> count,
                                      std::optional<double> timeout_ms) {
  StartPingNumbers numbers;
  if (port && std::isfinite(*port)) {
    const double floored = std::floor(*port);
    if (floored >= 1 && floored <= 65535) numbers.port = static_cast<std::uint16_t>(floored);
  }
  numbers.count = count && std::isfinite(*count) ? static_cast<std::uint32_t>(clamp_floor(*count, 1, kMaxCount))
                                                 : kDefaultCount;
  numbers.timeout_ms = timeout_ms && std::isfinite(*timeout_ms) ? clamp_floor(*timeout_ms, 100, 60000) : kDefaultTimeoutMs;
  return numbers;
}

Result<std::optional<double>> parsePingAverage(std::string_view text) {
  auto parsed = json::parse_json_document(text);
  if (!parsed.ok()) return parsed.error();
  const Json& document = *parsed;
  if (!document.is_object()) return make_error("invalid_result", "single ping result is not an object");
  auto ok = document.find("ok");
  if (ok != document.end() && !ok->is_boolean()) return make_error("invalid_result", "\"ok\" is not a boolean");
  if (ok == document.end() || !ok->get<bool>()) return std::optional<double>();
  for (const char* member : {"avgTime", "avg", "value"}) {
    auto found = document.find(member);
    if (found == document.end() || found->is_null()) continue;
    if (!found->is_number()) return make_error("invalid_result", std::string(member) + " is not a number");
    return std::optional<double>(found->get<double>());
  }
  return std::optional<double>();
}

std::string buildBatchPayload(const Json& targets, const Json& options) {
  std::uint64_t count = kDefaultCount;
  std::uint64_t timeout = kDefaultTimeoutMs;
  if (options.is_object()) {
    if (auto value = finite_number(options, "count")) count = clamp_floor(*value, 1, kMaxCount);
    if (auto value = finite_number(options, "timeoutMs")) timeout = clamp_floor(*value, 100, 60000);
  }
  Json written_targets = Json::array();
  if (targets.is_array()) {
    for (const Json& target : targets) {
      const Json& object = target.is_object() ? target : Json::object();
      Json written = Json::object();
      const std::string key = ascii_trimmed(object, "key");
      std::string host = ascii_trimmed(object, "host");
      if (host.empty()) host = ascii_trimmed(object, "ip");
      written["key"] = key.empty() ? Json(nullptr) : Json(key);
      written["host"] = host.empty() ? Json(nullptr) : Json(host);
      written["port"] = nullptr;
      if (auto port = finite_number(object, "port")) {
        const double floored = std::floor(*port);
        if (floored >= 1 && floored <= 65535) written["port"] = static_cast<std::uint64_t>(floored);
      }
      auto own_count = finite_number(object, "count");
      auto own_timeout = finite_number(object, "timeoutMs");
      written["count"] = own_count ? clamp_floor(*own_count, 1, kMaxCount) : count;
      written["timeoutMs"] = own_timeout ? clamp_floor(*own_timeout, 100, 60000) : timeout;
      written_targets.push_back(std::move(written));
    }
  }
  Json payload = {{"targets", std::move(written_targets)}};
  if (options.is_object()) {
    if (auto concurrency = finite_number(options, "concurrency")) {
      payload["options"] = {{"concurrency", *concurrency <= 1 ? std::uint64_t{1} : clamp_floor(*concurrency, 1, kMaxCount)}};
    }
  }
  return payload.dump();
}

std::string buildBatchFailure(std::string_view request_id) {
  return Json{{"requestId", std::string(request_id)},
              {"done", true},
              {"success", false},
              {"error", std::string(kBatchFailureText)}}
      .dump();
}

Json jsonToJSValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = jsonToJSValue(member);
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(jsonToJSValue(element));
      return out;
    }
    case Json::value_t::string:
    case Json::value_t::boolean: return value;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Json(value.get<double>());
    default: return Json(nullptr);
  }
}

modules::ModuleDefinition make_tcp_ping_module(const modules::ModuleContext& context) {
  auto module = std::make_shared<TcpPingModule>();
  module->events = context.events;
  modules::ModuleDefinition definition;
  definition.name = std::string(kTcpPingModuleName);
  definition.methods = {
      Method::promise("startPing", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->start_ping(arguments, std::move(promise));
                      }),
      Method::fire("startBatchPing", std::nullopt, [module](const Arguments& arguments) { module->start_batch(arguments); }),
      Method::fire("stopBatchPing", std::nullopt,
                   [](const Arguments& arguments) {
                     const std::string id = arguments.text_or_empty(0);
                     (void)tcp_ping_stop_batch(id.c_str());
                   }),
      Method::fire("addListener", std::nullopt, [](const Arguments&) {}),
      Method::fire("removeListeners", std::nullopt, [](const Arguments&) {}),
  };
  return definition;
}

modules::PackageProvider tcp_ping_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kTcpPingModuleName), &make_tcp_ping_module);
  };
}

}  // namespace vx::ping
