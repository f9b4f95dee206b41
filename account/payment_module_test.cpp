// "PaymentServerCxx" through its method table, as the module host calls it:
// the page URL, port checks, the busy queue, a module that goes while starts
// wait, the recovery command's texts, and the C entry's calling convention.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "account/internal/payment_module.h"
#include "account/internal/payment_server.h"
#include "account/payment_ffi.h"
#include "account/payment_server_module.h"
#include "common/ffi.h"
#include "common/native_string.h"
#include "testing/peers/waits.h"

namespace vx::account {
namespace {

using namespace std::chrono_literals;
using modules::Json;

struct Settled {
  bool settled = false;
  bool ok = false;
  Json value;
  std::string code, message;
};

// A promise the test can look at, settled or not.
class Watched {
 public:
  Watched() : state_(std::make_shared<State>()) {}
  modules::Promise promise() const {
    return modules::Promise([state = state_](Result<Json> outcome) {
      Settled s;
      s.settled = true;
      s.ok = outcome.ok();
      if (outcome.ok()) {
        s.value = outcome.value();
      } else {
        s.code = outcome.error().code;
        s.message = outcome.error().message;
      }
      std::lock_guard lock(state->mutex);
      state->settled = s;
      state->changed.notify_all();
    });
  }
  Settled wait(std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return state_->settled.settled; });
    return state_->settled;
  }
  Settled now() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Settled settled;
  };
  std::shared_ptr<State> state_;
};

class Module {
 public:
  explicit Module(std::optional<PaymentNative> native = std::nullopt) {
    if (native) {
      definition_ = make_payment_server_module_with(*native);
    } else {
      modules::ModuleRegistry registry;
      registry.add_packages({payment_package_provider()});
      definition_ = registry.find_module(kPaymentModuleName)->factory(modules::ModuleContext{});
    }
  }
  Watched call(std::string_view method, Json arguments) {
    Watched watched;
    std::get<modules::PromiseHandler>(definition_.find(method)->handler)(modules::Arguments(std::move(arguments), {}),
                                                                        watched.promise());
    return watched;
  }
  Result<Json> sync(std::string_view method, Json arguments) {
    return std::get<modules::SyncHandler>(definition_.find(method)->handler)(modules::Arguments(std::move(arguments), {}));
  }
  std::string recovery(std::string_view text) {
    auto result = sync("recoveryCommand", Json::array({std::string(text)}));
    EXPECT_TRUE(result.ok());
    return result.ok() ? result->get<std::string>() : std::string();
  }
  void drop() { definition_ = {}; }

 private:
  modules::ModuleDefinition definition_;
};

