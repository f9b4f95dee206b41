// Admission, execution slots, the commit session, host steps, the bounded
// wait and the managed domain step, on the process-wide state the module
// layer uses (each test resets it).
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/client/admission.h"
#include "api/client/c_api.h"
#include "api/client/commands.h"
#include "api/client/common_params.h"
#include "api/client/execution.h"
#include "api/client/host_steps.h"
#include "api/client/results.h"
#include "api/client/managed.h"
#include "api/client/test_support.h"
#include "api/domain/domain.h"
#include "common/crypto.h"
#include "common/log.h"
#include "testing/peers/waits.h"

namespace vx::api::client {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::RecordingHost;
using test::answer_step;

Json policy_json(std::uint64_t timeout_ms = 5'000, std::uint32_t count = 0) {
  return Json{{"timeoutMs", timeout_ms},
              {"connectTimeoutMs", 1'000},
              {"transport", "plain"},
              {"retry",
               {{"count", count},
                {"strategy", "none"},
                {"delayMs", 0},
                {"maxDelayMs", 0},
                {"adaptiveTimeout", false},
                {"managedDomains", false},
                {"prepareCallback", false},
                {"persistCallback", false}}},
              {"clientId", "client-1"}};
}

JsonRpcRequestOptions read_options(const Json& document) {
  auto options = parse_jsonrpc_request_options(document.dump());
  EXPECT_TRUE(options.ok()) << (options.ok() ? "" : options.error().message);
  return options.ok() ? std::move(options).value() : JsonRpcRequestOptions{};
}

Json managed_document(const std::string& request_id, std::string request_class = "normal") {
  return Json{{"requestId", request_id}, {"url", ""},          {"method", "m"},
              {"params", Json::object()}, {"useClientConfig", true}, {"useCommonParams", true},
              {"requestClass", request_class}};
}

class ClientStateTest : public test::RecordedClientTest<> {
 protected:
  static void configure(const Json& policy = policy_json()) {
    auto configured = run_client_command(Json{{"op", "configureClient"}, {"policy", policy}}.dump());
    ASSERT_TRUE(configured.ok()) << configured.error().message;
  }
  static void initialize_params(const Json& values = Json{{"a", 1}}) {
    auto done = run_client_command(Json{{"op", "initialize"}, {"values", values}}.dump());
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  static void respond(RecordingHost::Responder responder) { RecordingHost::instance().respond(std::move(responder)); }
  static std::vector<Json> steps(std::string_view kind) { return RecordingHost::instance().steps(kind); }
};

const ClientError* managed_error(const PreparedRequest& request) { return std::get_if<ClientError>(&request.managed); }

// ---- wait_bounded ---------------------------------------------------------------

TEST(WaitBounded, LooksAtOperationThenTokenThenDeadline) {
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  async::CancellationToken fired;
  fired.cancel();
  const auto passed = Clock::now() - 1s;
  struct Case {
    const char* name;
    bool value_ready;
    std::optional<async::CancellationToken> token;
    SteadyTime deadline;
    std::optional<std::string> code;  // none: the value
  };
  const Case cases[] = {
      {"ready value wins over token and deadline", true, fired, passed, std::nullopt},
      {"fired token wins over the deadline", false, fired, passed, "request_cancelled"},
      {"passed deadline", false, std::nullopt, passed, "request_timeout"},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = async::make_one_shot<int>();
    if (c.value_ready) {
      ASSERT_TRUE(sender.send(7));
    }
    auto waited = block_on_result(**runtime, wait_bounded(receive_operation(receiver), c.token, c.deadline));
    if (!c.code) {
      ASSERT_TRUE(waited.ok()) << c.name;
      EXPECT_EQ(waited.value(), std::optional<int>(7)) << c.name;
    } else {
      ASSERT_FALSE(waited.ok()) << c.name;
      EXPECT_EQ(waited.error().code, *c.code) << c.name;
      if (*c.code == "request_timeout") {
        EXPECT_EQ(waited.error().message, kCallbackTimedOutMessage);
      }
    }
  }
}

TEST(WaitBounded, WakesForAValueSentLaterAndForADroppedSender) {
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  auto [sender, receiver] = async::make_one_shot<int>();
  std::thread later([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    (void)s.send(3);
  });
  auto waited = block_on_result(**runtime, wait_bounded(receive_operation(receiver), std::nullopt, Clock::now() + 120s));
  vx::testing::join_within_limit(later, "the thread that sends later");
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited.value(), std::optional<int>(3));

  auto [dropped, orphan] = async::make_one_shot<int>();
  { auto gone = std::move(dropped); }
  auto closed = block_on_result(**runtime, wait_bounded(receive_operation(orphan), std::nullopt, Clock::now() + 120s));
  ASSERT_TRUE(closed.ok());
  EXPECT_FALSE(closed.value().has_value());
}

// ---- Host steps -------------------------------------------------------------------

TEST_F(ClientStateTest, HostStepAnsweredInsideTheCallback) {
  auto request = admit_request(read_options(Json{{"requestId", " r1 "}, {"url", "http://x"}, {"method", "m"}}));
  respond([](const Json& message) {
    const Json& step = message["requestStep"];
    if (step["kind"] == "prepare") {
      EXPECT_EQ(answer_step(step, Json{{"skipDnsResolve", true}}), R"({"ok":true,"delivered":true})");
    }
  });
  Json parameters = {{"kind", "prepare"}, {"stepId", "keep-my-place"}, {"url", "http://x"}};
  auto result = run_host_step(std::string(" r1 "), *request, Clock::now() + 120s, parameters);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value(), (Json{{"skipDnsResolve", true}}));
  auto announced = steps("prepare");
  ASSERT_EQ(announced.size(), 1U);
  // "stepId" keeps its place; the untrimmed request id; no client members.
  std::vector<std::string> keys;
  for (auto it = announced[0].begin(); it != announced[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "stepId", "url", "requestId"}));
  EXPECT_EQ(announced[0]["requestId"], " r1 ");
  EXPECT_EQ(pending_host_step_count(), 0U);
}

