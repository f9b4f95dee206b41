#include "platform/module_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "common/log.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::platform {
namespace {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::ModuleDefinition;
using modules::Promise;

const std::filesystem::path kBridge = std::filesystem::path(VANTORIX_SOURCE_DIR) / "platform/module_host_bridge.js";

// A module with one method per behaviour under test; "report" hands the
// bundle's findings back to the test.
struct Probe {
  std::mutex mutex;
  std::vector<Json> reports;
  std::thread::id test_thread = std::this_thread::get_id();
  ModuleHost* host = nullptr;
  // "later" calls its callback from this thread once no call is pending.
  std::thread worker;
  std::condition_variable run_ended;
  bool run_over = false;
  std::atomic<bool> awaited_accepted{false};
  // Memory short for what the host does next: allocations of 17 MiB and
  // more fail (parts of a long call are at most 16 MiB, so they still come).
  std::optional<vx::testing::LargeAllocationsFail> short_of_memory;
  static constexpr std::size_t kShortOfMemory = 17 * 1024 * 1024;

  void run_short(vx::testing::LargeAllocationsFail::Kind kind, std::size_t bytes = kShortOfMemory) {
    std::lock_guard lock(mutex);
    short_of_memory.emplace(bytes, kind);
  }

  // Memory back; how many allocations were refused while it was short.
  std::size_t memory_back() {
    std::lock_guard lock(mutex);
    const auto refused = short_of_memory ? short_of_memory->refused() : 0;
    short_of_memory.reset();
    return refused;
  }

  // A text of `chars` e-acutes: past the fault's size in UTF-8, in UTF-16
  // and as JSON, so no frame of it can be made while memory is short.
  static Json long_text(const Arguments& a) {
    const std::int64_t chars = a.integer(0).value_or(0);
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(chars));
    for (std::int64_t i = 0; i < chars; ++i) text += "\xc3\xa9";
    return Json(std::move(text));
  }

  ~Probe() {
    if (worker.joinable()) vx::testing::join_within_limit(worker, "the module's worker");
  }

  void end_run() {
    std::lock_guard lock(mutex);
    run_over = true;
    run_ended.notify_all();
  }

  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return reports;
  }

  modules::ModuleFactory factory() {
    return [this](const modules::ModuleContext& context) {
      auto events = context.events;
      return ModuleDefinition{
          "Probe",
          [] { return Json{{"version", "1.0"}, {"__proto__", {{"polluted", true}}}}; },
          {
              Method::promise("echo", 1, [](const Arguments& a, Promise p) { p.resolve(a.at(0)); }),
              Method::promise("fail", 0, [](const Arguments&, Promise p) { p.reject("E_PROBE", "probe failed"); }),
              Method::promise("failUncoded", 0, [](const Arguments&, Promise p) { p.reject("", "no code given"); }),
              Method::promise("failEmpty", 0, [](const Arguments&, Promise p) { p.reject("", ""); }),
              Method::promise("failCodedEmpty", 0, [](const Arguments&, Promise p) { p.reject("E_PROBE", ""); }),
              Method::promise("failPlain", 0, [](const Arguments&, Promise p) { p.reject_without_code("plain"); }),
              Method::promise("needsString", 1,
                              [](const Arguments& a, Promise p) {
                                auto text = a.string(0);
                                if (!text.ok()) return void(p.reject(text.error()));
                                p.resolve(*text + "!");
                              }),
              Method::promise("throws", 0, [](const Arguments&, Promise) -> void { throw std::runtime_error("kaput"); }),
              Method::sync("add", 2,
                           [](const Arguments& a) -> Result<Json> {
                             auto x = a.integer(0);
                             auto y = a.integer(1);
                             if (!x.ok()) return x.error();
                             if (!y.ok()) return y.error();
                             return Json(*x + *y);
                           }),
              Method::sync("refuse", 0, [](const Arguments&) -> Result<Json> { return make_error("E_SYNC", "refused"); }),
              Method::sync("onReaderThread", 0,
                           [this](const Arguments&) -> Result<Json> {
                             return Json(std::this_thread::get_id() == test_thread);
                           }),
              Method::promise("ticks", 2,
                              [](const Arguments& a, Promise p) {
                                auto count = a.integer(0);
                                auto callback = a.callback(1);
                                if (!count.ok() || !callback.ok()) return void(p.reject("E_PROBE", "bad ticks"));
                                for (std::int64_t i = 0; i < *count; ++i) callback->invoke(Json::array({i}));
                                callback->release();
                                p.resolve(*count);
                              }),
              Method::sync("later", 1,
                           [this](const Arguments& a) -> Result<Json> {
                             VX_ASSIGN_OR_RETURN(modules::Callback callback, a.callback(0));
                             worker = std::thread([this, callback] {
                               std::this_thread::sleep_for(std::chrono::milliseconds(50));
                               callback.invoke(Json::array({"late"}));
                               callback.release();
                               // A runtime still held by a forgotten callback is ended, not waited on.
                               std::unique_lock lock(mutex);
                               if (!run_ended.wait_for(lock, std::chrono::seconds(120), [this] { return run_over; })) {
                                 host->request_exit(5);
                               }
                             });
                             return Json(nullptr);
                           }),
              Method::promise("emitLater", 1,
                              [events](const Arguments& a, Promise p) {
                                events->emit(a.string(0).value_or("none"), Json{{"n", 1}});
                                p.resolve(nullptr);
                              }),
              Method::promise("quit", 1,
                              [this](const Arguments& a, Promise p) {
                                p.resolve(nullptr);
                                host->request_exit(static_cast<int>(a.integer(0).value_or(0)));
                              }),
              Method::promise("typedEcho", 1, [](const Arguments& a, Promise p) { p.resolve(a.at(0)); })
                  .typed({modules::ArgumentKind::kString}),
              Method::sync("typedPair", 2, [](const Arguments& a) -> Result<Json> { return a.at(0); })
                  .typed({modules::ArgumentKind::kArray, modules::ArgumentKind::kFunction}),
              Method::fire("typedNote", 1, [](const Arguments&) {}).typed({modules::ArgumentKind::kString}),
              Method::promise("bytes", 1,
                              [](const Arguments& a, Promise p) {
                                auto bytes = a.take_array_buffer(0);
                                if (!bytes.ok()) return void(p.reject(bytes.error()));
                                std::reverse(bytes->begin(), bytes->end());
                                p.resolve(modules::array_buffer(std::move(bytes).value()));
                              }),
              Method::sync("syncBytes", 1,
                           [](const Arguments& a) -> Result<Json> {
                             VX_ASSIGN_OR_RETURN(auto bytes, a.take_array_buffer(0));
                             return modules::array_buffer(std::move(bytes));
                           }),
              Method::promise("nothing", 0, [](const Arguments&, Promise p) { p.resolve(modules::undefined()); }),
              Method::sync("describeNumber", 1,
                           [](const Arguments& a) -> Result<Json> {
                             VX_ASSIGN_OR_RETURN(double number, a.number(0));
                             return Json(std::isnan(number) ? "NaN" : number > 0 ? "+inf" : "-inf");
                           }),
              Method::checked_promise("checkedHalf",
                                      [](const Arguments& a, Promise p) -> Status {
                                        if (!a.at(0).is_number()) return make_error("", "n: expected number");
                                        if (a.at(0).get<double>() < 0) return make_error("E_CHECK", "n: negative");
                                        const double half = a.at(0).get<double>() / 2;
                                        if (half > 100) {
                                          std::thread([p, half] { p.resolve(half); }).detach();
                                        } else {
                                          p.resolve(half);
                                        }
                                        return ok_status();
                                      }),
              Method::sync("syncEcho", 1, [](const Arguments& a) -> Result<Json> { return a.at(0); }),
              // Its check runs out of memory making a text.
              Method::checked_promise("checkedShort",
                                      [](const Arguments&, Promise p) -> Status {
                                        vx::testing::fail_allocation_after(0);
                                        const std::string text(64, 'x');
                                        p.resolve(text);
                                        return ok_status();
                                      }),
              // What the channel told the module about each argument.
              Method::promise("marks", std::nullopt,
                              [](const Arguments& a, Promise p) {
                                Json marks = Json::array();
                                for (std::size_t i = 0; i <= a.size(); ++i) {
                                  marks.push_back(a.fault(i)          ? "fault: " + a.fault(i)->message
                                                  : a.is_undefined(i) ? "undefined"
                                                  : a.is_null(i)      ? "null"
                                                                      : "value");
                                }
                                p.resolve(marks);
                              }),
              // Answers from its check, on its queue, while the bundle still
              // waits on the synchronous channel.
              Method::checked_promise("bigAnswer",
                                      [](const Arguments& a, Promise p) -> Status {
                                        p.reject("E_BIG", std::string(a.integer(0).value_or(0), 'x'));
                                        return ok_status();
                                      }),
              // Raises `count` events from a thread of its own and answers
              // once that thread has raised them all.
              Method::sync("flood", 1,
                           [this, events](const Arguments& a) -> Result<Json> {
                             const auto count = a.integer(0).value_or(0);
                             std::thread([this, events, count] {
                               for (std::int64_t i = 0; i < count; ++i) events->emit("flooded", Json(i));
                               // Past the bound: one the sender waits on.
                               awaited_accepted = emit_awaited_event(*events, "awaited", Json("step"));
                             }).join();
                             return Json(count);
                           }),
              // What reached it of its argument: the bytes of an
              // ArrayBuffer "body" (-1 without one), whether "body" held
              // another kind, the argument's fault, its other members.
              Method::promise("takeBody", 1,
                              [](const Arguments& a, Promise p) {
                                const Json& options = a.at(0);
                                const Json body = options.is_object() ? options.value("body", Json()) : Json();
                                Json others = Json::array();
                                if (options.is_object()) {
                                  for (const auto& [key, value] : options.items()) {
                                    if (key != "body") others.push_back(key);
                                  }
                                }
                                p.resolve(Json{{"bytes", body.is_binary() ? static_cast<double>(body.get_binary().size())
                                                                          : -1.0},
                                               {"untakable", a.holds_untakable_member(0, "body")},
                                               {"fault", a.fault(0) != nullptr ? Json(a.fault(0)->message) : Json()},
                                               {"others", others}});
                              })
                  .takes_member(0, "body"),
              // Its argument as it arrived: read for three members alone.
              Method::promise("readMembers", 1,
                              [](const Arguments& a, Promise p) {
                                Json seen = a.at(0);
                                if (seen.is_object() && seen.contains("buffer") && seen["buffer"].is_binary()) {
                                  seen["buffer"] = static_cast<double>(seen["buffer"].get_binary().size());
                                }
                                p.resolve(Json{{"value", seen},
                                               {"fault", a.fault(0) != nullptr ? Json(a.fault(0)->message) : Json()}});
                              })
                  .reads_member(0, "buffer")
                  .reads_member(0, "list", true)
                  .reads_member(0, "plain"),
              Method::promise("declaredThree", std::nullopt, [](const Arguments&, Promise p) { p.resolve(nullptr); })
                  .declared(3),
              // Allocations past kShortOfMemory fail from now ("new": operator
              // new, "map": anonymous mappings) until "memoryBack", which
              // answers how many were refused.
              Method::sync("runShort", 1,
                           [this](const Arguments& a) -> Result<Json> {
                             using Kind = vx::testing::LargeAllocationsFail::Kind;
                             run_short(a.text_or_empty(0) == "map" ? Kind::kMap : Kind::kNew);
                             return Json(nullptr);
                           }),
              Method::sync("memoryBack", 0, [this](const Arguments&) -> Result<Json> { return Json(memory_back()); }),
              // Each answers a long text made before memory runs short.
              Method::promise("longAnswer", 1,
                              [this](const Arguments& a, Promise p) {
                                Json text = long_text(a);
                                run_short(vx::testing::LargeAllocationsFail::Kind::kBoth);
                                p.resolve(std::move(text));
                              }),
              Method::sync("syncLongAnswer", 1,
                           [this](const Arguments& a) -> Result<Json> {
                             Json text = long_text(a);
                             run_short(vx::testing::LargeAllocationsFail::Kind::kBoth);
                             return text;
                           }),
              Method::checked_promise("checkedLongAnswer",
                                      [this](const Arguments& a, Promise p) -> Status {
                                        Json text = long_text(a);
                                        run_short(vx::testing::LargeAllocationsFail::Kind::kBoth);
                                        p.resolve(std::move(text));
                                        return ok_status();
                                      }),
              // Memory runs short once it holds its argument, which its call
              // then drops; answers the argument's length.
              Method::promise("holdThenRunShort", 1,
                              [this](const Arguments& a, Promise p) {
                                run_short(vx::testing::LargeAllocationsFail::Kind::kNew);
                                p.resolve(a.at(0).size());
                              }),
              Method::fire("report", 1,
                           [this](const Arguments& a) {
                             std::lock_guard lock(mutex);
                             reports.push_back(a.at(0));
                           }),
              Method::fire("slowReport", 1,
                           [this](const Arguments& a) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(300));
                             std::lock_guard lock(mutex);
                             reports.push_back(a.at(0));
                           }),
              // Holds its queue until the host's run() has returned.
              Method::fire("reportAfterRun", 1,
                           [this](const Arguments& a) {
                             std::unique_lock lock(mutex);
                             vx::testing::wait_within_limit(run_ended, lock, [this] { return run_over; }, "`run_over`");
                             reports.push_back(a.at(0));
                           }),
          }};
    };
  }
};

