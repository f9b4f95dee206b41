#include "api/client/common_params.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "testing/peers/waits.h"

namespace vx::api::client {
namespace {

using Json = nlohmann::ordered_json;

TEST(CommonParams, OperationsKeepMemberOrder) {
  CommonParamsStore store;
  EXPECT_EQ(store.snapshot().error().code, "common_params_not_initialized");
  EXPECT_EQ(store.snapshot().error().message, "Common parameters have not been initialized");
  EXPECT_EQ(store.set(Json{{"a", 1}}, false).error().code, "common_params_not_initialized");
  EXPECT_EQ(store.unset({"a"}, false).error().code, "common_params_not_initialized");

  ASSERT_TRUE(store.initialize(Json{{"a", 0}, {"b", 2}}).ok());
  ASSERT_TRUE(store.set(Json{{"a", 1}}, false).ok());
  EXPECT_EQ(store.params()->dump(), R"({"a":1,"b":2})");
  ASSERT_TRUE(store.set(Json{{"c", 3}}, false).ok());
  ASSERT_TRUE(store.unset({"a", "missing"}, false).ok());
  EXPECT_EQ(store.params()->dump(), R"({"c":3,"b":2})");  // the last member fills the gap
  ASSERT_TRUE(store.unset({"b"}, false).ok());
  EXPECT_EQ(store.params()->dump(), R"({"c":3})");
  ASSERT_TRUE(store.reset().ok());
  EXPECT_FALSE(store.params());
  EXPECT_FALSE(store.snapshot().ok());
}

TEST(CommonParams, GenerationsCancelGrantsAndLinks) {
  CommonParamsStore store;
  ASSERT_TRUE(store.initialize(Json{{"a", 1}}).ok());
  const Uuid first = store.generation();
  auto grant = store.snapshot().value();
  auto other = store.snapshot().value();
  EXPECT_EQ(grant.generation, first);
  EXPECT_EQ(grant.params->dump(), R"({"a":1})");

  // A change without cancel-in-flight keeps the generation and the grants.
  ASSERT_TRUE(store.set(Json{{"a", 2}}, false).ok());
  EXPECT_EQ(store.generation(), first);
  EXPECT_FALSE(grant.token.is_cancelled());
  EXPECT_EQ(grant.params->dump(), R"({"a":1})");  // a snapshot never sees a later change

  // Cancelling one grant leaves the generation and the other grant alone.
  grant.token.cancel();
  EXPECT_FALSE(other.token.is_cancelled());

  async::CancellationToken request;
  auto lease = store.take_lease(request).value();
  EXPECT_EQ(store.live_links(), 1u);
  EXPECT_FALSE(request.is_cancelled());

  ASSERT_TRUE(store.set(Json{{"a", 3}}, true).ok());
  EXPECT_NE(store.generation(), first);
  EXPECT_TRUE(other.token.is_cancelled());
  EXPECT_TRUE(request.is_cancelled());  // the link followed its generation
  auto after = store.snapshot().value();
  EXPECT_FALSE(after.token.is_cancelled());

  lease = {};
  EXPECT_EQ(store.live_links(), 0u);
  async::CancellationToken later;
  auto held = store.take_lease(later).value();
  ASSERT_TRUE(store.initialize(Json::object()).ok());  // initialize always starts a generation
  EXPECT_TRUE(later.is_cancelled());
  EXPECT_TRUE(after.token.is_cancelled());
}

TEST(CommonParams, FailedOperationChangesNothing) {
  CommonParamsStore store;
  const Uuid generation = store.generation();
  EXPECT_FALSE(store.set(Json{{"a", 1}}, true).ok());
  EXPECT_EQ(store.generation(), generation);
  EXPECT_FALSE(store.params());
}

// A change that needs a new generation fails, changing nothing, when the
// random source cannot give the generation its id; one that keeps the
// generation goes through.
TEST(CommonParams, ANewGenerationWithoutARandomIdFailsTheChange) {
  CommonParamsStore store;
  ASSERT_TRUE(store.initialize(Json{{"a", 1}}).ok());
  const Uuid generation = store.generation();
  auto grant = store.snapshot().value();
  set_random_source([](std::size_t) -> Result<std::string> { return make_error("random_unavailable", "no entropy"); });
  const auto initialized = store.initialize(Json{{"b", 2}});
  const auto reset = store.reset();
  const auto cancelling = store.set(Json{{"c", 3}}, true);
  const auto kept = store.set(Json{{"d", 4}}, false);
  set_random_source(nullptr);
  for (const Status* failed : {&initialized, &reset, &cancelling}) {
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error().message, "no entropy");
  }
  EXPECT_TRUE(kept.ok());
  EXPECT_EQ(store.generation(), generation);
  EXPECT_FALSE(grant.token.is_cancelled());
  EXPECT_EQ(store.params()->dump(), R"({"a":1,"d":4})");
}

TEST(CommonParams, EveryChangeIsPublished) {
  CommonParamsStore store;
  auto subscriber = store.subscribe();
  EXPECT_FALSE(subscriber.current());
  ASSERT_TRUE(store.initialize(Json{{"a", 1}}).ok());
  auto first = subscriber.current().value();
  EXPECT_EQ(first.params->dump(), R"({"a":1})");
  ASSERT_TRUE(first.token);
  EXPECT_EQ(first.generation, store.generation());
  ASSERT_TRUE(store.set(Json{{"b", 1}}, false).ok());
  EXPECT_EQ(subscriber.current()->params->dump(), R"({"a":1,"b":1})");
  EXPECT_FALSE(first.token->is_cancelled());
  ASSERT_TRUE(store.reset().ok());
  auto last = subscriber.current().value();
  EXPECT_FALSE(last.params);
  EXPECT_FALSE(last.token);
  EXPECT_TRUE(first.token->is_cancelled());
}

TEST(CommonParams, PoisonedLockConstants) {
  EXPECT_EQ(poisoned_lock_message().size(), 38u);
  EXPECT_EQ(poisoned_lock_error().code, kPoisonedLockCode);
}

TEST(CommonParams, ConcurrentChangesAndLeases) {
  CommonParamsStore store;
  ASSERT_TRUE(store.initialize(Json{{"n", 0}}).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 200; ++i) {
        async::CancellationToken token;
        auto lease = store.take_lease(token);
        ASSERT_TRUE(lease.ok());
        ASSERT_TRUE(store.set(Json{{"t" + std::to_string(t), i}}, i % 2 == 0).ok());
        if (i % 2 == 0) {
          EXPECT_TRUE(token.is_cancelled());
        }
      }
    });
  }
  for (auto& thread : threads) vx::testing::join_within_limit(thread, "the lease takers");
  EXPECT_EQ(store.params()->size(), 5u);
  EXPECT_EQ(store.live_links(), 0u);
}

}  // namespace
}  // namespace vx::api::client
