/*
 * Drives the module through a real single-thread worker and the native stores in temporary
 * folders, then compares the texts that reach promises and callbacks. Because the worker, the
 * ready flag and the folder override belong to the process, the fixture resets the flag and sets a
 * new folder before each test; the SQL tests share one folder instead. Further tests check
 * argument escaping, envelope parsing and the application directory without the fixture. The last
 * group exercises the callback lifetime guard alone, including a teardown that races with a
 * delivery.
 */
#include "storage/storage_module.h"

#include <condition_variable>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/ffi.h"
#include "modules/bounded_executor.h"
#include "storage/callback_lifetime.h"
#include "storage/sql_context.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A promise that records its one settlement.
class TestPromise : public ScriptPromise {
 public:
  // Outcomes carry a prefix for the method used, so one string comparison checks both kind and
  // content. JSON is dumped, so the string v is recorded as resolve:"v" with its quotes.
  void resolve(nlohmann::json value) override { settle("resolve:" + value.dump()); }
  void resolve_text(std::string text) override { settle("text:" + text); }
  void reject(std::string message) override { settle("reject:" + message); }

  // With a limit of 0ms this merely looks at what is already there, which proves that the
  // settlement happened before the module's method returned.
  std::string wait(std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !outcomes_.empty(); });
    return outcomes_.empty() ? "<unsettled>" : outcomes_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }

 private:
  void settle(std::string outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> outcomes_;
};

// The process-wide key-value worker of these tests: the real single thread,
// with a switch that makes it refuse as a full queue does.
std::atomic<bool> g_refuse{false};
class SwitchableRunner : public TaskRunner {
 public:
  bool try_submit(std::function<void()> task) override {
    // The switch is tested first, so a refused task is dropped unrun and never reaches the
    // executor.
    return !g_refuse.load() && executor_.trySubmit(std::move(task));
  }

 private:
  modules::BoundedExecutor executor_{1, 256};
};

// The factory is read once, at the first key-value call of the process, so it has to be in place
// before any test runs; a fixture's SetUp would be too late after the first test.
class RunnerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    set_key_value_runner_factory([] { return std::make_unique<SwitchableRunner>(); });
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RunnerEnvironment());

std::shared_ptr<TestPromise> promise() { return std::make_shared<TestPromise>(); }

class StorageModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_refuse = false;
    // Without this the flag left by an earlier test would make the module skip initialisation and
    // ignore the folder set on the next line.
    reset_key_value_ready_for_testing();
    set_key_value_folder_override(dir_.path().string());
  }
  // Declared before module_, so it is destroyed after it.
  vx::testing::TempDir dir_{"storage-module"};
  StorageModule module_;
};

TEST_F(StorageModuleTest, KeyValueMethods) {
  auto p1 = promise(), p2 = promise(), p3 = promise(), p4 = promise(), p5 = promise(), p6 = promise();
  // These calls are queued without waiting in between, so the expectations rely on the single
  // worker running them in order. The quote in the key and the two-byte character in the value
  // must survive escaping and parsing.
  module_.setItem("a\"b", "value \xC3\xA9", p1);
  module_.getItem("a\"b", p2);
  module_.getItem("absent", p3);
  module_.multiSet(ArrayArgument(std::string(R"([["x","1"],["y","2"]])")), p4);
  module_.multiGet(ArrayArgument(std::string(R"(["x","absent"])")), p5);
  module_.getAllKeys(p6);
  EXPECT_EQ(p1->wait(), "resolve:null");
  EXPECT_EQ(p2->wait(), "resolve:\"value \xC3\xA9\"");
  EXPECT_EQ(p3->wait(), "resolve:null");
  EXPECT_EQ(p4->wait(), "resolve:null");
  // A missing key is reported as a pair with null rather than left out.
  EXPECT_EQ(p5->wait(), R"(resolve:[["x","1"],["absent",null]])");
  EXPECT_EQ(p6->wait(), R"(resolve:["a\"b","x","y"])");

  auto p7 = promise(), p8 = promise(), p9 = promise(), p10 = promise();
  // Starting from a"b, x and y, this adds "set", mutate adds m and removes x, and removeItem drops
  // y, which leaves a"b, m and set.
  module_.addToStringSet("set", "s1", p7);
  module_.mutate(ArrayArgument(std::string(R"([["m","1"]])")), ArrayArgument(std::string(R"(["x"])")), p8);
  module_.removeItem("y", p9);
  module_.getAllKeys(p10);
  EXPECT_EQ(p7->wait(), "resolve:null");
  EXPECT_EQ(p8->wait(), "resolve:null");
  EXPECT_EQ(p9->wait(), "resolve:null");
  EXPECT_EQ(p10->wait(), R"(resolve:["a\"b","m","set"])");
  auto p11 = promise(), p12 = promise(), p13 = promise();
  module_.clear(p11);
  module_.getAllKeys(p12);
  module_.migrateFromAsyncStorage(p13);
  EXPECT_EQ(p11->wait(), "resolve:null");
  EXPECT_EQ(p12->wait(), "resolve:[]");
  // Just the resolution is checked here, not the value that the migration reports.
  EXPECT_THAT(p13->wait(), StartsWith("resolve:"));
}

