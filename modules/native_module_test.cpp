/*
 * Checks promises, callbacks, argument readers, the module registry and method lookup with plain
 * recorders standing in for the receiving side. Promises are built over lambdas that append each
 * outcome to a vector, so the tests can count settlements as well as read them. Callbacks write to
 * a channel that logs its calls. Handlers are fetched from a module definition and called directly
 * on the test's thread, so results are compared without waiting. The registry tests also rely on a
 * module declared at namespace scope, which exists before the tests run.
 */
#include "modules/native_module.h"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "modules/module_registry.h"

namespace vx::modules {
namespace {

TEST(PromiseTest, SettlesOnceAndRejectsWithoutCodeAsUnspecified) {
  std::vector<Result<Json>> outcomes;
  Promise promise([&](Result<Json> outcome) { outcomes.push_back(std::move(outcome)); });
  // Both handles share one settled state: the reject through the copy wins, and later calls
  // through the original return false and deliver nothing.
  Promise copy = promise;
  EXPECT_TRUE(copy.reject("", "no code"));
  EXPECT_FALSE(promise.resolve(1));
  EXPECT_FALSE(promise.reject("E_X", "late"));
  EXPECT_TRUE(promise.settled());
  // An ASSERT, because the lines below index the vector and must not run when the entry is absent.
  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_FALSE(outcomes[0].ok());
  EXPECT_EQ(outcomes[0].error(), make_error("EUNSPECIFIED", "no code"));

  // Unlike an empty code passed to reject, which becomes EUNSPECIFIED, this route keeps the code
  // empty. The vector is shared with the promise above, so this outcome lands at index 1.
  Promise plain([&](Result<Json> outcome) { outcomes.push_back(std::move(outcome)); });
  EXPECT_TRUE(plain.reject_without_code("plain"));
  EXPECT_FALSE(plain.reject("E_X", "late"));
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_FALSE(outcomes[1].ok());
  EXPECT_EQ(outcomes[1].error(), make_error("", "plain"));

  // Empty texts take the host's defaults; a plain error keeps its own.
  Promise empty([&](Result<Json> outcome) { outcomes.push_back(std::move(outcome)); });
  EXPECT_TRUE(empty.reject("", ""));
  Promise plain_empty([&](Result<Json> outcome) { outcomes.push_back(std::move(outcome)); });
  EXPECT_TRUE(plain_empty.reject_without_code(""));
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[2].error(), make_error("EUNSPECIFIED", "Error not specified."));
  EXPECT_EQ(outcomes[3].error(), make_error("", ""));
}

// A settle that throws has handed nothing over: the promise stays open, so
// the failure path of its caller settles it, once; a module class's promise
// is then not rejected again when released.
TEST(PromiseTest, ASettleThatThrowsLeavesThePromiseToTheCallersFailure) {
  std::vector<std::string> delivered;
  bool fail_next = true;
  ModuleDefinition module{"M", {}, {Method::promise("p", 0, [](const Arguments&, Promise promise) {
                                      try {
                                        promise.resolve(Json("an answer its frame cannot hold"));
                                      } catch (const std::bad_alloc&) {
                                        // The exception came out of resolve itself. Had the
                                        // promise counted as settled by then, the reject below
                                        // would return false and the caller would never get an
                                        // answer.
                                        EXPECT_FALSE(promise.settled());
                                        EXPECT_TRUE(promise.reject("E_HELD", "answer not sent"));
                                      }
                                      EXPECT_FALSE(promise.resolve(2));
                                    })}};
  // Must come before the lookup below, since it changes the promise methods inside the module.
  reject_promises_when_released(module);
  std::get<PromiseHandler>(module.find("p")->handler)(Arguments(), Promise([&](Result<Json> outcome) {
    // The flag is cleared before the throw, so the first delivery fails and the reject made from
    // the handler's catch block gets through.
    if (std::exchange(fail_next, false)) throw std::bad_alloc();
    delivered.push_back(outcome.ok() ? outcome->dump() : outcome.error().code + " " + outcome.error().message);
  }));
  // The temporary promise is gone once the statement above ends, so a further rejection on release
  // would show here as a second entry.
  EXPECT_EQ(delivered, std::vector<std::string>{"E_HELD answer not sent"});
}

// A module class's promise that no one settles is rejected once its last
// copy goes; a TurboModule's (the default) stays pending, and a settled
// promise is never settled again on release.
TEST(PromiseTest, AReleasedUnsettledPromiseOfAModuleClassIsRejected) {
  struct Row {
    const char* name;
    bool module_class;
    bool settle_first;
    // An empty list means that nothing was delivered: the promise was left pending.
    std::vector<std::string> expected;  // "ok" or the rejection's code and message
  };
  const Row rows[] = {
      {"module class, dropped", true, false, {"EUNSPECIFIED Promise destroyed."}},
      {"module class, resolved", true, true, {"ok"}},
      {"turbo module, dropped", false, false, {}},
  };
  for (const auto& row : rows) {
    std::vector<std::string> outcomes;
    auto record = [&outcomes](const Result<Json>& outcome) {
      outcomes.push_back(outcome.ok() ? "ok" : outcome.error().code + " " + outcome.error().message);
    };
    // Both handles end with the handler. In the first row neither was settled, so the release
    // delivers the rejection; in the second, resolving through the copy is enough to stop it.
    ModuleDefinition module{"M", {}, {Method::promise("p", 0, [&](const Arguments&, Promise promise) {
                                        Promise kept = promise;  // copies share the promise
                                        if (row.settle_first) kept.resolve(1);
                                      })}};
    if (row.module_class) reject_promises_when_released(module);
    std::get<PromiseHandler>(module.find("p")->handler)(Arguments(), Promise(record));
    EXPECT_EQ(outcomes, row.expected) << row.name;
  }

  // Only promise methods change; the others keep their handlers.
  ModuleDefinition mixed{"M",
                         {},
                         {Method::sync("s", 0, [](const Arguments&) -> Result<Json> { return Json(1); }),
                          Method::checked_promise("c", [](const Arguments&, Promise) { return Status(); })}};
  reject_promises_when_released(mixed);
  EXPECT_TRUE(mixed.find("s")->is_sync());
  EXPECT_TRUE(mixed.find("c")->is_checked_promise());
}

// Logs calls instead of passing them on. The mutex covers the writes, but the tests read the
// vectors without it, which is sound as long as the calls come from the test's own thread.
struct RecordingChannel : Callback::Channel {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, Json>> invoked;
  std::vector<std::uint64_t> released;
  void invoke_callback(std::uint64_t id, Json arguments) override {
    std::lock_guard lock(mutex);
    invoked.emplace_back(id, std::move(arguments));
  }
  void release_callback(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    released.push_back(id);
  }
};

TEST(CallbackTest, InvokesUntilReleasedAndReleasesOnce) {
  auto channel = std::make_shared<RecordingChannel>();
  {
    Callback callback(channel, 7);
    Callback copy = callback;
    EXPECT_TRUE(callback.invoke(Json::array({1})));
    EXPECT_TRUE(copy.invoke("bare value"));  // wrapped into an argument list
    copy.release();
    EXPECT_FALSE(callback.invoke());
  }  // last copy gone: no second release
  // Two and not three: the invoke after the release was refused before it reached the channel.
  ASSERT_EQ(channel->invoked.size(), 2u);
  EXPECT_EQ(channel->invoked[1].second, Json::array({"bare value"}));
  EXPECT_EQ(channel->released, std::vector<std::uint64_t>{7});
}

TEST(CallbackTest, LastCopyGoingAwayReleasesAndAGoneChannelIsHarmless) {
  auto channel = std::make_shared<RecordingChannel>();
  { Callback callback(channel, 3); }
  EXPECT_EQ(channel->released, std::vector<std::uint64_t>{3});

  auto short_lived = std::make_shared<RecordingChannel>();
  Callback orphan(short_lived, 4);
  // Drops the last owner of the channel. A callback must not keep its channel alive, so the invoke
  // below finds none and returns false, and the callback's own end must cope with that too.
  short_lived.reset();
  EXPECT_FALSE(orphan.invoke());
}

TEST(ArgumentsTest, ReadersCheckTypesAndNameThePosition) {
  auto channel = std::make_shared<RecordingChannel>();
  // The second argument places callbacks by position: index 7 is null in the JSON but holds a
  // function, so it does not read as null.
  Arguments args(Json::parse(R"(["text", true, 2.5, 3.0, 9007199254740993, {"a":1}, [1], null, 4.5])"),
                 {{7, Callback(channel, 1)}});
  EXPECT_EQ(args.string(0).value(), "text");
  EXPECT_TRUE(args.boolean(1).value());
  EXPECT_EQ(args.number(2).value(), 2.5);
  EXPECT_EQ(args.integer(3).value(), 3);  // whole floats are integers to JavaScript
  // This is 2^53 + 1, which a double cannot hold, so a reader going through floating point would
  // give a different number.
  EXPECT_EQ(args.integer(4).value(), 9007199254740993);
  EXPECT_EQ(args.object(5).value()["a"], 1);
  EXPECT_EQ(args.array(6).value().size(), 1u);
  EXPECT_TRUE(args.callback(7).ok());
  EXPECT_FALSE(args.is_null(7));

  // Generic because the readers return different result types. A read that wrongly succeeds
  // becomes a default Error and fails the comparison below.
  auto error_of = [](const auto& result) { return result.ok() ? Error{} : result.error(); };
  // Index 20 lies past the nine arguments and gives the same kind of error as a wrong type. Index
  // 8 holds 4.5, which is refused as an integer where 3.0 was accepted.
  const std::pair<Error, std::string> cases[] = {
      {error_of(args.string(1)), "argument 1 must be a string"},
      {error_of(args.integer(8)), "argument 8 must be an integer"},
      {error_of(args.boolean(20)), "argument 20 must be a boolean"},
      {error_of(args.callback(0)), "argument 0 must be a function"},
      {error_of(args.object(6)), "argument 6 must be an object"},
      {error_of(args.array(5)), "argument 5 must be an array"},
      {error_of(args.number(0)), "argument 0 must be a number"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error, message.empty() ? Error{} : make_error("E_ARGUMENT_TYPE", message)) << message;
  }
}

TEST(ArgumentsTest, TextOrEmptyReadsOnlyATextAndNothingElse) {
  auto channel = std::make_shared<RecordingChannel>();
  Arguments args(Json::parse(R"(["text", "", 1, true, null, {"a":"b"}, ["c"], null])"), {{7, Callback(channel, 1)}});
  // Index 1 is a real empty text and index 8 is past the end, yet both give an empty string, so
  // callers cannot tell the two apart.
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "text"}, {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}, {6, ""}, {7, ""}, {8, ""},
  };
  for (const auto& [index, text] : cases) EXPECT_EQ(args.text_or_empty(index), text) << "argument " << index;
}