TEST_F(ClientStateTest, HostStepIdsFollowEachOtherAndAnswersMustNameTheRequest) {
  auto request = admit_request(read_options(Json{{"url", "http://x"}, {"method", "m"}}));
  std::atomic<int> calls = 0;
  respond([&](const Json& message) {
    const Json& step = message["requestStep"];
    // A sender that names another request reaches nobody.
    Json wrong = {{"op", "requestStepResult"}, {"stepId", step["stepId"]}, {"requestId", "other"}, {"result", 1}};
    EXPECT_EQ(answer_request_step_result(wrong), R"({"ok":true,"delivered":false})");
    EXPECT_EQ(step["requestId"], "");
    EXPECT_EQ(answer_step(step, calls.fetch_add(1)), R"({"ok":true,"delivered":true})");
  });
  auto first = run_host_step(std::nullopt, *request, Clock::now() + 120s, Json{{"kind", "session"}});
  auto second = run_host_step(std::nullopt, *request, Clock::now() + 120s, Json{{"kind", "session"}});
  ASSERT_TRUE(first.ok() && second.ok());
  auto announced = steps("session");
  ASSERT_EQ(announced.size(), 2U);
  EXPECT_EQ(std::stoull(announced[1]["stepId"].get<std::string>()),
            std::stoull(announced[0]["stepId"].get<std::string>()) + 1);
}

