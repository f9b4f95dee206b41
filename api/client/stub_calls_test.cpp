// Whole calls through the C entries on the backend stub: unmanaged and
// managed requests, retries with their notices, directory failover, prepare,
// session and persist steps answered by a test callback, session commits and
// cancellation.
#include <atomic>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api/client/admission.h"
#include "api/client/c_api.h"
#include "api/client/common_params.h"
#include "api/client/execution.h"
#include "api/client/results.h"
#include "api/client/test_support.h"
#include "api/client/transport.h"
#include "api/domain/domain.h"
#include "api/request/diagnostics.h"
#include "common/ffi.h"
#include "common/uuid.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/waits.h"

namespace vx::api::client {
namespace {

using namespace std::chrono_literals;

using test::RecordingHost;

// The awaitable is taken by value so that it lives in this coroutine's frame while it is awaited.
// Its result converts to a filled optional, which the callers unwrap with a leading *.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

Json command_answer(const Json& command) {
  // Parsing builds a separate document, so nothing returned refers to the answer's text once the
  // holder goes out of scope.
  OwnedNativeString answer(api_client_common_params_command(command.dump().c_str()));
  return Json::parse(answer.view());
}

// prepare + execute + free, as the module does.
Json call(const Json& document) {
  // One string serves both entries: prepare and execute get the same bytes, and the pointer stays
  // valid until the call is over.
  const std::string text = document.dump();
  ApiClientPreparedRequest* prepared = api_client_jsonrpc_prepare(text.c_str());
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this function
  // has to return one.
  EXPECT_NE(prepared, nullptr);
  OwnedNativeString result(api_client_jsonrpc_execute(text.c_str(), prepared));
  api_client_prepared_free(prepared);
  return Json::parse(result.view());
}

// The count is of retries after the first attempt, so 2 allows three attempts. By default there is
// no wait between them and neither host callback is asked for.
Json retry_policy(std::uint32_t count, std::string strategy = "none", std::uint64_t delay_ms = 0) {
  return Json{{"count", count},          {"strategy", strategy},     {"delayMs", delay_ms},
              {"maxDelayMs", 60'000},    {"adaptiveTimeout", false}, {"managedDomains", false},
              {"prepareCallback", false}, {"persistCallback", false}};
}

class StubCallsTest : public test::RecordedClientTest<test::BackendStubTest> {
 protected:
  static void answer_steps(const std::string& kind, RecordingHost::StepAnswer answer) {
    RecordingHost::instance().answer_steps(kind, std::move(answer));
  }
  static std::vector<Json> steps(std::string_view kind) { return RecordingHost::instance().steps(kind); }
  // The stub serves the whole suite, so a case counts only the requests
  // logged since it began, whatever order the cases run in.
  void SetUp() override {
    RecordedClientTest::SetUp();
    first_request_ = stub_->requests().size();
  }
  std::vector<Json> calls_of(std::string_view method) const {
    std::vector<Json> out;
    // The loop runs over a copy of the log, so its bounds and references hold even if the stub
    // logs another request meanwhile.
    const auto requests = stub_->requests();
    for (std::size_t i = first_request_; i < requests.size(); ++i) {
      const auto& request = requests[i];
      // The type is tested first because looking up "method" in a call that is not an object would
      // throw.
      if (request["call"].is_object() && request["call"]["method"] == method) out.push_back(request);
    }
    return out;
  }
  std::size_t first_request_ = 0;
  static Json unmanaged(const std::string& method, const std::string& request_id) {
    return Json{{"requestId", request_id}, {"url", stub_->url()}, {"method", method}, {"transport", "plain"}};
  }
  // Managed requests with the policy's settings; the directory starts with a
  // dead domain first and the stub second.
  static void managed_setup(Json retry, bool persist = false, bool prepare = false) {
    Json policy = {{"timeoutMs", 3'000},   {"connectTimeoutMs", 1'000}, {"transport", "plain"},
                   {"retry", std::move(retry)}, {"prepareCallback", prepare}, {"persistCallback", persist},
                   {"clientId", "stub-client"}};
    // The client is configured and initialized before the directory starts. The ASSERTs return
    // from this helper only, not from the test that called it.
    ASSERT_EQ(command_answer({{"op", "configureClient"}, {"policy", policy}}), (Json{{"ok", true}}));
    // The common "b" of 0 collides on purpose with the "b" of 1 in managed(), so a result shows
    // which of the two won.
    ASSERT_EQ(command_answer({{"op", "initialize"}, {"values", {{"token", "t"}, {"b", 0}}}}), (Json{{"ok", true}}));
    // A fresh directory each time: the stub's port changes between suites.
    (void)domain::run_domain_action(R"({"op":"stop"})", 5s);
    // The first health check ends before the start answers, so it cannot
    // switch away from a domain a test selects afterwards.
    const std::string start = Json{{"op", "start"},
                                   {"builtin", {dead_domain(), stub_domain()}},
                                   {"initialMode", "await"},
                                   {"timeoutMs", 1'000}}
                                  .dump();
    ASSERT_EQ(Json::parse(domain::run_domain_action(start, 5s))["ok"], true);
  }
  static std::string stub_domain() { return stub_->url(""); }
  // A loopback address on which the cases count on every connection failing, so that an attempt
  // ends without reaching the stub.
  static std::string dead_domain() { return "http://127.0.0.1:9"; }
  // The URL is left empty because the directory supplies the domain; the stub then logs the path
  // "/json-rpc" for such a call.
  static Json managed(const std::string& method, const std::string& request_id) {
    return Json{{"requestId", request_id}, {"url", ""}, {"method", method}, {"params", {{"b", 1}}},
                {"useClientConfig", true}, {"useCommonParams", true}};
  }
  static void select(const std::string& domain) {
    auto answer = Json::parse(domain::run_domain_action(Json{{"op", "switch"}, {"domain", domain}}.dump(), 5s));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
  }
};

TEST_F(StubCallsTest, UnmanagedCallsInBothTransports) {
  // With an empty fixture the stub answers with the parameters it received, so the result shows
  // what was really sent.
  ASSERT_TRUE(stub_->set_fixture("Echo", Json::object()).ok());
  for (const char* transport : {"plain", "encrypted"}) {
    Json document = unmanaged("Echo", std::string("u-") + transport);
    document["transport"] = transport;
    document["baseParams"] = {{"a", 1}, {"b", 2}};
    // "b" is in both sets: the call's own value 3 replaces the base's 2 but keeps its place,
    // giving a, b, c in that order.
    document["params"] = {{"b", 3}, {"c", 4}};
    Json result = call(document);
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(result["requestId"], std::string("u-") + transport);
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(result["result"].dump(), R"({"a":1,"b":3,"c":4})");
  }
  auto logged = calls_of("Echo");
  // The calls run one after another, so the log's order is the loop's order.
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_EQ(logged[0]["transport"], "plain");
  EXPECT_EQ(logged[1]["transport"], "encrypted");
}

// Time-outs of the largest unsigned 64-bit value still reach the backend:
// the request's deadline is the clock's last instant, never a wrapped one
// that has passed before the request begins.
TEST_F(StubCallsTest, TheLargestTimeOutsStillReachTheBackend) {
  ASSERT_TRUE(stub_->set_fixture("Echo", Json::object()).ok());
  // Each limit is set to the largest value on its own, so a failure names the member that caused
  // it.
  for (const char* member : {"timeoutMs", "connectTimeoutMs"}) {
    Json document = unmanaged("Echo", std::string("largest-") + member);
    document[member] = std::numeric_limits<std::uint64_t>::max();
    Json result = call(document);
    EXPECT_EQ(result["ok"], true) << member << ": " << result.dump();
    EXPECT_EQ(result["status"], 200) << member;
  }
}

// The consumer is a plain function and cannot capture, so the events go to these globals. The lock
// lets it be called from a thread other than the test's.
std::mutex traced_mutex;
std::vector<ApiDiagnosticEvent> traced;
void trace_consumer(ApiDiagnosticEvent event) {
  std::lock_guard lock(traced_mutex);
  traced.push_back(std::move(event));
}

// The events of an attempt's DNS stage carry the attempt's time limit: its
// "timeoutMs", 0 counting as 1, 10,000 ms without one.
TEST_F(StubCallsTest, TheDnsStageCarriesTheAttemptsTimeLimit) {
  install_api_diagnostic_consumer(&trace_consumer);
  ASSERT_TRUE(stub_->set_fixture("Echo", Json::object()).ok());
  struct Case {
    std::optional<std::uint64_t> timeout_ms;
    std::uint64_t expected;
  } cases[] = {{std::nullopt, 10'000}, {0, 1}, {2'500, 2'500}};
  for (const auto& c : cases) {
    // Nothing empties the traced events between rounds, so a fresh operation id is what ties an
    // event to its own call; the request id is the same each time.
    const std::string id = format_uuid(*random_uuid_v4());
    Json document = unmanaged("Echo", "d-1");
    document["diagnosticOperationId"] = id;
    // The member is left out altogether for the first case, which is how the 10,000 ms default is
    // reached; sending 0 is a case of its own.
    if (c.timeout_ms) document["timeoutMs"] = *c.timeout_ms;
    (void)call(document);
    std::optional<ApiDiagnosticEvent> selected;
    {
      // The lock covers only the search. The match is copied out, so the checks below run without
      // holding up the consumer; if several events match, the last one counts.
      std::lock_guard lock(traced_mutex);
      for (const auto& event : traced) {
        if (event.operation_id == id && event.phase == DiagnosticPhase::candidate_select) selected = event;
      }
    }
    ASSERT_TRUE(selected) << c.expected;
    EXPECT_EQ(selected->fields.timeout_ms, c.expected);
  }
}

TEST_F(StubCallsTest, NetworkFailuresAreRetriedWithNotices) {
  // The first answer takes 600 ms against a limit of 200 ms and so times out; the second comes at
  // once. One retry of the two allowed is therefore enough, which gives exactly one notice.
  ASSERT_TRUE(stub_->set_fixture("Flaky", Json{{"sequence", {{{"delayMs", 600}}, {{"result", {{"ok", 1}}}}}}}).ok());
  Json document = unmanaged("Flaky", "retry-1");
  document["timeoutMs"] = 200;
  document["retry"] = retry_policy(2, "fixed", 20);
  Json result = call(document);
  ASSERT_EQ(result["ok"], true) << result.dump();
  auto notices = steps("networkError");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0]["requestId"], "retry-1");
  EXPECT_EQ(notices[0]["method"], "Flaky");
  EXPECT_EQ(notices[0]["domain"], "");
  // The number is that of the retry about to follow, so the notice for the failed first attempt
  // carries 1.
  EXPECT_EQ(notices[0]["retryAttempt"], 1);
  EXPECT_EQ(notices[0]["response"]["error"]["code"], "request_timeout");
  EXPECT_TRUE(notices[0]["response"]["error"].contains("details"));
  EXPECT_FALSE(notices[0].contains("clientManaged"));
}

TEST_F(StubCallsTest, PayOrderIsNeverRetriedAndBusinessErrorsEndAtOnce) {
  // The 600 ms delay outlasts the 100 ms limit set below, so the attempt times out. The policy
  // would allow three more, yet this method must reach the backend once only.
  ASSERT_TRUE(stub_->set_fixture("V5PayOrder", Json{{"delayMs", 600}}).ok());
  Json pay = unmanaged("V5PayOrder", "pay");
  pay["timeoutMs"] = 100;
  pay["retry"] = retry_policy(3);
  Json paid = call(pay);
  EXPECT_EQ(paid["ok"], false);
  EXPECT_EQ(calls_of("V5PayOrder").size(), 1U);
  auto notices = steps("networkError");
  ASSERT_EQ(notices.size(), 1U);
  // A null here means that no retry follows this failure.
  EXPECT_TRUE(notices[0]["retryAttempt"].is_null());

  ASSERT_TRUE(stub_->set_fixture("Refused", Json{{"error", {{"code", 40001}, {"message", "no"}}}}).ok());
  // The backend does answer this call, with an error of its own, so there is neither a retry nor a
  // network notice despite the count of 3.
  Json refused = unmanaged("Refused", "biz");
  refused["retry"] = retry_policy(3);
  Json answer = call(refused);
  EXPECT_EQ(answer["error"]["kind"], "business");
  EXPECT_EQ(calls_of("Refused").size(), 1U);
  EXPECT_EQ(steps("networkError").size(), 1U);  // still only the pay order's
}

TEST_F(StubCallsTest, PrepareStepsAnsweredByTheHost) {
  ASSERT_TRUE(stub_->set_fixture("Prepared", Json{{"result", "done"}}).ok());
  Json document = unmanaged("Prepared", "prep");
  Json retry = retry_policy(1);
  retry["prepareCallback"] = true;
  document["retry"] = retry;

  answer_steps("prepare", [](const Json&) { return Json{{"skipDnsResolve", false}, {"dnsCandidates", {"127.0.0.1"}}}; });
  Json ok = call(document);
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  auto asked = steps("prepare");
  // One attempt asks the host once. The step names the request's URL and a time limit of at least
  // 1 ms, although the document sets none.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0]["url"], stub_->url());
  EXPECT_GE(asked[0]["timeoutMs"].get<std::uint64_t>(), 1U);

  // A network-flavoured error is retried; any other error ends the call as internal.
  std::atomic<int> asked_count = 0;
  // With a count of 1 the host is asked for the first attempt and again for the retry, hence 2
  // below. The counter is atomic because the answer may be given on another thread.
  answer_steps("prepare", [&](const Json&) {
    ++asked_count;
    return Json{{"error", {{"network", true}, {"code", "request_timeout"}}}};
  });
  Json timed_out = call(document);
  EXPECT_EQ(timed_out["error"]["code"], "request_timeout");
  EXPECT_EQ(timed_out["error"]["details"]["causeMessage"], "App callback failed");
  EXPECT_EQ(asked_count.load(), 2);

  // A bare string carries no "network" flag, so this error is not retried and takes the internal
  // kind.
  answer_steps("prepare", [](const Json&) { return Json{{"error", "x"}}; });
  Json failed = call(document);
  EXPECT_EQ(failed["error"]["code"], "callback_failed");
  EXPECT_EQ(failed["error"]["kind"], "internal");

  // An array is not a readable answer at all, which is reported as an invalid argument rather than
  // as a failed callback.
  answer_steps("prepare", [](const Json&) { return Json::array({true}); });
  Json unreadable = call(document);
  EXPECT_EQ(unreadable["error"]["code"], "invalid_argument");
}

TEST_F(StubCallsTest, ManagedCallFailsOverToTheNextDomain) {
  ASSERT_TRUE(stub_->set_fixture("Managed", Json::object()).ok());
  managed_setup(retry_policy(2));
  // Chosen after the setup, whose first health check may already have moved to the stub, so that
  // the first attempt is sure to meet the dead domain.
  select(dead_domain());
  Json result = call(managed("Managed", "m-failover"));
  ASSERT_EQ(result["ok"], true) << result.dump();
  // The common parameters come first, the call's own params over them.
  EXPECT_EQ(result["result"].dump(), R"({"token":"t","b":1})");
  auto notices = steps("networkError");
  ASSERT_EQ(notices.size(), 1U);
  EXPECT_EQ(notices[0]["domain"], dead_domain());
  EXPECT_EQ(notices[0]["clientManaged"], true);
  EXPECT_EQ(notices[0]["clientId"], "stub-client");
  auto logged = calls_of("Managed");
  // Two attempts were made but the stub logged one, since the first never got past the dead
  // domain. The switch outlasts the call, as the "current" query below shows.
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["path"], "/json-rpc");
  EXPECT_EQ(Json::parse(domain::run_domain_action(R"({"op":"current"})", 5s))["domain"], stub_domain());
}

TEST_F(StubCallsTest, ManagedCallStoresTheFailoverThroughThePersistStep) {
  ASSERT_TRUE(stub_->set_fixture("Persisted", Json::object()).ok());
  // One retry is the least that can succeed here: the first attempt fails on the dead domain and
  // the second goes to the stub.
  Json retry = retry_policy(1);
  managed_setup(retry, /*persist=*/true);
  select(dead_domain());
  answer_steps("persist", [](const Json&) { return Json{{"accepted", true}}; });
  Json result = call(managed("Persisted", "m-persist"));
  ASSERT_EQ(result["ok"], true) << result.dump();
  auto persisted = steps("persist");
  // The number of persist steps is left open; only the last one has to name the stub as the
  // current domain.
  ASSERT_FALSE(persisted.empty());
  EXPECT_EQ(persisted.back()["persist"]["currentDomain"], stub_domain());
  EXPECT_EQ(persisted.back()["clientId"], "stub-client");
}

TEST_F(StubCallsTest, SessionCommitHoldsManagedCallsUntilItEnds) {
  ASSERT_TRUE(stub_->set_fixture("Session", Json::object()).ok());
  managed_setup(retry_policy(0));
  select(stub_domain());
  ASSERT_EQ(command_answer({{"op", "sessionBegin"}, {"commitId", "c1"}}), (Json{{"ok", true}}));
  // The call blocks until the commit ends, so it needs its own thread. Without launch::async it
  // could be deferred, and wait_for would then report that instead of a time-out.
  auto running = std::async(std::launch::async, [] { return call(managed("Session", "m-session")); });
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  // The call is held before anything is sent, not while it waits for an answer.
  EXPECT_TRUE(calls_of("Session").empty());
  ASSERT_EQ(command_answer({{"op", "sessionComplete"}, {"commitId", "c1"}}), (Json{{"ok", true}}));
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(vx::testing::get_within_limit(running, "the running call")["ok"], true);

  // A failed session: the host commits it once through a "session" step.
  ASSERT_EQ(command_answer({{"op", "sessionBegin"}, {"commitId", "c2"}}), (Json{{"ok", true}}));
  ASSERT_EQ(command_answer({{"op", "sessionFail"}, {"commitId", "c2"}}), (Json{{"ok", true}}));
  // The host opens commit c3 before it answers "accepted", so the waiting call finds a commit in
  // progress. A detached thread completes it 20 ms later, after the step has had time to return;
  // it captures nothing, so it may outlive this callback.
  answer_steps("session", [](const Json&) {
    (void)command_answer({{"op", "sessionBegin"}, {"commitId", "c3"}});
    std::thread([] {
      std::this_thread::sleep_for(20ms);
      (void)command_answer({{"op", "sessionComplete"}, {"commitId", "c3"}});
    }).detach();
    return Json{{"accepted", true}};
  });
  Json committed = call(managed("Session", "m-commit"));
  EXPECT_EQ(committed["ok"], true) << committed.dump();
  // The call asks for the session once and goes on when c3 completes, without a second request to
  // the host.
  EXPECT_EQ(steps("session").size(), 1U);
}

TEST_F(StubCallsTest, CancellationEndsAManagedCallInFlight) {
  ASSERT_TRUE(stub_->set_fixture("Slow", Json{{"delayMs", 2'000}}).ok());
  managed_setup(retry_policy(0));
  select(stub_domain());
  // The text and the handle are used by reference on the other thread, so both must last until its
  // result has been collected.
  const std::string text = managed("Slow", "m-cancel").dump();
  ApiClientPreparedRequest* prepared = api_client_jsonrpc_prepare(text.c_str());
  ASSERT_NE(prepared, nullptr);
  auto running = std::async(std::launch::async, [&] {
    OwnedNativeString result(api_client_jsonrpc_execute(text.c_str(), prepared));
    return Json::parse(result.view());
  });
  // Cancelled while the stub holds the call.
  vx::testing::wait_until_within_limit([&] { return !calls_of("Slow").empty(); }, "`!calls_of(\"Slow\").empty()`");
  ASSERT_EQ(calls_of("Slow").size(), 1U);
  const auto cancelled_at = std::chrono::steady_clock::now();
  api_client_prepared_cancel(prepared);
  Json result = vx::testing::get_within_limit(running, "the running call");
  // The stub holds its answer for 2,000 ms, so an end within 1 s of the cancel comes from the
  // cancel and not from the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  EXPECT_EQ(result["error"]["code"], "request_cancelled");
  EXPECT_EQ(result["error"]["details"]["causeMessage"], "Request cancelled");
  // The flag is read while the handle still exists. Freeing comes last, after execute has
  // returned, and the empty admission table then shows that the request gave up its place.
  EXPECT_EQ(api_client_prepared_is_cancelled(prepared), 1);
  api_client_prepared_free(prepared);
  EXPECT_EQ(admission_snapshot().entries, 0U);
}

TEST_F(StubCallsTest, RetryCountsAndLimits) {
  // Every attempt fails to connect: count 0 gives one attempt, count 100 gives 101.
  struct Case {
    std::uint32_t count;
    std::size_t notices;
  };
  for (const Case c : {Case{0, 1}, Case{100, 101}}) {
    // The notices of the previous round would otherwise be counted again, and the dead domain
    // leaves no log at the stub to count instead.
    RecordingHost::instance().clear_messages();
    Json document = {{"url", dead_domain() + "/json-rpc"}, {"method", "Dead"}, {"transport", "plain"},
                     {"retry", retry_policy(c.count)}};
    Json result = call(document);
    EXPECT_EQ(result["error"]["code"], "request_failed");
    auto notices = steps("networkError");
    ASSERT_EQ(notices.size(), c.notices) << c.count;
    // For a count of 100 the notices carry 1 to 100 and the last one null. Writing i + 1 < size()
    // avoids the unsigned wrap that size() - 1 would give on an empty list.
    for (std::size_t i = 0; i + 1 < notices.size(); ++i) EXPECT_EQ(notices[i]["retryAttempt"], i + 1);
    EXPECT_TRUE(notices.back()["retryAttempt"].is_null());
    EXPECT_TRUE(notices.back()["requestId"].is_null());
  }
  // Limits refuse the request before any attempt.
  for (const char* member : {"count", "delayMs", "maxDelayMs"}) {
    Json retry = retry_policy(0);
    // Each value is one past its limit: 101 against 100 retries, and 86,400,001 ms against 24
    // hours, which are 86,400,000 ms.
    retry[member] = std::string(member) == "count" ? 101 : 86'400'001;
    Json document = {{"url", dead_domain() + "/json-rpc"}, {"method", "Dead"}, {"retry", retry}};
    Json result = call(document);
    EXPECT_EQ(result["error"]["code"], "invalid_argument") << member;
    EXPECT_EQ(result["error"]["details"]["causeMessage"],
              "Retry count must be <= 100 and request/delay budgets <= 24 hours")
        << member;
  }
}

TEST_F(StubCallsTest, CancellationDuringTheRetryDelayEndsAtOnce) {
  Json document = {{"requestId", "delayed"}, {"url", dead_domain() + "/json-rpc"}, {"method", "Dead"},
                   {"retry", retry_policy(1, "fixed", 30'000)}};
  auto running = std::async(std::launch::async, [&] { return call(document); });
  // The notice is sent before the delay begins, so its arrival shows that the first attempt has
  // failed and the 30 s wait is next.
  vx::testing::wait_until_within_limit([&] { return !steps("networkError").empty(); },
                                       "`!steps(\"networkError\").empty()`");
  std::this_thread::sleep_for(20ms);  // into the delay; a cancel before it ends it the same way
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The handle is local to call(), so the request is cancelled through the registry by its request
  // id.
  active_request_registry().cancel_latest("delayed");
  ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 15s) << "far below the 30 s delay";
  EXPECT_EQ(vx::testing::get_within_limit(running, "the running call")["error"]["code"], "request_cancelled");
}

TEST_F(StubCallsTest, InternalRequestsAndTheApiSource) {
  // The padded text and the number 5 test the reading of the list: texts are kept untrimmed, and
  // what is not a string is left out.
  ASSERT_TRUE(stub_->set_fixture("GetDomains", Json{{"result", {"https://a.example", " https://b.example ", 5}}}).ok());
  managed_setup(retry_policy(0));
  select(stub_domain());

  {
    // A prepared source request runs once; a second execute returns a failure. The enclosing block
    // drops the request early, since the count of admission entries further down has to reach
    // zero.
    auto source = make_api_source_request("GetDomains", Json::object());
    ASSERT_TRUE(source.ok()) << source.error();
    RequestResult first = source.value()->execute();
    EXPECT_TRUE(first.ok);
    RequestResult second = source.value()->execute();
    ASSERT_TRUE(second.error.has_value());
    EXPECT_EQ(failure_text(second), "Managed request has already executed");
  }

  // The discovery's refresh: texts of the result's array, on a thread of its own.
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  auto refresh = api_source_refresh("GetDomains", Json::object());
  auto domains = *block_on(**runtime, as_optional(refresh(async::CancellationToken())));
  ASSERT_TRUE(domains.ok()) << domains.error().message;
  EXPECT_EQ(domains.value(), (std::vector<std::string>{"https://a.example", " https://b.example "}));

  // A boxed internal request freed through its C entry gives its place back.
  // The refresh drops its own request on its thread after answering, so wait
  // for the table to empty before counting.
  vx::testing::wait_until_within_limit([&] { return admission_snapshot().entries == 0; },
                                       "`admission_snapshot().entries == 0`");
  const std::size_t before = admission_snapshot().entries;
  ASSERT_EQ(before, 0u);
  auto prepared = prepare_internal_rpc("GetDomains", Json::object(), InternalRpcOptions{});
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(admission_snapshot().entries, before + 1);
  // release() gives up the smart pointer's ownership, so the request is freed once, by the C entry
  // alone.
  free_prepared_internal_rpc(std::move(prepared).value().release());
  EXPECT_EQ(admission_snapshot().entries, before);

  reset_client();
  // This is the refresh made before the reset. It depends on the client's state at the time it
  // runs, so it now ends with the generic message.
  auto refused = *block_on(**runtime, as_optional(refresh(async::CancellationToken())));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, kGenericNetworkMessage);
}

// The api source's thread reads the backend's answer: memory that runs out
// there, at each block sized by an answer carrying a domain of 1 MiB failing
// in turn, ends that refresh as a failed request and the program goes on
// (before, the fault ended the program).
TEST_F(StubCallsTest, AnApiSourceAnswerThatRunsOutOfMemoryFailsItsRefresh) {
  ASSERT_TRUE(stub_->set_fixture("GetDomains", Json{{"result", {"https://a.example", std::string(1u << 20, 'd')}}}).ok());
  managed_setup(retry_policy(0));
  select(stub_domain());
  auto runtime = request_runtime();
  ASSERT_TRUE(runtime.ok());
  auto refresh = api_source_refresh("GetDomains", Json::object());
  // Runs are tallied by outcome: "ok" or the error's message. An outcome that never occurred reads
  // as 0 through operator[], so the checks below fail cleanly on it.
  std::map<std::string, int> outcomes;
  const std::size_t reached = vx::testing::fail_each_allocation_of("api-source", 1u << 20, [&] {
    auto domains = *block_on(**runtime, as_optional(refresh(async::CancellationToken())));
    ++outcomes[domains.ok() ? "ok" : domains.error().message];
  });
  EXPECT_GT(reached, 1u);
  // Exactly one run may succeed; the runs with a failed block have to show up under the
  // request-failed message, at least once.
  EXPECT_EQ(outcomes["ok"], 1) << Json(outcomes).dump();
  EXPECT_GT(outcomes[std::string(kApiRequestFailed)], 0) << Json(outcomes).dump();
}

}  // namespace
}  // namespace vx::api::client
