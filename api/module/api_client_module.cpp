#include "api/module/api_client_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/client/c_api.h"
#include "api/client/execution.h"
#include "api/client/host_steps.h"
#include "api/domain/domain.h"
#include "api/module/domain_routing.h"
#include "api/module/env_config.h"
#include "api/module/executors.h"
#include "api/module/in_flight_registry.h"
#include "api/module/json_members.h"
#include "api/module/network_listener.h"
#include "api/module/resolve_timers.h"
#include "api/request/http_c_api.h"
#include "common/ffi.h"
#include "common/json_reader.h"
#include "modules/json_to_js_value.h"
#include "modules/submit_owned.h"
#include "net/dns/dns.h"
#include "net/dns/dns_c_api.h"
#include "platform/bridge_protocol.h"
#include "platform/module_host.h"

namespace vx::api::module {

using modules::Arguments;
using modules::Json;
using modules::Promise;

namespace {

// ---- Texts -------------------------------------------------------------------------

constexpr std::string_view kNetworkFailureMessage = "网络连接异常，请稍后重试";
constexpr std::string_view kCancelledMessage = "请求已取消";
constexpr std::string_view kJsonRpcClosed = "ApiClientCxx is shutting down";
constexpr std::string_view kJsonRpcRefused = "the native side did not accept the options as a request";
constexpr std::string_view kHttpClosed = "ApiClientCxx is shutting down";
constexpr std::string_view kHttpRefused = "the native side refused the request id";
constexpr std::string_view kNoAnswerMessage = "no answer from the native command";
constexpr const char* kBodyExpected = "body: expected ArrayBuffer";
constexpr std::string_view kCommonParamsBadArgument =
    R"({"ok":false,"error":{"code":"invalid_argument","message":"commandJson: expected string"}})";
constexpr std::string_view kDomainBusy = R"({"ok":false,"error":"AC_E_BUSY"})";
constexpr std::string_view kDomainFailure = R"({"ok":false,"error":"AC_E_DOMAIN"})";
constexpr std::string_view kResetClientCommand = R"({"op":"resetClient"})";
// The backend call the discovery's api source makes for its domain list.
constexpr std::string_view kApiSourceMethod = "GetDomainList";
constexpr std::string_view kListenerUnavailable = R"({"error":"network listener unavailable"})";
constexpr std::string_view kUnknownNetworkState = R"({"type":"unknown","isConnected":false})";
constexpr std::string_view kAnswerWithoutMemory = "answer cannot be held by the module host: out of memory";
constexpr modules::SubmitTexts kDnsTexts{"DNS_E_QUEUE_BUSY", "DNS submission failed", "DNS work failed"};

std::string no_answer_text() {
  return std::string(R"({"ok":false,"error":{"code":"native_error","message":")") + std::string(kNoAnswerMessage) +
         "\"}}";
}

std::string takeNativeString(char* text) { return OwnedNativeString(text).str(); }

// ---- Documents ---------------------------------------------------------------------

// The module's documents as the bundle receives them (members in ascending
// key order, as jsonToJsValue hands every value over).
Json rpc_failure_document(const std::string& request_id, std::string_view code, std::string_view cause,
                          std::string_view message) {
  return jsonToJsValue({{"requestId", request_id},
                        {"ok", false},
                        {"error",
                         {{"kind", "network"},
                          {"message", message},
                          {"code", code},
                          {"details", {{"errorCode", code}, {"causeMessage", cause}}}}}});
}

Json rpc_failure(const std::string& request_id, std::string_view code, std::string_view cause) {
  return rpc_failure_document(request_id, code, cause, kNetworkFailureMessage);
}

Json cancelled_result(const std::string& request_id) {
  Json document = rpc_failure_document(request_id, "request_cancelled", "request cancelled", kCancelledMessage);
  document["status"] = nullptr;
  document["responseUrl"] = nullptr;
  return modules::json_to_js_value(document);
}

Json env_config_failure(std::string_view code, std::string_view message,
                        std::string_view user_message = {}) {
  return jsonToJsValue({{"ok", false},
                        {"error",
                         {{"kind", "network"},
                          {"code", code},
                          {"message", user_message.empty() ? message : user_message},
                          {"details", {{"errorCode", code}, {"causeMessage", message}}}}}});
}

Json env_config_cancelled() { return env_config_failure("request_cancelled", "request cancelled", kCancelledMessage); }

std::string makeFetchFailure(const std::string& request_id, std::string_view code, std::string_view message) {
  nlohmann::ordered_json document{{"ok", false}, {"errorCode", code}, {"errorMessage", message}};
  if (!request_id.empty()) document["requestId"] = request_id;
  return document.dump();
}

bool holds_array_buffer(const Json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), [](const Json& inner) { return holds_array_buffer(inner); });
}

// The value as JSON.stringify sees it, an ArrayBuffer as {} (it has no
// enumerable members); made without copying the bytes, which a call may
// carry by the gigabyte.
Json array_buffers_as_objects(const Json& value) {
  if (value.is_binary()) return Json::object();
  if (value.is_array()) {
    Json written = Json::array();
    for (const auto& inner : value) written.push_back(array_buffers_as_objects(inner));
    return written;
  }
  if (value.is_object()) {
    Json written = Json::object();
    for (const auto& [name, inner] : value.items()) written[name] = array_buffers_as_objects(inner);
    return written;
  }
  return value;
}