class ModuleHostTest : public ::testing::Test {
 protected:
  std::filesystem::path write_bundle(const std::string& text) {
    auto path = dir_.path() / "index.windows.bundle";
    std::ofstream(path) << text;
    return path;
  }

  Result<int> run_bundle(const std::string& text, std::chrono::milliseconds grace = std::chrono::milliseconds(3000)) {
    modules::ModuleRegistry registry;
    registry.add_module("Probe", probe_.factory());
    for (const auto& [name, factory] : more_modules_) registry.add_module(name, factory);
    ModuleHost host(registry);
    probe_.host = &host;
    auto node = find_node_program();
    if (!node.ok()) return node.error();
    auto exit_code = host.run(RuntimeOptions{*node, kBridge, write_bundle(text), {}, grace});
    probe_.end_run();
    return exit_code;
  }

  // Runs a bundle that ends by itself after reporting once; that one report.
  Json single_report(const std::string& text) {
    auto exit_code = run_bundle(text);
    EXPECT_TRUE(exit_code.ok()) << exit_code.error().message;
    EXPECT_EQ(exit_code.value_or(-1), 0);
    auto reports = probe_.taken();
    EXPECT_EQ(reports.size(), 1u);
    return reports.empty() ? Json() : reports[0];
  }

  vx::testing::TempDir dir_{"vx-module-host"};
  Probe probe_;
  std::vector<std::pair<std::string, modules::ModuleFactory>> more_modules_;
};

// Modules that share one gate: "hold" keeps its module's queue until "open"
// of any of them is called (or a minute has passed, far past what a busy
// machine needs), "whenHeld" answers once a hold has begun, "echo" answers
// its argument. A hold runs `held` as it
// begins and resolves with what `let_go` gives once the gate opened (by
// default whether it opened in time).
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool open = false;
  std::function<void()> held = [] {};
  std::function<Json(bool)> let_go = [](bool opened) { return Json(opened); };

  modules::ModuleFactory module(std::string name) {
    return [this, name](const modules::ModuleContext&) {
      return ModuleDefinition{
          name,
          {},
          {Method::promise("hold", 0,
                           [this](const Arguments&, Promise p) {
                             held();
                             std::unique_lock lock(mutex);
                             holding = true;
                             changed.notify_all();
                             const bool opened = changed.wait_for(lock, std::chrono::minutes(1), [&] { return open; });
                             lock.unlock();
                             p.resolve(let_go(opened));
                           }),
           Method::sync("whenHeld", 0,
                        [this](const Arguments&) -> Result<Json> {
                          std::unique_lock lock(mutex);
                          vx::testing::wait_within_limit(changed, lock, [&] { return holding; }, "`holding`");
                          return Json(nullptr);
                        }),
           Method::promise("echo", 1, [](const Arguments& a, Promise p) { p.resolve(a.at(0)); }),
           Method::fire("open", 0, [this](const Arguments&) {
             std::lock_guard lock(mutex);
             open = true;
             changed.notify_all();
           })}};
    };
  }
};

