// The proxy web view core without a browser: routes, the answer classifier,
// the query record, the admission and the profile lease.

#include "views/webview/RizavProxyWebView/proxy_web_view_core.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <ios>
#include <system_error>
#include <thread>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "modules/serial_task_queue.h"
#include "platform/webview/engine_errors.h"
#include "testing/peers/waits.h"
#include "views/webview/RizavProxyWebView/proxy_web_view.h"

namespace vx::views::webview::ProxyWebViewCore {
namespace {

// The one valid route the tests start from. The good answer further down spells the same six
// values, so changing one here means changing it there.
const ProxyRoute kRoute{"proxy-a", "127.0.0.1", 7890, "out-a", "inst", "rev"};

TEST(ProxyRouteTest, ValidityEffectiveRouteAndArguments) {
  EXPECT_TRUE(kRoute.IsValid());
  // Each change is applied to a fresh copy of the valid route, so a false result can only come
  // from that one change.
  auto with = [](auto change) {
    ProxyRoute route = kRoute;
    change(route);
    return route.IsValid();
  };
  EXPECT_FALSE(with([](ProxyRoute& r) { r.host = "localhost"; }));
  // The trailing space shows that the host is neither trimmed nor parsed.
  EXPECT_FALSE(with([](ProxyRoute& r) { r.host = "127.0.0.1 "; }));
  EXPECT_FALSE(with([](ProxyRoute& r) { r.port = 0; }));
  // With port 0 above and 65535 below, this pins both ends of the accepted range.
  EXPECT_FALSE(with([](ProxyRoute& r) { r.port = 65536; }));
  EXPECT_FALSE(with([](ProxyRoute& r) { r.configurationRevision.clear(); }));
  EXPECT_FALSE(with([](ProxyRoute& r) { r.proxyId.clear(); }));
  EXPECT_TRUE(with([](ProxyRoute& r) { r.port = 65535; }));
  EXPECT_EQ(EffectiveProxyRoute(false, kRoute), ProxyRoute{});
  EXPECT_EQ(EffectiveProxyRoute(true, kRoute), kRoute);
  EXPECT_EQ(kRoute.BrowserArguments(), "--proxy-server=http://127.0.0.1:7890 --proxy-bypass-list=<-loopback> --disable-quic");
  // A default route has no host and port 0, so it yields no arguments at all instead of a
  // half-filled switch.
  EXPECT_EQ(ProxyRoute{}.BrowserArguments(), "");
}

TEST(ProxyAnswerTest, EveryBridgeOutcomeIsClassified) {
  const std::string good =
      R"({"id":"proxy-a","host":"127.0.0.1","port":7890,"outbound":"out-a","identity":{"instanceId":"inst","configurationRevision":"rev"}})";
  // The port is pasted in as raw JSON text, which lets a case use a quoted string or a number too
  // large for any integer type.
  auto with_port = [](const std::string& port) {
    return R"({"id":"proxy-a","host":"127.0.0.1","port":)" + port +
           R"(,"outbound":"out-a","identity":{"instanceId":"inst","configurationRevision":"rev"}})";
  };
  struct Case {
    const char* message;
    std::int32_t status;
    std::optional<std::string> answer;
    // reason and ffi are the expected outcome; message, status and answer are what the bridge is
    // supposed to have returned.
    std::int32_t reason;
    std::int32_t ffi;
  };
  // Several rows fix the order of the checks. {"port":1e400} lacks an identity, and that is
  // noticed before the port, so it is kInvalidFields; port 0 with an empty identity is
  // kInvalidPort, because the port is judged before the identity's members. In the depth rows 1023
  // arrays inside the answer's object make 1024 levels and pass, while one more array fails as
  // invalid JSON. Unknown members such as "extra" are ignored.
  const std::vector<Case> cases{
      {"proxy_webview_control_busy", 11, std::nullopt, kControlBusy, 11},
      {"proxy_webview_control_busy", 3, std::nullopt, kFfiError, 3},
      {"something else", 11, std::nullopt, kFfiError, 11},
      {nullptr, 7, std::nullopt, kFfiError, 7},
      {"only a message", 0, std::nullopt, kFfiError, 0},
      {nullptr, 0, std::nullopt, kEmptyOutput, 0},
      {nullptr, 0, std::string(""), kInvalidJson, 0},
      {nullptr, 0, std::string("{"), kInvalidJson, 0},
      {nullptr, 0, std::string("{} // comment"), kInvalidJson, 0},
      {nullptr, 0, std::string("null"), kNotReady, 0},
      {nullptr, 0, std::string("[]"), kInvalidFields, 0},
      {nullptr, 0, good, kNone, 0},
      {nullptr, 0, with_port("7890.0"), kNone, 0},
      {nullptr, 0, with_port("7890.5"), kInvalidPort, 0},
      {nullptr, 0, with_port("0"), kInvalidPort, 0},
      {nullptr, 0, with_port("65536"), kInvalidPort, 0},
      {nullptr, 0, with_port("-1"), kInvalidPort, 0},
      {nullptr, 0, with_port("\"7890\""), kInvalidFields, 0},
      // Taken as a double, a port past the double's range is infinite, so no port.
      {nullptr, 0, with_port("1e400"), kInvalidPort, 0},
      {nullptr, 0, with_port("-1e400"), kInvalidPort, 0},
      {nullptr, 0, with_port("18446744073709551616"), kInvalidPort, 0},
      {nullptr, 0, std::string(R"({"port":1e400})"), kInvalidFields, 0},
      // The answer reads as deep as the module channel carries, its own object the first level.
      {nullptr, 0, good.substr(0, good.size() - 1) + R"(,"x":)" + std::string(1023, '[') + std::string(1023, ']') + "}",
       kNone, 0},
      {nullptr, 0, good.substr(0, good.size() - 1) + R"(,"x":)" + std::string(1024, '[') + std::string(1024, ']') + "}",
       kInvalidJson, 0},
      {nullptr, 0, std::string(R"({"port":0,"identity":{}})"), kInvalidPort, 0},
      {nullptr, 0, std::string(R"({"id":"proxy-a","host":"127.0.0.1","port":7890,"outbound":"out-a"})"), kInvalidFields, 0},
      {nullptr, 0, std::string(R"({"id":"proxy-a","host":"127.0.0.1","port":7890,"outbound":"out-a","identity":[]})"), kInvalidFields, 0},
      {nullptr, 0, std::string(R"({"id":"proxy-a","host":"localhost","port":7890,"outbound":"out-a","identity":{"instanceId":"inst","configurationRevision":"rev"}})"), kEndpointMismatch, 0},
      {nullptr, 0, std::string(R"({"id":"proxy-a","host":"127.0.0.1","port":7890,"outbound":"out-a","identity":{"instanceId":"inst","configurationRevision":"rev2"}})"), kEndpointMismatch, 0},
      {nullptr, 0, std::string(R"({"id":"proxy-a","host":"127.0.0.1","port":7890,"outbound":"out-a","extra":1,"identity":{"instanceId":"inst","configurationRevision":"rev","x":[]}})"), kNone, 0},
  };
  for (const auto& c : cases) {
    auto result = ClassifyProxyAnswer(kRoute, c.message, c.status,
                                      c.answer ? std::optional<std::string_view>(*c.answer) : std::nullopt);
    EXPECT_EQ(result.reason, c.reason) << (c.answer ? *c.answer : "(none)") << " " << (c.message ? c.message : "");
    EXPECT_EQ(result.ffiCode, c.ffi);
    // An endpoint is present exactly when the reason is kNone, so a caller may test either one.
    EXPECT_EQ(result.endpoint.has_value(), c.reason == kNone);
  }
}

TEST(ProxyRecordTest, RecordsAndIdentityDocuments) {
  // Members come out sorted by name whatever order the code lists them in, so the whole text can
  // be compared.
  EXPECT_EQ(makeProxyQueryRecord(ProxyQueryResult{std::nullopt, kDeadline, 0, 0}, "health", 7, 3, 2),
            R"({"ffiCode":0,"generation":"3","nativeCode":0,"queryId":"7","reason":"deadline","revision":2,"stage":"health","type":"proxy-query"})");
  // The largest 64-bit generation shows why ids are written as strings: a JavaScript number is
  // exact only up to 2^53 and would round it.
  EXPECT_EQ(makeProxyQueryRecord(ProxyQueryResult{std::nullopt, 13, 0, -2147023436}, "environment", 0,
                                 18446744073709551615ULL, -5),
            R"({"ffiCode":0,"generation":"18446744073709551615","nativeCode":-2147023436,"queryId":"0","reason":"initialization_failed","revision":-5,"stage":"environment","type":"proxy-query"})");
  // 9 has this name of its own; 42 and -1 lie outside the table and fall back to it.
  for (std::int32_t reason : {9, 42, -1}) EXPECT_EQ(reason_name(reason), "query_exception");
  EXPECT_EQ(reason_name(0), "none");
  EXPECT_EQ(reason_name(11), "queue_rejected");
  // Only the two identity fields are set. The route is not valid, yet the document is built, since
  // ExpectedIdentityDocument does not check validity.
  ProxyRoute identity;
  identity.instanceId = "a";
  identity.configurationRevision = "b";
  EXPECT_EQ(ExpectedIdentityDocument(identity), R"({"configuration_revision":"b","instance_id":"a"})");
}

// A bridge that answers from a script the test sets.
std::string g_answer;
// ProxyBridgeCall is a plain function pointer and cannot capture, so the script and what the
// bridge saw live in globals. A test that changes them has to set them back.
std::uint32_t g_status = 0;
const char* g_message = nullptr;
std::string g_seen_outbound, g_seen_identity;
char* scripted_bridge(const char* outbound, std::size_t outbound_len, const char* identity, std::size_t identity_len,
                      char** result, std::uint32_t* status) {
  g_seen_outbound.assign(outbound, outbound_len);
  g_seen_identity.assign(identity, identity_len);
  *status = g_status;
  // The texts are heap copies because queryProxyEndpoint takes both over in OwnedNativeString.
  // With a message set, result is left untouched, so the caller sees no answer.
  if (g_message != nullptr) return strdup(g_message);
  *result = strdup(g_answer.c_str());
  return nullptr;
}

TEST(ProxyAnswerTest, TheQueryHandsTheRouteToTheBridge) {
  // The text null is valid JSON, so kNotReady proves that the answer went through the parser and
  // not only through the status check.
  g_answer = "null";
  auto result = queryProxyEndpoint(kRoute, &scripted_bridge);
  EXPECT_EQ(result.reason, kNotReady);
  EXPECT_EQ(g_seen_outbound, "out-a");
  EXPECT_EQ(g_seen_identity, R"({"configuration_revision":"rev","instance_id":"inst"})");
  g_message = "proxy_webview_control_busy";
  g_status = 11;
  EXPECT_EQ(queryProxyEndpoint(kRoute, &scripted_bridge).reason, kControlBusy);
  // Back to a bridge without errors, as the globals outlive this test.
  g_message = nullptr;
  g_status = 0;
}

TEST(ProxyAdmissionTest, OneQueryAtATimeAndStaleAnswersDropped) {
  auto queue = std::make_shared<modules::SerialTaskQueue>(modules::SerialTaskQueue::make().value());
  // The queue stays alive through this shared pointer for as long as the lambda does.
  auto enqueue = [queue](std::function<void()> task) { return queue->post(std::move(task)); };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> ui;
  // Only stores the task, so the test decides when the user interface's turn comes. Result steps
  // of delivered answers therefore run on the test's thread, and the result vectors need no lock.
  auto dispatcher = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    ui.push_back(std::move(task));
    changed.notify_all();
    return true;
  };
  auto run_ui = [&] {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return !ui.empty(); });
    // The tasks are moved out and run after the unlock, so a task that dispatched another would
    // not block on the mutex. If the wait ran out, the list is empty and the returned count is 0.
    auto tasks = std::move(ui);
    ui.clear();
    lock.unlock();
    for (auto& task : tasks) task();
    return tasks.size();
  };
  auto admission = std::make_shared<ProxyQueryAdmission>();
  // Plays the component's part: it marks the admission pending and running and hands out the next
  // id under the lock. PostProxyQuery relies on this, as its worker step returns at once unless
  // running is set and current equals the query.
  auto admit = [&](std::uint64_t generation) {
    std::lock_guard lock(admission->mutex);
    admission->pending = admission->running = true;
    admission->current = {++admission->nextId, generation};
    return admission->current;
  };
  std::vector<std::int32_t> results;
  std::vector<std::int32_t> native_codes;
  auto result_step = [&](ProxyQueryResult result) {
    results.push_back(result.reason);
    native_codes.push_back(result.nativeCode);
  };

  // A delivered answer goes back to Idle.
  auto first = admit(1);
  // The step returns reason 4 so that the delivered result can be told from a default one.
  EXPECT_TRUE(PostProxyQuery(admission, first, enqueue, dispatcher, [] { return ProxyQueryResult{std::nullopt, 4, 0, 0}; },
                             result_step));
  EXPECT_EQ(run_ui(), 1u);
  EXPECT_EQ(results, std::vector<std::int32_t>{4});
  EXPECT_FALSE(admission->pending);

  // A time-out (pending and running cleared) before the worker ran drops the answer.
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Holds the queue's worker until the gate opens, so the second query's step cannot start before
  // its flags are cleared. The future is shared because std::function needs a copyable callable.
  queue->post([gate] { vx::testing::wait_within_limit(gate, "the gate's opening"); });
  auto second = admit(1);
  EXPECT_TRUE(PostProxyQuery(admission, second, enqueue, dispatcher, [] { return ProxyQueryResult{}; }, result_step));
  {
    std::lock_guard lock(admission->mutex);
    admission->pending = admission->running = false;
  }
  release.set_value();
  std::promise<void> drained;
  // Posted behind the second query, so once this runs in the queue's order, that query's step is
  // over.
  queue->post([&drained] { drained.set_value(); });
  vx::testing::wait_within_limit(drained.get_future(), "the queue's drain");
  EXPECT_EQ(results.size(), 1u);

  // A throwing query is reason 9, with the system's error as its native code
  // when the fault carries one, whichever library raised it.
  struct Fault {
    const char* name;
    std::function<void()> raise;
    // The expected nativeCode. std::ios_base::failure is a std::system_error too, but its code
    // belongs to the stream category and is no system error number, so that row expects 0.
    std::int32_t native_code;
  } const faults[] = {
      {"no system error", [] { throw std::runtime_error("x"); }, 0},
      {"standard", [] { throw std::system_error(EACCES, std::generic_category()); },
       platform::webview::kEAccessDenied},
      {"boost", [] { throw boost::system::system_error(EACCES, boost::system::system_category()); },
       platform::webview::kEAccessDenied},
      {"a stream's own code", [] { throw std::ios_base::failure("x"); }, 0},
  };
  for (const auto& fault : faults) {
    auto third = admit(2);
    PostProxyQuery(admission, third, enqueue, dispatcher, [&fault]() -> ProxyQueryResult {
      fault.raise();
      return {};
    }, result_step);
    // The result step runs only in here, so both back() checks below must follow it.
    run_ui();
    EXPECT_EQ(results.back(), kQueryException) << fault.name;
    EXPECT_EQ(native_codes.back(), fault.native_code) << fault.name;
  }

  // A refusing queue reports reason 11 at once and leaves the admission Idle.
  auto fourth = admit(2);
  // This enqueue refuses everything. The result step is called before PostProxyQuery returns,
  // which is why no run_ui is needed.
  EXPECT_FALSE(PostProxyQuery(admission, fourth, [](std::function<void()>) { return false; }, dispatcher,
                              [] { return ProxyQueryResult{}; }, result_step));
  EXPECT_EQ(results.back(), kQueueRejected);
  EXPECT_FALSE(admission->pending);
  EXPECT_FALSE(admission->running);
}