// In this host the bundle's value arrives as JSON already: its text is the
// value's JSON text, as JSON.stringify writes it (a value it cannot write,
// invalid UTF-8 in a text among them, throws).
std::string stringifyJsValue(const Json& value) {
  constexpr auto kStrict = nlohmann::ordered_json::error_handler_t::strict;
  if (!holds_array_buffer(value)) return value.dump(-1, ' ', false, kStrict);
  return array_buffers_as_objects(value).dump(-1, ' ', false, kStrict);
}

// An options argument: an object, an array or a function (which reaches the
// module as a callback), also one the channel could not carry (a BigInt is
// none). JSON.stringify gives undefined for a function, and reading that as a
// string is the runtime's type error.
bool is_options_object(const Arguments& args) {
  return args.size() > 0 && (args.holds_object(0) || args.callback(0).ok());
}

std::string stringify_options(const Arguments& args) {
  if (!args.holds_object(0)) throw std::runtime_error("Value is undefined, expected a String");
  return stringifyJsValue(args.at(0));
}

// The members of every object in ascending byte order of their names, as
// jsonToJsValue orders them, their values moved rather than copied. Names
// are unique: a repeated one keeps its later value as it is read.
void sort_members(Json& value) {
  if (value.is_array()) {
    for (auto& element : value) sort_members(element);
    return;
  }
  if (!value.is_object()) return;
  Json::object_t::Container& members = value.get_ref<Json::object_t&>();
  for (auto& member : members) sort_members(member.second);
  // std::string compares through char_traits<char>, which orders bytes as unsigned.
  const auto by_name = [](const auto* a, const auto* b) { return a->first < b->first; };
  std::vector<Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (auto& member : members) order.push_back(&member);
  if (std::is_sorted(order.begin(), order.end(), by_name)) return;
  std::sort(order.begin(), order.end(), by_name);
  Json::object_t::Container sorted;
  sorted.reserve(members.size());
  for (auto* member : order) sorted.emplace_back(member->first, std::move(member->second));
  members.swap(sorted);
}

// The bytes of an ArrayBuffer (a binary value), moved out of it; any other
// value throws the message given.
std::vector<std::uint8_t> takeArrayBufferBytes(Json& value, const char* message) {
  if (!value.is_binary()) throw std::invalid_argument(message);
  std::vector<std::uint8_t>& bytes = value.get_binary();
  return std::move(bytes);
}

// A promise settled at once with a value in the bundle's form.
void resolveWithJson(const Promise& promise, Json value) { promise.resolve(std::move(value)); }

Json makeInvalidArgument(std::string_view message) {
  return jsonToJsValue({{"ok", false}, {"errorCode", "invalid_argument"}, {"errorMessage", message}});
}

// ---- Number conversions ------------------------------------------------------------