// Calls that wait for a later call of the bundle get it, however many wait at
// once: a call runs on a reader of the channel only while another reads on.
TEST_F(ModuleHostTest, CallsThatWaitForTheBundleNeverStopTheChannel) {
  Gate gate;
  more_modules_ = {{"HoldA", gate.module("HoldA")}, {"HoldB", gate.module("HoldB")}, {"Opener", gate.module("Opener")}};
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const tick = () => new Promise((resolve) => setTimeout(resolve, 50));
    (async () => {
      const held = [NativeModules.HoldA.hold()];
      await tick();
      held.push(NativeModules.HoldB.hold());
      await tick();
      NativeModules.Opener.open();
      NativeModules.Probe.report(await Promise.all(held));
    })();
  )JS");
  EXPECT_EQ(out, Json::parse("[true,true]"));
}

TEST_F(ModuleHostTest, PromiseSyncAndErrorPathsReachTheBundleAsReactNativeWould) {
  const Json out = single_report(R"JS(
    const {NativeModules, TurboModuleRegistry} = require('react-native');
    const probe = NativeModules.Probe;
    const out = {};
    const settle = (p) => p.then((v) => ({v}),
        (e) => ({code: e.code, message: e.message, userInfo: e.userInfo, isError: e instanceof Error}));
    (async () => {
      out.constant = probe.version;
      out.constants = probe.getConstants();
      out.echo = await settle(probe.echo({deep: [1, 'two']}));
      out.fail = await settle(probe.fail());
      out.failUncoded = await settle(probe.failUncoded());
      out.failEmpty = await settle(probe.failEmpty());
      out.failCodedEmpty = await settle(probe.failCodedEmpty());
      out.failPlain = await probe.failPlain().catch((e) => ({hasCode: 'code' in e, hasUserInfo: 'userInfo' in e,
          message: e.message, isError: e instanceof Error}));
      out.count = await settle(probe.echo(1, 2));
      out.type = await settle(probe.needsString(5));
      out.thrown = await settle(probe.throws());
      out.add = probe.add(2, 3);
      try { probe.add('x', 1); } catch (e) { out.addType = {code: e.code, message: e.message}; }
      try { probe.refuse(); } catch (e) { out.refuse = {code: e.code, message: e.message}; }
      out.onReaderThread = probe.onReaderThread();
      out.missing = NativeModules.Missing === undefined && TurboModuleRegistry.get('Missing') === null;
      try { TurboModuleRegistry.getEnforcing('Missing'); } catch (e) { out.enforced = e.code; }
      out.same = TurboModuleRegistry.getEnforcing('Probe') === probe;
      probe.report(out);
    })();
  )JS");
  EXPECT_EQ(out["constant"], "1.0");
  EXPECT_EQ(out["constants"], Json({{"version", "1.0"}, {"__proto__", {{"polluted", true}}}}));
  EXPECT_EQ(out["echo"]["v"], Json::parse(R"({"deep":[1,"two"]})"));
  EXPECT_EQ(out["fail"], Json::parse(R"({"code":"E_PROBE","message":"probe failed","userInfo":{},"isError":true})"));
  EXPECT_EQ(out["failUncoded"],
            Json::parse(R"({"code":"EUNSPECIFIED","message":"no code given","userInfo":{},"isError":true})"));
  EXPECT_EQ(out["failEmpty"],
            Json::parse(R"({"code":"EUNSPECIFIED","message":"Error not specified.","userInfo":{},"isError":true})"));
  EXPECT_EQ(out["failCodedEmpty"],
            Json::parse(R"({"code":"E_PROBE","message":"Error not specified.","userInfo":{},"isError":true})"));
  EXPECT_EQ(out["failPlain"], Json::parse(R"({"hasCode":false,"hasUserInfo":false,"message":"plain","isError":true})"));
  EXPECT_EQ(out["count"]["code"], "E_ARGUMENT_COUNT");
  EXPECT_EQ(out["count"]["message"], "Probe.echo expects 1 argument(s), got 2");
  EXPECT_EQ(out["type"]["code"], "E_ARGUMENT_TYPE");
  EXPECT_EQ(out["thrown"]["code"], "E_METHOD_FAILED");
  EXPECT_EQ(out["thrown"]["message"], "kaput");
  EXPECT_EQ(out["add"], 5);
  EXPECT_EQ(out["addType"]["code"], "E_ARGUMENT_TYPE");
  EXPECT_EQ(out["refuse"], Json::parse(R"({"code":"E_SYNC","message":"refused"})"));
  EXPECT_EQ(out["onReaderThread"], false);
  EXPECT_EQ(out["missing"], true);
  EXPECT_EQ(out["enforced"], "E_MODULE_NOT_FOUND");
  EXPECT_EQ(out["same"], true);
}

// The bundle's last call is a fire-and-forget one and the runtime ends right
// after sending it: the call has run by the time run() returns.
TEST_F(ModuleHostTest, CallsSentBeforeTheRuntimeEndedHaveRunWhenRunReturns) {
  const Json out = single_report(R"JS(
    require('react-native').NativeModules.Probe.slowReport({last: true});
  )JS");
  EXPECT_EQ(out, Json({{"last", true}}));
}

// A call still running past the exit grace does not hold run() up; it ends
// on its own queue afterwards.
TEST_F(ModuleHostTest, ACallStuckPastTheExitGraceIsLeftToItsQueue) {
  auto exit_code = run_bundle(R"JS(
    require('react-native').NativeModules.Probe.reportAfterRun({after: true});
  )JS",
                              std::chrono::milliseconds(300));
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  std::vector<Json> reports;
  vx::testing::wait_until_within_limit([&] { return !(reports = probe_.taken()).empty(); },
                                       "`!(reports = probe_.taken()).empty()`");
  EXPECT_EQ(reports, std::vector<Json>{Json({{"after", true}})});
}

// A member named "__proto__" in what the host hands over (a settled value,
// an event, the constants) is an own property: it never sets a prototype.
TEST_F(ModuleHostTest, ProtoMembersArriveAsOwnProperties) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const own = (o) => Object.getPrototypeOf(o) === Object.prototype &&
        Object.prototype.hasOwnProperty.call(o, '__proto__') && o.polluted === undefined &&
        Object.keys(o).includes('__proto__');
    (async () => {
      const echoed = await probe.echo(JSON.parse('{"a":1,"__proto__":{"polluted":true},"b":[{"__proto__":null}]}'));
      probe.report({
        value: own(echoed) && echoed.__proto__.polluted === true && Object.keys(echoed).join() === 'a,__proto__,b' &&
            Object.prototype.hasOwnProperty.call(echoed.b[0], '__proto__'),
        constants: own(probe.getConstants()) && own(probe) && ({}).polluted === undefined,
      });
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"value":true,"constants":true})"));
}