TEST(ProfileLeaseTest, OneRouteHoldsTheProfileWhileALeaseLives) {
  SessionLeasePool<int, ProxyRoute> pool;
  auto first = pool.Take("key", kRoute);
  ASSERT_TRUE(first);
  // The pointer returned here is a temporary that dies with the statement, leaving first as the
  // only owner.
  EXPECT_EQ(pool.Take("key", kRoute), first) << "the same route shares the lease";
  ProxyRoute other = kRoute;
  other.port = 7891;
  EXPECT_EQ(pool.Take("key", other), nullptr) << "another route waits";
  EXPECT_EQ(pool.Take("other-key", kRoute), nullptr) << "another key waits";
  // The pool keeps only a weak pointer, so dropping the last owner ends the lease without any call
  // to the pool.
  first.reset();
  auto second = pool.Take("key", other);
  ASSERT_TRUE(second) << "a dead lease frees the profile for any route";
  EXPECT_EQ(second->route, other);
}

TEST(ProxyPropsTest, TheRouteIsRecomputedAfterEveryProp) {
  RizavProxyWebView::Props props;
  const std::pair<const char*, Json> endpoint[] = {{"proxyId", Json("proxy-a")},   {"proxyHost", Json("127.0.0.1")},
                                                    {"proxyPort", Json(7890.9)},    {"outbound", Json("out-a")},
                                                    {"instanceId", Json("inst")}, {"configurationRevision", Json("rev")}};
  // With enabled not yet set, the values are only collected, and the effective route stays empty
  // as in EffectiveProxyRoute.
  for (const auto& [name, value] : endpoint) props.set_prop(name, value);
  EXPECT_EQ(props.settings.route, ProxyRoute{}) << "disabled";
  props.set_prop("enabled", Json(true));
  // Setting enabled alone brings the whole route into effect. The port given as 7890.9 has become
  // 7890.
  EXPECT_EQ(props.settings.route, kRoute);
  props.set_prop("proxyPort", Json(-1));
  // -1 wraps to the largest 32-bit value, 4294967295. That is above 65535, so the route is invalid
  // and the effective one is empty again.
  EXPECT_EQ(props.requested.port, 4294967295u);
  EXPECT_EQ(props.settings.route, ProxyRoute{});
  props.set_prop("proxyPort", Json(7890));
  props.set_prop("proxyId", nullptr);
  EXPECT_EQ(props.settings.route.proxyId, "null") << "a null id is the text null, still a valid route";
  props.set_prop("proxyHost", Json("localhost"));
  EXPECT_EQ(props.settings.route, ProxyRoute{});
  props.set_prop("routingMode", Json("system"));
  props.set_prop("cacheEnabled", nullptr);
  props.set_prop("androidReleaseOnBackground", nullptr);
  // A null prop does not simply mean false: here it gives true for the cache and false for the
  // release in the background.
  EXPECT_TRUE(props.settings.page.cache_enabled);
  EXPECT_FALSE(props.settings.page.android_release_on_background);
}

