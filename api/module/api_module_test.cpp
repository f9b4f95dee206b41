// The module's native pieces on their own: the dnsResolve timers, the
// in-flight registries, the environment normaliser and its entry, domain
// routing's choices and the conversions for the bundle.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/client/c_api.h"
#include "api/domain/domain.h"
#include "api/module/api_client_module.h"
#include "api/module/domain_routing.h"
#include "common/json_reader.h"
#include "api/module/env_config.h"
#include "api/module/executors.h"
#include "api/module/in_flight_registry.h"
#include "api/module/resolve_timers.h"
#include "api/request/request.h"
#include "common/ffi.h"
#include "modules/json_to_js_value.h"
#include "platform/bridge_protocol.h"
#include "storage/kv_store.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::api::module {
namespace {

using namespace std::chrono_literals;
using dnsclient::ResolveAlarm;
using dnsclient::ResolveTimers;

// The three deadlines fall at 10, 20 and 30 ms but are scheduled as 30, 10, 20, so an order taken
// from insertion would give {2, 1}. The cancelled entry sits between the other two: had it run, 99
// would stand between 1 and 2.
TEST(ResolveTimersTest, RunsDueCallbacksInDeadlineOrderAndCancelsExactlyOnce) {
  ResolveTimers timers;
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  const auto now = ResolveTimers::Clock::now();
  // This entry is due last, so its callback also sets `done`: once it has run, both earlier
  // deadlines have passed.
  timers.schedule(now + 30ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(2);
    done.set_value();
  });
  timers.schedule(now + 10ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(1);
  });
  auto cancelled = timers.schedule(now + 20ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(99);
  });
  // True means this call took the entry out; a second cancel with the same key finds nothing and
  // says so.
  EXPECT_TRUE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(cancelled)) << "an entry is removed once";
  vx::testing::wait_within_limit(done.get_future(), "the settlement");
  // `done` is set while the callback still holds the mutex, so the test can wake before the
  // callback has let go. Taking the lock here waits for that and makes the read of `order` well
  // ordered.
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(timers.pending(), 0u);
}