std::uint64_t to_u64(double value) {
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Truncated toward zero, its low 32 bits; a value that is not finite gives 0.
std::uint32_t to_i32_bits(double value) {
  if (!std::isfinite(value)) return 0;
  double low = std::fmod(std::trunc(value), 4294967296.0);
  if (low < 0) low += 4294967296.0;
  return static_cast<std::uint32_t>(low);
}

bool is_number(const Arguments& args, std::size_t index) { return index < args.size() && args.at(index).is_number(); }
bool is_string(const Arguments& args, std::size_t index) { return index < args.size() && args.at(index).is_string(); }
bool is_boolean(const Arguments& args, std::size_t index) { return index < args.size() && args.at(index).is_boolean(); }
std::string text_at(const Arguments& args, std::size_t index) { return args.at(index).get<std::string>(); }

// ---- Settling ------------------------------------------------------------------------

void RejectLater(const Promise& promise, const std::string& message) { promise.reject("", message); }

// An answer the native side wrote a moment before and has no memory to make
// into the bundle's is no parse failure: it is refused as the module host
// refuses an answer it cannot hold.
bool RejectedForMemory(const Promise& promise, const Error& error) {
  if (error.code != kOutOfMemoryCode) return false;
  promise.reject(std::string(platform::kAnswerTooLarge), std::string(kAnswerWithoutMemory));
  return true;
}

// Parses and converts; "DNS JSON parse error" when the text is no JSON.
void ResolveJsonLater(const Promise& promise, const std::string& text) {
  auto value = parse_js_value(text);
  if (!value.ok()) {
    if (RejectedForMemory(promise, value.error())) return;
    RejectLater(promise, "DNS JSON parse error");
    return;
  }
  promise.resolve(std::move(value).value());
}

// ---- Domain event sink ---------------------------------------------------------------

class ApiClientModule;

// One per process: the emitter of the module constructed last. Its lock is
// held across a module's construction step (taking the sink, registering the
// callback) and its teardown step (giving the sink up, resetting the client,
// removing the callback), so an older module's teardown and a newer module's
// construction never interleave: the reset and the removal of the old one
// come before the new one takes over, never after. Recursive: a domain event
// raised on the tearing-down thread itself (inside the reset) reaches the
// callback, which finds no emitter and drops it, instead of deadlocking.
struct DomainEventSink {
  std::recursive_mutex lock;
  std::shared_ptr<modules::EventEmitter> invoker;
  const ApiClientModule* owner = nullptr;
};

DomainEventSink& domain_event_sink() {
  static DomainEventSink sink;
  return sink;
}

// A message the native side waits on: a "requestStep" with a "stepId" (a
// notice has none).
bool is_awaited_step(std::string_view text) {
  if (!text.starts_with(R"({"requestStep":)")) return false;
  const auto read = vx::json::parse_json_document(text);
  if (!read.ok()) return false;
  const auto& message = read.value();
  if (!message.is_object()) return false;
  const auto step = message.find("requestStep");
  if (step == message.end() || !step->is_object()) return false;
  const auto id = step->find("stepId");
  return id != step->end() && id->is_string();
}

// Registered with no user data: it touches only the process-wide sink, whose
// lock it holds only to copy the emitter. The emitter is called outside it,
// so a call still running holds up no teardown; what it posts reaches the
// context it was posted to.
void onDomainEvent(const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  try {
    std::shared_ptr<modules::EventEmitter> invoker;
    {
      std::lock_guard lock(domain_event_sink().lock);
      invoker = domain_event_sink().invoker;
    }
    if (!invoker) return;
    Json payload = std::string(text);
    if (is_awaited_step(text)) {
      // Never dropped by the host's bound on waiting events; one that cannot
      // reach the bundle leaves its step to its deadline.
      (void)platform::emit_awaited_event(*invoker, kDomainEventName, std::move(payload));
    } else {
      invoker->emit(kDomainEventName, std::move(payload));
    }
  } catch (...) {
    // The domain engine's thread never sees a failure of the module.
  }
}

// ---- Common-parameters command ---------------------------------------------------------

// The answer has one owner from the call on: a copy that fails leaves it
// to that owner's one release.
std::string runCommonParamsCommand(const std::string& command) {
  const OwnedNativeString answer(api_client_common_params_command(command.c_str()));
  try {
    if (!answer.view().empty()) return answer.str();
  } catch (...) {
  }
  return no_answer_text();
}

// ---- The module ----------------------------------------------------------------------

using PreparedHandle = std::shared_ptr<ApiClientPreparedRequest>;
using HttpHandle = std::shared_ptr<ApiClientHttpRequest>;
using EnvConfigHandle = std::shared_ptr<EnvConfigRequest>;

class ApiClientModule {
 public:
  explicit ApiClientModule(std::shared_ptr<modules::EventEmitter> invoker)
      : invoker_(std::move(invoker)),
        jsonrpcRequests_(&api_client_prepared_free, kJsonRpcClosed, kJsonRpcRefused),
        httpRequests_(&api_client_http_free, kHttpClosed, kHttpRefused),
        moduleAlive_(modules::make_alive_flag()),
        envConfigRequests_(&api_client_env_config_free, "EnvConfig module is closed", "EnvConfig prepare failed") {
    {
      std::lock_guard lock(domain_event_sink().lock);
      domain_event_sink().invoker = invoker_;
      domain_event_sink().owner = this;
      set_domain_event_callback(&onDomainEvent, nullptr);
    }
    // The backend client starts with the module, and with it the discovery's
    // api source; the same factory for every instance, so a later module's
    // installation changes nothing.
    domain::set_api_source_request_factory(
        client::api_source_refresh(std::string(kApiSourceMethod), nlohmann::ordered_json::object()));
  }

  ~ApiClientModule() {
    stopNetworkListener();
    moduleAlive_->store(false);
    httpRequests_.close(&api_client_http_cancel);
    bool reset = false;
    {
      // A newer module owns the sink: its client and callback stay.
      std::lock_guard lock(domain_event_sink().lock);
      if (domain_event_sink().owner == this) {
        domain_event_sink().owner = nullptr;
        domain_event_sink().invoker.reset();
        runCommonParamsCommand(std::string(kResetClientCommand));
        // No user data: the removal waits for no call still running; such a
        // call holds its own copy of the emitter.
        set_domain_event_callback(nullptr, nullptr);
        reset = true;
      }
    }
    // A store of the state a revert went back to, queued before the reset,
    // lands before the teardown ends (the program may end right after it).
    // Waited for outside the sink's lock: the store waits for the directory,
    // whose events take that lock on their way out.
    if (reset) domain::wait_for_queued_stores();
    jsonrpcRequests_.close(&api_client_prepared_cancel);
    envConfigRequests_.close(&api_client_env_config_abort);
  }

  ApiClientModule(const ApiClientModule&) = delete;
  ApiClientModule& operator=(const ApiClientModule&) = delete;

  // ---- JSON-RPC and client commands ----

  void jsonrpcRequest(const Arguments& args, const Promise& promise) {
    if (!is_options_object(args)) {
      resolveWithJson(promise, rpc_failure("", "invalid_argument", "options: expected object"));
      return;
    }
    // An options object the channel could not read fails as stringifying it would.
    if (const Error* unreadable = args.fault(0)) {
      resolveWithJson(promise, rpc_failure("", "invalid_argument", unreadable->message));
      return;
    }
    std::string options;
    std::string request_id;
    try {
      options = stringify_options(args);
      request_id = readRequestId(options);
    } catch (const std::exception& e) {
      resolveWithJson(promise, rpc_failure("", "invalid_argument", e.what()));
      return;
    }
    auto invoker = invoker_;
    PreparedHandle handle;
    try {
      handle = jsonrpcRequests_.register_handle([&] { return api_client_jsonrpc_prepare(options.c_str()); });
      auto& executor = selects_interactive_executor(options) ? interactiveRpcExecutor() : rpcExecutor();
      auto accepted = executor.trySubmit([promise, handle, request_id, options] {
        Result<Json> answer = make_error("native_error", "AC_E_JSONRPC");
        try {
          const std::string text = takeNativeString(api_client_jsonrpc_execute(options.c_str(), handle.get()));
          // A text the reader refuses is the call's failure, the reader's
          // description (or the memory it lacked) its cause.
          if (!text.empty()) answer = parse_js_value(text);
        } catch (const std::exception& e) {
          answer = make_error("native_error", e.what());
        } catch (...) {
          answer = make_error("native_error", "AC_E_JSONRPC");
        }
        resolveRpcLater(promise, answer.ok() ? std::move(answer).value()
                                             : rpc_failure(request_id, "native_error", answer.error().message),
                        handle, request_id);
      });
      if (!accepted) resolveRpcLater(promise, rpc_failure(request_id, "native_busy", "AC_E_BUSY"), handle, request_id);
    } catch (const std::exception& e) {
      resolveRpcLater(promise, rpc_failure(request_id, "native_error", e.what()), handle, request_id);
    } catch (...) {
      resolveRpcLater(promise, rpc_failure(request_id, "native_error", "AC_E_JSONRPC"), handle, request_id);
    }
  }

  // `answer` is the bundle's value already (a native answer as
  // parse_js_value reads it, or one of the module's documents).
  static void resolveRpcLater(const Promise& promise, Json answer, const PreparedHandle& handle,
                              const std::string& request_id) {
    if (handle && api_client_prepared_is_cancelled(handle.get()) != 0) answer = cancelled_result(request_id);
    promise.resolve(std::move(answer));
  }

  static Json commonParamsCommand(const Arguments& args) {
    if (!is_string(args, 0)) return Json(std::string(kCommonParamsBadArgument));
    return Json(runCommonParamsCommand(text_at(args, 0)));
  }

  // ---- Domain commands ----

  void domainCommand(const Arguments& args, const Promise& promise) {
    if (!is_string(args, 0)) {
      promise.resolve(makeInvalidArgument("commandJson: expected string"));
      return;
    }
    std::string command = text_at(args, 0);
    auto run = [promise, command] {
      try {
        std::string answer = takeNativeString(api_client_domain_command(command.c_str()));
        if (answer.empty()) answer = kDomainFailure;
        promise.resolve(Json(std::move(answer)));
      } catch (...) {
        promise.resolve(Json(std::string(kDomainFailure)));
      }
    };
    // Only "op" is read, however deep the rest nests; a text that is no
    // JSON object is queued like any other command.
    if (domain_command_op(command) == "requestStepResult") {
      run();
      return;
    }
    if (!domainExecutor().trySubmit(run)) promise.resolve(Json(std::string(kDomainBusy)));
  }

  // ---- HTTP ----

  void performRequest(const Arguments& args, const Promise& promise) {
    if (!is_options_object(args)) {
      ResolveLater(promise, makeFetchFailure("", "invalid_argument", "options: expected object"), {});
      return;
    }
    // The body is looked at before the options are written: a body of
    // another kind is the answer even when the rest cannot be written.
    if (args.holds_untakable_member(0, "body")) {
      ResolveLater(promise, makeFetchFailure("", "invalid_argument", std::string(kBodyExpected)), {});
      return;
    }
    if (const Error* unreadable = args.fault(0)) {
      ResolveLater(promise, makeFetchFailure("", "invalid_argument", unreadable->message), {});
      return;
    }
    std::vector<std::uint8_t> body;
    std::string options_text;
    std::string request_id;
    try {
      if (!args.at(0).is_structured() && !args.at(0).is_binary()) options_text = stringify_options(args);
      // Taken out of the call, so the body's bytes are held once on their way
      // to the request.
      Json options = args.take(0);
      if (options.is_object()) {
        auto member = options.find("body");
        if (member != options.end()) {
          if (!member->is_null()) body = takeArrayBufferBytes(*member, kBodyExpected);
          // JSON.stringify leaves an undefined member out.
          options.erase("body");
        }
      }
      options_text = stringifyJsValue(options);
      request_id = readRequestId(options_text);
    } catch (const std::exception& e) {
      ResolveLater(promise, makeFetchFailure("", "invalid_argument", e.what()), {});
      return;
    }
    HttpHandle handle;
    try {
      handle = httpRequests_.register_handle([&] { return api_client_http_prepare(request_id.c_str()); });
    } catch (const std::exception& e) {
      RejectLater(promise, e.what());
      return;
    }
    auto accepted = httpExecutor().trySubmit(
        [promise, handle, request_id, options_text = std::move(options_text), body = std::move(body)]() mutable {
          // The entry's answer with the body as the request layer holds it,
          // so the bytes move into the bundle's answer instead of being
          // copied out of a native buffer (and into one first).
          api::HttpExecuteAnswer answer;
          try {
            answer = api::execute_http_entry(options_text, std::move(body), handle.get());
          } catch (...) {
            // Not even the entry's own failure answer could be made: no answer.
          }
          try {
            if (answer.result_json.empty()) {
              ResolveLater(promise, makeFetchFailure(request_id, "native_error", "AC_E_PERFORM"), {});
            } else {
              ResolveLater(promise, answer.result_json, std::move(answer.body));
            }
          } catch (...) {
            // The server's answer could not be made into the bundle's (memory
            // ran out): the fetch fails, as the worker would otherwise drop
            // the task with its promise pending.
            ResolveLater(promise, makeFetchFailure(request_id, "native_error", "AC_E_PERFORM"), {});
          }
          handle.reset();
        });
    if (!accepted) ResolveLater(promise, makeFetchFailure(request_id, "native_busy", "AC_E_BUSY"), {});
  }

  static void ResolveLater(const Promise& promise, std::string_view text, std::vector<std::uint8_t> body) {
    auto value = parse_js_value(text);
    if (!value.ok()) {
      if (RejectedForMemory(promise, value.error())) return;
      RejectLater(promise, "curl response JSON parse failed");
      return;
    }
    if (!body.empty() && value->is_object()) (*value)["body"] = modules::array_buffer(std::move(body));
    promise.resolve(std::move(value).value());
  }

  static void cancelRequest(const Arguments& args, const Promise& promise) {
    const std::string id = is_string(args, 0) ? text_at(args, 0) : std::string();
    api_client_http_cancel_by_id(id.c_str());
    promise.resolve(modules::undefined());
  }

  // ---- DNS ----

  // The common road: check, then the work on dnsExecutor under moduleAlive.
  void SubmitDns(const Promise& promise, std::function<void()> work) {
    modules::submitOwned(&dnsExecutor, moduleAlive_, std::move(work),
                         [promise](const std::string& message) { RejectLater(promise, message); }, kDnsTexts);
  }

  // "ok" true: the named member as the answer; otherwise its "error" or the default.
  static void settleWithMember(const Promise& promise, char* answer, const char* entry, const char* member,
                               std::string_view fallback) {
    if (answer == nullptr) {
      RejectLater(promise, std::string(entry) + " returned null");
      return;
    }
    auto parsed = parse_js_value(takeNativeString(answer));
    if (!parsed.ok()) {
      RejectLater(promise, "DNS JSON parse error: " + parsed.error().message);
      return;
    }
    Json& value = parsed.value();
    if (value.is_object()) {
      auto ok = value.find("ok");
      if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) {
        auto found = value.find(member);
        promise.resolve(found == value.end() ? Json(nullptr) : std::move(*found));
        return;
      }
      auto error = value.find("error");
      if (error != value.end() && error->is_string() && !error->get_ref<const std::string&>().empty()) {
        RejectLater(promise, error->get<std::string>());
        return;
      }
    }
    RejectLater(promise, std::string(fallback));
  }

  static void settleWhole(const Promise& promise, char* answer, const char* entry) {
    if (answer == nullptr) {
      RejectLater(promise, std::string(entry) + " returned null");
      return;
    }
    ResolveJsonLater(promise, takeNativeString(answer));
  }

  void queryIP(const Arguments& args, const Promise& promise) {
    if (!is_string(args, 0) || !is_string(args, 1)) return RejectLater(promise, "queryIP: expected strings");
    SubmitDns(promise, [promise, first = text_at(args, 0), second = text_at(args, 1)] {
      settleWithMember(promise, api_client_dns_query_ip_json(first.c_str(), second.c_str()),
                       "api_client_dns_query_ip_json", "ips", "DNS query failed");
    });
  }

  void queryBatch(const Arguments& args, const Promise& promise) {
    if (!(args.size() > 0 && args.at(0).is_array()) || !is_string(args, 1) || !is_number(args, 2)) {
      return RejectLater(promise, "queryBatch: expected array, string and number");
    }
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& element : args.at(0)) {
      if (element.is_string()) servers.push_back(element.get<std::string>());
    }
    SubmitDns(promise, [promise, servers = servers.dump(), domain = text_at(args, 1),
                        number = to_i32_bits(args.at(2).get<double>())] {
      settleWithMember(promise, api_client_dns_query_batch_json(servers.c_str(), domain.c_str(), number),
                       "api_client_dns_query_batch_json", "results", "DNS batch query failed");
    });
  }

  void dnsResolveWithCache(const Arguments& args, const Promise& promise) {
    if (!is_string(args, 0) || !is_number(args, 1) || !is_number(args, 2)) {
      return RejectLater(promise, "dnsResolveWithCache: invalid arguments");
    }
    SubmitDns(promise, [promise, domain = text_at(args, 0), ttl = to_u64(args.at(1).get<double>())] {
      settleWhole(promise, api_client_dns_resolve_with_cache_json(domain.c_str(), ttl),
                  "api_client_dns_resolve_with_cache_json");
    });
  }

  void dnsConfigureOverseasRoute(const Arguments& args, const Promise& promise) {
    if (!is_string(args, 0) || !is_string(args, 1)) {
      return RejectLater(promise, "dnsConfigureOverseasRoute: expected strings");
    }
    SubmitDns(promise, [promise, path = text_at(args, 0), rules = text_at(args, 1)] {
      settleWhole(promise, api_client_dns_configure_overseas_route_json(path.c_str(), rules.c_str()),
                  "api_client_dns_configure_overseas_route_json");
    });
  }

  void dnsIsOverseasDomain(const Arguments& args, const Promise& promise) {
    if (!is_string(args, 0)) return RejectLater(promise, "dnsIsOverseasDomain: expected string");
    SubmitDns(promise, [promise, domain = text_at(args, 0)] {
      settleWhole(promise, api_client_dns_is_overseas_domain_json(domain.c_str()),
                  "api_client_dns_is_overseas_domain_json");
    });
  }

  void dnsResolve(const Arguments& args, const Promise& promise) {
    // A seventh argument left out or undefined means no time limit; null,
    // like any value but a number, is refused.
    const bool valid = is_string(args, 0) && is_boolean(args, 1) && is_number(args, 2) && is_boolean(args, 3) &&
                       is_string(args, 4) && is_number(args, 5) && (args.is_undefined(6) || args.at(6).is_number());
    if (!valid) return RejectLater(promise, "dnsResolve: invalid arguments");
    const double limit = args.size() >= 7 && args.at(6).is_number() ? args.at(6).get<double>() : 0.0;
    struct Call {
      std::string domain;
      bool use_cache;
      std::uint64_t ttl;
      bool alternate;
      std::string server;
    };
    auto call = std::make_shared<Call>(Call{text_at(args, 0), args.at(1).get<bool>(), to_u64(args.at(2).get<double>()),
                                            args.at(3).get<bool>(), text_at(args, 4)});
    auto alive = moduleAlive_;
    std::shared_ptr<dnsclient::ResolveAlarm> alarm;
    try {
      if (auto window = dnsclient::resolve_time_limit(limit)) {
        const auto deadline = dnsclient::ResolveTimers::Clock::now() + *window;
        auto timers = dnsclient::ResolveTimers::shared();
        auto key = timers->schedule(deadline, [promise, alive] {
          if (alive->load()) RejectLater(promise, "DNS_E_TIMEOUT");
        });
        alarm = std::make_shared<dnsclient::ResolveAlarm>(timers, key, deadline);
      }
    } catch (const std::exception& e) {
      return RejectLater(promise, e.what());
    }
    // Exactly one of answer, failure and time-out settles the promise.
    auto claim = [alarm, promise, alive] {
      if (!alarm) return true;
      return alarm->claim([&] {
        if (alive->load()) RejectLater(promise, "DNS_E_TIMEOUT");
      });
    };
    std::function<void(const std::string&)> rejectIfClaimed = [claim, promise](const std::string& message) {
      if (claim()) RejectLater(promise, message);
    };
    auto work = [call, alarm, claim, rejectIfClaimed, promise] {
      if (alarm && dnsclient::ResolveTimers::Clock::now() >= alarm->deadline()) {
        claim();
        return;
      }
      char* answer = api_client_dns_resolve_json(call->domain.c_str(), call->use_cache ? 1 : 0, call->ttl,
                                                 call->alternate ? 1 : 0,
                                                 call->server.empty() ? nullptr : call->server.c_str());
      if (answer == nullptr) return rejectIfClaimed("api_client_dns_resolve_json returned null");
      const std::string text = takeNativeString(answer);
      if (!claim()) return;
      try {
        ResolveJsonLater(promise, text);
      } catch (const std::exception& e) {
        RejectLater(promise, e.what());
      } catch (...) {
        RejectLater(promise, "DNS_E_RESOLVE");
      }
    };
    submitResolve(alive, std::move(work), rejectIfClaimed);
  }

  // Queues a dnsResolve's work on dnsExecutor under moduleAlive; every way it
  // can fail goes through the settle check, so a time-out that came first
  // stays the only settlement.
  static void submitResolve(const modules::AliveFlag& alive, std::function<void()> work,
                            const std::function<void(const std::string&)>& rejectIfClaimed) {
    try {
      if (!alive->load() || !dnsExecutor().trySubmit([alive, work = std::move(work), rejectIfClaimed] {
            if (!alive->load()) return;
            try {
              work();
            } catch (const std::exception& e) {
              rejectIfClaimed(e.what());
            } catch (...) {
              rejectIfClaimed(std::string(kDnsTexts.task_fault));
            }
          })) {
        rejectIfClaimed(std::string(kDnsTexts.busy));
      }
    } catch (const std::exception& e) {
      rejectIfClaimed(e.what());
    } catch (...) {
      rejectIfClaimed(std::string(kDnsTexts.submit_fault));
    }
  }

  static Json dnsClearAll() {
    api_client_dns_clear_all();
    return modules::undefined();
  }

  static Json dnsConfigureStatePath(const Arguments& args) {
    if (is_string(args, 0)) api_client_dns_configure_state_path(text_at(args, 0).c_str());
    return modules::undefined();
  }

  static Json dnsNotifyNetworkChange(const Arguments& args) {
    if (is_number(args, 0)) api_client_dns_clear_all();
    return modules::undefined();
  }

  // ---- Network ----

  void getNetworkState(const Promise& promise) {
    SubmitDns(promise, [promise] {
      char* answer = api_client_network_probe();
      ResolveJsonLater(promise, answer == nullptr ? std::string(kUnknownNetworkState) : takeNativeString(answer));
    });
  }

  Json startNetworkListener(const Arguments& args) {
    std::lock_guard lock(listener_mutex_);
    if (networkListener_) return modules::undefined();
    auto invoker = invoker_;
    auto subscription = dnsclient::NetworkSubscription::start(
        [invoker](std::string text) { invoker->emit(kNetworkChangedEventName, Json(std::move(text))); });
    if (subscription.ok()) {
      networkListener_ = std::move(subscription).value();
      return modules::undefined();
    }
    if (auto callback = args.callback(0); callback.ok()) {
      callback->invoke(Json::array({std::string(kListenerUnavailable)}));
    }
    return modules::undefined();
  }

  static Json getNetworkVersion() { return Json(static_cast<double>(api_client_network_version())); }

  Json stopNetworkListener() {
    std::unique_ptr<dnsclient::NetworkSubscription> stopped;
    {
      std::lock_guard lock(listener_mutex_);
      stopped = std::move(networkListener_);
    }
    stopped.reset();
    return modules::undefined();
  }

  // ---- Environment configuration ----

  void getConfig(const Promise& promise) {
    EnvConfigRequest* raw = nullptr;
    OwnedNativeString text;
    const std::string error = takeNativeString(api_client_env_config_prepare(&raw, text.out()));
    if (raw == nullptr) {
      auto slot = parse_js_value(text.view());
      settleEnvConfig(promise, slot.ok() && slot->is_object()
                                   ? std::move(slot).value()
                                   : env_config_failure("native_error", error.empty() ? "EnvConfig prepare failed" : error),
                      nullptr);
      return;
    }
    EnvConfigHandle handle(raw, &api_client_env_config_free);
    if (!envConfigRequests_.append(handle)) {
      settleEnvConfig(promise, env_config_failure("native_error", "EnvConfig module is closed"), handle);
      return;
    }
    try {
      const bool accepted = rpcExecutor().trySubmit([promise, handle] {
        Json outcome;
        try {
          OwnedNativeString slot;
          const std::string failure = takeNativeString(api_client_env_config_execute(handle.get(), slot.out()));
          if (!slot.view().empty()) {
            auto parsed = parse_js_value(slot.view());
            if (!parsed.ok() && parsed.error().code == kOutOfMemoryCode) {
              // Memory that ran out is no parse error: the failure of the step.
              outcome = env_config_failure("native_error", parsed.error().message);
            } else {
              outcome = parsed.ok() && parsed->is_object()
                            ? std::move(parsed).value()
                            : env_config_failure("native_error", "EnvConfig returned invalid JSON");
            }
          } else {
            outcome = env_config_failure("native_error", failure.empty() ? "EnvConfig execute failed" : failure);
          }
        } catch (const std::exception& e) {
          outcome = env_config_failure("native_error", e.what());
        } catch (...) {
          outcome = env_config_failure("native_error", "EnvConfig execute failed");
        }
        settleEnvConfig(promise, std::move(outcome), handle);
      });
      if (!accepted) settleEnvConfig(promise, env_config_failure("native_busy", "EnvConfig executor is busy"), handle);
    } catch (const std::exception& e) {
      settleEnvConfig(promise, env_config_failure("native_error", e.what()), handle);
    }
  }

  // `outcome` is the bundle's value already.
  static void settleEnvConfig(const Promise& promise, Json outcome, const EnvConfigHandle& handle) {
    if (handle && api_client_env_config_is_cancelled(handle.get()) != 0) outcome = env_config_cancelled();
    promise.resolve(std::move(outcome));
  }

  static Result<Json> normalizeConfig(const Arguments& args) {
    if (!is_string(args, 0)) return make_error("", "normalizeConfig: expected payloadJson string");
    const std::string payload = text_at(args, 0);
    OwnedNativeString out;
    OwnedNativeString error(api_client_env_config_normalize_json(payload.data(), payload.size(), out.out()));
    if (error.has_value()) return make_error("", error.str());
    if (!out.has_value()) return make_error("", "EnvConfig normalization returned no JSON");
    auto parsed = parse_js_value(out.view());
    if (!parsed.ok() && parsed.error().code == kOutOfMemoryCode) {
      return make_error(std::string(platform::kAnswerTooLarge), std::string(kAnswerWithoutMemory));
    }
    if (!parsed.ok() || !parsed->is_object()) return make_error("", "EnvConfig normalization returned invalid JSON");
    return std::move(parsed).value();
  }

 private:
  // The module's CallInvoker: in this host a settlement or an event is a line
  // on the call channel, posted from any thread, which is what
  // CallInvoker::invokeAsync gives a JavaScript runtime.
  std::shared_ptr<modules::EventEmitter> invoker_;
  InFlightRegistry<ApiClientPreparedRequest> jsonrpcRequests_;
  InFlightRegistry<ApiClientHttpRequest> httpRequests_;
  modules::AliveFlag moduleAlive_;
  std::mutex listener_mutex_;
  std::unique_ptr<dnsclient::NetworkSubscription> networkListener_;
  InFlightRegistry<EnvConfigRequest> envConfigRequests_;
};

}  // namespace