TEST_F(StorageModuleTest, RefusalsAndConversionFailures) {
  auto cyclic = promise();
  module_.multiSet(ArrayArgument(make_error("script_error", "Converting circular structure to JSON")), cyclic);
  EXPECT_EQ(cyclic->wait(0ms), "reject:Converting circular structure to JSON");
  auto unnamed = promise();
  // The first argument is valid, so this shows that the second is checked too, and that an empty
  // failure message is replaced by kConversionText.
  module_.mutate(ArrayArgument(std::string("[]")), ArrayArgument(make_error("script_error", "")), unnamed);
  EXPECT_EQ(unnamed->wait(0ms), "reject:" + std::string(kConversionText));
  g_refuse = true;
  auto busy = promise();
  module_.getItem("k", busy);
  EXPECT_EQ(busy->wait(0ms), "reject:" + std::string(kBusyText));
  g_refuse = false;
  auto bad = promise();
  // An object is valid JSON, so the module lets it through and the native entry refuses it. The
  // rejection comes from the worker, hence the default wait instead of 0ms.
  module_.multiGet(ArrayArgument(std::string("{}")), bad);
  EXPECT_THAT(bad->wait(), HasSubstr("reject:keys JSON invalid: invalid type: map"));
}

TEST_F(StorageModuleTest, FailedInitialisationIsRetried) {
  const fs::path blocked = dir_.path() / "file";
  // A regular file in the place of the parent directory makes creating the folder fail whatever
  // rights the test runs with.
  std::ofstream(blocked) << "a file where the folder should be";
  set_key_value_folder_override((blocked / "Storage").string());
  auto first = promise();
  module_.getItem("k", first);
  EXPECT_THAT(first->wait(), AllOf(StartsWith("reject:"), HasSubstr("os error")));
  // The failed start left the ready flag unset, so the next call reads this new override.
  set_key_value_folder_override((dir_.path() / "ok").string());
  auto second = promise();
  module_.setItem("k", "v", second);
  EXPECT_EQ(second->wait(), "resolve:null");
  EXPECT_TRUE(fs::exists(dir_.path() / "ok" / "manifest.json"));
  // Once ready, a new override is not looked at again.
  set_key_value_folder_override((dir_.path() / "elsewhere").string());
  auto third = promise();
  // Reads back the v written under "ok", which shows that the store did not move to "elsewhere".
  module_.getItem("k", third);
  EXPECT_EQ(third->wait(), "resolve:\"v\"");
}

TEST(StorageModuleText, StringArguments) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"k", "\"k\""},
      {"a\"b", "\"a\\\"b\""},
      {"\\\n\x01\b\f\r\t", "\"\\\\\\n\\u0001\\b\\f\\r\\t\""},
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(key_value_string_argument(c.in), c.out);
}