// The constant tells which registration a module came from. Both lambdas hold it by value, because
// they are called after the function that made them has returned.
ModuleFactory named(std::string constant) {
  return [constant](const ModuleContext&) {
    return ModuleDefinition{"M", [constant] { return Json{{"from", constant}}; }, {}};
  };
}

TEST(ModuleRegistryTest, ProvidersRunInOrderAndARepeatedNameKeepsItsPlace) {
  ModuleRegistry registry;
  registry.add_packages({
      [](PackageBuilder& b) { b.add_module("First", named("first")); },
      [](PackageBuilder& b) {
        b.add_module("Second", named("second"));
        b.add_view_component({"Indicator", {{"color", "color"}}});
      },
      [](PackageBuilder& b) { b.add_module("First", named("again")); },
  });
  ASSERT_EQ(registry.modules().size(), 2u);
  EXPECT_EQ(registry.modules()[0].name, "First");
  EXPECT_EQ(registry.modules()[1].name, "Second");
  // The third provider replaced the factory of "First", while the entry stayed at index 0 ahead of
  // "Second".
  EXPECT_EQ(registry.find_module("First")->factory(ModuleContext{}).constants()["from"], "again");
  ASSERT_NE(registry.find_view_component("Indicator"), nullptr);
  EXPECT_EQ(registry.find_view_component("Indicator")->props[0].type, "color");
  EXPECT_EQ(registry.find_module("Missing"), nullptr);
}

