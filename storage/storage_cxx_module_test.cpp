// "StorageCxx" through the module host's types: the registry finds it by
// name, its methods take the host's arguments, promises and callbacks.

#include "storage/storage_cxx_module.h"

#include <condition_variable>
#include <future>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/storage_module.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::storage {
namespace {

using namespace std::chrono_literals;
using modules::Arguments;
using modules::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plays the host's end of a callback and records what arrives. Invocations can come from a thread
// other than the test's, so the mutex guards the list and the counter. The callback id is ignored,
// so each watch in these tests gets its own Events.
struct Events : modules::Callback::Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> invoked;
  int released = 0;
  void invoke_callback(std::uint64_t, Json arguments) override {
    std::lock_guard lock(mutex);
    invoked.push_back(std::move(arguments));
    changed.notify_all();
  }
  void release_callback(std::uint64_t) override {
    std::lock_guard lock(mutex);
    ++released;
  }
  // Returns the number of invocations seen, which may exceed count, or fall short of it when the
  // limit passes; the caller has to compare it.
  std::size_t wait(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return invoked.size() >= count; });
    return invoked.size();
  }
};

// Builds a new definition for each test through the registry and calls its handlers directly. The
// Json array given to call or sync is the argument list, one element per position.
class StorageCxxModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, so one data folder serves the tests run in this process, while dir_ gives each test
    // a new key-value folder. Keys start empty, but SQL tables can outlast their test.
    static vx::testing::TempDir local("storage-cxx-local");
    ::setenv("XDG_DATA_HOME", local.path().c_str(), 1);
    set_explicit_app_id(std::nullopt);
    set_key_value_folder_override(dir_.path().string());
    reset_key_value_ready_for_testing();
    modules::ModuleRegistry registry;
    registry.add_packages({storage_package_provider()});
    const auto* registration = registry.find_module("StorageCxx");
    ASSERT_NE(registration, nullptr);
    definition_ = std::make_unique<modules::ModuleDefinition>(registration->factory(modules::ModuleContext{}));
  }

  // Calls a promise method and waits for its settlement.
  Result<Json> call(std::string_view method, Json arguments, std::map<std::size_t, modules::Callback> callbacks = {}) {
    const auto* found = definition_->find(method);
    EXPECT_NE(found, nullptr) << method;
    if (found == nullptr) return make_error("missing", std::string(method));
    EXPECT_TRUE(found->is_promise());
    // Shared with the settlement lambda, since a settlement may arrive after the limit below has
    // passed and this frame is gone. A second settlement would throw from set_value.
    auto outcome = std::make_shared<std::promise<Result<Json>>>();
    auto future = outcome->get_future();
    std::get<modules::PromiseHandler>(found->handler)(
        Arguments(std::move(arguments), std::move(callbacks)),
        modules::Promise([outcome](Result<Json> result) { outcome->set_value(std::move(result)); }));
    if (future.wait_for(120s) != std::future_status::ready) return make_error("timeout", std::string(method));
    return vx::testing::get_within_limit(future, "the call's settlement");
  }

  Result<Json> sync(std::string_view method, Json arguments, std::map<std::size_t, modules::Callback> callbacks = {}) {
    const auto* found = definition_->find(method);
    EXPECT_TRUE(found != nullptr && found->is_sync()) << method;
    return std::get<modules::SyncHandler>(found->handler)(Arguments(std::move(arguments), std::move(callbacks)));
  }

  vx::testing::TempDir dir_{"storage-cxx"};
  std::unique_ptr<modules::ModuleDefinition> definition_;
};

TEST_F(StorageCxxModuleTest, MethodTable) {
  std::vector<std::string> names;
  for (const auto& method : definition_->methods) names.push_back(method.name);
  EXPECT_THAT(names, ::testing::ElementsAre("getItem", "setItem", "addToStringSet", "removeItem", "clear", "getAllKeys",
                                            "multiGet", "multiSet", "multiRemove", "mutate", "migrateFromAsyncStorage",
                                            "command", "watch", "unwatch"));
}