// A method with a declared signature is checked in the script, as a
// generated interface checks it: argument errors throw at the call site.
// Methods without one keep answering through the module (needsString rejects).
TEST_F(ModuleHostTest, DeclaredSignaturesThrowArgumentErrorsAtTheCall) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const attempt = (call) => {
      try {
        const result = call();
        if (result instanceof Promise) {
          result.catch(() => {});
          return 'a promise';
        }
        return result === undefined ? 'undefined' : result;
      } catch (e) {
        return {thrown: e.message, isError: e instanceof Error, code: e.code === undefined ? 'none' : e.code};
      }
    };
    (async () => {
      const out = {};
      out.promiseNone = attempt(() => probe.typedEcho());
      out.kinds = [undefined, null, true, 1, 'text', Symbol('s'), 10n, () => {}, {}, []]
          .map((value) => attempt(() => probe.typedEcho(value)));
      out.arrayKinds = ['x', {}, () => {}].map((value) => attempt(() => probe.typedPair(value, () => {})).thrown);
      out.functionKinds = [7, {}, []].map((value) => attempt(() => probe.typedPair([], value)).thrown);
      out.secondMissing = attempt(() => probe.typedPair([])).thrown;
      out.fireWrong = attempt(() => probe.typedNote(null)).thrown;
      out.extraDropped = await probe.typedEcho('kept', 'dropped');
      out.syncPassed = probe.typedPair([1], () => {});
      out.untyped = await probe.needsString(5).then(() => 'resolved', (e) => e.code);
      probe.report(out);
    })();
  )JS");
  EXPECT_EQ(out["promiseNone"], Json::parse(R"({"thrown":"Expected argument in position 0 to be passed",
      "isError":true,"code":"none"})"));
  std::vector<std::string> kinds;
  for (const auto& outcome : out["kinds"]) {
    kinds.push_back(outcome.is_object() ? outcome["thrown"].get<std::string>() : outcome.get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "Value is undefined, expected a String", "Value is null, expected a String",
                       "Value is a boolean, expected a String", "Value is a number, expected a String", "a promise",
                       "Value is a symbol, expected a String", "Value is a bigint, expected a String",
                       "Value is a function, expected a String", "Value is an object, expected a String",
                       "Value is an object, expected a String"}));
  EXPECT_EQ(out["arrayKinds"], Json::parse(R"(["Value is a string, expected an Object",
      "Object is an object, expected an array", "Object is a function, expected an array"])"));
  EXPECT_EQ(out["functionKinds"], Json::parse(R"(["Value is a number, expected an Object",
      "Object is an object, expected a function", "Object is an object, expected a function"])"));
  EXPECT_EQ(out["secondMissing"], "Expected argument in position 1 to be passed");
  EXPECT_EQ(out["fireWrong"], "Value is null, expected a String");
  EXPECT_EQ(out["extraDropped"], "kept");
  EXPECT_EQ(out["syncPassed"], Json::array({1}));
  EXPECT_EQ(out["untyped"], modules::kArgumentType);
}

// ArrayBuffers cross both ways as real ArrayBuffers (a typed array is not
// one); numbers that are not finite keep their value; undefined stays
// undefined; a checked promise method throws its refusal at the call.
TEST_F(ModuleHostTest, ArrayBuffersNonFiniteNumbersUndefinedAndCheckedCalls) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const attempt = (call) => {
      try {
        const result = call();
        if (result instanceof Promise) result.catch(() => {});
        return result instanceof Promise ? 'a promise' : result;
      } catch (e) {
        return {thrown: e.message, code: e.code === undefined ? 'none' : e.code};
      }
    };
    (async () => {
      const out = {};
      const source = new Uint8Array([1, 2, 255]).buffer;
      const reversed = await probe.bytes(source);
      out.isArrayBuffer = reversed instanceof ArrayBuffer;
      out.reversed = Array.from(new Uint8Array(reversed));
      out.empty = (await probe.bytes(new ArrayBuffer(0))).byteLength;
      out.typedArray = await probe.bytes(new Uint8Array([1])).then(() => 'resolved', (e) => e.code);
      out.dataView = await probe.bytes(new DataView(source)).then(() => 'resolved', (e) => e.code);
      const syncBack = probe.syncBytes(source);
      out.syncBack = [syncBack instanceof ArrayBuffer, Array.from(new Uint8Array(syncBack))];
      out.numbers = [NaN, Infinity, -Infinity].map((n) => probe.describeNumber(n));
      out.nothing = (await probe.nothing()) === undefined;
      out.refusedPlain = attempt(() => probe.checkedHalf('x'));
      out.refusedCoded = attempt(() => probe.checkedHalf(-2));
      out.taken = attempt(() => probe.checkedHalf(4));
      out.now = await probe.checkedHalf(8);
      out.later = await probe.checkedHalf(1000);
      probe.report(out);
    })();
  )JS");
  EXPECT_EQ(out["isArrayBuffer"], true);
  EXPECT_EQ(out["reversed"], Json::parse("[255,2,1]"));
  EXPECT_EQ(out["empty"], 0);
  EXPECT_EQ(out["typedArray"], modules::kArgumentType);
  EXPECT_EQ(out["dataView"], modules::kArgumentType);
  EXPECT_EQ(out["syncBack"], Json::parse("[true,[1,2,255]]"));
  EXPECT_EQ(out["numbers"], Json::parse(R"(["NaN","+inf","-inf"])"));
  EXPECT_EQ(out["nothing"], true);
  EXPECT_EQ(out["refusedPlain"], Json::parse(R"({"thrown":"n: expected number","code":"none"})"));
  EXPECT_EQ(out["refusedCoded"], Json::parse(R"({"thrown":"n: negative","code":"E_CHECK"})"));
  EXPECT_EQ(out["taken"], "a promise");
  EXPECT_EQ(out["now"], 4);
  EXPECT_EQ(out["later"], 500);
}

TEST_F(ModuleHostTest, CallbacksAndEventsKeepTheRuntimeAliveUntilReleased) {
  const Json report = single_report(R"JS(
    const {NativeModules, DeviceEventEmitter, NativeEventEmitter} = require('react-native');
    const probe = NativeModules.Probe;
    const seen = [];
    probe.ticks(3, (i) => seen.push(i)).then((n) => {
      const emitter = new NativeEventEmitter(probe);
      const subscription = emitter.addListener('changed', (payload) => {
        subscription.remove();
        probe.report({seen, n, payload, listeners: DeviceEventEmitter.listenerCount('changed')});
      });
      probe.emitLater('changed');
    });
  )JS");
  EXPECT_EQ(report, Json::parse(R"({"seen":[0,1,2],"n":3,"payload":{"n":1},"listeners":0})"));
}

TEST_F(ModuleHostTest, CallbackGivenToASyncMethodKeepsTheRuntimeAliveUntilReleased) {
  auto exit_code = run_bundle(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    // Refused calls release their functions, whether a module saw them or not.
    try { probe.add(() => {}, 1); } catch (e) {}
    try { probe.refuse(() => {}); } catch (e) {}
    probe.ticks(1, () => {}, 3).catch(() => {});
    probe.later((value) => probe.report({value}));
  )JS");
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(probe_.taken(), (std::vector<Json>{Json{{"value", "late"}}}));
}

// Frames written by hand, as a bundle that bypasses the script could.
constexpr std::string_view kRawFrames = R"JS(
    const fs = require('fs');
    const frame = (id, message, texts = []) => {
      const head = Buffer.from(message);
      const args = Buffer.from(texts.join(''));
      const out = Buffer.alloc(24 + head.length + args.length);
      [0x31425856, id, 0, head.length, args.length, 0].forEach((word, i) => out.writeUInt32LE(word, 4 * i));
      head.copy(out, 24);
      args.copy(out, 24 + head.length);
      return out;
    };
    // A part of a long frame: `piece` under a header that says `length`.
    const part = (id, piece, last, length = piece.length) => {
      const head = Buffer.alloc(24);
      [0x50425856, id, 0, length, last ? 1 : 0, 0].forEach((word, i) => head.writeUInt32LE(word, 4 * i));
      return Buffer.concat([head, piece]);
    };
    const syncRaw = (bytes) => {
      for (let at = 0; at < bytes.length;) {
        try {
          at += fs.writeSync(4, bytes, at);
        } catch (error) {
          if (error.code !== 'EAGAIN') throw error;
        }
      }
      const header = Buffer.alloc(24);
      fs.readSync(4, header, 0, 24, null);
      const body = Buffer.alloc(header.readUInt32LE(12));
      let got = 0;
      while (got < body.length) got += fs.readSync(4, body, got, body.length - got, null);
      return JSON.parse(body.toString());
    };
)JS";

TEST_F(ModuleHostTest, MalformedMessagesAreAnsweredAndTheHostKeepsServing) {
  auto exit_code = run_bundle(std::string(kRawFrames) + R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const out = {};
    out.garbage = syncRaw(frame(0, '{not json')).code;
    out.unknownType = syncRaw(frame(0, '{"t":"eval","m":"Probe"}')).code;
    out.callOnSync = syncRaw(frame(1, '{"t":"call","m":"Probe","f":"echo","al":[]}')).code;
    out.promiseAsSync = syncRaw(frame(0, '{"t":"sync","m":"Probe","f":"echo","al":[1]}', ['1'])).code;
    out.unknownMethod = syncRaw(frame(0, '{"t":"sync","m":"Probe","f":"nope"}')).code;
    out.unknownModule = syncRaw(frame(0, '{"t":"sync","m":"Nope","f":"x"}')).code;
    // Bytes that are no frame are dropped; the frame after them is served.
    fs.writeSync(3, Buffer.concat([Buffer.from('garbage\n'), frame(777, '{"t":"call","m":"Nope","f":"x"}'),
                                   frame(778, '{not json')]));
    probe.echo('still served').then((v) => { out.after = v; probe.report(out); });
  )JS");
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  auto reports = probe_.taken();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], Json::parse(R"({"garbage":"E_BAD_MESSAGE","unknownType":"E_BAD_MESSAGE",
      "callOnSync":"E_BAD_MESSAGE","promiseAsSync":"E_METHOD_NOT_FOUND","unknownMethod":"E_METHOD_NOT_FOUND",
      "unknownModule":"E_MODULE_NOT_FOUND","after":"still served"})"));
}

