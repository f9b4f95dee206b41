// "UserInfoCxx" against the backend stub: from a bundle as the application
// runs it, and in process where the test must hold the module's queue or its
// teardown in hand. The backend client is configured for managed requests on
// a domain directory that holds the stub's plain listener (internal requests
// carry no test authority, so its TLS listener is out of their reach).

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <thread>

#include "account/internal/account_entries.h"
#include "account/internal/account_fetch.h"
#include "account/user_info_ffi.h"
#include "account/user_info_module.h"
#include "api/client/admission.h"
#include "api/client/commands.h"
#include "api/client/common_params.h"
#include "api/client/test_support.h"
#include "api/domain/domain.h"
#include "common/ffi.h"
#include "common/log.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/bundle.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"

namespace vx::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Arguments;
using modules::Json;
using modules::Method;

const fs::path kSource(VANTORIX_SOURCE_DIR);

Json fixture(const std::string& name) {
  std::ifstream in(kSource / "account/testdata/user_info_fixtures" / (name + ".json"));
  return Json::parse(in);
}

class UserInfoModuleTest : public ::testing::Test {
 protected:
  // One stub for the process.
  static void SetUpTestSuite() {
    static const bool started_once = [] {
      auto started = api::client::test::start_backend_stub();
      EXPECT_TRUE(started.ok()) << started.error().message;
      if (!started.ok()) return false;
      static std::unique_ptr<vx::testing::BackendStub> stub = std::move(started).value();
      stub_ = stub.get();
      return true;
    }();
    ASSERT_TRUE(started_once);
  }
  static void TearDownTestSuite() { api::client::reset_client(); }

  void SetUp() override { configure(5000); }
  void TearDown() override { api::client::reset_client(); }

  // A client reset stops the domain directory too: the directory holding
  // the stub's listener is started after it.
  static void configure(int timeout_ms) {
    api::client::reset_client();
    (void)api::client::CommonParamsStore::instance().reset();
    const std::string start = Json{{"op", "start"}, {"builtin", {stub_->url("")}}}.dump();
    auto directory = Json::parse(domain::run_domain_action(start, 5s));
    ASSERT_EQ(directory["ok"], true) << directory.dump();
    const Json policy = {{"timeoutMs", timeout_ms},
                         {"connectTimeoutMs", 1000},
                         {"transport", "encrypted"},
                         {"retry",
                          {{"count", 0},
                           {"strategy", "none"},
                           {"delayMs", 0},
                           {"maxDelayMs", 0},
                           {"adaptiveTimeout", false},
                           {"managedDomains", true},
                           {"prepareCallback", false},
                           {"persistCallback", false}}}};
    auto configured = api::client::run_client_command(Json{{"op", "configureClient"}, {"policy", policy}}.dump());
    ASSERT_TRUE(configured.ok()) << configured.error().message;
    auto initialized = api::client::run_client_command(R"({"op":"initialize","values":{"app":"vantorix"}})");
    ASSERT_TRUE(initialized.ok()) << initialized.error().message;
  }

  static void use(const std::string& name) { ASSERT_TRUE(stub_->set_fixture(kAccountMethod, fixture(name)).ok()); }

  // The stub's module for the bundle: fixtures, calls seen, what the bundle keeps.
  modules::PackageProvider stub_package(std::vector<Json>& kept) {
    return vx::testing::module_package(
        "Stub", {Method::sync("use", 1,
                              [](const Arguments& a) -> Result<Json> {
                                use(a.string(0).value());
                                return Json(nullptr);
                              }),
                 Method::sync("waitCalls", 1,
                              [](const Arguments& a) -> Result<Json> {
                                const std::size_t before = calls_before_;
                                return Json(stub_->wait_for_requests(
                                    before + static_cast<std::size_t>(a.integer(0).value()), 120s));
                              }),
                 Method::sync("keep", 1, [&kept](const Arguments& a) -> Result<Json> {
                   kept.push_back(a.at(0));
                   return Json(nullptr);
                 })});
  }

  static std::size_t account_calls() {
    std::size_t count = 0;
    for (const auto& request : stub_->requests()) {
      if (request["call"].is_object() && request["call"]["method"] == kAccountMethod) ++count;
    }
    return count;
  }

  static vx::testing::BackendStub* stub_;
  static std::size_t calls_before_;
};
vx::testing::BackendStub* UserInfoModuleTest::stub_ = nullptr;
std::size_t UserInfoModuleTest::calls_before_ = 0;