// Each of 4 x 500 = 2000 calls has two ways to end, the timer's callback and the thread's own
// claim. Both add to `settled`, so a call settled by both, or by neither, shows in the totals.
TEST(ResolveTimersTest, AnswerAndTimeOutSettleExactlyOnceUnderContention) {
  auto timers = std::make_shared<ResolveTimers>();
  constexpr int kThreads = 4, kCalls = 500;
  std::atomic<int> settled{0}, timed_out{0}, answered{0};
  // Holds the threads until all four exist, so their schedules and claims overlap instead of
  // running one thread after another.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // The offsets run from 0 to 49 microseconds: i = 0, t = 0 gives 0, i = 1, t = 3 gives 10,
      // and i = 8, t = 0 gives 56 % 50 = 6. Some deadlines have passed by the time of the claim
      // and some have not.
      for (int i = 0; i < kCalls; ++i) {
        // Deadlines around now, so timer and answer race for real.
        const auto deadline = ResolveTimers::Clock::now() + std::chrono::microseconds((i * 7 + t) % 50);
        auto key = timers->schedule(deadline, [&] {
          ++settled;
          ++timed_out;
        });
        ResolveAlarm alarm(timers, key, deadline);
        // True makes this thread the one that settles the call with its answer. The claim is
        // handed the same time-out settlement as the timer, so a call that is not answered is
        // counted as timed out whichever of the two runs it.
        if (alarm.claim([&] {
              ++settled;
              ++timed_out;
            })) {
          ++settled;
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) vx::testing::join_within_limit(thread, "the racing threads");
  // Timer callbacks already taken may still be running: wait for the count.
  vx::testing::wait_until_within_limit([&] { return settled.load() >= kThreads * kCalls; },
                                       "`settled.load() >= kThreads * kCalls`");
  // The wait above ends at 2000 or more; this equality is what catches a call counted twice.
  EXPECT_EQ(answered.load() + timed_out.load(), kThreads * kCalls);
  EXPECT_EQ(timers->pending(), 0u) << "every alarm leaves no entry behind";
}

TEST(ResolveTimersTest, TimeLimitRounding) {
  struct Case {
    double limit;
    // Empty stands for no time limit at all, which is what zero, negative, NaN and infinite limits
    // give. Fractions round up, so 0.2 becomes 1 ms and not a limit of zero, and 3e9 is held at
    // 2147483647, the largest signed 32-bit value.
    std::optional<long> ms;
  } cases[] = {{0, std::nullopt},       {-5, std::nullopt}, {std::nan(""), std::nullopt},
               {INFINITY, std::nullopt}, {0.2, 1},           {1, 1},
               {1500.01, 1501},          {3e9, 2147483647}};
  for (const auto& c : cases) {
    auto limit = dnsclient::resolve_time_limit(c.limit);
    // Fatal on purpose: past this line `limit` and `c.ms` are both set or both empty, so the
    // dereference of `c.ms` below needs no check of its own.
    ASSERT_EQ(limit.has_value(), c.ms.has_value()) << c.limit;
    if (limit) {
      EXPECT_EQ(limit->count(), *c.ms) << c.limit;
    }
  }
}

// Stands in for a native handle. It carries a pointer to the counter of frees, because the handle
// itself is gone by the time the test asks whether it was freed.
struct FakeHandle {
  int* freed;
  bool stopped = false;
};
// At namespace scope so that the prepare lambdas can name it without a capture and it outlives the
// handles that point to it. The test sets it to zero before it registers anything.
int g_freed = 0;
// The count goes up before the delete, since the pointer to the counter lives inside the handle.
void free_fake(FakeHandle* handle) {
  ++*handle->freed;
  delete handle;
}
void stop_fake(FakeHandle* handle) { handle->stopped = true; }

// The registry lists handles without keeping them alive: the caller's holder owns the handle, and
// the registry's entry merely lets `close` reach those still held. The steps follow one registry
// through registration, expiry, a refused null and closing.
TEST(InFlightRegistryTest, RegistersDropsExpiredStopsLiveAndRefusesAfterClose) {
  g_freed = 0;
  InFlightRegistry<FakeHandle> registry(&free_fake, "closed text", "refused text");
  auto first = registry.register_handle([] { return new FakeHandle{&g_freed}; });
  {
    // `gone` is the one holder of this handle, so leaving the block frees it while the registry
    // may still list it.
    auto gone = registry.register_handle([] { return new FakeHandle{&g_freed}; });
  }
  EXPECT_EQ(g_freed, 1) << "the last holder frees the handle";
  auto third = registry.register_handle([] { return new FakeHandle{&g_freed}; });
  // Three handles were registered and one has expired, so `first` and `third` remain.
  EXPECT_EQ(registry.size(), 2u) << "the expired entry went at the next registration";
  // A prepare step that returns null is reported by an exception with the constructor's third
  // text; a closed registry uses the second text, so a caller can tell the two refusals apart.
  try {
    (void)registry.register_handle([] { return nullptr; });
    ADD_FAILURE() << "a null handle registers nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "refused text");
  }
  // Closing stops the live handles and empties the list but frees nothing: `first` and `third` are
  // still held here, which is why their `stopped` flags can be read afterwards.
  registry.close(&stop_fake);
  EXPECT_TRUE(first->stopped);
  EXPECT_TRUE(third->stopped);
  EXPECT_EQ(registry.size(), 0u);
  bool prepared = false;
  try {
    (void)registry.register_handle([&] {
      prepared = true;
      return new FakeHandle{&g_freed};
    });
    ADD_FAILURE() << "a closed registry refuses";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "closed text");
  }
  // The closed state is looked at before the prepare step runs. In the other order a handle would
  // be created that `close` had already missed and nothing would stop.
  EXPECT_FALSE(prepared) << "the prepare step is never called once closed";
  // `append` takes a handle that already exists, so it reports the closed registry by its return
  // value where `register_handle` throws. The handle is still alive here, so expiry is not the
  // reason for the refusal.
  EXPECT_FALSE(registry.append(first));
}

