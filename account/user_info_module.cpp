#include "account/user_info_module.h"

#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "account/internal/account_fetch.h"
#include "account/user_info_ffi.h"
#include "common/ffi.h"
#include "common/request_result.h"
#include "modules/bounded_executor.h"
#include "modules/json_to_js_value.h"

namespace vx::account {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::size_t kFetchWorkers = 4;
constexpr std::size_t kFetchQueueCapacity = 128;

constexpr std::string_view kBusyCode = "native_busy";
constexpr std::string_view kErrorCode = "native_error";
constexpr std::string_view kCancelledCode = "request_cancelled";
constexpr std::string_view kBusyMessage = "user-info fetch queue is full";
constexpr std::string_view kPrepareMessage = "user-info preparation failed";
constexpr std::string_view kNotObjectMessage = "user-info fetch result is not a JSON object";
constexpr std::string_view kNoResultMessage = "user-info fetch returned no result";
constexpr std::string_view kNoMemoryMessage = "user-info fetch result cannot be held in memory";
constexpr std::string_view kCancelledMessage = "user-info fetch was cancelled";
constexpr std::string_view kCancelledCause = "request cancelled";
constexpr std::string_view kTornDownMessage = "UserInfoCxx has been torn down";
constexpr std::string_view kNoAnswerMessage = "user-info entry returned no answer";
constexpr std::string_view kNoReminderOutput = "recharge reminder decision returned no output";

using Handle = std::shared_ptr<UserInfoRequest>;
using SyncEntry = char* (*)(const char*, std::size_t, char**);

// The module's own failure, in the form of a failed request result.
Json failure_value(std::string_view code, std::string_view message, std::string_view cause) {
  RequestResult failure;
  RequestError error;
  error.kind = ApiErrorKind::kNetwork;
  error.message = std::string(message);
  error.code = std::string(code);
  Json details = Json::object();
  details["errorCode"] = code;
  details["causeMessage"] = cause;
  error.details = std::move(details);
  failure.error = std::move(error);
  return to_json(failure, RequestResultWriting{.details_always = true});
}

Json failure_value(std::string_view code, std::string_view message) { return failure_value(code, message, message); }

// A text as a JSON object, or nothing.
std::optional<Json> json_object(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Settles a fetch's promise; a request cancelled by then answers
// "request_cancelled" whatever the fetch found.
void deliver(const Promise& promise, const Json& value, const Handle& handle) {
  if (handle && user_info_request_is_cancelled(handle.get())) {
    promise.resolve(modules::json_to_js_value(failure_value(kCancelledCode, kCancelledMessage, kCancelledCause)));
    return;
  }
  promise.resolve(modules::json_to_js_value(value));
}

// On a worker: one fetch, its answer delivered. The answer is a server's
// (up to what the request layer holds of one): memory that runs out while it
// is read or handed over resolves "native_error", since the worker would
// otherwise drop the task with its promise pending.
void run_fetch(const Promise& promise, const Handle& handle) {
  try {
    char* result = nullptr;
    OwnedNativeString error(user_info_fetch(handle.get(), &result));
    OwnedNativeString answer(result);
    Json value;
    if (answer.has_value() && !answer.view().empty()) {
      auto object = json_object(answer.str());
      value = object ? std::move(*object) : failure_value(kErrorCode, kNotObjectMessage);
    } else {
      value = failure_value(kErrorCode, error.has_value() && !error.view().empty() ? error.view() : kNoResultMessage);
    }
    deliver(promise, std::move(value), handle);
  } catch (const std::bad_alloc&) {
    // A promise settled before the fault keeps its settlement.
    deliver(promise, failure_value(kErrorCode, kNoMemoryMessage), handle);
  } catch (const std::exception& fault) {
    deliver(promise, failure_value(kErrorCode, fault.what()), handle);
  }
}

Result<Json> call_sync_entry(SyncEntry entry, const std::string& payload) {
  char* output = nullptr;
  OwnedNativeString error(entry(payload.data(), payload.size(), &output));
  OwnedNativeString answer(output);
  if (error.has_value()) return make_error(std::string(modules::kMethodFailed), error.str());
  if (!answer.has_value()) return make_error(std::string(modules::kMethodFailed), std::string(kNoAnswerMessage));
  return Json(answer.str());
}

// The state of one "UserInfoCxx" instance: the requests of its fetches,
// aborted when the instance goes.
class UserInfoCxxModule {
 public:
  UserInfoCxxModule() = default;
  UserInfoCxxModule(const UserInfoCxxModule&) = delete;
  UserInfoCxxModule& operator=(const UserInfoCxxModule&) = delete;
  ~UserInfoCxxModule() { teardown(); }

  void fetch_user_info(const Promise& promise) {
    UserInfoRequest* raw = nullptr;
    char* failure_text = nullptr;
    OwnedNativeString error(user_info_prepare(&raw, &failure_text));
    OwnedNativeString failure(failure_text);
    if (raw == nullptr) {
      const std::string_view message = error.has_value() && !error.view().empty() ? error.view() : kPrepareMessage;
      auto document = failure.has_value() ? json_object(failure.str()) : std::nullopt;
      promise.resolve(modules::json_to_js_value(document ? *document : failure_value(kErrorCode, message)));
      return;
    }
    Handle handle(raw, &user_info_request_free);
    {
      std::lock_guard lock(mutex_);
      if (torn_down_) throw std::runtime_error(std::string(kTornDownMessage));
      std::erase_if(in_flight_, [](const std::weak_ptr<UserInfoRequest>& entry) { return entry.expired(); });
      in_flight_.push_back(handle);
    }
    const bool queued = user_info_fetch_executor().trySubmit([promise, handle] { run_fetch(promise, handle); });
    if (!queued) deliver(promise, failure_value(kBusyCode, kBusyMessage), handle);
  }

 private:
  void teardown() {
    std::lock_guard lock(mutex_);
    torn_down_ = true;
    for (const auto& entry : in_flight_) {
      if (Handle handle = entry.lock()) abort_user_info_request(handle.get());
    }
    in_flight_.clear();
  }

  std::mutex mutex_;
  bool torn_down_ = false;
  std::vector<std::weak_ptr<UserInfoRequest>> in_flight_;
};

Method sync_method(std::string name, SyncEntry entry) {
  return Method::sync(std::move(name), 1,
                      [entry](const Arguments& arguments) -> Result<Json> {
                        auto payload = arguments.string(0);
                        if (!payload.ok()) return payload.error();
                        return call_sync_entry(entry, *payload);
                      })
      .typed({modules::ArgumentKind::kString});
}

std::string error_answer(std::string_view message) {
  Json answer = Json::object();
  answer["error"] = message;
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Made by the first fetch that holds a request; it outlives every module and
// is left to the process's end (a worker may still be inside the backend
// client then, whose own statics go first).
modules::BoundedExecutor& user_info_fetch_executor() {
  static modules::BoundedExecutor* executor = new modules::BoundedExecutor(kFetchWorkers, kFetchQueueCapacity);
  return *executor;
}

modules::ModuleDefinition make_user_info_module(const modules::ModuleContext&) {
  auto module = std::make_shared<UserInfoCxxModule>();
  modules::ModuleDefinition definition{std::string(kUserInfoModuleName), {}, {}};
  definition.methods.push_back(Method::promise("fetchUserInfo", std::nullopt,
                                               [module](const Arguments&, Promise promise) {
                                                 module->fetch_user_info(promise);
                                               }));
  definition.methods.push_back(sync_method("normalizeAccountState", &user_info_normalize_account_state));
  definition.methods.push_back(sync_method("classifyAuthError", &user_info_classify_auth_error));
  definition.methods.push_back(sync_method("decideRestoreSession", &user_info_decide_restore_session));
  return definition;
}

modules::ModuleDefinition make_reminder_module(const modules::ModuleContext&) {
  modules::ModuleDefinition definition{std::string(kReminderModuleName), {}, {}};
  definition.methods.push_back(Method::sync("decide", std::nullopt, [](const Arguments& arguments) -> Result<Json> {
    // No argument (or null) reaches the entry as an empty payload.
    std::string payload;
    if (!arguments.is_null(0)) {
      auto text = arguments.string(0);
      if (!text.ok()) return text.error();
      payload = std::move(text).value();
    }
    char* output = nullptr;
    OwnedNativeString error(recharge_reminder_decide(payload.data(), payload.size(), &output));
    OwnedNativeString answer(output);
    if (error.has_value()) return Json(error_answer(error.view()));
    if (answer.has_value()) return Json(answer.str());
    return Json(error_answer(kNoReminderOutput));
  }));
  return definition;
}

namespace RechargeReminder {
// The program's attributed module; this unit holds the host's provider, so
// the program keeps it.
const modules::AttributedModule RechargeReminderDecision_ModuleRegistration(std::string(kReminderModuleName),
                                                                            &make_reminder_module);
}  // namespace RechargeReminder

modules::PackageProvider user_info_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kUserInfoModuleName), &make_user_info_module);
  };
}

}  // namespace vx::account
