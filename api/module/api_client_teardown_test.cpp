// Module instances coming and going while domain events are raised on other
// threads and backend calls are in flight: teardown ends in bounded time,
// events reach only the module constructed last, and every promise settles
// once as its method says.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "api/client/admission.h"
#include "api/domain/domain.h"
#include "api/module/api_client_module.h"
#include "api/request/request.h"
#include "api/module/executors.h"
#include "api/module/resolve_timers.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api::module {
namespace {

using namespace std::chrono_literals;
using modules::Json;

class RecordingEmitter final : public modules::EventEmitter {
 public:
  void emit(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

struct Settlement {
  std::promise<Result<Json>> promise;
  std::atomic<int> settles{0};
  std::chrono::steady_clock::time_point at;
};

modules::Promise recording_promise(const std::shared_ptr<Settlement>& record) {
  return modules::Promise([record](Result<Json> outcome) {
    if (record->settles.fetch_add(1) == 0) {
      record->at = std::chrono::steady_clock::now();
      record->promise.set_value(std::move(outcome));
    }
  });
}

const modules::Method& method(const modules::ModuleDefinition& definition, std::string_view name) {
  const auto* found = definition.find(name);
  EXPECT_NE(found, nullptr) << name;
  return *found;
}

TEST(ApiClientTeardownTest, EventsDuringTeardownNeverDeadlockAndReachTheNewestModule) {
  std::atomic<bool> stop{false};
  std::atomic<int> raised{0};
  std::vector<std::thread> raisers;
  for (int i = 0; i < 3; ++i) {
    raisers.emplace_back([&] {
      while (!stop.load()) {
        domain::emit_domain_json(nlohmann::ordered_json{{"type", "domain:checked"}});
        ++raised;
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 20; ++round) {
    auto old_events = std::make_shared<RecordingEmitter>();
    auto new_events = std::make_shared<RecordingEmitter>();
    std::optional<modules::ModuleDefinition> older = make_api_client_module({old_events});
    std::optional<modules::ModuleDefinition> newer = make_api_client_module({new_events});
    // The older instance is torn down while the newer one owns the sink: the
    // newer one's registration stays and events keep reaching it.
    older.reset();
    const auto before = new_events->count();
    vx::testing::wait_until_within_limit([&] { return new_events->count() != before; },
                                         "`new_events->count() != before`");
    EXPECT_TRUE(domain::has_domain_event_callback());
    newer.reset();
    EXPECT_FALSE(domain::has_domain_event_callback()) << "the owner's teardown removed the registration";
    // A callback that copied the emitter before the teardown may still post
    // its one event; nothing raised after the teardown arrives.
    const auto after_teardown = new_events->count();
    const int progress = raised.load() + 300;
    vx::testing::wait_until_within_limit([&] { return raised.load() >= progress; }, "`raised.load() >= progress`");
    EXPECT_LE(new_events->count(), after_teardown + raisers.size()) << "only calls already under way";
  }
  stop = true;
  for (auto& thread : raisers) vx::testing::join_within_limit(thread, "the raising threads");
  EXPECT_GT(raised.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

// An emitter that holds the callback's thread inside it until let go.
class HeldEmitter final : public modules::EventEmitter {
 public:
  void emit(std::string_view, Json) override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    changed_.notify_all();
    vx::testing::wait_within_limit(changed_, lock, [&] { return released_; }, "`released_`");
  }
  bool wait_inside() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return inside_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false;
  bool released_ = false;
};

// The callback holds the sink's lock only to copy the emitter: a callback
// still inside the bundle's emitter when the teardown starts holds the
// teardown up not at all.
TEST(ApiClientTeardownTest, ACallbackStillRunningDoesNotHoldTeardownUp) {
  auto events = std::make_shared<HeldEmitter>();
  std::optional<modules::ModuleDefinition> module = make_api_client_module({events});
  std::thread raiser([] { domain::emit_domain_json(nlohmann::ordered_json{{"type", "held"}}); });
  ASSERT_TRUE(events->wait_inside());
  auto tearing = std::async(std::launch::async, [&] { module.reset(); });
  const bool torn = tearing.wait_for(120s) == std::future_status::ready;
  events->release();
  vx::testing::join_within_limit(raiser, "the raising thread");
  vx::testing::wait_within_limit(tearing, "the teardown");
  EXPECT_TRUE(torn) << "the teardown waited for the running callback";
  EXPECT_FALSE(domain::has_domain_event_callback());
}

// This program's reset hook, installed before anything can start the
// process-wide directory (the first installation stays for good): the domain
// layer's own, held inside while a test says so.
struct HeldReset {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool inside = false;
};
HeldReset& held_reset() {
  static HeldReset held;
  return held;
}
void reset_hook_of_this_program() {
  {
    auto& held = held_reset();
    std::unique_lock lock(held.mutex);
    held.inside = true;
    held.changed.notify_all();
    vx::testing::wait_within_limit(held.changed, lock, [&] { return !held.hold; }, "`!held.hold`");
    held.inside = false;
  }
  domain::domain_reset_hook();
}
[[maybe_unused]] const bool reset_hook_installed = (api::install_domain_reset_hook(&reset_hook_of_this_program), true);

// A module constructed while an older one tears down takes the sink over only
// once that teardown has ended: the older module's "resetClient" runs before,
// so it cannot reset what the newer module set up.
TEST(ApiClientTeardownTest, AModuleBuiltDuringATeardownKeepsWhatItSetUp) {
  ASSERT_EQ(api::installed_domain_reset_hook(), &reset_hook_of_this_program);
  auto& held = held_reset();
  {
    std::lock_guard lock(held.mutex);
    held.hold = true;
  }
  auto old_events = std::make_shared<RecordingEmitter>();
  auto older = std::make_unique<std::optional<modules::ModuleDefinition>>(make_api_client_module({old_events}));
  std::thread tearing([&] { older.reset(); });
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.changed.wait_for(lock, 120s, [&] { return held.inside; })) << "the teardown resets the client";
  }
  auto new_events = std::make_shared<RecordingEmitter>();
  std::optional<modules::ModuleDefinition> newer;
  std::thread building([&] {
    newer = make_api_client_module({new_events});
    // What the bundle of the new module does first: its client policy.
    ASSERT_TRUE(client::configure_client(client::Policy{.timeout_ms = 5'000}).ok());
  });
  // However long the older module's reset takes, the newer one waits for it.
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(held.mutex);
    held.hold = false;
  }
  held.changed.notify_all();
  vx::testing::join_within_limit(tearing, "the tearing-down thread");
  vx::testing::join_within_limit(building, "the building thread");
  EXPECT_TRUE(client::admission_snapshot().has_policy) << "the older module's reset came after the newer module's set-up";
  EXPECT_TRUE(domain::has_domain_event_callback());
  domain::emit_domain_json(nlohmann::ordered_json{{"type", "after"}});
  EXPECT_EQ(new_events->count(), 1u) << "events reach the newer module";
  EXPECT_EQ(old_events->count(), 0u);
  newer.reset();
  EXPECT_FALSE(domain::has_domain_event_callback());
  EXPECT_FALSE(client::admission_snapshot().has_policy) << "its own teardown resets the client";
}

// Fills an executor: `workers` tasks that block until released, then
// `capacity` queued ones. The executor may still be working off what an
// earlier fill queued, so the blocking tasks wait for room; once they all
// run, whatever was queued before them has been taken.
class FullExecutor {
 public:
  FullExecutor(modules::BoundedExecutor& executor, int workers, int capacity) {
    auto gate = gate_;
    std::vector<std::future<void>> running;
    for (int i = 0; i < workers; ++i) {
      auto started = std::make_shared<std::promise<void>>();
      running.push_back(started->get_future());
      while (!executor.trySubmit([gate, started] {
        started->set_value();
        gate->wait();
      })) {
        std::this_thread::sleep_for(1ms);
      }
    }
    for (auto& future : running) vx::testing::wait_within_limit(future, "each running call");
    for (int i = 0; i < capacity; ++i) EXPECT_TRUE(executor.trySubmit([gate] { gate->wait(); }));
  }
  ~FullExecutor() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::shared_ptr<std::shared_future<void>> gate_ = std::make_shared<std::shared_future<void>>(release_.get_future().share());
};

// Returns once every worker of the executor is free: the calls a test started
// have ended, not only settled, so none is still inside the request layer
// when the process exits and OpenSSL cleans up under it.
void drain(modules::BoundedExecutor& executor, int workers) { FullExecutor occupied(executor, workers, 0); }

TEST(ApiClientTeardownTest, CallsInFlightSettleWithTheCancellationDocument) {
  auto backend = vx::testing::BackendStub::start({});
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  ASSERT_TRUE((*backend)->set_fixture("Slow", Json{{"delayMs", 3000}}).ok());
  auto events = std::make_shared<RecordingEmitter>();
  std::optional<modules::ModuleDefinition> module = make_api_client_module({events});

  // Six slow calls: four run on rpcExecutor's workers, two wait in its queue.
  std::vector<std::shared_ptr<Settlement>> calls;
  for (int i = 0; i < 6; ++i) {
    auto record = std::make_shared<Settlement>();
    Json options{{"url", (*backend)->url()},
                 {"method", "Slow"},
                 {"transport", "plain"},
                 {"requestId", "slow-" + std::to_string(i)},
                 {"params", Json::object()}};
    std::get<modules::PromiseHandler>(method(*module, "jsonrpcRequest").handler)(
        modules::Arguments(Json::array({options}), {}), recording_promise(record));
    calls.push_back(record);
  }
  ASSERT_TRUE((*backend)->wait_for_requests(4, 120s));
  const auto torn = std::chrono::steady_clock::now();
  module.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - torn, 2s) << "teardown waits for no call";
  for (int i = 0; i < 6; ++i) {
    auto future = calls[i]->promise.get_future();
    ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << i;
    auto outcome = vx::testing::get_within_limit(future, "the call's settlement");
    ASSERT_TRUE(outcome.ok()) << "jsonrpcRequest never rejects";
    const Json& document = outcome.value();
    EXPECT_EQ(document["requestId"], "slow-" + std::to_string(i));
    // A call the stub answered before the teardown began was no longer live.
    if (calls[i]->at < torn && document["ok"] == true) continue;
    EXPECT_EQ(document["ok"], false);
    EXPECT_TRUE(document["status"].is_null()) << document;
    EXPECT_EQ(document["error"]["code"], "request_cancelled") << document;
    EXPECT_EQ(document["error"]["details"]["causeMessage"], "request cancelled") << document;
  }
  for (const auto& call : calls) EXPECT_EQ(call->settles.load(), 1);
  drain(rpcExecutor(), 4);
}


Json call(const modules::ModuleDefinition& definition, std::string_view name, Json arguments) {
  auto record = std::make_shared<Settlement>();
  std::get<modules::PromiseHandler>(method(definition, name).handler)(modules::Arguments(std::move(arguments), {}),
                                                                        recording_promise(record));
  auto future = record->promise.get_future();
  EXPECT_EQ(future.wait_for(120s), std::future_status::ready) << name;
  auto outcome = vx::testing::get_within_limit(future, "the call's settlement");
  return outcome.ok() ? outcome.value() : Json{{"rejected", outcome.error().message}};
}

TEST(ApiClientTeardownTest, FullExecutorsAnswerBusyAtOnce) {
  auto events = std::make_shared<RecordingEmitter>();
  auto module = make_api_client_module({events});
  {
    FullExecutor dns(dnsExecutor(), 4, 256);
    EXPECT_EQ(call(module, "queryIP", Json::array({"udp://127.0.0.1:9", "a.vx.test"})),
              Json::parse(R"({"rejected":"DNS_E_QUEUE_BUSY"})"));
    EXPECT_EQ(call(module, "dnsResolve", Json::array({"a.vx.test", false, 0, false, "", 0, 50})),
              Json::parse(R"({"rejected":"DNS_E_QUEUE_BUSY"})"));
    EXPECT_EQ(call(module, "getNetworkState", Json::array()), Json::parse(R"({"rejected":"DNS_E_QUEUE_BUSY"})"));
    EXPECT_EQ(dnsclient::ResolveTimers::shared()->pending(), 0u) << "a refused resolve leaves no timer";
  }
  {
    FullExecutor domain(domainExecutor(), 2, 128);
    EXPECT_EQ(call(module, "domainCommand", Json::array({R"({"op":"current"})"})), R"({"ok":false,"error":"AC_E_BUSY"})");
    // The step answer needs no worker.
    EXPECT_EQ(Json::parse(call(module, "domainCommand",
                               Json::array({R"({"op":"requestStepResult","stepId":"s","requestId":"r","result":1})"}))
                              .get<std::string>()),
              Json::parse(R"({"ok":true,"delivered":false})"));
    // The command is read by the one JSON reader: after a byte-order mark it
    // is no object, so it waits for a worker like any other command.
    EXPECT_EQ(call(module, "domainCommand",
                   Json::array({"\xEF\xBB\xBF" R"({"op":"requestStepResult","stepId":"s","requestId":"r","result":1})"})),
              R"({"ok":false,"error":"AC_E_BUSY"})");
    // A result nested deeper than a value is held is still a step answer: it
    // needs no worker either, and its refusal names the depth.
    const std::string deep_result = std::string(1100, '[') + std::string(1100, ']');
    const Json deep = call(module, "domainCommand",
                           Json::array({R"({"op":"requestStepResult","stepId":"s","requestId":"r","result":)" +
                                        deep_result + "}"}));
    EXPECT_EQ(deep, Json(R"({"ok":false,"error":"domain command is nested deeper than 1024 levels"})"));
  }
  {
    FullExecutor http(httpExecutor(), 4, 64);
    EXPECT_EQ(call(module, "performRequest", Json::array({{{"url", "http://127.0.0.1:9/"}, {"requestId", "h-1"}}})),
              Json::parse(R"({"errorCode":"native_busy","errorMessage":"AC_E_BUSY","ok":false,"requestId":"h-1"})"));
  }
  {
    FullExecutor interactive(interactiveRpcExecutor(), 2, 32);
    Json options{{"url", "http://127.0.0.1:9/"}, {"method", "M"}, {"requestClass", "interactive"},
                 {"requestId", "i-1"}, {"params", Json::object()}};
    const Json busy = call(module, "jsonrpcRequest", Json::array({options}));
    EXPECT_EQ(busy["error"]["code"], "native_busy") << busy;
    EXPECT_EQ(busy["error"]["details"]["causeMessage"], "AC_E_BUSY") << busy;
    EXPECT_EQ(busy["requestId"], "i-1");
    options.erase("requestClass");
    const Json normal = call(module, "jsonrpcRequest", Json::array({options}));
    EXPECT_NE(normal["error"]["code"], "native_busy") << "a normal request still goes through: " << normal;
  }
  drain(rpcExecutor(), 4);
  drain(interactiveRpcExecutor(), 2);
  drain(domainExecutor(), 2);
  drain(httpExecutor(), 4);
  drain(dnsExecutor(), 4);
}

// The workers of `executor` (`workers` of them) go by `name` while the
// object lives, so a test can make their allocations fail.
class NamedWorkers {
 public:
  NamedWorkers(modules::BoundedExecutor& executor, std::size_t workers, std::string_view name)
      : executor_(executor), workers_(workers) {
    on_each([&] { ::prctl(PR_SET_NAME, std::string(name).c_str()); });
  }
  ~NamedWorkers() {
    on_each([] { ::prctl(PR_SET_NAME, "vx-module-work"); });
  }

 private:
  void on_each(const std::function<void()>& step) {
    EXPECT_TRUE(vx::testing::on_each_of_threads(
        workers_, [this](std::function<void()> task) { return executor_.trySubmit(std::move(task)); }, step));
  }
  modules::BoundedExecutor& executor_;
  std::size_t workers_;
};

// A promise that lets the named threads allocate as usual once it settles:
// what the host does with the answer then is the channel's.
Json settled_call(const modules::ModuleDefinition& definition, std::string_view name, Json arguments) {
  auto settled = std::make_shared<std::promise<Json>>();
  auto future = settled->get_future();
  modules::Promise promise([settled](Result<Json> outcome) {
    vx::testing::allocate_as_usual_on_named_threads();
    settled->set_value(outcome.ok() ? *outcome
                                    : Json{{"rejected", outcome.error().message}, {"code", outcome.error().code}});
  });
  std::get<modules::PromiseHandler>(method(definition, name).handler)(modules::Arguments(std::move(arguments), {}),
                                                                        promise);
  return vx::testing::get_within_limit(future, "the call's settlement");
}

// A server's answer that cannot be made into the bundle's for want of
// memory, at each block sized by it failing in turn on the call's worker:
// every call still settles, as a failed one where the answer could not be
// had (before, a failure past the entry dropped the task with its promise
// pending). A backend answer carrying a member of 1 MiB; a page whose
// headers carry 16 values of 3000 bytes.
TEST(ApiClientSettleTest, AnAnswerThatRunsOutOfMemoryStillSettlesItsCall) {
  auto backend = vx::testing::BackendStub::start({});
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  ASSERT_TRUE((*backend)->set_fixture("Big", Json{{"result", {{"padding", std::string(1u << 20, 'p')}}}}).ok());
  std::string headers;
  for (int i = 0; i < 16; ++i) headers += "add_header X-Padding-" + std::to_string(i) + " " + std::string(3000, 'h') + ";";
  auto nginx = vx::testing::NginxPeer::start({"location /page { " + headers + " return 200 page; }"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  auto events = std::make_shared<RecordingEmitter>();
  auto module = make_api_client_module({events});

  const Json rpc = Json::array(
      {{{"url", (*backend)->url()}, {"method", "Big"}, {"transport", "plain"}, {"requestId", "big"}, {"params", Json::object()}}});
  std::map<std::string, int> rpc_outcomes;
  {
    NamedWorkers named(rpcExecutor(), 4, "vx-rpc-oom");
    const std::size_t reached = vx::testing::fail_each_allocation_of("vx-rpc-oom", 1u << 20, [&] {
      const Json answer = settled_call(module, "jsonrpcRequest", rpc);
      ++rpc_outcomes[answer.value("ok", false) ? "ok" : answer.value("/error/details/causeMessage"_json_pointer, Json("?")).dump()];
    });
    EXPECT_GT(reached, 1u);
  }
  EXPECT_EQ(rpc_outcomes["ok"], 1) << Json(rpc_outcomes).dump();
  // The answer read for the bundle without the memory it needs: the
  // exception's text is the cause.
  EXPECT_GT(rpc_outcomes["\"std::bad_alloc\""], 0) << Json(rpc_outcomes).dump();

  const Json page = Json::array({{{"url", (*nginx)->http_url("/page")}, {"requestId", "page"}}});
  std::map<std::string, int> page_outcomes;
  {
    NamedWorkers named(httpExecutor(), 4, "vx-http-oom");
    const std::size_t reached = vx::testing::fail_each_allocation_of("vx-http-oom", 3000, [&] {
      const Json answer = settled_call(module, "performRequest", page);
      const std::string outcome =
          answer.value("ok", false) ? "ok"
          : answer.contains("rejected")
              ? answer.value("code", std::string()) + " " + answer.value("rejected", std::string())
              : answer.value("errorMessage", std::string("?"));
      ++page_outcomes[outcome];
    });
    EXPECT_GT(reached, 1u);
  }
  EXPECT_EQ(page_outcomes["ok"], 1) << Json(page_outcomes).dump();
  EXPECT_GT(page_outcomes["AC_E_PERFORM"], 0) << Json(page_outcomes).dump();
  // The answer the native side wrote is sound JSON: when it cannot be made
  // into the bundle's for want of memory, that is what the call says.
  EXPECT_GT(page_outcomes["E_ANSWER_TOO_LARGE answer cannot be held by the module host: out of memory"], 0)
      << Json(page_outcomes).dump();
  EXPECT_EQ(page_outcomes.count(" curl response JSON parse failed"), 0u) << Json(page_outcomes).dump();
}

// A common-parameters command, run on the calling thread, with each of its
// allocations there of 48 bytes or more failing in turn (smaller ones are
// the JSON values' own teardown): the answer is the native one or the
// no-answer text, and the native answer is released once (a copy that
// failed released it twice), or the command's own fault answer. A refused
// command: its answer is long enough that its copy asks for such a block.
TEST(ApiClientSettleTest, ACommonParamsAnswerThatCannotBeCopiedIsReleasedOnce) {
  auto module = make_api_client_module({std::make_shared<RecordingEmitter>()});
  const auto& handler = std::get<modules::PromiseHandler>(method(module, "commonParamsCommand").handler);
  const std::string refused = R"({"ok":false,"error":{"code":"invalid_argument","message":"commitId is required"}})";
  const std::string no_answer = R"({"ok":false,"error":{"code":"native_error","message":"no answer from the native command"}})";
  // The command itself short of memory.
  const std::string fault =
      R"({"ok":false,"error":{"code":"internal_error","message":"Common parameters operation failed"}})";
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  std::map<std::string, int> outcomes;
  auto run = [&](bool counted) {
    auto record = std::make_shared<Settlement>();
    const modules::Arguments arguments(Json::array({R"({"op":"sessionBegin","commitId":""})"}), {});
    const modules::Promise promise = recording_promise(record);
    // The thread goes by the name the failures count only while the call runs.
    if (counted) ::prctl(PR_SET_NAME, "vx-params-oom");
    try {
      handler(arguments, promise);
    } catch (const std::bad_alloc&) {
      ++outcomes["thrown to the host"];
    }
    ::prctl(PR_SET_NAME, name);
    if (record->settles.load() == 0) return;
    const auto outcome = record->promise.get_future().get();
    ++outcomes[outcome.ok() && outcome->is_string() ? outcome->get<std::string>() : "?"];
  };
  // Once first, so that what the command makes once for good is made.
  run(false);
  ASSERT_EQ(outcomes[refused], 1) << Json(outcomes).dump();
  const std::size_t reached = vx::testing::fail_each_allocation_of("vx-params-oom", 48, [&] { run(true); });
  EXPECT_GT(reached, 0u);
  EXPECT_GT(outcomes[refused], 1) << Json(outcomes).dump();
  EXPECT_GT(outcomes[no_answer], 0) << Json(outcomes).dump();
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == refused || outcome == no_answer || outcome == fault || outcome == "thrown to the host")
        << outcome;
  }
}

// A request's ArrayBuffers are not copied on their way: its body is taken
// out of the call and handed to its one attempt, and another ArrayBuffer
// among its options is written as {} without its bytes, so with no memory
// left for a second copy of either the request still goes out.
TEST(ApiClientSettleTest, ARequestsBytesAreNotCopiedOnTheirWay) {
  constexpr std::size_t kBytes = 8u << 20;
  auto module = make_api_client_module({std::make_shared<RecordingEmitter>()});
  Json options{{"url", "http://127.0.0.1:9/"}, {"requestId", "bytes"}, {"method", "PUT"},
               {"body", modules::array_buffer(std::vector<std::uint8_t>(kBytes, 1))},
               {"extra", modules::array_buffer(std::vector<std::uint8_t>(kBytes, 2))}};
  Json answer;
  {
    vx::testing::LargeAllocationsFail short_of_memory(kBytes, vx::testing::LargeAllocationsFail::Kind::kNew);
    answer = call(module, "performRequest", Json::array({std::move(options)}));
  }
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  // Out to the port, where nothing listens: neither an argument the module
  // could not read ("invalid_argument") nor a request the layer could not
  // make ("internal_error").
  EXPECT_TRUE(answer.value("ok", false) || answer.value("errorCode", "") == "request_failed") << answer.dump();
  EXPECT_EQ(answer.value("requestId", ""), "bytes") << answer.dump();
}

}  // namespace
}  // namespace vx::api::module