// The list is taken from a top-level array or from an object's "envs"; other shapes give an empty
// list, not an error. Entries that are not objects are dropped, so [{"a":..},"text",3,null,[1],{}]
// keeps its first and last. Strings directly in an entry lose surrounding white space, U+3000 and
// U+00A0 included, while nested strings and the order of keys stay as they were.
TEST(EnvConfigTest, NormalisesListsAndEntries) {
  struct Case {
    const char* payload;
    const char* expected;
  } cases[] = {
      {"[]", R"({"envs":[]})"},
      {"{}", R"({"envs":[]})"},
      {R"({"envs":5})", R"({"envs":[]})"},
      {R"({"envs":"x"})", R"({"envs":[]})"},
      {"null", R"({"envs":[]})"},
      {"7", R"({"envs":[]})"},
      {R"({"envs":[{"name":"  prod \n","url":" https://a ","n":1}],"other":true})",
       R"({"envs":[{"name":"prod","url":"https://a","n":1}]})"},
      {R"([{"a":"\u3000b\u00a0"},"text",3,null,[1],{}])", R"({"envs":[{"a":"b"},{}]})"},
      {R"({"envs":[{"nested":{"keep":" as is "}}]})", R"({"envs":[{"nested":{"keep":" as is "}}]})"},
      // Numbers past their kinds are written back as the payload held them.
      {R"([{"port":1e400,"id":18446744073709551616,"low":-1e400}])",
       R"({"envs":[{"port":1e400,"id":18446744073709551616,"low":-1e400}]})"},
  };
  for (const auto& c : cases) {
    char* out = nullptr;
    // The return value is the error text, null on success; the normalised document comes back
    // through `out`.
    char* error = api_client_env_config_normalize_json(c.payload, std::strlen(c.payload), &out);
    EXPECT_EQ(error, nullptr) << c.payload << ": " << (error ? error : "");
    ASSERT_NE(out, nullptr) << c.payload;
    EXPECT_STREQ(out, c.expected) << c.payload;
    // Both texts are the caller's to free, and they go back through the library's own function,
    // not `free` or `delete`.
    native_string_free(out);
    native_string_free(error);
  }
}

// Failures come back as the returned text. `OwnedNativeString` takes each one over, so the checks
// need no explicit free.
TEST(EnvConfigTest, EntryErrorsComeBackAsTexts) {
  // A pointer that is neither null nor real: the check for null after the first call shows that a
  // failing call clears the slot instead of leaving the caller's old value in it.
  char* out = reinterpret_cast<char*>(1);
  OwnedNativeString empty(api_client_env_config_normalize_json("", 0, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_NE(empty.view().find(" at line 1 column "), std::string_view::npos) << empty.view();
  OwnedNativeString open(api_client_env_config_normalize_json("{", 1, &out));
  EXPECT_NE(open.view().find(" at line 1 column "), std::string_view::npos) << open.view();
  // Three bytes are passed: a quote, 0xFF and a quote. 0xFF occurs nowhere in valid UTF-8, so the
  // text is refused for its encoding although its JSON quoting is complete.
  OwnedNativeString bad_utf8(api_client_env_config_normalize_json("\"\xff\"", 3, &out));
  EXPECT_NE(bad_utf8.view().find("payload"), std::string_view::npos) << bad_utf8.view();
  // A null payload with a length of 3 is answered with an error text.
  OwnedNativeString null_with_length(api_client_env_config_normalize_json(nullptr, 3, &out));
  EXPECT_TRUE(null_with_length.has_value());
  // Without a slot there is nowhere to put the result, so even a valid payload gets the fixed
  // refusal text.
  OwnedNativeString no_slot(api_client_env_config_normalize_json("[]", 2, nullptr));
  EXPECT_EQ(no_slot.view(), kNormalizeNullSlot);
}

// Nested 1100 levels: JSON, deeper than a value is held.
const std::string kDeepArray = std::string(1100, '[') + std::string(1100, ']');

// Four ops, matched exactly, run without a time limit. The rest are limited, including "Start"
// with a capital and input from which no op can be read, so a malformed command cannot wait
// without end.
TEST(DomainRoutingTest, TimeLimitAndForwardingChoices) {
  struct Case {
    std::string command;
    bool limited;
  } cases[] = {
      {R"({"op":"start"})", false},       {R"({"op":"refresh"})", false}, {R"({"op":"current"})", false},
      {R"({"op":"networkFailure"})", false}, {R"({"op":"stop"})", true},  {R"({"op":"switch"})", true},
      {R"({"op":"Start"})", true},        {"not json", true},             {R"(["start"])", true},
      // The op of a command nested past what a value holds is still read.
      {R"({"x":)" + kDeepArray + R"(,"op":"start"})", false},
      {R"({"op":"switch","op":"start"})", false},
  };
  // The op is read first and the choice rests on it alone. With a repeated key the last one
  // counts: "switch" followed by "start" is treated as "start", hence not limited.
  for (const auto& c : cases) EXPECT_EQ(domain_command_time_limited(domain_command_op(c.command)), c.limited) << c.command;
}

// The depth cases count the command's own object as a level: 1024 arrays inside it make 1025, one
// more than the 1024 allowed.
TEST(DomainRoutingTest, EveryAnswerIsANonEmptyJsonText) {
  // Forwarded to the engine unchanged: its own failure texts come back.
  struct Case {
    std::string command;
    // Left empty where the exact wording is not pinned and the answer need only be non-empty,
    // valid JSON. That is the op with a NUL inside: its string is built with an explicit length of
    // 11, since a plain C string would end at the NUL.
    std::string expected;
  } cases[] = {
      {"not json", R"({"ok":false,"error":"domain command is not valid JSON"})"},
      {R"({"op":"stop"} x)", R"({"ok":false,"error":"domain command is not valid JSON"})"},
      {R"({"op":4})", R"({"ok":false,"error":"domain command is missing op"})"},
      {R"({"op":"Stop"})", R"({"ok":false,"error":"unknown domain command: Stop"})"},
      {R"({"op":" stop"})", R"({"ok":false,"error":"unknown domain command:  stop"})"},
      {R"({"op":"nativeDomainStart","x":)" + std::string(1024, '[') + std::string(1024, ']') + "}",
       R"({"ok":false,"error":"domain command is nested deeper than 1024 levels"})"},
      {std::string("{\"op\":\"x\0\"}", 11), ""},
      {R"({"op":"discoverDomains","source":"ftp"})", R"({"ok":false,"error":"discovery source must be remote or api"})"},
      {R"({"op":"nativeDomainActivate"})", R"({"ok":false,"error":"native discovery is not ready"})"},
      // Still a discovery command when nested deeper than a command is
      // read: refused naming the depth.
      {R"({"op":"nativeDomainActivate","x":)" + kDeepArray + "}",
       R"({"ok":false,"error":"domain command is nested deeper than 1024 levels"})"},
  };
  for (const auto& c : cases) {
    const std::string answer = route_domain_command(c.command, true);
    ASSERT_FALSE(answer.empty()) << c.command;
    EXPECT_TRUE(nlohmann::json::accept(answer)) << answer;
    if (!c.expected.empty()) {
      EXPECT_EQ(answer, c.expected) << c.command;
    }
  }
  // "stop" with no discovery running: the stop step ends at once, twice at once too.
  auto a = std::async(std::launch::async, [] { return route_domain_command(R"({"op":"stop"})", true); });
  auto b = std::async(std::launch::async, [] { return route_domain_command(R"({"op":"stop"})", true); });
  EXPECT_TRUE(nlohmann::json::accept(vx::testing::get_within_limit(a, "the first stop")));
  EXPECT_TRUE(nlohmann::json::accept(vx::testing::get_within_limit(b, "the second stop")));
}

// A routed command whose wait cannot be made (here: asked on a thread of the
// request runtime, where blocking on it is a fault) answers its failure; the
// fault never leaves the routing function.
TEST(DomainRoutingTest, AWaitThatCannotBeMadeIsTheCommandsFailure) {
  auto runtime = api::request_runtime();
  ASSERT_TRUE(runtime.ok());
  for (const char* command : {R"({"op":"stop"})", R"({"op":"nativeDomainActivate"})"}) {
    std::promise<std::string> answer;
    // The task refers to `answer` and `command` of this iteration; the wait further down, in the
    // same iteration, keeps both alive until the answer is set.
    boost::asio::post(runtime.value()->executor(), [&] {
      // Carries an exception over to the test's thread, where the wait rethrows it and the
      // no-throw check reports it. Left to escape, it would surface on the runtime's own thread
      // instead.
      try {
        answer.set_value(route_domain_command(command, true));
      } catch (...) {
        answer.set_exception(std::current_exception());
      }
    });
    std::string text;
    ASSERT_NO_THROW(text = vx::testing::get_within_limit(answer.get_future(), "the command's answer")) << command;
    EXPECT_EQ(text, R"({"ok":false,"error":"API client native operation failed"})") << command;
  }
}

// The C entries as the module calls them: the answer text of one command.
nlohmann::json domain_answer(const std::string& command) {
  // The owning temporary lives to the end of the full expression, so the text is freed after the
  // parse has read it. An answer that is not JSON makes the parse throw and fails the calling
  // test.
  return nlohmann::json::parse(OwnedNativeString(api_client_domain_command(command.c_str())).str());
}

// The process's key-value store in a folder of the test's own.
void use_key_value_store_in(const vx::testing::TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "kv");
  auto store = storage::kv_store_lock();
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(storage::kv_store_set_directory(*store.value(), (dir.path() / "kv").string()).ok());
}

// "resetClient" returns the domain services to their initial state: the
// directory stops probing and the discovery stops refreshing, and the next
// start begins from what is stored, not from the old discovery.
TEST(ResetClientTest, StopsTheDomainServicesAndTheNextStartBeginsClean) {
  vx::testing::TempDir dir("vx-api-reset");
  // A fatal check inside the helper returns from the helper alone; this wrapper ends the test too,
  // before it could write to another store.
  ASSERT_NO_FATAL_FAILURE(use_key_value_store_in(dir));
  // An empty list, not an absent one: it replaces the reserve domains with none, so the candidates
  // compared below come from the start commands alone.
  domain::set_reserve_domains_for_testing(std::vector<std::string>{});
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens as soon as it is constructed,
  // so connections to it are completed by the kernel although nothing here calls accept or runs
  // `io`.
  boost::asio::ip::tcp::acceptor first(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::acceptor second(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto domain_of = [](const boost::asio::ip::tcp::acceptor& a) {
    return "https://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  };
  // Both storage keys derive from `key`: "first" gives "first" and "first-current". A start under
  // another key therefore shares no stored entry with this one.
  auto start = [&](const std::string& key, const std::string& domain) {
    return domain_answer(R"({"op":"nativeDomainStart","domainsStorageKey":")" + key + R"(","currentDomainKey":")" +
                         key + R"(-current","builtin":[")" + domain + R"("]})");
  };
  const auto started = start("first", domain_of(first));
  ASSERT_EQ(started["ok"], true) << started.dump();
  // These two commands succeed before the reset, so their failures after it can be put down to the
  // reset.
  EXPECT_EQ(domain_answer(R"({"op":"snapshot"})")["ok"], true);
  EXPECT_EQ(domain_answer(R"({"op":"nativeDomainActivate"})")["ok"], true);

  // The reset goes in through the common-parameters entry, not the domain one, and still has to
  // reach the domain services.
  const std::string reset = OwnedNativeString(api_client_common_params_command(R"({"op":"resetClient"})")).str();
  EXPECT_EQ(reset, R"({"ok":true})");
  EXPECT_EQ(domain_answer(R"({"op":"snapshot"})")["error"], "not started") << "the directory no longer probes";
  EXPECT_EQ(domain_answer(R"({"op":"nativeDomainActivate"})")["error"], "native discovery is not ready")
      << "the discovery and its refreshes ended";

  // A new key and a new domain: if the first domain turned up among the candidates now, it would
  // have to be left over in memory, as nothing under "second" has been stored.
  const auto restarted = start("second", domain_of(second));
  ASSERT_EQ(restarted["ok"], true) << restarted.dump();
  EXPECT_EQ(restarted["domain"], domain_of(second));
  EXPECT_EQ(restarted["snapshot"]["candidates"], nlohmann::json::array({domain_of(second)}))
      << "nothing of the first discovery is left in the directory";
  EXPECT_EQ(domain_answer(R"({"op":"nativeDomainActivate"})")["ok"], true);

  (void)OwnedNativeString(api_client_common_params_command(R"({"op":"resetClient"})"));
  // The override is process-wide; it is lifted after the reset has stopped the discovery that used
  // it.
  domain::set_reserve_domains_for_testing(std::nullopt);
}

// Takes events and drops their content. The counter is atomic because events arrive on whichever
// thread raises them.
class CountingEmitter final : public modules::EventEmitter {
 public:
  void emit(std::string_view, modules::Json) override { ++count; }
  std::atomic<int> count{0};
};

// The discovery as the program runs it, every tier against a local peer:
// the remote list (served by nginx at the setting's URL), the api source
// (the backend client's request, installed by the module), the caller's
// built-in and fallback lists, the reserve list and, on a restart, the cache.
TEST(DiscoveryTiersTest, EverySourceTierRunsAgainstLocalPeers) {
  vx::testing::TempDir dir("vx-api-tiers");
  ASSERT_NO_FATAL_FAILURE(use_key_value_store_in(dir));
  boost::asio::io_context io;
  auto listener = [&] {
    return std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
  };
  auto domain_of = [](const boost::asio::ip::tcp::acceptor& a) {
    return "https://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  };
  // One port per tier, so a URL in an answer tells which source it came from.
  auto builtin = listener(), fallback = listener(), reserve = listener(), from_api = listener();
  auto backend = vx::testing::BackendStub::start({});
  ASSERT_TRUE(backend.ok()) << backend.error().message;
  // The stub's own address is what the remote list will name. The selected domain is thereby a
  // working backend, which the api source needs when it asks through that domain.
  const std::string backend_domain = (*backend)->url("");
  ASSERT_TRUE((*backend)->set_fixture("GetDomainList", nlohmann::json{{"result", {domain_of(*from_api)}}}).ok());
  auto nginx = vx::testing::NginxPeer::start({"location / { }"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  // The stream is a temporary: the file is flushed and closed at the end of this statement, before
  // the first start can fetch it.
  std::ofstream((*nginx)->docroot() / "list.json") << nlohmann::json::array({backend_domain}).dump();
  // The settings belong to the whole process, so they are kept here and put back at the end.
  const auto saved_settings = domain::discovery_settings();
  auto settings = saved_settings;
  settings.remote_list_url = (*nginx)->http_url("/list.json");
  domain::set_discovery_settings(settings);
  domain::set_reserve_domains_for_testing(std::vector<std::string>{domain_of(*reserve)});

  auto events = std::make_shared<CountingEmitter>();
  std::optional<modules::ModuleDefinition> module = make_api_client_module({events});
  auto command = [](const nlohmann::json& document) {
    return nlohmann::json::parse(
        OwnedNativeString(api_client_common_params_command(document.dump().c_str())).str());
  };
  ASSERT_EQ(command({{"op", "initialize"}, {"values", nlohmann::json::object()}})["ok"], true);
  // With a retry count of 0 and the strategy "none", a backend call that fails is not repeated, so
  // a fault shows as a failed answer instead of being covered by a later try.
  const nlohmann::json policy = {{"timeoutMs", 5000}, {"connectTimeoutMs", 5000}, {"transport", "plain"},
                                 {"retry", {{"count", 0}, {"strategy", "none"}, {"delayMs", 0}, {"maxDelayMs", 0},
                                            {"adaptiveTimeout", false}}}};
  ASSERT_EQ(command({{"op", "configureClient"}, {"policy", policy}})["ok"], true);

  // Kept as one text because the restart sends it again: the same storage keys are what let the
  // second start find the lists cached by the first.
  const std::string start = nlohmann::json{{"op", "nativeDomainStart"},
                                           {"domainsStorageKey", "tiers"},
                                           {"currentDomainKey", "tiers-current"},
                                           {"builtin", {domain_of(*builtin)}},
                                           {"fallbackDomains", {domain_of(*fallback)}}}
                                .dump();
  const auto started = domain_answer(start);
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["domain"], backend_domain) << "the remote list is the primary list";
  auto candidates = started["snapshot"]["candidates"];
  // The whole list is compared: while the remote list is there, the caller's domains are not
  // candidates but appear in the fallback list.
  EXPECT_EQ(candidates, nlohmann::json::array({backend_domain}));
  // With a remote list the caller's lists stand behind it, and the reserve
  // behind everything.
  const auto bootstrap = domain_answer(R"({"op":"bootstrap"})")["bootstrap"];
  // Order matters in this comparison: the caller's fallback domains come first and the built-in
  // ones after them.
  EXPECT_EQ(bootstrap["fallbackDomains"], nlohmann::json::array({domain_of(*fallback), domain_of(*builtin)}))
      << bootstrap.dump();
  EXPECT_EQ(bootstrap["reserveDomains"], nlohmann::json::array({domain_of(*reserve)})) << bootstrap.dump();

  // The api source asks the backend through the selected domain.
  const auto discovered = domain_answer(R"({"op":"discoverDomains","source":"api"})");
  ASSERT_EQ(discovered["ok"], true) << discovered.dump();
  EXPECT_EQ(discovered["domains"], nlohmann::json::array({domain_of(*from_api)}));
  bool asked = false;
  // Searches each recorded request as text, so the check does not depend on which field holds the
  // method's name.
  for (const auto& request : (*backend)->requests()) {
    asked = asked || request.dump().find("GetDomainList") != std::string::npos;
  }
  EXPECT_TRUE(asked) << "the backend answered the api source";
  candidates = domain_answer(R"({"op":"snapshot"})")["snapshot"]["candidates"];
  // Looked up, not compared as a whole: the api source adds to the running directory, which
  // already holds the remote list's domain.
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), nlohmann::json(domain_of(*from_api))), candidates.end());

  // A restart reads both sources' lists back from the cache.
  const auto restarted = domain_answer(start);
  ASSERT_EQ(restarted["ok"], true) << restarted.dump();
  candidates = restarted["snapshot"]["candidates"];
  for (const auto& expected : {backend_domain, domain_of(*from_api)}) {
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), nlohmann::json(expected)), candidates.end())
        << expected << " in " << candidates;
  }

  (void)command({{"op", "resetClient"}});
  // The module goes after the reset and before the overrides are lifted, so the discovery has been
  // stopped by the time the saved settings return.
  module.reset();
  domain::set_reserve_domains_for_testing(std::nullopt);
  domain::set_discovery_settings(saved_settings);
}