TEST_F(ClientStateTest, HostStepTimesOutAndALateAnswerFindsNoStep) {
  auto request = admit_request(read_options(Json{{"url", "http://x"}, {"method", "m"}}));
  auto result = run_host_step(std::nullopt, *request, Clock::now() + 30ms, Json{{"kind", "session"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "request_timeout");
  EXPECT_EQ(result.error().message, kCallbackTimedOutMessage);
  auto announced = steps("session");
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(answer_step(announced[0], true), R"({"ok":true,"delivered":false})");
  EXPECT_EQ(pending_host_step_count(), 0U);
}

// With no callback registered the announcement is dropped and the step waits
// for its deadline.
TEST_F(ClientStateTest, HostStepWithNoCallbackWaitsForItsDeadline) {
  RecordingHost::instance().uninstall();
  auto request = admit_request(read_options(Json{{"url", "http://x"}, {"method", "m"}}));
  auto result = run_host_step(std::nullopt, *request, Clock::now() + 50ms, Json{{"kind", "session"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "request_timeout");
  EXPECT_EQ(result.error().message, kCallbackTimedOutMessage);
  EXPECT_EQ(pending_host_step_count(), 0U);

}

TEST_F(ClientStateTest, CancelledRequestAnnouncesNothing) {
  auto request = admit_request(read_options(Json{{"requestId", "c1"}, {"url", "http://x"}, {"method", "m"}}));
  request->cancellation_token()->cancel();
  auto result = run_host_step(std::string("c1"), *request, Clock::now() + 120s, Json{{"kind", "session"}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "request_cancelled");
  EXPECT_TRUE(steps("session").empty());
}

TEST_F(ClientStateTest, CancellationWhileWaitingEndsTheStep) {
  auto request = admit_request(read_options(Json{{"requestId", "c2"}, {"url", "http://x"}, {"method", "m"}}));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    active_request_registry().cancel_latest("c2");
  });
  auto result = run_host_step(std::string("c2"), *request, Clock::now() + 120s, Json{{"kind", "session"}});
  vx::testing::join_within_limit(canceller, "the canceller thread");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "request_cancelled");
}

TEST_F(ClientStateTest, MalformedStepResultCommandsAreRefused) {
  for (const Json& command : {Json{{"op", "requestStepResult"}}, Json{{"op", "requestStepResult"}, {"stepId", 1}},
                              Json{{"op", "requestStepResult"}, {"stepId", "1"}}, Json(nullptr)}) {
    auto reply = Json::parse(answer_request_step_result(command));
    EXPECT_EQ(reply["ok"], false) << command.dump();
  }
}

// ---- Admission ---------------------------------------------------------------------

TEST_F(ClientStateTest, AdmissionRefusalsAreKeptInTheirSlots) {
  struct Case {
    const char* name;
    bool configure;
    Json document;
    std::string code;
    std::string message;
  };
  Json no_common = managed_document("r");
  no_common["useCommonParams"] = false;
  Json with_base = managed_document("r");
  with_base["baseParams"] = Json::object();
  Json blank_id = managed_document("");
  Json overrides_bad = managed_document("r");
  overrides_bad["clientOverrides"] = {{"timeoutMs", 0}};
  Json overrides_retry = managed_document("r");
  overrides_retry["clientOverrides"] = {{"retryCount", 101}};
  Json overrides_long = managed_document("r");
  overrides_long["clientOverrides"] = {{"timeoutMs", 86'400'001}};
  const Case cases[] = {
      {"no policy", false, managed_document("r"), "client_not_initialized", "Client policy is not initialized"},
      {"no common params", true, no_common, "invalid_argument",
       "Managed requests require requestId and common parameters without baseParams"},
      {"base params", true, with_base, "invalid_argument",
       "Managed requests require requestId and common parameters without baseParams"},
      {"empty request id", true, blank_id, "invalid_argument",
       "Managed requests require requestId and common parameters without baseParams"},
      {"timeout 0", true, overrides_bad, "invalid_argument", "Invalid client request policy"},
      {"retry 101", true, overrides_retry, "invalid_argument", "Invalid client request policy"},
      {"timeout too long", true, overrides_long, "invalid_argument", "Invalid client request policy"},
  };
  for (const auto& c : cases) {
    reset_client();
    if (c.configure) configure();
    auto request = admit_request(read_options(c.document));
    const ClientError* error = managed_error(*request);
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->code, c.code) << c.name;
    EXPECT_EQ(error->message, c.message) << c.name;
    EXPECT_EQ(admission_snapshot().reserved[0], 0U) << c.name;
  }

  // A reservation id is taken once every check has passed: refusals use
  // none, so the admitted requests' ids follow each other.
  reset_client();
  configure();
  auto before = admit_request(read_options(managed_document("r1")));
  ASSERT_NE(before->managed_reservation(), nullptr);
  for (const auto& c : cases) {
    if (!c.configure) continue;
    EXPECT_NE(managed_error(*admit_request(read_options(c.document))), nullptr) << c.name;
  }
  auto after = admit_request(read_options(managed_document("r2")));
  ASSERT_NE(after->managed_reservation(), nullptr);
  EXPECT_EQ(after->managed_reservation()->reservation_id, before->managed_reservation()->reservation_id + 1);
}

TEST_F(ClientStateTest, WhiteSpaceRequestIdPassesWithoutRegistration) {
  configure();
  auto request = admit_request(read_options(managed_document("   ")));
  EXPECT_EQ(managed_error(*request), nullptr);
  EXPECT_FALSE(request->reserved_request_id().has_value());
  EXPECT_FALSE(request->registration.has_value());
}

TEST_F(ClientStateTest, OverridesApplyAndConnectTimeoutIsLowered) {
  Json policy = policy_json(5'000, 3);
  policy["retry"]["delayMs"] = 250;
  configure(policy);
  Json document = managed_document("r");
  document["clientOverrides"] = {{"timeoutMs", 800}, {"connectTimeoutMs", 2'000}, {"retryCount", 100}};
  auto request = admit_request(read_options(document));
  const ManagedReservation* reservation = request->managed_reservation();
  ASSERT_NE(reservation, nullptr);
  EXPECT_EQ(reservation->policy.timeout_ms, 800U);
  EXPECT_EQ(reservation->policy.connect_timeout_ms, 800U);
  EXPECT_EQ(reservation->policy.retry.count, 100U);
  EXPECT_EQ(reservation->policy.retry.delay_ms, 250U);
  EXPECT_EQ(reservation->client_id, "client-1");
}

TEST_F(ClientStateTest, CapacityIsPerClassAndFreedWhenARequestRuns) {
  configure();
  initialize_params();
  std::vector<std::unique_ptr<PreparedRequest>> normal;
  for (int i = 0; i < 128; ++i) {
    normal.push_back(admit_request(read_options(managed_document("n" + std::to_string(i)))));
    ASSERT_EQ(managed_error(*normal.back()), nullptr) << i;
  }
  auto refused = admit_request(read_options(managed_document("n-over")));
  ASSERT_NE(managed_error(*refused), nullptr);
  EXPECT_EQ(managed_error(*refused)->code, "native_busy");
  EXPECT_EQ(managed_error(*refused)->message, "Native request capacity is full");

  std::vector<std::unique_ptr<PreparedRequest>> interactive;
  for (int i = 0; i < 32; ++i) {
    interactive.push_back(admit_request(read_options(managed_document("i" + std::to_string(i), "interactive"))));
    ASSERT_EQ(managed_error(*interactive.back()), nullptr) << i;
  }
  auto interactive_over = admit_request(read_options(managed_document("i-over", "interactive")));
  EXPECT_NE(managed_error(*interactive_over), nullptr);

  // A running request leaves the pending count: its place is free again.
  ASSERT_TRUE(wait_for_execution_slot(*normal[0], std::string("n0")).ok());
  auto admitted = admit_request(read_options(managed_document("n-after")));
  EXPECT_EQ(managed_error(*admitted), nullptr);
  // A reservation whose token fired while its holder keeps it gives its
  // place back to the admission that finds the class full.
  EXPECT_NE(managed_error(*admit_request(read_options(managed_document("n-full")))), nullptr) << "full again";
  active_request_registry().cancel_latest("n5");
  auto freed = admit_request(read_options(managed_document("n-freed")));
  EXPECT_EQ(managed_error(*freed), nullptr) << "the cancelled reservation's place";
  normal.clear();
  interactive.clear();
  freed.reset();
  EXPECT_EQ(admission_snapshot().entries, 1U);  // "n-after" only
}

TEST_F(ClientStateTest, SweepsReleaseExpiredAndCancelledReservations) {
  configure(policy_json(20));
  auto expiring = admit_request(read_options(managed_document("e1")));
  std::this_thread::sleep_for(30ms);
  auto next = admit_request(read_options(managed_document("e2")));
  EXPECT_EQ(admission_snapshot().reserved[0], 1U);  // e1 released by e2's sweep
  auto slot = wait_for_execution_slot(*expiring, std::string("e1"));
  ASSERT_FALSE(slot.ok());
  EXPECT_EQ(slot.error().code, "request_timeout");

  abort_request(*next);
  EXPECT_EQ(admission_snapshot().reserved[0], 0U);
  EXPECT_TRUE(next->attempt_cancelled());

  // Every admission sweeps, not only one that finds its class full: a
  // cancelled reservation is released by the next admission of either class.
  auto cancelled = admit_request(read_options(managed_document("c1")));
  ASSERT_EQ(managed_error(*cancelled), nullptr);
  active_request_registry().cancel_latest("c1");
  const std::uint32_t woken = admission_snapshot().wake_counter;
  auto other_class = admit_request(read_options(managed_document("c2", "interactive")));
  ASSERT_EQ(managed_error(*other_class), nullptr);
  EXPECT_EQ(admission_snapshot().reserved[0], 0U) << "c1 released by c2's sweep";
  EXPECT_NE(admission_snapshot().wake_counter, woken) << "and its waiters woken";

  // A reset releases what was admitted before it; admission then needs a policy again.
  reset_client();
  configure(policy_json());
  auto before = admit_request(read_options(managed_document("b1")));
  reset_client();
  EXPECT_EQ(admission_snapshot().reserved[0], 0U);
  auto after = admit_request(read_options(managed_document("b2")));
  ASSERT_NE(managed_error(*after), nullptr);
  EXPECT_EQ(managed_error(*after)->code, "client_not_initialized");
}

TEST_F(ClientStateTest, DroppingARequestRemovesItsEntryAndRegistration) {
  configure();
  {
    auto request = admit_request(read_options(managed_document("drop-me")));
    EXPECT_EQ(admission_snapshot().entries, 1U);
  }
  EXPECT_EQ(admission_snapshot().entries, 0U);
  EXPECT_EQ(admission_snapshot().reserved[0], 0U);
}

TEST_F(ClientStateTest, UnmanagedRefusalSurfacesAtExecution) {
  Json document = {{"requestId", "u1"},        {"url", "http://127.0.0.1:9/json-rpc"}, {"method", "m"},
                   {"useCommonParams", true},  {"baseParams", {{"x", 1}}}};
  auto request = admit_request(read_options(document));
  ASSERT_TRUE(std::holds_alternative<ClientError>(request->common_params));
  auto result = execute_request(read_options(document), *request);
  ASSERT_TRUE(result.error.has_value());
  EXPECT_EQ(result.error->code, "invalid_argument");
  EXPECT_EQ(result.error->details.value()["causeMessage"], "useCommonParams and baseParams are mutually exclusive");

  Json without_params = {{"url", "http://127.0.0.1:9/json-rpc"}, {"method", "m"}, {"useCommonParams", true}};
  auto no_grant = admit_request(read_options(without_params));
  auto failed = execute_request(read_options(without_params), *no_grant);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code, "common_params_not_initialized");

  // Options that use common parameters against a request admitted without.
  Json plain = {{"url", "http://127.0.0.1:9/json-rpc"}, {"method", "m"}};
  auto admitted_plain = admit_request(read_options(plain));
  auto mismatch = execute_request(read_options(without_params), *admitted_plain);
  ASSERT_TRUE(mismatch.error.has_value());
  EXPECT_EQ(mismatch.error->details.value()["causeMessage"], "Common parameters reservation mismatch");
}

// ---- Execution slots and the session ----------------------------------------------------

TEST_F(ClientStateTest, FifthNormalRequestWaitsForASlotWhileInteractiveRuns) {
  configure();
  initialize_params();
  std::vector<std::unique_ptr<PreparedRequest>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(admit_request(read_options(managed_document("s" + std::to_string(i)))));
    ASSERT_TRUE(wait_for_execution_slot(*running.back(), std::nullopt).ok());
  }
  auto fifth = admit_request(read_options(managed_document("s4")));
  auto waiting = std::async(std::launch::async, [&] { return wait_for_execution_slot(*fifth, std::nullopt); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  auto interactive = admit_request(read_options(managed_document("s-i", "interactive")));
  EXPECT_TRUE(wait_for_execution_slot(*interactive, std::nullopt).ok());
  release_reservation(running[0]->managed_reservation()->reservation_id);
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(vx::testing::get_within_limit(waiting, "the wait for a slot").ok());
  EXPECT_EQ(admission_snapshot().running[0], 4U);
}

TEST_F(ClientStateTest, WaitingRequestEndsByCancellationOrDeadline) {
  configure(policy_json(300));
  initialize_params();
  std::vector<std::unique_ptr<PreparedRequest>> running;
  for (int i = 0; i < 4; ++i) {
    running.push_back(admit_request(read_options(managed_document("w" + std::to_string(i)))));
    ASSERT_TRUE(wait_for_execution_slot(*running.back(), std::nullopt).ok());
  }
  auto cancelled = admit_request(read_options(managed_document("w-cancel")));
  auto waiting = std::async(std::launch::async, [&] { return wait_for_execution_slot(*cancelled, std::nullopt); });
  std::this_thread::sleep_for(20ms);
  const auto fired_at = Clock::now();
  abort_prepared_request(cancelled.get());
  auto outcome = vx::testing::get_within_limit(waiting, "the wait for a slot");
  // The code tells the cancellation from the 300 ms deadline; the time only
  // shows the wait did not go on to some later check.
  EXPECT_LT(Clock::now() - fired_at, 2s);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "request_cancelled");

  auto late = admit_request(read_options(managed_document("w-late")));
  auto timed_out = wait_for_execution_slot(*late, std::nullopt);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().code, "request_timeout");
  EXPECT_EQ(timed_out.error().message, "Request timed out");
}

TEST_F(ClientStateTest, PendingCommitHoldsManagedRequestsUntilTheSessionEnds) {
  configure();
  initialize_params();
  ASSERT_TRUE(run_client_command(R"({"op":"sessionBegin","commitId":"c1"})").ok());
  auto request = admit_request(read_options(managed_document("p1")));
  auto waiting = std::async(std::launch::async, [&] { return wait_for_execution_slot(*request, std::nullopt); });
  EXPECT_EQ(waiting.wait_for(40ms), std::future_status::timeout);

  // A stale commit id answers ok, changes nothing and is logged.
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  const int sink = log::add_sink([&](const log::Record& record) {
    std::lock_guard lock(warnings_mutex);
    if (record.level == log::Level::kWarn) warnings.emplace_back(record.message);
  });
  EXPECT_TRUE(run_client_command(R"({"op":"sessionComplete","commitId":"old"})").ok());
  log::reset_sinks();
  (void)sink;
  EXPECT_EQ(warnings.size(), 1U);
  EXPECT_EQ(waiting.wait_for(40ms), std::future_status::timeout);

  ASSERT_TRUE(run_client_command(R"({"op":"sessionComplete","commitId":"c1"})").ok());
  ASSERT_EQ(waiting.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(vx::testing::get_within_limit(waiting, "the wait for a slot").ok());
}

TEST_F(ClientStateTest, FailedSessionIsCommittedThroughTheHostOnce) {
  configure();
  initialize_params();
  ASSERT_TRUE(run_client_command(R"({"op":"sessionBegin","commitId":"c1"})").ok());
  ASSERT_TRUE(run_client_command(R"({"op":"sessionFail","commitId":"c1"})").ok());
  EXPECT_TRUE(admission_snapshot().session_failed);

  // Accepted, but the session stays failed: the request fails.
  respond([](const Json& message) {
    const Json& step = message["requestStep"];
    if (step["kind"] == "session") answer_step(step, Json{{"accepted", true}});
  });
  auto first = admit_request(read_options(managed_document("f1")));
  auto failed = wait_for_execution_slot(*first, std::string("f1"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "session_commit_failed");
  auto asked = steps("session");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0]["requestId"], "f1");
  EXPECT_EQ(asked[0]["clientManaged"], true);
  EXPECT_EQ(asked[0]["clientId"], "client-1");

  // The host starts a new session and completes it: the request then runs.
  respond([](const Json& message) {
    const Json& step = message["requestStep"];
    if (step["kind"] != "session") return;
    EXPECT_TRUE(run_client_command(R"({"op":"sessionBegin","commitId":"c2"})").ok());
    answer_step(step, Json{{"accepted", true}});
    std::thread([] {
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(run_client_command(R"({"op":"sessionComplete","commitId":"c2"})").ok());
    }).detach();
  });
  auto second = admit_request(read_options(managed_document("f2")));
  EXPECT_TRUE(wait_for_execution_slot(*second, std::string("f2")).ok());

  // Refused by the host: "session_commit_failed".
  ASSERT_TRUE(run_client_command(R"({"op":"sessionBegin","commitId":"c3"})").ok());
  ASSERT_TRUE(run_client_command(R"({"op":"sessionFail","commitId":"c3"})").ok());
  respond([](const Json& message) {
    const Json& step = message["requestStep"];
    if (step["kind"] == "session") answer_step(step, Json{{"accepted", "true"}});
  });
  auto third = admit_request(read_options(managed_document("f3")));
  auto refused = wait_for_execution_slot(*third, std::string("f3"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "session_commit_failed");
}

TEST_F(ClientStateTest, ManagedRequestExecutesOnce) {
  configure();
  initialize_params();
  Json document = managed_document("once");
  auto request = admit_request(read_options(document));
  std::atomic<bool> first_done = false;
  // The first execution fails in its "current" step (no directory start), which is enough here.
  auto first = execute_request(read_options(document), *request);
  first_done = true;
  auto second = execute_request(read_options(document), *request);
  ASSERT_TRUE(second.error.has_value());
  EXPECT_EQ(second.error->details.value()["causeMessage"], "Managed request has already executed");
  EXPECT_FALSE(first.ok);
}

TEST_F(ClientStateTest, ClientCommandsReachTheirState) {
  EXPECT_TRUE(run_client_command(R"({"op":"resetClient","x":1})").ok());
  configure();
  auto again = run_client_command(Json{{"op", "configureClient"}, {"policy", policy_json()}}.dump());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "client_already_initialized");
  auto empty = run_client_command(R"({"op":"sessionBegin","commitId":""})");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "commitId is required");
  auto before_init = run_client_command(R"({"op":"set","values":{"a":1}})");
  ASSERT_FALSE(before_init.ok());
  EXPECT_EQ(before_init.error().code, "common_params_not_initialized");
  Json bad_policy = policy_json(0);
  reset_client();
  auto invalid = run_client_command(Json{{"op", "configureClient"}, {"policy", bad_policy}}.dump());
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message, "Invalid client request policy");
}