// A synchronous request refused part-way through its parts is answered
// once: the answer to the next request is that request's own.
TEST_F(ModuleHostTest, ARequestRefusedInItsPartsIsAnsweredOnce) {
  const Json out = single_report(std::string(kRawFrames) + R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const add = (x, y) => frame(0, '{"t":"sync","m":"Probe","f":"add","al":[1,1]}', [x, y]);
    const request = add('1', '2');
    const out = {};
    out.refused = syncRaw(Buffer.concat([part(0, request.subarray(0, 30), false),
                                         part(0, Buffer.alloc(16 * 1024 * 1024 + 1), false),
                                         part(0, request.subarray(30), true)]));
    out.next = syncRaw(add('3', '4'));
    probe.report(out);
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"refused":{"ok":false,"code":"E_BAD_MESSAGE",
      "message":"message of 16777217 bytes is longer than the limit of 16777216 bytes"},"next":{"ok":true,"v":7}})"));
}

// What JSON cannot write (a cyclic object, a BigInt, a value whose toJSON
// throws) reaches the method as that argument's fault, the error's text as
// its message: the method answers it as its own checks say, on every kind
// of method, and the arguments beside it arrive as they are.
TEST_F(ModuleHostTest, AnArgumentJsonCannotWriteReachesTheMethodAsItsFault) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const cyclic = {buffer: new ArrayBuffer(2)};
    cyclic.self = cyclic;
    const throwing = {toJSON() { throw new Error('no JSON for me'); }};
    const thrown = (value) => { try { JSON.stringify(value); } catch (e) { return e.message; } };
    const failure = (e) => ({code: e.code, message: e.message});
    (async () => {
      const out = {node: [thrown(cyclic), thrown(10n), thrown(throwing)]};
      out.marks = await probe.marks(cyclic, 10n, throwing, new ArrayBuffer(3));
      out.typed = await probe.needsString(cyclic).then(() => 'resolved', failure);
      try { out.sync = probe.add(1, throwing); } catch (e) { out.sync = failure(e); }
      try { probe.checkedHalf(cyclic); out.checked = 'taken'; } catch (e) { out.checked = failure(e); }
      probe.report(out);
    })();
  )JS");
  ASSERT_EQ(out["node"].size(), 3u) << out;
  EXPECT_NE(out["node"][0].get<std::string>().find("circular"), std::string::npos) << out["node"][0];
  EXPECT_EQ(out["marks"], Json::array({"fault: " + out["node"][0].get<std::string>(),
                                       "fault: " + out["node"][1].get<std::string>(), "fault: no JSON for me", "value",
                                       "undefined"}));
  EXPECT_EQ(out["typed"], Json({{"code", "E_ARGUMENT_TYPE"}, {"message", out["node"][0]}}));
  EXPECT_EQ(out["sync"], Json({{"code", "E_ARGUMENT_TYPE"}, {"message", "no JSON for me"}}));
  EXPECT_EQ(out["checked"], Json({{"message", "n: expected number"}})) << out["checked"];
}

// A call past what one frame can carry (one Buffer, 4 GiB) fails at the call
// with an error of its own, and nothing of it is kept: the function it
// carried does not hold the runtime, which ends by itself.
TEST_F(ModuleHostTest, ACallPastWhatOneFrameCarriesFailsAtTheCallKeepingNothing) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    // Two places of one buffer pass 4 GiB; its pages are never touched.
    const half = new ArrayBuffer(2 ** 31 + 1);
    const failure = (e) => ({code: e.code, message: e.message});
    (async () => {
      const out = {};
      out.promise = await probe.marks([half, half], () => {}).then(() => 'sent', failure);
      try { probe.syncEcho([half, half], () => {}); out.sync = 'sent'; } catch (e) { out.sync = failure(e); }
      probe.report(out);
    })();
    // A kept function would hold the runtime: end it with another code then.
    setTimeout(() => process.exit(7), 20000).unref();
  )JS");
  for (const char* kind : {"promise", "sync"}) {
    EXPECT_EQ(out[kind]["code"], "E_CALL_TOO_LARGE") << out;
    const std::string message = out[kind]["message"].is_string() ? out[kind]["message"].get<std::string>() : "";
    EXPECT_EQ(message.rfind("call of 429", 0), 0u) << message;
    EXPECT_NE(message.find(" bytes is longer than one frame can carry (4294967296 bytes)"), std::string::npos) << message;
  }
}

// A lone surrogate crosses as U+FFFD, in arguments, in members' names and in
// module names, so every call with one settles with what the module made of
// it; an escaped backslash before "ud800" is text, not a surrogate.
TEST_F(ModuleHostTest, LoneSurrogatesCrossAsTheReplacementCharacter) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    (async () => {
      const out = {};
      out.promise = await probe.echo('a\ud800b\udfff');
      out.member = Object.keys(await probe.echo({['k\udc00']: '\ud83d'}));
      out.pair = await probe.echo('\ud83d\ude00');
      out.sync = probe.syncEcho(['\udbff']);
      out.text = await probe.echo('\\ud800');
      out.module = NativeModules['Probe\ud800'] === undefined;
      probe.report(out);
    })();
  )JS");
  EXPECT_EQ(out["promise"], "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_EQ(out["member"], Json::array({"k\xef\xbf\xbd"}));
  EXPECT_EQ(out["pair"], "\xf0\x9f\x98\x80");
  EXPECT_EQ(out["sync"], Json::array({"\xef\xbf\xbd"}));
  EXPECT_EQ(out["text"], "\\ud800");
  EXPECT_EQ(out["module"], true);
}

// An argument too deep for the host's reader still makes the call: the
// module sees the fault beside the arguments it could read, and its typed
// readers answer it.
TEST_F(ModuleHostTest, AnArgumentTooDeepToReadReachesTheModuleAsItsFault) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    let deep = 0;
    for (let i = 0; i < 1025; ++i) deep = [deep];
    let fits = 0;
    for (let i = 0; i < 1024; ++i) fits = [fits];
    (async () => {
      const out = {};
      out.fits = await probe.marks(fits, 'fine');
      out.marks = await probe.marks(deep, 'fine');
      out.typed = await probe.needsString(deep).then(() => 'resolved', (e) => ({code: e.code, message: e.message}));
      out.sync = (() => { try { return probe.add(deep, 1); } catch (e) { return e.message; } })();
      probe.report(out);
    })();
  )JS");
  const std::string fault =
      "argument 0 is not readable: recursion limit exceeded: nesting deeper than 1024 levels at line 1 column 1025";
  EXPECT_EQ(out["fits"], Json::array({"value", "value", "undefined"}));
  EXPECT_EQ(out["marks"], Json::array({"fault: " + fault, "value", "undefined"}));
  EXPECT_EQ(out["typed"], Json({{"code", "E_ARGUMENT_TYPE"}, {"message", fault}}));
  EXPECT_EQ(out["sync"], fault);
}

// The bundle can tell a module "left out" (undefined) from "nothing" (null).
TEST_F(ModuleHostTest, UndefinedAndNullReachTheModuleAsDifferentThings) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    (async () => {
      probe.report({
        passed: await probe.marks(undefined, null, 0, () => {}),
        none: await probe.marks(),
        nested: await probe.echo([undefined, {gone: undefined, kept: null}]),
      });
    })();
  )JS");
  EXPECT_EQ(out["passed"], Json::parse(R"(["undefined","null","value","value","undefined"])"));
  EXPECT_EQ(out["none"], Json::parse(R"(["undefined"])"));
  // Inside a value undefined goes as JSON.stringify writes it.
  EXPECT_EQ(out["nested"], Json::parse(R"([null,{"kept":null}])"));
}