TEST(StorageModuleText, NativeResults) {
  struct Case {
    const char* text;
    bool ok;
    std::string value;
    std::string error;
  };
  // The wrong types matter most: a numeric "ok" does not count as success, and a numeric "error"
  // is replaced by kFailureText. The first case also shows members coming back sorted by name.
  const Case cases[] = {
      {R"({"ok":true,"value":{"b":1,"a":2}})", true, R"({"a":2,"b":1})", ""},
      {R"({"ok":true})", true, "null", ""},
      {R"({"ok":1})", false, "null", std::string(kFailureText)},
      {R"({"ok":false,"error":"boom"})", false, "null", "boom"},
      {R"({"ok":false,"error":7})", false, "null", std::string(kFailureText)},
      {"[]", false, "null", std::string(kShapeText)},
      {"bad", false, "null", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // read_native_result releases the text it is given, so each case needs a newly allocated one
    // rather than the literal.
    NativeResult result = read_native_result(ffi_into_c_string(c.text));
    EXPECT_EQ(result.ok, c.ok) << c.text;
    EXPECT_EQ(result.value.dump(), c.value) << c.text;
    EXPECT_EQ(result.error, c.error) << c.text;
  }
  EXPECT_EQ(read_native_result(nullptr).error, kNoResultText);
}

TEST(StorageModuleText, ApplicationDirectory) {
  // Pointing XDG_DATA_HOME here puts the local data directory inside the test's own folder, so the
  // expected path can be computed exactly.
  vx::testing::TempDir local("storage-local");
  ::setenv("XDG_DATA_HOME", local.path().c_str(), 1);
  set_explicit_app_id("Example.Client");
  const std::string expected = (local.path() / "Example.Client").string();
  EXPECT_EQ(storage_app_directory_provider(nullptr, 0), expected.size());
  // Three bytes cannot hold the path, so the call must report the full length and leave the marks
  // untouched.
  std::string small(3, '#');
  EXPECT_EQ(storage_app_directory_provider(reinterpret_cast<std::uint8_t*>(small.data()), small.size()), expected.size());
  EXPECT_EQ(small, "###");
  // Exactly the reported length is enough, since no terminator is written.
  std::string buffer(expected.size(), '\0');
  storage_app_directory_provider(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
  EXPECT_EQ(buffer, expected);
  for (const char* bad : {"a/b", "a\\b", "C:x", ""}) {
    set_explicit_app_id(std::string(bad));
    if (std::string(bad).empty()) {
      // An empty id falls back to the program's stem.
      EXPECT_GT(storage_app_directory_provider(nullptr, 0), 0u);
    } else {
      EXPECT_EQ(storage_app_directory_provider(nullptr, 0), 0u) << bad;
    }
  }
  set_explicit_app_id(std::nullopt);
  // On Linux this link names the running program, whose stem replaces the missing id.
  const std::string stem = fs::read_symlink("/proc/self/exe").stem().string();
  EXPECT_EQ(storage_app_directory_provider(nullptr, 0), (local.path() / stem).string().size());
}

// ---- SQL through the module ----

class StorageModuleSqlTest : public StorageModuleTest {
 protected:
  void SetUp() override {
    StorageModuleTest::SetUp();
    // Static, so the SQL tests of one process share a folder that outlasts each fixture, unlike
    // dir_, which is new for every test.
    static vx::testing::TempDir local("storage-module-local");
    ::setenv("XDG_DATA_HOME", local.path().c_str(), 1);
    set_explicit_app_id(std::nullopt);
  }
};

TEST_F(StorageModuleSqlTest, CommandsAndWatches) {
  // The store's folder lives as long as the process: a repeated run starts
  // from an empty table, not from the rows an earlier run left.
  auto dropped = promise();
  module_.command(R"j({"kind":"execute","statement":{"sql":"DROP TABLE IF EXISTS m"}})j", dropped);
  EXPECT_THAT(dropped->wait(), StartsWith("text:{\"ok\":true"));
  auto created = promise();
  module_.command(R"j({"kind":"execute","statement":{"sql":"CREATE TABLE m(x INTEGER)"}})j", created);
  EXPECT_THAT(created->wait(), StartsWith("text:{\"ok\":true"));
  // The malformed command is answered before command returns. The promise is resolved with an
  // error envelope as text, not rejected.
  auto refused = promise();
  module_.command("{", refused);
  EXPECT_EQ(refused->wait(0ms),
            R"(text:{"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command JSON"}})");

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // The callback refers to this test's locals while module_ outlives them, so the watch has to be
  // ended before the test returns.
  auto callback = [&](std::string text) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(text));
    changed.notify_all();
  };
  const std::string id = module_.watch(R"({"sql":"SELECT count(*) AS n FROM m"})", callback);
  EXPECT_NE(id, "0");
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  // Returns the actual count rather than whether the wait succeeded, so an unexpected extra event
  // fails the comparison as well.
  auto wait_events = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return events.size() >= n; });
    return events.size();
  };
  // The first event arrives without any write: it is the query's result at the start, a count of
  // 0.
  ASSERT_EQ(wait_events(1), 1u);
  EXPECT_THAT(events[0], HasSubstr(R"("data":[{"n":{"type":"integer","value":"0"}}])"));

  // Needs no lock, because the refusal is delivered before watch returns its "0".
  std::vector<std::string> refusal;
  EXPECT_EQ(module_.watch("not json", [&](std::string text) { refusal.push_back(std::move(text)); }), "0");
  EXPECT_THAT(refusal, ElementsAre(R"({"ok":false,"error":{"code":"INVALID_ARGUMENT","message":"invalid command JSON"}})"));

  // None of these is an unsigned 64-bit decimal; the last is 2^64, one more than the largest
  // value. Had one of them ended the live watch, the insert below would not bring the second
  // event.
  for (const char* ignored : {"", "12a", "-1", "+1", " 1", "18446744073709551616"}) module_.unwatch(ignored);
  auto insert = promise();
  module_.command(R"j({"kind":"execute","statement":{"sql":"INSERT INTO m VALUES(1)"}})j", insert);
  EXPECT_THAT(insert->wait(), StartsWith("text:{\"ok\":true"));
  ASSERT_EQ(wait_events(2), 2u);
  // Digits with leading zeros name the same watch, however many there are.
  module_.unwatch(std::string(24 - id.size(), '0') + id);
  auto again = promise();
  // With the watch still alive, this insert would raise the count to 2 and deliver a third event.
  module_.command(R"j({"kind":"execute","statement":{"sql":"INSERT INTO m VALUES(2)"}})j", again);
  EXPECT_THAT(again->wait(), StartsWith("text:{\"ok\":true"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wait_events(3), 2u);
}

