// The managed domain step and the directory operations against the
// process-wide domain directory (started with two domains), with the host's
// persist answers given by a test callback.
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/client/admission.h"
#include "api/client/managed.h"
#include "api/client/options.h"
#include "api/client/test_support.h"
#include "api/domain/domain.h"
#include "api/domain/internal/test_support.h"
#include "storage/kv_store.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kFirst = "https://127.0.0.1:1";
constexpr const char* kSecond = "https://127.0.0.1:2";

using test::RecordingHost;

domain::DomainCommand command(domain::DomainOp op, std::optional<std::string> domain = std::nullopt) {
  domain::DomainCommand c;
  c.op = op;
  c.domain = std::move(domain);
  return c;
}

// Address literals: the directory's health checks then need no name lookups
// that could still run while the process exits.
class ManagedStepTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { (void)domain::run_domain_action(R"({"op":"stop"})", 5s); }
  void SetUp() override {
    RecordingHost::instance().install();
    // The first health check ends before the start answers: its batches are
    // sent before the messages below are cleared.
    const std::string start =
        Json{{"op", "start"}, {"builtin", {kFirst, kSecond}}, {"initialMode", "await"}, {"timeoutMs", 1'000}}.dump();
    auto started = Json::parse(domain::run_domain_action(start, 5s));
    ASSERT_EQ(started["ok"], true) << started.dump();
    // Every test starts from the first domain, its plan already handed out.
    (void)domain::run_domain_action(Json{{"op", "switch"}, {"domain", kFirst}}.dump(), 5s);
    auto parsed = parse_jsonrpc_request_options(R"({"requestId":"m1","url":"","method":"m"})");
    ASSERT_TRUE(parsed.ok());
    request_ = admit_request(parsed.value());
    RecordingHost::instance().clear_messages();
  }
  void TearDown() override { RecordingHost::instance().uninstall(); }
  static void answer_persist(RecordingHost::StepAnswer answer) {
    RecordingHost::instance().answer_steps("persist", std::move(answer));
  }
  static std::vector<Json> messages_with(std::string_view member) {
    std::vector<Json> out;
    for (auto& m : RecordingHost::instance().messages()) {
      if (m.contains(member)) out.push_back(std::move(m));
    }
    return out;
  }
  // A step's outcome names its domain; the directory's own event batches
  // (later health checks of the unreachable pair) do not.
  static std::vector<Json> step_outcomes() {
    std::vector<Json> out;
    for (auto& m : messages_with("snapshot")) {
      if (m.contains("domain")) out.push_back(std::move(m));
    }
    return out;
  }
  static std::string current_domain() {
    auto snapshot = Json::parse(domain::run_domain_action(R"({"op":"current"})", 5s));
    return snapshot["domain"].is_string() ? snapshot["domain"].get<std::string>() : std::string();
  }
  std::unique_ptr<PreparedRequest> request_;
};

TEST_F(ManagedStepTest, WithoutPersistCallbackOneCommandAndOneEmission) {
  auto outcome = managed_domain_step(command(domain::DomainOp::kCurrent), false, std::string("m1"), *request_,
                                     Clock::now() + 120s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value().domain, std::optional<std::string>(kFirst));
  EXPECT_TRUE(messages_with("requestStep").empty());
  auto emitted = step_outcomes();
  ASSERT_EQ(emitted.size(), 1U);
  EXPECT_EQ(emitted[0]["domain"], kFirst);
  EXPECT_FALSE(emitted[0].contains("persist"));  // the plan stays native
}

TEST_F(ManagedStepTest, AcceptedPlanIsConfirmedAndTheOfferedOutcomeReturned) {
  answer_persist([](const Json&) { return Json{{"accepted", true}}; });
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), true, std::string("m1"), *request_,
                                     Clock::now() + 120s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value().domain, std::optional<std::string>(kSecond));
  ASSERT_TRUE(outcome.value().persist.has_value());
  auto persisted = messages_with("requestStep");
  ASSERT_EQ(persisted.size(), 1U);
  const Json& step = persisted[0]["requestStep"];
  std::vector<std::string> keys;
  for (auto it = step.begin(); it != step.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "persist", "timeoutMs", "requestId", "stepId"}));
  EXPECT_GE(step["timeoutMs"].get<std::uint64_t>(), 1U);
  EXPECT_EQ(current_domain(), kSecond);
}