// ---- Shared functions ---------------------------------------------------------------

Json jsonToJsValue(const nlohmann::json& value) { return modules::json_to_js_value(value); }

Result<Json> parse_js_value(std::string_view text) {
  try {
    // As deep as the channel carries (the reader's default). Every number is
    // the bundle's double: an integer past 64 bits its nearest one, a numeral
    // past the double range an infinity of its sign.
    auto value = vx::json::parse_json_document(text);
    if (!value.ok()) return value.error();
    sort_members(*value);
    return std::move(value).value();
  } catch (const std::bad_alloc&) {
    return make_error(std::string(kOutOfMemoryCode), "std::bad_alloc");
  } catch (const std::exception& e) {
    return make_error("invalid_json", e.what());
  }
}

std::string readRequestId(std::string_view text) { return object_string_member(text, "requestId").value_or(""); }

bool selects_interactive_executor(std::string_view options_text) {
  return object_string_member(options_text, "requestClass") == "interactive";
}

modules::ModuleDefinition make_api_client_module(const modules::ModuleContext& context) {
  auto module = std::make_shared<ApiClientModule>(context.events);
  using modules::Method;
  auto promise = [module](void (ApiClientModule::*method)(const Arguments&, const Promise&)) {
    return [module, method](const Arguments& args, Promise settle) { ((*module).*method)(args, settle); };
  };
  modules::ModuleDefinition definition;
  definition.name = std::string(kApiClientModuleName);
  // In the order of the module's method table, each with its declared
  // argument count: the `length` the bundle sees, while calls still pass what
  // they pass and each method checks them itself.
  definition.methods = {
      Method::promise("jsonrpcRequest", std::nullopt, promise(&ApiClientModule::jsonrpcRequest)).declared(1),
      Method::promise("domainCommand", std::nullopt, promise(&ApiClientModule::domainCommand)).declared(1),
      Method::promise("commonParamsCommand", std::nullopt,
                      [](const Arguments& args, Promise settle) {
                        settle.resolve(ApiClientModule::commonParamsCommand(args));
                      })
          .declared(1),
      // The caller's options read "body" as undefined afterwards.
      Method::promise("performRequest", std::nullopt, promise(&ApiClientModule::performRequest))
          .takes_member(0, "body")
          .declared(1),
      Method::promise("cancelRequest", std::nullopt,
                      [](const Arguments& args, Promise settle) { ApiClientModule::cancelRequest(args, settle); })
          .declared(1),
      Method::promise("queryIP", std::nullopt, promise(&ApiClientModule::queryIP)).declared(2),
      Method::promise("queryBatch", std::nullopt, promise(&ApiClientModule::queryBatch)).declared(3),
      Method::promise("getNetworkState", std::nullopt,
                      [module](const Arguments&, Promise settle) { module->getNetworkState(settle); })
          .declared(0),
      Method::sync("startNetworkListener", std::nullopt,
                   [module](const Arguments& args) -> Result<Json> { return module->startNetworkListener(args); })
          .declared(1),
      Method::sync("getNetworkVersion", std::nullopt,
                   [](const Arguments&) -> Result<Json> { return ApiClientModule::getNetworkVersion(); })
          .declared(0),
      Method::sync("stopNetworkListener", std::nullopt,
                   [module](const Arguments&) -> Result<Json> { return module->stopNetworkListener(); })
          .declared(0),
      Method::promise("dnsResolve", std::nullopt, promise(&ApiClientModule::dnsResolve)).declared(7),
      Method::promise("dnsResolveWithCache", std::nullopt, promise(&ApiClientModule::dnsResolveWithCache)).declared(3),
      Method::sync("dnsClearAll", std::nullopt,
                   [](const Arguments&) -> Result<Json> { return ApiClientModule::dnsClearAll(); })
          .declared(0),
      Method::sync("dnsConfigureStatePath", std::nullopt,
                   [](const Arguments& args) -> Result<Json> { return ApiClientModule::dnsConfigureStatePath(args); })
          .declared(1),
      Method::sync("dnsNotifyNetworkChange", std::nullopt,
                   [](const Arguments& args) -> Result<Json> { return ApiClientModule::dnsNotifyNetworkChange(args); })
          .declared(1),
      Method::promise("dnsConfigureOverseasRoute", std::nullopt, promise(&ApiClientModule::dnsConfigureOverseasRoute))
          .declared(2),
      Method::promise("dnsIsOverseasDomain", std::nullopt, promise(&ApiClientModule::dnsIsOverseasDomain)).declared(1),
      Method::promise("getConfig", std::nullopt,
                      [module](const Arguments&, Promise settle) { module->getConfig(settle); })
          .declared(0),
      Method::sync("normalizeConfig", std::nullopt,
                   [](const Arguments& args) { return ApiClientModule::normalizeConfig(args); })
          .declared(1),
  };
  return definition;
}

modules::PackageProvider api_client_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kApiClientModuleName), &make_api_client_module);
  };
}

}  // namespace vx::api::module