// The twenty methods as the bundle meets them: in table order, thirteen
// returning a promise, each with its declared argument count.
TEST(MethodTableTest, NamesKindsAndDeclaredCounts) {
  const struct {
    const char* name;
    std::size_t count;
    bool promise;
  } table[] = {
      {"jsonrpcRequest", 1, true},       {"domainCommand", 1, true},        {"commonParamsCommand", 1, true},
      {"performRequest", 1, true},       {"cancelRequest", 1, true},        {"queryIP", 2, true},
      {"queryBatch", 3, true},           {"getNetworkState", 0, true},      {"startNetworkListener", 1, false},
      {"getNetworkVersion", 0, false},   {"stopNetworkListener", 0, false}, {"dnsResolve", 7, true},
      {"dnsResolveWithCache", 3, true},  {"dnsClearAll", 0, false},         {"dnsConfigureStatePath", 1, false},
      {"dnsNotifyNetworkChange", 1, false}, {"dnsConfigureOverseasRoute", 2, true}, {"dnsIsOverseasDomain", 1, true},
      {"getConfig", 0, true},            {"normalizeConfig", 1, false},
  };
  const auto module = make_api_client_module({std::make_shared<CountingEmitter>()});
  EXPECT_EQ(module.name, "ApiClientCxx");
  // Fatal, because the loop below indexes the module's methods by the table's size; with fewer
  // methods it would read past their end.
  ASSERT_EQ(module.methods.size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const auto& method = module.methods[i];
    EXPECT_EQ(method.name, table[i].name) << i;
    EXPECT_EQ(method.is_promise(), table[i].promise) << method.name;
    // `length()` is the count a method declares, `arity` one that would be enforced. Leaving
    // `arity` unset lets a call with too few or too many arguments through to the method.
    EXPECT_FALSE(method.arity) << method.name << ": every call reaches the method, which checks what it got";
    EXPECT_EQ(method.length(), table[i].count) << method.name;
  }
}