TEST_F(ManagedStepTest, RefusedPlanIsRolledBackWithoutAnError) {
  for (const Json& refusal : {Json{{"accepted", "true"}}, Json{{"accepted", 1}}, Json::object(), Json("yes")}) {
    (void)domain::run_domain_action(Json{{"op", "switch"}, {"domain", kFirst}}.dump(), 5s);
    answer_persist([refusal](const Json&) { return refusal; });
    auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), true, std::string("m1"),
                                       *request_, Clock::now() + 120s);
    ASSERT_TRUE(outcome.ok()) << refusal.dump() << " " << outcome.error().message;
    EXPECT_EQ(outcome.value().domain, std::optional<std::string>(kFirst)) << refusal.dump();
    EXPECT_EQ(current_domain(), kFirst) << refusal.dump();
  }
}

TEST_F(ManagedStepTest, HostStepTimeoutRollsBackAndReportsTheTimeout) {
  // No answer: the step's deadline passes inside the persist host step.
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), true, std::string("m1"), *request_,
                                     Clock::now() + 150ms);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "request_timeout");
  EXPECT_EQ(current_domain(), kFirst);
  // The rolled-back outcome was emitted before the step returned.
  auto emitted = step_outcomes();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back()["domain"], kFirst);
}

TEST_F(ManagedStepTest, BusyLockEndsAtTheDeadlineWithoutTouchingTheDirectory) {
  auto held = managed_domain_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  const auto started = Clock::now();
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), false, std::string("m1"),
                                     *request_, Clock::now() + 50ms);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "request_timeout");
  EXPECT_EQ(outcome.error().message, kCallbackTimedOutMessage);
  EXPECT_LT(Clock::now() - started, 2s);
  held.reset();
  EXPECT_EQ(current_domain(), kFirst);
}

TEST_F(ManagedStepTest, FreeLockIsTakenFirstThenTheCancellationIsReported) {
  request_->cancellation_token()->cancel();
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), false, std::string("m1"),
                                     *request_, Clock::now() - 1s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "request_cancelled");
  EXPECT_EQ(current_domain(), kFirst);  // the directory never saw the command
  EXPECT_TRUE(managed_domain_lock().try_lock().has_value());
}

TEST_F(ManagedStepTest, PassedDeadlineStillRunsTheCommandAndTheTaskRollsItBack) {
  auto lock_share = std::make_shared<async::AsyncMutex::Guard>(*managed_domain_lock().try_lock());
  auto outcome =
      run_directory_operation(command(domain::DomainOp::kSwitch, kSecond), *request_, Clock::now() - 1ms, lock_share);
  if (outcome.ok()) {
    // The outcome was already in the slot when the wait looked: ours.
    EXPECT_EQ(outcome.value().domain, std::optional<std::string>(kSecond));
  } else {
    EXPECT_EQ(outcome.error().code, "request_timeout");
    lock_share.reset();
    // The task holds its share until its rollback is done.
    auto relock = std::async(std::launch::async, [] {
      auto runtime = request_runtime();
      return block_on(**runtime, []() -> boost::asio::awaitable<bool> {
        auto guard = co_await managed_domain_lock().lock();
        co_return guard.owns_lock();
      }());
    });
    ASSERT_EQ(relock.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(vx::testing::get_within_limit(relock, "the second lock"));
    EXPECT_EQ(current_domain(), kFirst);
  }
}

TEST_F(ManagedStepTest, FailedOutcomeBecomesInvalidEndpoint) {
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, "not a url"), false, std::string("m1"),
                                     *request_, Clock::now() + 120s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "invalid_endpoint");
  EXPECT_EQ(outcome.error().message, "invalid domain");
}

// The same steps against a directory that the discovery starts from the
// key-value store, with the native storage it installs.
class ManagedStoreTest : public ManagedStepTest {
 protected:
  void SetUp() override {
    RecordingHost::instance().install();
    std::filesystem::create_directories(dir_.path() / "kv");
    {
      auto store = storage::kv_store_lock();
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE(storage::kv_store_set_directory(*store.value(), (dir_.path() / "kv").string()).ok());
    }
    ASSERT_EQ(start()["domain"], kFirst);
    auto parsed = parse_jsonrpc_request_options(R"({"requestId":"m1","url":"","method":"m"})");
    ASSERT_TRUE(parsed.ok());
    request_ = admit_request(parsed.value());
    RecordingHost::instance().clear_messages();
  }
  void TearDown() override {
    block_on(**request_runtime(), domain::stop_current_discovery());
    (void)domain::run_domain_action(R"({"op":"stop"})", 5s);
    domain::install_domain_cache_storage(nullptr);
    ManagedStepTest::TearDown();
  }
  static Json start() {
    const std::string command =
        Json{{"op", "nativeDomainStart"}, {"builtin", {kFirst, kSecond}}, {"fallbackDomains", Json::array()}}.dump();
    const Json document = Json::parse(command);
    auto answer = block_on(**request_runtime(),
                           [](const Json& document) -> boost::asio::awaitable<std::optional<domain::DomainResult<Json>>> {
                             auto running = domain::run_discovery_command("nativeDomainStart", document);
                             co_return co_await std::move(running);
                           }(document));
    if (!answer->ok()) return Json{{"ok", false}, {"error", answer->error().message}};
    return answer->value();
  }
  static std::optional<std::string> stored_current() {
    auto value = storage::kv_store_get_item(std::string(domain::kDefaultCurrentDomainKey));
    return value.ok() ? value.value() : std::nullopt;
  }
  vx::testing::TempDir dir_;
};