// A method's function has its declared length; a method declaring a member
// it takes leaves that member undefined in the caller's object.
TEST_F(ModuleHostTest, MethodsHaveTheirDeclaredLength) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    probe.report(['echo', 'add', 'typedPair', 'declaredThree', 'marks', 'checkedHalf', 'report']
        .map((name) => probe[name].length));
  )JS");
  EXPECT_EQ(out, Json::parse("[1,2,2,3,0,0,1]"));
}

// A member a method takes is read as a property access reads it, own or
// inherited, through a getter, enumerable or not: a value it takes reaches
// it and the caller's object then reads the member as undefined; a value of
// another kind is named beside the argument and left where it was; a read
// or a set that throws is the argument's fault.
TEST_F(ModuleHostTest, TakenMembersAreReadAsAPropertyAccessReadsThem) {
  const Json out = single_report(R"JS(
    'use strict';
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const bytes = () => new Uint8Array([1, 2, 3]).buffer;
    const hold = (descriptor) => Object.defineProperty({url: 'u'}, 'body', Object.assign({configurable: true}, descriptor));
    const fault = (f) => { try { f(); return null; } catch (error) { return error.message; } };
    let setTo = 'never';
    const rows = {
      own: {url: 'u', body: bytes()},
      ownNull: {url: 'u', body: null},
      ownText: {url: 'u', body: 'text'},
      none: {url: 'u'},
      inherited: Object.assign(Object.create({body: bytes()}), {url: 'u'}),
      hidden: hold({value: bytes(), writable: true, enumerable: false}),
      accessor: hold({get: () => bytes(), set: (value) => { setTo = value; }, enumerable: true}),
      getterOnly: hold({get: () => bytes(), enumerable: true}),
      throwingGetter: hold({get: () => { throw new Error('no body here'); }}),
      frozen: Object.freeze({url: 'u', body: bytes()}),
      inheritedTyped: Object.assign(Object.create({body: new Uint8Array(2)}), {url: 'u'}),
      hiddenFunction: hold({value: () => 1, writable: true, enumerable: false}),
      typedAndCyclic: (() => { const o = {url: 'u', body: new Uint16Array(1)}; o.self = o; return o; })(),
      bufferAndCyclic: (() => { const o = {url: 'u', body: bytes()}; o.self = o; return o; })(),
      toJSON: {url: 'u', body: bytes(), toJSON: () => ({shown: 1, body: 'not this one'})},
      array: Object.assign([1], {body: bytes()}),
    };
    (async () => {
      const out = {
        texts: {
          getterOnly: fault(() => { rows.getterOnly.body = undefined; }),
          frozen: fault(() => { rows.frozen.body = undefined; }),
          cyclic: fault(() => JSON.stringify(rows.bufferAndCyclic)),
        },
      };
      for (const [name, options] of Object.entries(rows)) {
        const seen = await probe.takeBody(options);
        try {
          seen.after = options.body === undefined ? 'undefined' : typeof options.body;
        } catch (error) {
          seen.after = 'throws';
        }
        seen.own = Object.prototype.hasOwnProperty.call(options, 'body');
        out[name] = seen;
      }
      out.setTo = setTo === undefined ? 'undefined' : String(setTo);
      probe.report(out);
    })();
  )JS");
  const Json texts = out["texts"];
  ASSERT_TRUE(texts["getterOnly"].is_string() && texts["frozen"].is_string() && texts["cyclic"].is_string()) << texts;
  struct Row {
    const char* name;
    double bytes;
    bool untakable;
    Json fault;
    const char* after;
    bool own;
  };
  const Row rows[] = {
      {"own", 3, false, nullptr, "undefined", true},
      {"ownNull", -1, false, nullptr, "undefined", true},
      {"ownText", -1, true, nullptr, "string", true},
      {"none", -1, false, nullptr, "undefined", false},
      {"inherited", 3, false, nullptr, "undefined", true},
      {"hidden", 3, false, nullptr, "undefined", true},
      {"accessor", 3, false, nullptr, "object", true},
      {"getterOnly", -1, false, texts["getterOnly"], "object", true},
      {"throwingGetter", -1, false, "no body here", "throws", true},
      {"frozen", -1, false, texts["frozen"], "object", true},
      {"inheritedTyped", -1, true, nullptr, "object", false},
      {"hiddenFunction", -1, true, nullptr, "function", true},
      {"typedAndCyclic", -1, true, texts["cyclic"], "object", true},
      {"bufferAndCyclic", -1, false, texts["cyclic"], "undefined", true},
      {"toJSON", 3, false, nullptr, "undefined", true},
      {"array", -1, false, nullptr, "undefined", true},
  };
  for (const auto& row : rows) {
    const Json& seen = out[row.name];
    EXPECT_EQ(seen["bytes"], row.bytes) << row.name << ": " << seen;
    EXPECT_EQ(seen["untakable"], row.untakable) << row.name << ": " << seen;
    EXPECT_EQ(seen["fault"], row.fault) << row.name << ": " << seen;
    EXPECT_EQ(seen["after"], row.after) << row.name << ": " << seen;
    EXPECT_EQ(seen["own"], row.own) << row.name << ": " << seen;
  }
  EXPECT_EQ(out["own"]["others"], Json::parse(R"(["url"])"));
  // The options' own text is what JSON.stringify writes of them; the body is the object's.
  EXPECT_EQ(out["toJSON"]["others"], Json::parse(R"(["shown"])"));
  EXPECT_EQ(out["setTo"], "undefined") << "the setter is given undefined";
}

// An argument a method reads for some members crosses as those members
// alone, read as a property access reads them; a member read as a list of
// names crosses as its enumerable names, own and inherited, in for...in
// order; a value JSON cannot write is left out; a read that throws is the
// argument's fault.
TEST_F(ModuleHostTest, AnArgumentReadForSomeMembersCrossesAsThoseMembers) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const list = Object.assign(Object.create({inherited: 'i', shadowed: 'proto'}), {own: 'o', shadowed: 'own', big: 1n});
    Object.defineProperty(list, 'hidden', {value: 'h', enumerable: false});
    const options = Object.create({buffer: new ArrayBuffer(2)});
    Object.assign(options, {list, unread: 1n});
    Object.defineProperty(options, 'plain', {get: () => 'through a getter', enumerable: false});
    options.self = options;
    (async () => {
      probe.report({
        read: await probe.readMembers(options),
        throwing: await probe.readMembers({buffer: new ArrayBuffer(1), get plain() { throw new Error('not now'); }}),
        none: await probe.readMembers({}),
        text: await probe.readMembers('text'),
        kinds: await probe.readMembers({
          plain: new Date(0),
          list: {date: new Date(0), boxed: new String('s'), shown: {toJSON: () => 'shown'}, kept: {toJSON: () => ({a: 1})}, own: 'o'},
        }),
        boxed: await probe.readMembers({plain: new Number(5)}),
      });
    })();
  )JS");
  EXPECT_EQ(out["read"]["value"],
            Json::parse(R"({"buffer":2,"list":{"own":"o","shadowed":"own","inherited":"i"},"plain":"through a getter"})"));
  EXPECT_EQ(out["read"]["fault"], nullptr);
  EXPECT_EQ(out["throwing"]["fault"], "not now");
  EXPECT_EQ(out["none"]["value"], Json::object());
  EXPECT_EQ(out["text"]["value"], "text");
  // A member read is of the kind the bundle holds: an object whose JSON is
  // a string or a number (a Date, a boxed String, a toJSON) is still an object.
  EXPECT_EQ(out["kinds"]["value"],
            Json::parse(R"({"list":{"date":{},"boxed":{},"shown":{},"kept":{"a":1},"own":"o"},"plain":{}})"));
  EXPECT_EQ(out["boxed"]["value"], Json::parse(R"({"plain":{}})"));
}