TEST_F(StorageCxxModuleTest, KeyValueThroughTheHost) {
  EXPECT_EQ(call("setItem", Json::array({"k", "v"})).value(), Json(nullptr));
  EXPECT_EQ(call("getItem", Json::array({"k"})).value(), Json("v"));
  // The outermost array is the argument list, the next holds the pairs. Json::array is spelled out
  // at each level because nlohmann's plain braces turn a list of string-led pairs into an object.
  EXPECT_EQ(call("multiSet", Json::array({Json::array({Json::array({"a", "1"}), Json::array({"b", "2"})})})).value(),
            Json(nullptr));
  EXPECT_EQ(call("multiGet", Json::array({Json::array({"a", "zz"})})).value(),
            Json::parse(R"([["a","1"],["zz",null]])"));
  // Keys come back in the order they were set, and asking multiGet for the absent zz has not added
  // it.
  EXPECT_EQ(call("getAllKeys", Json::array()).value(), Json::parse(R"(["k","a","b"])"));
  // The argument is a proper array but its pair is one element short, so the entry rejects it
  // without a code. The 5 below is the wrong kind of argument and keeps that error's code.
  auto refused = call("multiSet", Json::array({Json::array({Json::array({"only key"})})}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "EUNSPECIFIED");
  auto wrong_type = call("getItem", Json::array({5}));
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error().code, modules::kArgumentType);
}

// An array argument reaches the entry as the script's JSON.stringify wrote
// it, so a fault's position is the one in the script's text.
TEST_F(StorageCxxModuleTest, ArrayArgumentsKeepTheScriptsText) {
  struct Case {
    std::string method;
    std::string stringified;  // JSON.stringify of the script's argument
    std::string rejection;
  };
  // The columns show which spelling the entry read. In [0.000001] the number fills columns 2 to 9,
  // so the fault stands at 9; written as 1e-06 it would end at 6. In the last case 21 digits start
  // at column 3 and end at 23. The message's own rendering of the number can differ from the
  // script's, as 0.0000001 for 1e-7 does.
  const Case cases[] = {
      {"multiGet", "[0.000001]",
       "keys JSON invalid: invalid type: floating point `0.000001`, expected a string at line 1 column 9"},
      {"multiRemove", R"(["a",1e-7])",
       "keys JSON invalid: invalid type: floating point `0.0000001`, expected a string at line 1 column 9"},
      {"multiSet", "[[100000000000000000000]]",
       "pairs JSON invalid: invalid type: floating point `100000000000000000000.0`, expected a string at line 1 column 23"},
  };
  for (const auto& c : cases) {
    auto refused = call(c.method, Json::array({Json::parse(c.stringified)}));
    ASSERT_FALSE(refused.ok()) << c.stringified;
    EXPECT_EQ(refused.error().message, c.rejection) << c.stringified;
  }
}