// Holds the module's one worker until opened.
class Gate {
 public:
  Gate() {
    std::promise<void> entered;
    auto started = entered.get_future();
    EXPECT_TRUE(payment_task_queue().trySubmit([opened = opened_, entered = std::make_shared<std::promise<void>>(
                                                                          std::move(entered))] {
      entered->set_value();
      vx::testing::wait_within_limit(opened, "the gate's opening");
    }));
    vx::testing::wait_within_limit(started, "the held task's start");
  }
  ~Gate() { open(); }
  void open() {
    if (!opened_flag_) open_.set_value();
    opened_flag_ = true;
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_{open_.get_future().share()};
  bool opened_flag_ = false;
};

// Waits until every task queued so far has run.
void drain_queue() {
  std::promise<void> done;
  auto finished = done.get_future();
  vx::testing::wait_until_within_limit([&] { return payment_task_queue().trySubmit([&done] { done.set_value(); }); },
                                       "`payment_task_queue().trySubmit([&done] { done.set_value(); })`");
  vx::testing::wait_within_limit(finished, "the held task's end");
}

TEST(PaymentModuleTest, StartResolvesWithTheSecretAddressOfThePage) {
  Module module;
  const Settled started = module.call("startHtmlServer", Json::array({"<p>module page</p>"})).wait();
  ASSERT_TRUE(started.ok) << started.message;
  const std::string url = started.value.get<std::string>();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const auto slash = url.find('/', 17);
  ASSERT_NE(slash, std::string::npos);
  const int port = std::stoi(url.substr(17, slash - 17));
  EXPECT_EQ(url.size() - slash, 33u) << url;
  EXPECT_EQ(module.call("getHtmlServerOutcome", Json::array({port})).wait().value, "waiting");
  EXPECT_EQ(module.call("getHtmlServerOutcome", Json::array({static_cast<double>(port)})).wait().value, "waiting");
}

TEST(PaymentModuleTest, PortsMustBeWholeNumbersFromOneTo65535) {
  Module module;
  for (const Json& bad : {Json(0), Json(65536), Json(8080.5), Json(-1), Json(std::nan("")),
                          Json(std::numeric_limits<double>::infinity()), Json(-std::numeric_limits<double>::infinity()),
                          Json(nullptr)}) {
    const Settled refused = module.call("getHtmlServerOutcome", Json::array({bad})).wait();
    EXPECT_EQ(refused.code, "E_PAYMENT_SERVER_PORT") << bad.dump();
    EXPECT_EQ(refused.message, "Invalid payment server port");
  }
  PaymentNative native;
  native.outcome = [](std::int32_t port) { return port == 8080 ? 2 : port == 1 ? 3 : port == 65535 ? 7 : -1; };
  Module doubled(native);
  EXPECT_EQ(doubled.call("getHtmlServerOutcome", Json::array({8080.0})).wait().value, "served");
  EXPECT_EQ(doubled.call("getHtmlServerOutcome", Json::array({1})).wait().value, "expired");
  EXPECT_EQ(doubled.call("getHtmlServerOutcome", Json::array({65535})).wait().value, "unknown");
  EXPECT_EQ(doubled.call("getHtmlServerOutcome", Json::array({"8080"})).wait().code, modules::kArgumentType);
}

TEST(PaymentModuleTest, AFullQueueRefusesAtOnce) {
  Module module;
  std::vector<Watched> queued;
  {
    Gate gate;
    for (std::uint64_t i = 0; i < kPaymentQueueCapacity; ++i) {
      queued.push_back(module.call("startHtmlServer", Json::array({std::string("<p>\xff</p>")})));
    }
    const Settled refused = module.call("startHtmlServer", Json::array({"<p>one more</p>"})).now();
    EXPECT_TRUE(refused.settled);
    EXPECT_EQ(refused.code, "native_busy");
    EXPECT_EQ(refused.message, "Payment task queue is full");
    EXPECT_FALSE(queued.front().now().settled);
  }
  for (const auto& watched : queued) {
    const Settled failed = watched.wait();
    EXPECT_EQ(failed.code, "E_PAYMENT_SERVER");
    EXPECT_EQ(failed.message, "html_content is not valid UTF-8");
  }
}

TEST(PaymentModuleTest, StartsQueuedWhenTheModuleGoesDoNothing) {
  const std::size_t before = active_page_servers();
  auto module = std::make_unique<Module>();
  std::vector<Watched> queued;
  {
    Gate gate;
    queued.push_back(module->call("startHtmlServer", Json::array({"<p>never</p>"})));
    queued.push_back(module->call("startHtmlServer", Json::array({"<p>never</p>"})));
    module.reset();
  }
  drain_queue();
  for (const auto& watched : queued) EXPECT_FALSE(watched.now().settled);
  EXPECT_EQ(active_page_servers(), before);
}

TEST(PaymentModuleTest, StartFailuresAndFaultsReject) {
  struct Case {
    std::int32_t (*start)(const char*, HtmlServerStartResult*);
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](const char*, HtmlServerStartResult* r) { r->port = 0; return 0; }, "E_PAYMENT_SERVER",
       payment_server_error_text(0)},
      {[](const char*, HtmlServerStartResult* r) {
         std::strcpy(r->message, "Failed to bind loopback listener: test");
         return -6;
       },
       "E_PAYMENT_SERVER", "Failed to bind loopback listener: test"},
      {[](const char*, HtmlServerStartResult*) { return -7; }, "E_PAYMENT_SERVER", payment_server_error_text(-7)},
      {[](const char*, HtmlServerStartResult*) -> std::int32_t { throw std::runtime_error("boom"); },
       std::string(modules::kUnspecified), "boom"},
      {[](const char*, HtmlServerStartResult*) -> std::int32_t { throw 5; }, std::string(modules::kUnspecified),
       "Payment server failed"},
  };
  for (const auto& c : cases) {
    PaymentNative native;
    native.start = c.start;
    Module module(native);
    const Settled settled = module.call("startHtmlServer", Json::array({"<p>x</p>"})).wait();
    EXPECT_FALSE(settled.ok);
    EXPECT_EQ(settled.code, c.code);
    EXPECT_EQ(settled.message, c.message);
  }
  PaymentNative native;
  native.start = [](const char* html, HtmlServerStartResult* r) {
    // The text crosses NUL-terminated: an embedded NUL ends it.
    r->port = std::string_view(html) == "<p>cut" ? 4242 : 0;
    return 0;
  };
  native.page_path = [](std::int32_t, char* buffer, std::size_t) {
    std::strcpy(buffer, "/path");
    return 0;
  };
  EXPECT_EQ(Module(native).call("startHtmlServer", Json::array({std::string("<p>cut\0rest", 11)})).wait().value,
            "http://127.0.0.1:4242/path");
  EXPECT_EQ(Module().call("startHtmlServer", Json::array({5})).wait().code, modules::kArgumentType);
}