TEST(ConversionsTest, BundleValuesRequestIdsAndExecutorChoice) {
  auto value = parse_js_value(R"({"b":1,"a":{"z":true,"__proto__":{"x":9007199254740993}},"A":null})");
  ASSERT_TRUE(value.ok());
  // Keys come out in byte order at each level: "A" before "a" before "b", and "__proto__", an
  // ordinary key here, before "z". 9007199254740993 is 2^53 + 1, which a double cannot hold, yet
  // it is written back digit for digit.
  EXPECT_EQ(value->dump(), R"({"A":null,"a":{"__proto__":{"x":9007199254740993},"z":true},"b":1})");
  EXPECT_FALSE(parse_js_value("{").ok());

  struct IdCase {
    const char* text;
    const char* id;
  } ids[] = {{R"({"requestId":"r-1"})", "r-1"}, {R"({"requestId":5})", ""}, {"[]", ""}, {"nope", ""}, {"", ""},
             {R"({"requestId":"a","requestId":"b"})", "b"}, {R"({"requestId":"a","requestId":null})", ""},
             {R"({"requestId":"r-1"} x)", ""},            {"\xEF\xBB\xBF" R"({"requestId":"r-1"})", ""}};
  // What cannot be read gives an empty id instead of an error. Of repeated keys the last decides,
  // even when it is unusable: "a" then "b" gives "b", but "a" then null gives an empty id.
  for (const auto& c : ids) EXPECT_EQ(readRequestId(c.text), c.id) << c.text;

  struct ClassCase {
    std::string text;
    bool interactive;
  } classes[] = {{R"({"requestClass":"interactive"})", true}, {R"({"requestClass":"Interactive"})", false},
                 {R"({"requestClass":1})", false},            {R"({})", false},
                 {"garbage", false},                           {R"(["interactive"])", false},
                 {R"({"requestClass":1,"requestClass":"interactive"})", true},
                 {R"({"requestClass":"interactive","requestClass":1})", false},
                 {R"({"requestClass":"interactive",})", false},
                 {"\xEF\xBB\xBF" R"({"requestClass":"interactive"})", false},
                 {R"({"params":)" + kDeepArray + R"(,"requestClass":"interactive"})", true}};
  // Selection needs the exact lower-case string at the top level of a well-formed object; all else
  // keeps the normal executor. The last of repeated keys counts here as well, and 1100 levels
  // under "params" do not hide the class that follows them.
  for (const auto& c : classes) EXPECT_EQ(selects_interactive_executor(c.text), c.interactive) << c.text;
}