TEST_F(StorageCxxModuleTest, CommandsAndWatchesThroughTheHost) {
  // The raw string needs the delimiter j because the SQL's closing parenthesis is followed by a
  // quote, which would end a plain raw string early.
  auto created = call("command", Json::array({R"j({"kind":"execute","statement":{"sql":"CREATE TABLE IF NOT EXISTS h(x)"}})j"}));
  ASSERT_TRUE(created.ok());
  EXPECT_THAT(created.value().get<std::string>(), StartsWith(R"({"ok":true)"));
  auto failed = call("command", Json::array({"[]"}));
  ASSERT_TRUE(failed.ok());  // the store's own failures resolve
  EXPECT_THAT(failed.value().get<std::string>(), HasSubstr("invalid command JSON"));

  auto events = std::make_shared<Events>();
  // The null keeps position 1 filled in the list, while the callback itself travels in the map
  // under the same index.
  auto id = sync("watch", Json::array({R"({"sql":"SELECT count(*) AS n FROM h"})", nullptr}),
                 {{1, modules::Callback(events, 11)}});
  ASSERT_TRUE(id.ok());
  EXPECT_NE(id.value(), Json("0"));
  // The first event is the query's current result and needs no write. Waiting for it here lets the
  // second event be put down to the insert.
  ASSERT_EQ(events->wait(1), 1u);
  EXPECT_THAT(events->invoked[0][0].get<std::string>(), HasSubstr(R"("data":[{"n":)"));
  ASSERT_TRUE(call("command", Json::array({R"j({"kind":"execute","statement":{"sql":"INSERT INTO h VALUES(1)"}})j"})).ok());
  ASSERT_EQ(events->wait(2), 2u);
  EXPECT_TRUE(sync("unwatch", Json::array({id.value()})).ok());
  ASSERT_TRUE(call("command", Json::array({R"j({"kind":"execute","statement":{"sql":"INSERT INTO h VALUES(2)"}})j"})).ok());
  std::this_thread::sleep_for(50ms);
  // No third event is due, so this wait runs to its limit and returns 2.
  EXPECT_EQ(events->wait(3), 2u);

  // Dropping the instance ends its remaining watches.
  auto later = std::make_shared<Events>();
  ASSERT_TRUE(sync("watch", Json::array({R"({"sql":"SELECT 1 AS one"})", nullptr}), {{1, modules::Callback(later, 12)}}).ok());
  ASSERT_EQ(later->wait(1), 1u);
  // The module's remaining owner goes with the definition. The check follows without a wait, so
  // the callback must have been released by the time reset returns.
  definition_.reset();
  EXPECT_EQ(later->released, 1);
}

// A query's answer that cannot be made or handed over for want of memory,
// at each block sized by its 1 MiB cell failing in turn on the store's
// thread: every command settles, with the store's fault where the answer
// could not be had (before, a failure past the rows dropped the answer and
// the promise waited for good). Failures stop where the promise settles:
// what the host then sends is the channel's.
TEST_F(StorageCxxModuleTest, ACommandSettlesWhereverItsAnswerRunsOutOfMemory) {
  ASSERT_TRUE(call("command", Json::array({R"j({"kind":"execute","statement":{"sql":"CREATE TABLE big(x)"}})j"})).ok());
  // hex writes two characters per byte, so 524288 zero bytes become a cell of 1048576 characters,
  // the 1u << 20 given to the allocation faults below.
  ASSERT_TRUE(call("command", Json::array({R"j({"kind":"execute","statement":{"sql":"INSERT INTO big VALUES(hex(zeroblob(524288)))"}})j"}))
                  .ok());
  const auto* command = definition_->find("command");
  ASSERT_NE(command, nullptr);
  auto query = [&] {
    // The fixture's call is not used because the failures have to be switched off inside the
    // settlement, before set_value passes the result on.
    auto settled = std::make_shared<std::promise<Result<Json>>>();
    auto future = settled->get_future();
    std::get<modules::PromiseHandler>(command->handler)(
        Arguments(Json::array({R"j({"kind":"query","statement":{"sql":"SELECT x FROM big"}})j"}), {}),
        modules::Promise([settled](Result<Json> result) {
          vx::testing::allocate_as_usual_on_named_threads();
          settled->set_value(std::move(result));
        }));
    return vx::testing::get_within_limit(future, "the query's settlement");
  };
  std::map<std::string, int> outcomes;
  const std::size_t reached = vx::testing::fail_each_allocation_of("sqlite-storage", 1u << 20, [&] {
    auto outcome = query();
    ASSERT_TRUE(outcome.ok()) << "the store's own failures resolve";
    const Json answer = Json::parse(outcome.value().get<std::string>());
    ++outcomes[answer["ok"] == true ? "ok" : answer["error"]["message"].get<std::string>()];
  });
  EXPECT_GT(reached, 1u);
  // Exactly one run may answer ok, so a failed allocation that still produced an ok answer would
  // show up as a second one.
  EXPECT_EQ(outcomes["ok"], 1) << Json(outcomes).dump();
  EXPECT_GT(outcomes["native panic"], 0) << Json(outcomes).dump();
}

}  // namespace
}  // namespace vx::storage