TEST(ProxyPropsTest, TheProfileKeyIsTheFnvHashOfTheProgramPath) {
  // python3 hashes the same path independently.
  char path[4096] = {};
  // readlink adds no terminator. The zeroed buffer and the spare byte supply one, and the path is
  // built from the returned length anyway.
  auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(length, 0);
  // Hashes the path's UTF-16 code units with 64-bit FNV-1a, each unit xored in whole and not byte
  // by byte, then multiplied by the prime. Python's integers do not wrap, so the remainder by 2^64
  // does what unsigned overflow does in C++.
  std::string command =
      "python3 -c 'import sys\nh=14695981039346656037\nfor u in sys.argv[1].encode(\"utf-16-le\")[::2]:\n"
      "    pass\nh=14695981039346656037\nb=sys.argv[1].encode(\"utf-16-le\")\nfor i in range(0,len(b),2):\n"
      "    h^=b[i]|(b[i+1]<<8); h=(h*1099511628211)%(1<<64)\nprint(h)' '" +
      std::string(path, static_cast<std::size_t>(length)) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char answer[64] = {};
  ASSERT_NE(std::fgets(answer, sizeof answer, pipe), nullptr);
  ::pclose(pipe);
  // print ends its output with a newline, which has to go before the comparison with the bare
  // decimal text.
  std::string expected(answer);
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(RizavProxyWebView::ExecutablePathHash(), expected);
}

}  // namespace
}  // namespace vx::views::webview::ProxyWebViewCore