// Native answers reach the bundle as the general JSON library reads and
// orders them: the channel writes the same bytes for every text it takes,
// and a text it refuses is refused here too.
TEST(ConversionsTest, NativeAnswersAsTheLibraryReadsThem) {
  // Comparing the written bytes, not the values, also shows differences in the order of keys and
  // the spelling of numbers.
  const auto channel_text = [](const modules::Json& value) {
    std::string out;
    std::vector<std::string_view> binary;
    platform::append_channel_json(out, value, &binary);
    return out;
  };
  // The numbers sit on the edges of their kinds: 18446744073709551615 is the largest unsigned
  // 64-bit value and the next case is one more, -9223372036854775808 is the smallest signed one
  // and the next case is one less, and 5e-324 is the smallest positive double.
  const std::string read[] = {
      R"({"requestId":"r","ok":true,"status":200,"statusText":"OK","responseUrl":"http://127.0.0.1/x",)"
      R"("headers":[{"name":"server","value":"v"},{"name":"etag","value":"\"6b30-1\""}],"timing":{"total":1.5,"dns":0}})",
      R"({"b":{"d":[{"z":1,"y":[{"q":0,"p":1}]}],"c":null},"a":[],"":{}})",
      R"({"a":1,"b":2,"a":{"y":1,"x":2}})",
      R"({"é":1,"z":2,"\u00e9x":3,"Z":4,"__proto__":{"b":0,"a":1}})",
      R"({"n":[0,-0,1.0,1e2,-1,0.1,5e-324,1.7976931348623157e308,-9223372036854775808,)"
      R"(18446744073709551615,18446744073709551616,-9223372036854775809,9007199254740993]})",
      R"(["\u0000\ud83d\ude00\"\\\/\b\f\n\r\t é"])",
      " \t\n\r{ \"a\" : [ 1 , { \"b\" : 1 , \"a\" : 2 } ] } \n",
      R"("text")", "12", "-0", "null", "true", "{}", "[]",
  };
  for (const auto& text : read) {
    auto value = parse_js_value(text);
    ASSERT_TRUE(value.ok()) << text << ": " << value.error().message;
    // The same text takes two routes: straight through `parse_js_value`, and through the library's
    // parse followed by the conversion. Repeated keys, as in {"a":1,"b":2,"a":{..}}, must end
    // alike on both.
    EXPECT_EQ(channel_text(*value), channel_text(modules::json_to_js_value(nlohmann::json::parse(text)))) << text;
  }
  const std::string refused[] = {"",         "{",          R"({"a":1}x)", R"({"a":01})", R"("\ud800")",
                                 "\"\xff\"", R"({"a":1,})", "[1,]",       "\"\x01\"",
                                 "NaN",      "{'a':1}",    "\xed\xa0\x80"};
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_js_value(text).ok()) << text;
    // With exceptions switched off the library returns a discarded value for bad input, so its
    // refusal can be checked like any other result.
    EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
  }
  // Read by the library, never written by the native side, refused here: a
  // byte-order mark, and more levels than the channel carries (1024, far
  // past a backend answer of 127 levels inside its envelope).
  EXPECT_FALSE(parse_js_value("\xef\xbb\xbf{}").ok());
  EXPECT_FALSE(parse_js_value(std::string(1025, '[') + std::string(1025, ']')).ok());
  EXPECT_TRUE(parse_js_value(std::string(1024, '[') + std::string(1024, ']')).ok());
  // Every number is the bundle's double, also past its range (the library
  // refuses those): an infinity of its sign, where the call would otherwise
  // fail whole for one member.
  auto far = parse_js_value(R"({"b":-1e400,"a":1e400,"c":18446744073709551616})");
  ASSERT_TRUE(far.ok()) << far.error().message;
  // 1e400 lies beyond the largest double, about 1.8e308, so it becomes infinity.
  // 18446744073709551616 is 2^64, a power of two, which a double holds exactly.
  EXPECT_EQ(far->at("a").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(far->at("b").get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(far->at("c").get<double>(), 18446744073709551616.0);
  // The text names "b" first; the keys are sorted on this route too, where a number is out of
  // range.
  EXPECT_EQ(far->begin().key(), "a");
}

// Comparing addresses shows that the accessor returns the same executor each time, so separate
// callers share its workers and its queue.
TEST(ExecutorsTest, ProcessWideAndShared) {
  EXPECT_EQ(&rpcExecutor(), &rpcExecutor());
  std::promise<std::string> name;
  // Fatal, because a refused task would never set `name` and the wait below could end only at its
  // limit.
  ASSERT_TRUE(dnsExecutor().trySubmit([&] { name.set_value("ran"); }));
  EXPECT_EQ(vx::testing::get_within_limit(name.get_future(), "the task on the DNS executor"), "ran");
}

}  // namespace
}  // namespace vx::api::module