// Large values cross both ways on both channels, and a module that answers
// a big settlement while the bundle still waits on the synchronous channel
// does not wait for the bundle to read it.
TEST_F(ModuleHostTest, LargeAnswersCrossWhileTheBundleWaitsOnTheSynchronousChannel) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    (async () => {
      const out = {};
      for (const size of [64 * 1024, 256 * 1024, 4 * 1024 * 1024]) {
        const refused = await probe.bigAnswer(size).then(() => 0, (e) => e.message.length);
        const echoed = (await probe.echo('y'.repeat(size))).length;
        const synced = probe.syncEcho('z'.repeat(size)).length;
        const bytes = (await probe.bytes(new ArrayBuffer(size))).byteLength;
        out[size] = [refused, echoed, synced, bytes];
      }
      probe.report(out);
    })();
  )JS");
  for (std::size_t size : {64 * 1024, 256 * 1024, 4 * 1024 * 1024}) {
    EXPECT_EQ(out[std::to_string(size)], Json::array({size, size, size, size})) << size;
  }
}

// Long answers one after another: texts read into memory the runtime keeps
// between frames come out whole, and an ArrayBuffer, or a text beside a
// string that reads like a buffer's place, is never in that memory.
TEST_F(ModuleHostTest, LongAnswersInARowKeepWhatEachCarried) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const long = (c) => c.repeat(100 * 1024);
    (async () => {
      const bytes = await probe.echo(new Uint8Array(100 * 1024).fill(7).buffer);
      const same = await probe.echo(long('c'));  // as long as the buffer was
      const first = await probe.echo(long('a') + '\u00e9');
      const withBuffer = await probe.echo({body: new Uint8Array(100 * 1024).fill(7).buffer, text: long('t')});
      const likeBuffer = await probe.echo({tag: '\u0000ab', text: long('u') + '\u2192'});
      const second = await probe.echo(long('b') + '\u2192');
      probe.report({
        bytes: bytes.byteLength === 100 * 1024 && new Uint8Array(bytes).every((b) => b === 7) && same === long('c'),
        first: first === long('a') + '\u00e9',
        withBuffer: withBuffer.text === long('t') && new Uint8Array(withBuffer.body).every((b) => b === 7),
        likeBuffer: likeBuffer.tag === '\u0000ab' && likeBuffer.text === long('u') + '\u2192',
        second: second === long('b') + '\u2192',
      });
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"bytes":true,"first":true,"withBuffer":true,"likeBuffer":true,"second":true})"));
}

// Long texts at the lengths where the runtime makes a string from a longer
// run of the block than the text: each comes out with its own characters
// only, after a longer text has left its bytes in the kept memory, two in
// one answer, and through the synchronous channel, whose block is its own.
TEST_F(ModuleHostTest, LongTextsComeOutWithTheirOwnCharacters) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const apex = 0xFBEE9;
    const text = (chars, tail) => 'q'.repeat(chars - tail.length) + tail;
    (async () => {
      const failed = [];
      await probe.echo('r'.repeat(3 * apex) + '\u2192');
      for (const chars of [apex >> 1, (apex + 1) >> 1, apex - 1, apex, 2 * apex]) {
        for (const tail of ['.', '\u00e9', '\ud83d\ude00']) {
          const one = text(chars, tail);
          const two = text((apex + 1) >> 1, '\u2192');
          if (await probe.echo(one) !== one) failed.push(['echo', chars, tail]);
          const pair = await probe.echo([one, two]);
          if (pair[0] !== one || pair[1] !== two) failed.push(['pair', chars, tail]);
          if (probe.syncEcho(one) !== one) failed.push(['sync', chars, tail]);
        }
      }
      probe.report({failed});
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"failed":[]})"));
}

// A call longer than one frame crosses in parts on either channel, text and
// ArrayBuffer alike, and what it carries arrives whole; so does the long
// answer, whose text crosses in the binary block.
TEST_F(ModuleHostTest, CallsLongerThanAFrameCrossInParts) {
  const Json out = single_report(R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    (async () => {
      const size = 17 * 1024 * 1024 + 3;
      const text = 'w'.repeat(size - 6) + '\u00e9\ud83d\ude00';
      const bytes = new Uint8Array(size);
      bytes[0] = 1;
      const echoed = await probe.echo(text);
      const synced = probe.syncEcho(text);
      const reversed = new Uint8Array(await probe.bytes(bytes.buffer));
      probe.report({echoed: echoed === text, synced: synced === text,
                    bytes: [reversed.length, reversed[size - 1], reversed[0]]});
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"echoed":true,"synced":true,"bytes":[17825795,1,0]})"));
}

// How a call of the bundle ended: resolved, rejected or thrown, with the
// error's code and message.
constexpr std::string_view kOutcomeOf = R"JS(
    const {NativeModules} = require('react-native');
    const probe = NativeModules.Probe;
    const outcomeOf = async (call) => {
      const failure = (e) => ({code: e.code, message: e.message});
      try {
        return await Promise.resolve(call()).then(() => 'resolved', failure);
      } catch (e) {
        return {threw: failure(e)};
      }
    };
)JS";

// An answer whose frame the host has no memory to make settles its call
// with that error, once, whatever kind of method made it (a synchronous
// method throws it); the next call is answered as usual.
TEST_F(ModuleHostTest, AnAnswerThatCannotBeMadeSettlesItsCallAndTheNextIsAnswered) {
  const Json out = single_report(std::string(kOutcomeOf) + R"JS(
    const chars = 12 * 1024 * 1024;
    const calls = {
      promise: () => probe.longAnswer(chars),
      sync: () => probe.syncLongAnswer(chars),
      checked: () => probe.checkedLongAnswer(chars),
    };
    (async () => {
      const out = {};
      for (const [kind, call] of Object.entries(calls)) {
        const outcome = await outcomeOf(call);
        out[kind] = {outcome, refused: probe.memoryBack() > 0, next: await probe.echo('next')};
      }
      probe.report(out);
    })();
  )JS");
  const Json refusal = Json::parse(
      R"({"code":"E_ANSWER_TOO_LARGE","message":"answer cannot be held by the module host: out of memory"})");
  for (const char* kind : {"promise", "sync", "checked"}) {
    const Json outcome = std::string_view(kind) == "sync" ? Json{{"threw", refusal}} : refusal;
    EXPECT_EQ(out[kind], Json({{"outcome", outcome}, {"refused", true}, {"next", "next"}})) << kind;
  }
}