// ---- Internal requests ---------------------------------------------------------------

TEST_F(ClientStateTest, InternalRequestsGetFreshIdsAndKeepTheGivenOne) {
  auto refused = prepare_internal_rpc("getConfig", Json::object(), InternalRpcOptions{});
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.error().error.has_value());
  EXPECT_EQ(refused.error().error->code, "client_not_initialized");
  ASSERT_TRUE(refused.error().request_id.has_value());
  EXPECT_EQ(refused.error().request_id->size(), 36U);

  configure();
  initialize_params();
  InternalRpcOptions given;
  given.request_id = "given-id";
  auto kept = prepare_internal_rpc("getConfig", Json{{"k", 1}}, given);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value()->options.request_id, std::optional<std::string>("given-id"));
  {
    auto a = prepare_internal_rpc("getConfig", Json::object(), InternalRpcOptions{});
    auto b = prepare_internal_rpc("getConfig", Json::object(), InternalRpcOptions{});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a.value()->options.request_id, b.value()->options.request_id);
    EXPECT_NE(a.value()->options.diagnostic_operation_id, b.value()->options.diagnostic_operation_id);
    EXPECT_NE(a.value()->options.diagnostic_operation_id, kept.value()->options.diagnostic_operation_id);
    EXPECT_EQ(admission_snapshot().reserved[0], 3U);
  }
  EXPECT_EQ(admission_snapshot().reserved[0], 1U);  // dropped unexecuted: released at once

  // A random source that fails is that failure, not an option at fault.
  set_random_source([](std::size_t) -> Result<std::string> { return make_error("random_unavailable", "no entropy"); });
  auto no_id = prepare_internal_rpc("getConfig", Json::object(), InternalRpcOptions{});
  auto no_operation_id = prepare_internal_rpc("getConfig", Json::object(), given);
  set_random_source(nullptr);
  ASSERT_FALSE(no_id.ok());
  ASSERT_TRUE(no_id.error().error.has_value());
  EXPECT_EQ(no_id.error().error->code, "random_unavailable");
  EXPECT_FALSE(no_id.error().request_id.has_value());
  ASSERT_FALSE(no_operation_id.ok());
  ASSERT_TRUE(no_operation_id.error().error.has_value());
  EXPECT_EQ(no_operation_id.error().error->code, "random_unavailable");
  EXPECT_EQ(no_operation_id.error().request_id, std::optional<std::string>("given-id"));

  reset_client();
  // The factory answers the failed result's message: a refused admission is
  // a network-kind failure, whose message is the generic text.
  auto source = make_api_source_request("getDomains", Json::object());
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error(), kGenericNetworkMessage);
}

}  // namespace
}  // namespace vx::api::client