// The switch's plan is stored before the host is asked; once the host
// refuses it, what is stored is the domain the directory went back to (the
// store follows the rollback on a task of its own), and the next start
// selects that one.
TEST_F(ManagedStoreTest, ARefusedSwitchIsNotWhatTheNextStartSelects) {
  answer_persist([](const Json&) { return Json{{"accepted", false}}; });
  auto outcome = managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), true, std::string("m1"), *request_,
                                     Clock::now() + 120s);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value().domain, std::optional<std::string>(kFirst));
  vx::testing::wait_until_within_limit([&] { return stored_current() == kFirst; }, "`stored_current() == kFirst`");
  const auto restarted = start();
  EXPECT_EQ(restarted["domain"], kFirst) << restarted.dump();
}

// A step whose host step timed out returns after the rollback's outcome;
// the store of the domain the directory went back to follows on its own and
// holds the step up no more than a slow disk should.
TEST_F(ManagedStoreTest, AStepWhoseHostStepTimedOutRollsBackAndStoresTheOldDomain) {
  const auto deadline = Clock::now() + 300ms;
  auto step = std::async(std::launch::async, [&] {
    return managed_domain_step(command(domain::DomainOp::kSwitch, kSecond), true, std::string("m1"), *request_,
                               deadline);
  });
  // The switch's plan is offered.
  vx::testing::wait_until_within_limit([&] { return !RecordingHost::instance().steps("persist").empty(); },
                                       "`!RecordingHost::instance().steps(\"persist\").empty()`");
  EXPECT_EQ(stored_current(), kSecond) << "stored before the host was asked";
  {
    auto held = storage::kv_store_lock();  // the store behind the rollback waits for it
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(step.wait_for(120s), std::future_status::ready) << "the step waits for no store";
  }
  auto outcome = vx::testing::get_within_limit(step, "the step");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "request_timeout");
  auto emitted = step_outcomes();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back()["domain"], kFirst) << "the rollback's outcome, emitted before the step returned";
  vx::testing::wait_until_within_limit([&] { return stored_current() == kFirst; }, "`stored_current() == kFirst`");
}

// A rollback waits for the directory's answer with no deadline (it holds
// the managed lock, and the change must not outlive it); a directory that is
// gone answers as stopped.
TEST(RollbackTest, WaitsForTheDirectorysAnswer) {
  domain::testing::LoopThread loop;
  async::UnboundedQueue<domain::DirectoryRequest> requests;
  const domain::DomainDirectoryHandle stalled(requests);
  auto rolling = boost::asio::co_spawn(loop.context(), roll_back_change(stalled, 7), boost::asio::use_future);
  loop.drain();
  auto taken = requests.try_pop();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->command.op, domain::DomainOp::kRevert);
  EXPECT_EQ(taken->command.generation, 7u);
  EXPECT_FALSE(taken->abandoned) << "nothing gives the revert up";
  loop.drain();
  EXPECT_NE(rolling.wait_for(50ms), std::future_status::ready) << "no answer yet";
  domain::DomainOutcome reply;
  reply.accepted = true;
  reply.domain = kFirst;
  taken->reply.send(std::move(reply));
  loop.drain();
  ASSERT_EQ(rolling.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(vx::testing::get_within_limit(rolling, "the rollback").domain, std::optional<std::string>(kFirst));

  requests.close();
  auto gone = boost::asio::co_spawn(loop.context(), roll_back_change(stalled, 8), boost::asio::use_future);
  loop.drain();
  ASSERT_EQ(gone.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(vx::testing::get_within_limit(gone, "the rollback").error,
            std::optional<std::string>("domain directory stopped"));
}

}  // namespace
}  // namespace vx::api::client