// A call dropped while memory is short asks for none, however large its
// argument: the library's own teardown of [0, [2^20 zeros]] would ask for a
// list of 2^20 + 1 values, 32 MiB, where only blocks under 17 MiB are left.
// The call settles, the drop refuses nothing, and the next call is served.
TEST_F(ModuleHostTest, ACallDroppedWhileMemoryIsShortAsksForNone) {
  const Json out = single_report(R"JS(
    const probe = require('react-native').NativeModules.Probe;
    (async () => {
      const length = await probe.holdThenRunShort([0, new Array(1 << 20).fill(0)]);
      // The same queue: it runs once the call above has gone.
      const refused = probe.memoryBack();
      probe.report({length, refused, next: await probe.echo('next')});
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"length":2,"refused":0,"next":"next"})"));
}

// A call the host has no memory to take, whether its parts cannot be joined
// (no room to map) or the joined call cannot be read (its ArrayBuffer cannot
// be copied out), rejects its own promise, promise and checked methods
// alike, and releases the function it carried: the runtime then ends by
// itself. The next call is served.
TEST_F(ModuleHostTest, ACallTheHostCannotHoldRejectsItsOwnPromiseAndTheNextIsServed) {
  const Json out = single_report(std::string(kOutcomeOf) + R"JS(
    const size = 20 * 1024 * 1024;
    const calls = {
      promise: () => probe.marks(new ArrayBuffer(size), () => {}),
      checked: () => probe.checkedHalf(new ArrayBuffer(size), () => {}),
    };
    (async () => {
      const out = {};
      for (const short of ['map', 'new']) {
        for (const [kind, call] of Object.entries(calls)) {
          probe.runShort(short);
          const outcome = await outcomeOf(call);
          out[`${kind} ${short}`] = {outcome, refused: probe.memoryBack() > 0, next: await probe.echo('next')};
        }
      }
      probe.report(out);
    })();
  )JS");
  const std::size_t size = 20 * 1024 * 1024;
  for (const char* kind : {"promise", "checked"}) {
    std::optional<std::string> named;
    for (const char* short_of : {"map", "new"}) {
      const std::string name = std::string(kind) + " " + short_of;
      const Json& seen = out[name];
      EXPECT_EQ(seen["refused"], true) << name;
      EXPECT_EQ(seen["next"], "next") << name;
      ASSERT_TRUE(seen["outcome"].is_object() && seen["outcome"].contains("code")) << name << ": " << seen;
      EXPECT_EQ(seen["outcome"]["code"], "E_BAD_MESSAGE") << name;
      const std::string message = seen["outcome"]["message"].get<std::string>();
      std::size_t bytes = 0;
      EXPECT_EQ(std::sscanf(message.c_str(), "message of %zu bytes cannot be held", &bytes), 1) << message;
      EXPECT_GT(bytes, size) << message;
      EXPECT_LT(bytes, size + 200) << message;
      EXPECT_EQ(message, "message of " + std::to_string(bytes) + " bytes cannot be held");
      // Both ways of running short name the same call.
      if (named) {
        EXPECT_EQ(message, *named) << name;
      }
      named = message;
    }
  }
}

// A call its module's queue has no memory to hold is refused as a call that
// cannot be held, and the next call is served. The queue is held while the
// calls come, so they wait in it until one needs a new block of the queue,
// the allocation that fails: from then on each is refused, its promise
// rejected, and those queued before it run once the gate opens.
TEST_F(ModuleHostTest, ACallItsQueueHasNoMemoryToHoldIsRefusedAndTheNextIsServed) {
  Gate gate;
  // What one block of a queue of tasks takes; the host's own allocations
  // for a small call are all below it.
  constexpr std::size_t kQueueBlock = 512;
  gate.held = [this] { probe_.run_short(vx::testing::LargeAllocationsFail::Kind::kNew, kQueueBlock); };
  gate.let_go = [this](bool opened) { return Json{{"opened", opened}, {"refused", probe_.memory_back()}}; };
  more_modules_ = {{"Held", gate.module("Held")}, {"Opener", gate.module("Opener")}};
  const Json out = single_report(std::string(kOutcomeOf) + R"JS(
    const {Held, Opener} = NativeModules;  // made before memory runs short
    (async () => {
      const held = Held.hold();
      Opener.whenHeld();
      const calls = [];
      for (let i = 0; i < 40; ++i) calls.push(outcomeOf(() => Held.echo(i)));
      Opener.open();  // read after every call above has been queued or refused
      const outcomes = await Promise.all(calls);
      probe.report({outcomes, held: await held, next: await Held.echo('next')});
    })();
  )JS");
  EXPECT_EQ(out["held"]["opened"], true) << out;
  EXPECT_GT(out["held"]["refused"].get<std::size_t>(), 0u) << out;
  EXPECT_EQ(out["next"], "next");
  std::size_t refused = 0;
  for (const auto& outcome : out["outcomes"]) {
    if (outcome == "resolved") continue;
    ++refused;
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(outcome["code"], "E_BAD_MESSAGE") << outcome;
    EXPECT_TRUE(std::regex_match(outcome["message"].get<std::string>(),
                                 std::regex("message of [1-9][0-9]* bytes cannot be held")))
        << outcome;
  }
  EXPECT_EQ(out["outcomes"].size(), 40u);
  EXPECT_GT(refused, 0u) << out;
}

// A checked method's own check that runs out of memory throws at the call,
// as any failure of the check does, before a promise exists; the next call
// is served.
TEST_F(ModuleHostTest, ACheckThatRunsOutOfMemoryThrowsAtTheCall) {
  const Json out = single_report(std::string(kOutcomeOf) + R"JS(
    (async () => {
      const outcome = await outcomeOf(() => probe.checkedShort());
      probe.report({outcome, next: await probe.checkedHalf(8)});
    })();
  )JS");
  EXPECT_EQ(out, Json::parse(R"({"outcome":{"threw":{"code":"E_METHOD_FAILED","message":"std::bad_alloc"}},"next":4})"));
}

// Events raised from a native thread never wait for the bundle: while the
// bundle is held in a synchronous call, a flood fills the module's bounded
// queue and the rest is dropped (counted and logged); what arrives is in
// order, and later events flow again. An event its sender waits on is
// never dropped, full queue or not.
TEST_F(ModuleHostTest, EventsFromNativeThreadsNeverWaitForTheBundle) {
  std::mutex mutex;
  std::vector<std::uint64_t> dropped;
  const int sink = log::add_sink([&](const log::Record& record) {
    if (record.message != "a module's events were dropped while its queue was full") return;
    for (const auto& field : record.fields) {
      if (field.key == "dropped") {
        std::lock_guard lock(mutex);
        dropped.push_back(std::stoull(field.value));
      }
    }
  });
  const Json out = single_report(R"JS(
    const {NativeModules, DeviceEventEmitter} = require('react-native');
    const probe = NativeModules.Probe;
    const seen = [];
    let awaited = null;
    const step = DeviceEventEmitter.addListener('awaited', (value) => { awaited = {value, after: seen.length}; });
    const subscription = DeviceEventEmitter.addListener('flooded', (value) => {
      if (typeof value === 'number') return void seen.push(value);
      subscription.remove();
      step.remove();
      probe.report({raised, received: seen.length, inOrder: seen.every((i, index) => i === index), last: value,
                    awaited});
    });
    const raised = probe.flood(100000);
    // Settled after every event the flood left waiting; then the queue is
    // empty and the next event goes through.
    probe.echo(0).then(() => probe.emitLater('flooded'));
  )JS");
  log::remove_sink(sink);
  EXPECT_EQ(out["raised"], 100000);
  EXPECT_EQ(out["inOrder"], true);
  EXPECT_EQ(out["last"], Json({{"n", 1}}));
  EXPECT_TRUE(probe_.awaited_accepted);
  ASSERT_TRUE(out["awaited"].is_object()) << "the event its sender waits on was dropped: " << out;
  EXPECT_EQ(out["awaited"]["value"], "step") << out;
  const auto received = out["received"].get<std::uint64_t>();
  EXPECT_EQ(out["awaited"]["after"], received) << "it comes after the flood's events that were kept";
  EXPECT_GE(received, 1024u);
  EXPECT_LT(received, 100000u);
  std::lock_guard lock(mutex);
  EXPECT_EQ(dropped, std::vector<std::uint64_t>{100000 - received});
}

TEST_F(ModuleHostTest, ExitRequestEndsARuntimeThatWouldRunOn) {
  auto exit_code = run_bundle(R"JS(
    const {NativeModules, DeviceEventEmitter} = require('react-native');
    DeviceEventEmitter.addListener('never', () => {});
    NativeModules.Probe.quit(3);
  )JS");
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 3);
}

TEST_F(ModuleHostTest, RuntimeThatIgnoresTheQuitIsKilledAfterTheGrace) {
  auto exit_code = run_bundle(R"JS(
    process.on('exit', () => {});
    const {NativeModules} = require('react-native');
    // Swallow the host's quit: the bridge's exit is replaced.
    process.exit = () => {};
    NativeModules.Probe.quit(0);
    setInterval(() => {}, 1000);
  )JS",
                              std::chrono::milliseconds(200));
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 128 + 9);
}

TEST_F(ModuleHostTest, UnhandledRejectionIsOnlyAWarning) {
  auto exit_code = run_bundle(R"JS(
    const {NativeModules} = require('react-native');
    NativeModules.Probe.fail();
    setTimeout(() => NativeModules.Probe.report({alive: true}), 50);
  )JS");
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  EXPECT_EQ(probe_.taken(), (std::vector<Json>{Json{{"alive", true}}}));
}

TEST_F(ModuleHostTest, BundleFaultEndsTheRuntimeWithItsExitCode) {
  auto exit_code = run_bundle("throw new Error('bundle fault');");
  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 1);
}

TEST(ModuleHostStartTest, MissingBundleFailsBeforeAnyRuntimeStarts) {
  modules::ModuleRegistry registry;
  ModuleHost host(registry);
  auto outcome = host.run(RuntimeOptions{"/usr/bin/node", kBridge, "/nonexistent/index.windows.bundle"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "bundle_unreadable");
}

}  // namespace
}  // namespace vx::platform