TEST_F(UserInfoModuleTest, BundleFetchesAndAsksTheDecisions) {
  configure(20000);
  std::vector<Json> kept;
  calls_before_ = stub_->requests().size();
  auto run = vx::testing::run_bundle({user_info_package_provider(), modules::attributed_modules_provider(),
                                      stub_package(kept)},
                                     kSource / "account/testdata/user_info_bundle.js", {},
                                     vx::testing::kBundleGiveUp);
  ASSERT_TRUE(run.exit_code.ok()) << run.exit_code.error().message;
  EXPECT_EQ(*run.exit_code, 0);
  ASSERT_EQ(kept.size(), 1u);
  const Json& out = kept[0];

  // Accepted: the record written back, its state, every number in its class.
  const Json& accepted = out["accepted"];
  EXPECT_EQ(accepted["ok"], true) << accepted.dump();
  EXPECT_EQ(accepted["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(accepted["status"], 200);
  EXPECT_EQ(accepted["result"]["username"], "ann");
  EXPECT_EQ(accepted["result"]["accountState"]["isExpired"], false);
  EXPECT_EQ(accepted["result"]["__proto__"], Json({{"polluted", true}}));
  EXPECT_EQ(out["protoOwn"], true);

  // Refused answers: the contract failure with its cause and the method.
  for (const auto& [name, cause] : {std::pair<std::string, std::string>{"no_username", "missing field `username`"},
                                    {"slashed_date", "dailyCheckInDate must use YYYY-MM-DD"}}) {
    const Json& refused = out[name];
    EXPECT_EQ(refused["ok"], false) << name;
    EXPECT_FALSE(refused.contains("result")) << name;
    EXPECT_EQ(refused["status"], 200) << name;
    EXPECT_EQ(refused["error"]["code"], "invalid_result") << name;
    EXPECT_EQ(refused["error"]["kind"], "format") << name;
    EXPECT_EQ(refused["error"]["details"],
              Json({{"causeMessage", cause}, {"errorCode", "invalid_result"}, {"method", kAccountMethod}}))
        << name;
  }
  // The backend's own failures pass through as the client wrote them.
  EXPECT_EQ(out["business_error"]["ok"], false);
  EXPECT_EQ(out["business_error"]["error"]["kind"], "business") << out["business_error"].dump();
  EXPECT_EQ(out["business_error"]["error"]["businessCode"], 1001);
  EXPECT_EQ(out["unavailable"]["ok"], false);
  EXPECT_EQ(out["unavailable"]["status"], 503) << out["unavailable"].dump();

  // Every object reaches the script with its members in ascending byte order
  // of their names, the account record's too.
  for (const auto& [name, keys] : out["order"].items()) {
    auto sorted = keys.get<std::vector<std::string>>();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(keys.get<std::vector<std::string>>(), sorted) << name;
  }
  EXPECT_EQ(out["order"]["document"], Json::array({"ok", "requestId", "responseUrl", "result", "status"}));
  EXPECT_GE(out["order"]["account"].size(), 20u);

  const Json& sync = out["sync"];
  EXPECT_EQ(sync["normalize"],
            R"({"expiredAtMs":1000.0,"isExpired":true,"isInactive":false,"isTimeDepleted":true})");
  EXPECT_EQ(sync["classify"], R"({"kind":"auth"})");
  EXPECT_EQ(sync["restore"]["message"], "missing field `hasCachedUser` at line 1 column 17");
  EXPECT_EQ(sync["missing"]["message"], "Expected argument in position 0 to be passed");
  EXPECT_EQ(sync["notText"]["message"], "Value is a number, expected a String");
  EXPECT_EQ(sync["decide"], R"({"bytes":1073741824.0})");
  EXPECT_EQ(sync["decideEmpty"], R"({"error":"EOF while parsing a value at line 1 column 0"})");
  EXPECT_EQ(sync["decideUnknown"], R"({"error":"unknown op: Expiry"})");

  // 4 stalled and 128 waiting: the next one is busy at once (the client's
  // admission holds 128 waiting places too and answers first).
  EXPECT_EQ(out["stalledSeen"], true);
  EXPECT_EQ(out["pending"], 132);
  EXPECT_EQ(out["busy"]["ok"], false);
  EXPECT_EQ(out["busy"]["error"]["code"], "native_busy") << out["busy"].dump();

  // The teardown aborted the 132: the queue has room again before the
  // client's time-out (20 s) or the stalled answers (30 s) could free it.
  std::promise<void> freed;
  const auto start = std::chrono::steady_clock::now();
  vx::testing::wait_until_within_limit(
      [&] { return user_info_fetch_executor().trySubmit([&freed] { freed.set_value(); }); },
      "`user_info_fetch_executor().trySubmit([&freed] { freed.set_value(); })`");
  vx::testing::wait_within_limit(freed.get_future(), "the release of the answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "freed only by the time-out";
}

// An in-process instance: fetchUserInfo called as the host calls it, the
// value it resolves with handed back.
struct Instance {
  modules::ModuleDefinition definition = make_user_info_module({});
  std::future<Json> fetch() {
    auto settled = std::make_shared<std::promise<Json>>();
    auto future = settled->get_future();
    modules::Promise promise([settled](Result<Json> outcome) {
      settled->set_value(outcome.ok() ? *outcome : Json{{"rejected", outcome.error().message}});
    });
    std::get<modules::PromiseHandler>(definition.find("fetchUserInfo")->handler)(Arguments(), promise);
    return future;
  }
};

// Memory that runs out on the fetch worker, at each block sized by the
// server's answer in turn (an account carrying a member of 1 MiB): every
// fetch still resolves, as a failure of the fetch's own where the answer
// could not be had (before, a failure past the entry's own work dropped the
// task with its promise pending). Failures stop where the promise settles:
// what the host then sends is the channel's.
TEST_F(UserInfoModuleTest, AFetchResolvesWhereverItsWorkerRunsOutOfMemory) {
  Json account = fixture("full");
  account["result"]["padding"] = std::string(1u << 20, 'p');
  ASSERT_TRUE(stub_->set_fixture(kAccountMethod, account).ok());
  constexpr std::string_view kWorkerName = "vx-fetch-oom";
  const auto on_each_worker = [](const std::function<void()>& step) {
    // The fetch queue's 4 workers.
    ASSERT_TRUE(vx::testing::on_each_of_threads(
        4, [](std::function<void()> task) { return user_info_fetch_executor().trySubmit(std::move(task)); }, step));
  };
  std::string before(16, '\0');
  on_each_worker([&] {
    ::prctl(PR_GET_NAME, before.data());
    ::prctl(PR_SET_NAME, kWorkerName.data());
  });
  auto fetch = [] {
    auto settled = std::make_shared<std::promise<Json>>();
    auto future = settled->get_future();
    modules::Promise promise([settled](Result<Json> outcome) {
      vx::testing::allocate_as_usual_on_named_threads();
      settled->set_value(outcome.ok() ? *outcome : Json{{"rejected", outcome.error().message}});
    });
    auto definition = make_user_info_module({});
    std::get<modules::PromiseHandler>(definition.find("fetchUserInfo")->handler)(Arguments(), promise);
    return vx::testing::get_within_limit(future, "the fetch's answer");
  };
  std::map<std::string, int> outcomes;
  const std::size_t reached = vx::testing::fail_each_allocation_of(kWorkerName, 1u << 20, [&] {
    const Json value = fetch();
    ++outcomes[value["ok"] == true ? "ok" : value.value("/error/message"_json_pointer, Json("?")).get<std::string>()];
  });
  on_each_worker([&] { ::prctl(PR_SET_NAME, before.data()); });
  EXPECT_GT(reached, 3u);
  EXPECT_GT(outcomes["user-info fetch result cannot be held in memory"], 0) << Json(outcomes).dump();
  EXPECT_EQ(outcomes["ok"], 1) << "only the run past every failure point";
}

TEST_F(UserInfoModuleTest, TeardownAbortsAStalledFetchIntoRequestCancelled) {
  use("stalled");
  const std::size_t before = stub_->requests().size();
  auto instance = std::make_unique<Instance>();
  auto fetched = instance->fetch();
  ASSERT_TRUE(stub_->wait_for_requests(before + 1, 120s));
  const auto start = std::chrono::steady_clock::now();
  instance.reset();
  ASSERT_EQ(fetched.wait_for(120s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const Json value = vx::testing::get_within_limit(fetched, "the fetch's answer");
  EXPECT_EQ(value.dump(),
            R"({"error":{"code":"request_cancelled","details":{"causeMessage":"request cancelled",)"
            R"("errorCode":"request_cancelled"},"kind":"network","message":"user-info fetch was cancelled"},"ok":false})");
}

// Every line the fetch and the client write, the request's and the answer's
// details included: none holds the account (subscription address, email,
// invitation) that the answer carries.
TEST_F(UserInfoModuleTest, LogLinesHoldNothingOfTheAccount) {
  use("full");
  std::mutex mutex;
  std::vector<std::string> lines;
  const int sink = vx::log::add_sink([&](const vx::log::Record& record) {
    std::lock_guard lock(mutex);
    lines.push_back(vx::log::format_line(record));
  });
  vx::log::set_min_level(vx::log::Level::kTrace);
  Instance instance;
  auto fetched = instance.fetch();
  ASSERT_EQ(fetched.wait_for(120s), std::future_status::ready);
  const Json value = vx::testing::get_within_limit(fetched, "the fetch's answer");
  vx::log::set_min_level(vx::log::Level::kInfo);
  vx::log::remove_sink(sink);
  vx::log::reset_sinks();
  ASSERT_EQ(value["ok"], true) << value.dump();
  ASSERT_EQ(value["result"]["subUrl"], "https://sub.example/s/secret-token");
  std::lock_guard lock(mutex);
  bool accepted = false;
  for (const auto& line : lines) {
    accepted = accepted || line.find("account fetch accepted requestId=" + value["requestId"].get<std::string>()) !=
                               std::string::npos;
    for (const char* secret : {"secret-token", "ann@example.com", "invite.example"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(accepted);
}

TEST_F(UserInfoModuleTest, StalledBackendEndsInTheClientsTimeOut) {
  configure(1500);
  use("stalled");
  Instance instance;
  auto fetched = instance.fetch();
  ASSERT_EQ(fetched.wait_for(120s), std::future_status::ready);
  const Json value = vx::testing::get_within_limit(fetched, "the fetch's answer");
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["error"]["code"], "request_timeout") << value.dump();
}

TEST_F(UserInfoModuleTest, FullQueueAnswersNativeBusyAndReleasesTheRequest) {
  use("full");
  // The queue held by the test: 4 workers blocked, 128 tasks waiting.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int finished = 0;
  };
  auto gate = std::make_shared<Gate>();
  auto block = [gate] {
    std::unique_lock lock(gate->mutex);
    ++gate->started;
    gate->changed.notify_all();
    vx::testing::wait_within_limit(gate->changed, lock, [&] { return gate->open; }, "`gate->open`");
    ++gate->finished;
    gate->changed.notify_all();
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(user_info_fetch_executor().trySubmit(block));
  {
    std::unique_lock lock(gate->mutex);
    vx::testing::wait_within_limit(gate->changed, lock, [&] { return gate->started == 4; }, "`gate->started == 4`");
  }
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(user_info_fetch_executor().trySubmit(block));

  Instance instance;
  auto busy = instance.fetch();
  ASSERT_EQ(busy.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(vx::testing::get_within_limit(busy, "the busy fetch's answer").dump(),
            R"({"error":{"code":"native_busy","details":{"causeMessage":"user-info fetch queue is full",)"
            R"("errorCode":"native_busy"},"kind":"network","message":"user-info fetch queue is full"},"ok":false})");
  // Its request went back to the client at once.
  EXPECT_EQ(api::client::admission_snapshot().reserved[0], 0u);
  std::unique_lock lock(gate->mutex);
  gate->open = true;
  gate->changed.notify_all();
  vx::testing::wait_within_limit(gate->changed, lock, [&] { return gate->finished == 132; }, "`gate->finished == 132`");
}

TEST_F(UserInfoModuleTest, RefusedPreparationResolvesWithTheClientsDocument) {
  api::client::reset_client();
  Instance instance;
  auto refused = instance.fetch();
  ASSERT_EQ(refused.wait_for(120s), std::future_status::ready);
  const Json value = vx::testing::get_within_limit(refused, "the refused fetch's answer");
  EXPECT_EQ(value["ok"], false);
  EXPECT_EQ(value["error"]["code"], "client_not_initialized") << value.dump();
  EXPECT_EQ(value["requestId"].get<std::string>().size(), 36u);
}

TEST_F(UserInfoModuleTest, FetchEntriesRefuseMissingPointers) {
  UserInfoRequest* request = reinterpret_cast<UserInfoRequest*>(0x1);
  OwnedNativeString no_failure(user_info_prepare(&request, nullptr));
  EXPECT_EQ(no_failure.view(), "user-info output pointer is null");
  EXPECT_EQ(request, nullptr);
  char* failure = reinterpret_cast<char*>(0x1);
  OwnedNativeString no_request(user_info_prepare(nullptr, &failure));
  EXPECT_EQ(no_request.view(), "user-info output pointer is null");
  EXPECT_EQ(failure, nullptr);

  char* result = reinterpret_cast<char*>(0x1);
  OwnedNativeString null_request(user_info_fetch(nullptr, &result));
  EXPECT_EQ(null_request.view(), "user-info request is null");
  EXPECT_EQ(result, nullptr);
  OwnedNativeString no_result(user_info_fetch(nullptr, nullptr));
  EXPECT_EQ(no_result.view(), "user-info output pointer is null");
  user_info_request_free(nullptr);

  // Prepared and released without a fetch: the client's place is given back.
  ASSERT_EQ(user_info_prepare(&request, &failure), nullptr);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(api::client::admission_snapshot().reserved[0], 1u);
  user_info_request_free(request);
  EXPECT_EQ(api::client::admission_snapshot().reserved[0], 0u);
}

}  // namespace
}  // namespace vx::account