// Constructing this object is what declares the module; the test below never names the variable.
const AttributedModule kDeclared{"DeclaredForTest", named("declared")};

TEST(ModuleRegistryTest, AttributedModulesAreAddedByEveryProviderThatAsks) {
  ModuleRegistry registry;
  registry.add_packages({attributed_modules_provider(), attributed_modules_provider()});
  ASSERT_NE(registry.find_module("DeclaredForTest"), nullptr);
  // Both providers add the same name, which leaves one entry. Another attributed module linked
  // into this test program would raise the count.
  EXPECT_EQ(registry.modules().size(), 1u);
}

TEST(ModuleDefinitionTest, FindsMethodsByNameAndKind) {
  ModuleDefinition module{"M",
                          {},
                          {Method::promise("p", 1, [](const Arguments&, Promise) {}),
                           Method::sync("s", std::nullopt, [](const Arguments&) -> Result<Json> { return Json(1); }),
                           Method::fire("f", 0, [](const Arguments&) {})}};
  ASSERT_NE(module.find("p"), nullptr);
  EXPECT_TRUE(module.find("p")->is_promise());
  EXPECT_TRUE(module.find("s")->is_sync());
  // A fire method is neither of the other two kinds, so code that branches on kind needs a case
  // for it.
  EXPECT_FALSE(module.find("f")->is_promise() || module.find("f")->is_sync());
  // An unknown name gives a null pointer, so a lookup has to be checked before it is used.
  EXPECT_EQ(module.find("x"), nullptr);
}

}  // namespace
}  // namespace vx::modules