TEST_F(StorageModuleSqlTest, TeardownSilencesEverything) {
  // A module of its own, so that it can be destroyed in the middle of the test while the fixture's
  // module_ stays.
  auto module = std::make_unique<StorageModule>();
  std::atomic<int> events{0};
  const std::string id = module->watch(R"({"sql":"SELECT 1 AS one"})", [&](std::string) { ++events; });
  ASSERT_NE(id, "0");
  vx::testing::wait_until_within_limit([&] { return events.load() != 0; }, "`events.load() != 0`");
  ASSERT_EQ(events.load(), 1);
  module.reset();
  auto after = promise();
  // The SQL store belongs to the process, so another module must still get answers after the first
  // is gone.
  StorageModule other;
  other.command(R"j({"kind":"execute","statement":{"sql":"CREATE TABLE IF NOT EXISTS t2(x)"}})j", after);
  EXPECT_THAT(after->wait(), StartsWith("text:{\"ok\":true"));
  // Gives a stray delivery time to arrive before the count is compared.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.load(), 1);
}

// ---- The lifetime guard ----

TEST(CallbackLifetimeTest, ReleasesInOrderOnce) {
  std::vector<std::uint64_t> released;
  auto guard = std::make_shared<CallbackLifetime>([&](std::uint64_t id) { released.push_back(id); });
  // Registered as 7, 3, 12 and 3 again, the ids are released as 3, 7, 12: ascending, with the
  // duplicate released once.
  guard->registerId(7);
  guard->registerId(3);
  guard->registerId(12);
  guard->registerId(3);
  guard->invalidate();
  EXPECT_THAT(released, ElementsAre(3, 7, 12));
  guard->invalidate();
  EXPECT_EQ(released.size(), 3u);
  // After invalidation, unregistering still calls the release function, and a newly registered id
  // is released at once, so a watch created during teardown is not left running.
  guard->unregisterId(7);
  guard->registerId(9);
  EXPECT_THAT(released, ElementsAre(3, 7, 12, 7, 9));
  // An id that was not registered is passed to the release function too.
  guard->unregisterId(42);
  EXPECT_EQ(released.back(), 42u);
}