TEST(PaymentModuleTest, RecoveryCommandTexts) {
  Module module;
  EXPECT_EQ(module.recovery(R"({"command":"pending_clear"})"),
            R"({"key":"","record":null,"records":[],"mutation":{"type":"remove"},"warnings":[],"migration":null,)"
            R"("outcome":null})");
  EXPECT_TRUE(module.recovery(R"({"command":"支付"})")
                  .starts_with(R"({"error":{"code":"INVALID_ARGUMENT","message":"unknown variant `支付`, expected one of )"));
  EXPECT_EQ(module.recovery(""),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"EOF while parsing a value at line 1 column 0"}})");
  EXPECT_EQ(module.recovery(std::string("{\"command\":\"iap_list\"}\0", 23)),
            R"({"error":{"code":"INVALID_ARGUMENT","message":"trailing characters at line 1 column 23"}})");
  EXPECT_EQ(module.sync("recoveryCommand", Json::array({1})).error().code, modules::kArgumentType);

  struct Case {
    char* (*recovery)(const char*, std::size_t, char**, std::int32_t*);
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](const char*, std::size_t, char** out, std::int32_t* status) {
         *out = nullptr;
         *status = 12;
         return vx::ffi_into_c_string("poll IDs exhausted");
       },
       R"({"error":{"code":"INTERNAL","message":"poll IDs exhausted"}})"},
      {[](const char*, std::size_t, char** out, std::int32_t* status) {
         *out = vx::ffi_into_c_string("");
         *status = 0;
         return static_cast<char*>(nullptr);
       },
       R"({"error":{"code":"INTERNAL","message":"recovery command returned no JSON"}})"},
      {[](const char*, std::size_t, char** out, std::int32_t* status) {
         *out = nullptr;
         *status = 0;
         return static_cast<char*>(nullptr);
       },
       R"({"error":{"code":"INTERNAL","message":"recovery command returned no JSON"}})"},
      {[](const char*, std::size_t, char** out, std::int32_t* status) {
         *out = nullptr;
         *status = 1;
         return vx::ffi_into_c_string("bad \"one\"");
       },
       R"({"error":{"code":"INVALID_ARGUMENT","message":"bad \"one\""}})"},
  };
  for (const auto& c : cases) {
    PaymentNative native;
    native.recovery = c.recovery;
    EXPECT_EQ(Module(native).recovery("{}"), c.text);
  }
}

TEST(PaymentModuleTest, TheRecoveryEntryHandsBackOneTextAndAStatus) {
  struct Outcome {
    std::optional<std::string> error;
    std::optional<std::string> output;
    std::int32_t status = -100;
  };
  auto call = [](const char* input, std::size_t length, bool with_status = true) {
    Outcome outcome;
    char* output = reinterpret_cast<char*>(0x1);  // the entry must overwrite it
    char* error = payment_recovery_command(input, length, &output, with_status ? &outcome.status : nullptr);
    if (error != nullptr) outcome.error = error;
    if (output != nullptr) outcome.output = output;
    native_string_free(error);
    native_string_free(output);
    return outcome;
  };
  const std::string command = R"({"command":"pending_clear"})";
  Outcome ok = call(command.data(), command.size());
  EXPECT_EQ(ok.status, 0);
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ok.output && ok.output->starts_with(R"({"key":"")"));
  EXPECT_TRUE(call(command.data(), command.size(), false).output.has_value());

  Outcome empty = call(nullptr, 0);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.error, "EOF while parsing a value at line 1 column 0");
  EXPECT_FALSE(empty.output);

  Outcome missing = call(nullptr, 4);
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.error && missing.error->starts_with("recovery command ")) << missing.error.value_or("");
  const std::string broken = "{\"command\":\"\xff\"}";
  EXPECT_EQ(call(broken.data(), broken.size()).status, 1);

  std::int32_t status = -1;
  char* error = payment_recovery_command(command.data(), command.size(), nullptr, &status);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_NE(std::string(error), "");
  native_string_free(error);
}

}  // namespace
}  // namespace vx::account
