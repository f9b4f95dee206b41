// The export's collector thread: the prepared input serves one request,
// faults and requesters that gave up leave the thread serving, and the last
// sender gone ends it.
#include "helper/diagnostics_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "testing/peers/waits.h"

namespace vx::helper {
namespace {

using namespace std::chrono_literals;

struct Runner {
  explicit Runner(InstallCollection collect) {
    auto [s, r] = bundle::make_collector_queue();
    sender = std::move(s);
    busy = std::make_shared<std::atomic<bool>>(false);
    InstallCollectionInput input;
    input.identity.app_id = "app";
    thread = start_diagnostics_collector(std::move(r), busy, single_use_collection({}, std::move(input), collect)).value();
  }
  ~Runner() {
    sender = {};
    thread.join();
  }
  // Sends one request and waits for its answer.
  bundle::CollectorAnswer ask() {
    auto [reply, answer_end] = bundle::make_reply_channel();
    busy->store(true);
    EXPECT_TRUE(sender.send(bundle::CollectorRequest{std::move(reply), nullptr, nullptr}));
    std::optional<bundle::CollectorAnswer> answer;
    EXPECT_EQ(answer_end.wait_until(std::chrono::steady_clock::now() + 120s, answer), bundle::ReplyReceiver::Wait::kAnswer);
    return answer ? std::move(*answer) : bundle::bundle_error(bundle::ErrorCategory::kOther, "no answer");
  }
  bundle::CollectorQueueSender sender;
  bundle::CollectorBusyFlag busy;
  CollectorThread thread;
};

std::string code_of(const bundle::CollectorAnswer& answer) { return answer.ok() ? "ok" : answer.error().code; }

TEST(DiagnosticsCollector, TheInputServesOneRequestOnly) {
  std::atomic<int> calls{0};
  std::string thread_name;
  std::size_t stack = 0;
  Runner runner([&](const sources::SourceRegistry&, InstallCollectionInput input,
                    const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
    ++calls;
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    thread_name = name;
    pthread_attr_t attr;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    bundle::BundleInput out;
    out.identity = input.identity;
    return out;
  });
  auto first = runner.ask();
  ASSERT_TRUE(first.ok()) << first.error().code;
  EXPECT_EQ(first->identity.app_id, "app");
  auto second = runner.ask();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, "collector_reused");
  EXPECT_EQ(second.error().category, bundle::ErrorCategory::kOther);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(thread_name, "diag-collector");
  // At least what was asked: the C library may hand over a somewhat larger
  // stack it kept from a thread that ended earlier in the process.
  EXPECT_GE(stack, kCollectorStackBytes);
}

// The collector's stack is the smallest a thread that reads is given: a
// value nested as deep as the channel carries is read, written, copied,
// compared and dumped there (the JSON library's walks are recursive).
TEST(DiagnosticsCollector, AChannelDeepValueFitsTheCollectorsStack) {
  std::string text;
  for (std::size_t i = 0; i < json::kValueNestingLevels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += "1";
  for (std::size_t i = json::kValueNestingLevels; i-- > 0;) text += i % 2 ? "}" : "]";
  std::string outcome;
  Runner runner([&](const sources::SourceRegistry&, InstallCollectionInput input,
                    const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
    auto value = json::parse_json_document(text);
    if (!value.ok()) {
      outcome = value.error().message;
    } else {
      const nlohmann::ordered_json copy = *value;
      outcome = std::string(copy == *value ? "equal" : "differ") + (copy.dump() == text ? " dumped" : "") +
                (json::compact_json(copy) == text ? " written" : "");
    }
    bundle::BundleInput out;
    out.identity = input.identity;
    return out;
  });
  EXPECT_TRUE(runner.ask().ok());
  EXPECT_EQ(outcome, "equal dumped written");
  text.insert(0, "[");
  text += "]";
  auto deeper = json::parse_json_document(text);
  ASSERT_FALSE(deeper.ok());
  EXPECT_TRUE(deeper.error().message.starts_with("recursion limit exceeded: nesting deeper than 1024 levels at "))
      << deeper.error().message;
}

TEST(DiagnosticsCollector, AFaultIsAnsweredAndTheThreadGoesOn) {
  Runner runner([](const sources::SourceRegistry&, InstallCollectionInput,
                   const bundle::CollectorRequest&) -> bundle::CollectorAnswer { throw std::runtime_error("broken"); });
  auto first = runner.ask();
  EXPECT_EQ(code_of(first), "collector_panicked");
  EXPECT_EQ(first.error().category, bundle::ErrorCategory::kOther);
  // The input went with the fault.
  EXPECT_EQ(code_of(runner.ask()), "collector_reused");
}

TEST(DiagnosticsCollector, ACollectionErrorPassesUnchanged) {
  Runner runner([](const sources::SourceRegistry&, InstallCollectionInput,
                   const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
    return bundle::bundle_error(bundle::ErrorCategory::kInvalidData, "unsafe_source_file");
  });
  auto answer = runner.ask();
  EXPECT_EQ(code_of(answer), "unsafe_source_file");
  EXPECT_EQ(answer.error().category, bundle::ErrorCategory::kInvalidData);
}

TEST(DiagnosticsCollector, ARequesterThatGaveUpDoesNotStopTheThread) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Runner runner([&](const sources::SourceRegistry&, InstallCollectionInput,
                    const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
    entered.set_value();
    vx::testing::wait_within_limit(released, "the release");
    return bundle::BundleInput{};
  });
  {
    auto [reply, answer_end] = bundle::make_reply_channel();
    ASSERT_TRUE(runner.sender.send(bundle::CollectorRequest{std::move(reply), nullptr, nullptr}));
    vx::testing::wait_within_limit(entered.get_future(), "the collection's entry");
  }  // the requester is gone before the answer
  release.set_value();
  EXPECT_EQ(code_of(runner.ask()), "collector_reused");
}

TEST(DiagnosticsCollector, TheLastSenderGoneEndsTheThreadAfterTheRequestInHand) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto [sender, receiver] = bundle::make_collector_queue();
  auto thread = start_diagnostics_collector(
                    std::move(receiver), nullptr,
                    single_use_collection({}, {},
                                          [&](const sources::SourceRegistry&, InstallCollectionInput,
                                              const bundle::CollectorRequest&) -> bundle::CollectorAnswer {
                                            entered.set_value();
                                            vx::testing::wait_within_limit(released, "the release");
                                            return bundle::BundleInput{};
                                          }))
                    .value();
  auto [reply, answer_end] = bundle::make_reply_channel();
  ASSERT_TRUE(sender.send(bundle::CollectorRequest{std::move(reply), nullptr, nullptr}));
  vx::testing::wait_within_limit(entered.get_future(), "the collection's entry");
  sender = {};
  release.set_value();
  std::optional<bundle::CollectorAnswer> answer;
  EXPECT_EQ(answer_end.wait_until(std::chrono::steady_clock::now() + 120s, answer), bundle::ReplyReceiver::Wait::kAnswer);
  EXPECT_TRUE(answer && answer->ok());
  thread.join();  // returns: the loop has ended
  EXPECT_FALSE(thread.joinable());
}

}  // namespace
}  // namespace vx::helper