TEST(CallbackLifetimeTest, DropingTheLastReferenceReleases) {
  std::vector<std::uint64_t> released;
  {
    auto guard = std::make_shared<CallbackLifetime>([&](std::uint64_t id) { released.push_back(id); });
    guard->registerId(5);
  }
  // No invalidate call is made here: destroying the guard releases what is still registered.
  EXPECT_THAT(released, ElementsAre(5));
}

TEST(CallbackLifetimeTest, GuardedDelivery) {
  auto guard = makeCallbackLifetime();
  std::vector<std::string> seen;
  auto* context = new GuardedCallbackContext{guard, [&](std::string text) { seen.push_back(std::move(text)); }};
  // The length decides, not the terminator: 2 of the 3 characters arrive, as "ab". A length of
  // zero is delivered as an empty text.
  deliverGuardedText(context, "abc", 2);
  deliverGuardedText(context, "", 0);
  auto* throwing = new GuardedCallbackContext{guard, [](std::string) { throw std::runtime_error("target failed"); }};
  deliverGuardedText(throwing, "x", 1);  // swallowed
  guard->invalidate();
  deliverGuardedText(context, "late", 4);
  EXPECT_THAT(seen, ElementsAre("ab", ""));
  // The contexts outlive the test's own reference to the guard, and delivering through them must
  // still be harmless; they are released separately below.
  guard.reset();
  deliverGuardedText(context, "gone", 4);
  releaseGuardedContext(context);
  releaseGuardedContext(throwing);
  releaseGuardedContext(nullptr);
  EXPECT_EQ(seen.size(), 2u);
}

// A teardown that starts while a delivery runs waits for it, and no delivery starts after.
TEST(CallbackLifetimeTest, InvalidateWaitsForRunningDelivery) {
  auto guard = makeCallbackLifetime();
  // Two signals fix the order: "entered" shows that the delivery is inside the callback, and
  // "proceed" holds it there until the teardown has been started.
  std::promise<void> entered;
  std::promise<void> proceed;
  auto proceed_future = proceed.get_future().share();
  std::atomic<bool> finished{false};
  auto* context = new GuardedCallbackContext{guard, [&](std::string) {
                                               entered.set_value();
                                               vx::testing::wait_within_limit(proceed_future, "the go-ahead");
                                               finished = true;
                                             }};
  std::thread deliverer([&] { deliverGuardedText(context, "x", 1); });
  vx::testing::wait_within_limit(entered.get_future(), "the delivery's entry");
  std::thread invalidator([&] { guard->invalidate(); });
  // Gives the invalidating thread time to reach its wait while the delivery is still held.
  std::this_thread::sleep_for(20ms);
  proceed.set_value();
  vx::testing::join_within_limit(invalidator, "the invalidating thread");
  // Checked right after the invalidating thread has ended and before the deliverer is joined, so a
  // true value means that invalidate returned after the callback had finished.
  EXPECT_TRUE(finished.load());
  vx::testing::join_within_limit(deliverer, "the delivering thread");
  // Released after both threads have been joined, because the delivering thread uses the context
  // until it ends.
  releaseGuardedContext(context);
}

}  // namespace
}  // namespace vx::storage
