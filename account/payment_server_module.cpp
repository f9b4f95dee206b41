#include "account/payment_server_module.h"

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>

#include "account/internal/payment_module.h"
#include "account/payment_ffi.h"
#include "common/crypto.h"
#include "common/ffi.h"
#include "common/json_writer.h"

namespace vx::account {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;

namespace {

constexpr std::string_view kBusyCode = "native_busy";
constexpr std::string_view kBusyMessage = "Payment task queue is full";
constexpr std::string_view kAdmissionFailed = "Payment task admission failed";
constexpr std::string_view kServerFailed = "Payment server failed";
constexpr std::string_view kServerCode = "E_PAYMENT_SERVER";
constexpr std::string_view kPortCode = "E_PAYMENT_SERVER_PORT";
constexpr std::string_view kPortMessage = "Invalid payment server port";
constexpr std::string_view kNoPath = "payment page path is unavailable";
constexpr std::string_view kNoJson = "recovery command returned no JSON";

void start_page(const PaymentNative& native, const std::string& html, const Promise& promise) {
  HtmlServerStartResult result{};
  const std::int32_t code = native.start(html.c_str(), &result);
  if (code == 0 && result.port != 0) {
    char path[64] = {};
    if (native.page_path(result.port, path, sizeof path) != 0) {
      promise.reject(std::string(kServerCode), std::string(kNoPath));
      return;
    }
    promise.resolve("http://127.0.0.1:" + std::to_string(result.port) + path);
    return;
  }
  const std::string message = result.message[0] != '\0' ? std::string(result.message)
                                                        : std::string(native.error_text(code));
  promise.reject(std::string(kServerCode), message);
}

std::string_view outcome_word(std::int32_t state) {
  switch (state) {
    case 0: return "waiting";
    case 1: return "connected";
    case 2: return "served";
    case 3: return "expired";
    default: return "unknown";
  }
}

}  // namespace

modules::BoundedExecutor& payment_task_queue() {
  static modules::BoundedExecutor queue(kPaymentWorkers, kPaymentQueueCapacity);
  return queue;
}

std::string makeErrorJson(std::string_view code, std::string_view message) {
  std::string out = R"({"error":{"code":)";
  json::append_json_string(out, code);
  out += R"(,"message":)";
  json::append_json_string(out, message);
  out += "}}";
  return out;
}

// Its only state is the liveness flag its queued start tasks check.
class PaymentServerModule {
 public:
  explicit PaymentServerModule(PaymentNative native) : native_(native) {}
  PaymentServerModule(const PaymentServerModule&) = delete;
  PaymentServerModule& operator=(const PaymentServerModule&) = delete;
  ~PaymentServerModule() { alive_->store(false); }

  void startHtmlServer(std::string html, Promise promise) {
    try {
      auto task = [native = native_, html = std::move(html), promise, alive = alive_]() {
        if (!alive->load()) return;  // the module went: the promise stays unsettled
        try {
          start_page(native, html, promise);
        } catch (const std::exception& e) {
          promise.reject("", e.what());
        } catch (...) {
          promise.reject("", std::string(kServerFailed));
        }
      };
      if (!payment_task_queue().trySubmit(std::move(task))) {
        promise.reject(std::string(kBusyCode), std::string(kBusyMessage));
      }
    } catch (const std::exception& e) {
      promise.reject("", e.what());
    } catch (...) {
      promise.reject("", std::string(kAdmissionFailed));
    }
  }

  // `port` is empty for a value the bundle's number could not carry (NaN and
  // the infinities cross as null).
  void getHtmlServerOutcome(std::optional<double> port, const Promise& promise) {
    if (!port || !std::isfinite(*port) || *port < 1 || *port > 65535 || std::trunc(*port) != *port) {
      promise.reject(std::string(kPortCode), std::string(kPortMessage));
      return;
    }
    promise.resolve(std::string(outcome_word(native_.outcome(static_cast<std::int32_t>(*port)))));
  }

  std::string recoveryCommand(std::string_view command) {
    char* output = nullptr;
    std::int32_t status = 0;
    OwnedNativeString error(native_.recovery(command.data(), command.size(), &output, &status));
    OwnedNativeString answer(output);
    if (error.has_value()) return makeErrorJson(status == 1 ? "INVALID_ARGUMENT" : "INTERNAL", error.view());
    if (answer.has_value() && !answer.view().empty()) return answer.str();
    return makeErrorJson("INTERNAL", kNoJson);
  }

 private:
  PaymentNative native_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

modules::ModuleDefinition make_payment_server_module(const modules::ModuleContext&) {
  return make_payment_server_module_with(PaymentNative{});
}

modules::ModuleDefinition make_payment_server_module_with(PaymentNative native) {
  auto module = std::make_shared<PaymentServerModule>(native);
  modules::ModuleDefinition definition;
  definition.name = std::string(kPaymentModuleName);
  definition.methods = {
      Method::promise("startHtmlServer", 1,
                      [module](const Arguments& arguments, Promise promise) {
                        auto html = arguments.string(0);
                        if (!html.ok()) return (void)promise.reject(html.error());
                        module->startHtmlServer(std::move(html).value(), std::move(promise));
                      }),
      Method::promise("getHtmlServerOutcome", 1,
                      [module](const Arguments& arguments, Promise promise) {
                        std::optional<double> port;
                        if (!arguments.at(0).is_null()) {
                          auto number = arguments.number(0);
                          if (!number.ok()) return (void)promise.reject(number.error());
                          port = *number;
                        }
                        module->getHtmlServerOutcome(port, promise);
                      }),
      // Always answered with a text: a command left out is the empty one,
      // and arguments past the first are not read.
      Method::sync("recoveryCommand", std::nullopt,
                   [module](const Arguments& arguments) -> Result<Json> {
                     if (arguments.is_undefined(0)) return Json(module->recoveryCommand(""));
                     VX_ASSIGN_OR_RETURN(std::string command, arguments.string(0));
                     return Json(module->recoveryCommand(command));
                   }),
  };
  return definition;
}

modules::PackageProvider payment_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kPaymentModuleName), &make_payment_server_module);
  };
}

}  // namespace vx::account
