// Order polling: the registry's ids, deadlines and live checks, the decision
// for one finished query, and poll tasks driven through their commands from
// "poll_open" to a confirmation, a time-out, a stop and a cancel.

#include <gtest/gtest.h>

#include <limits>

#include "account/internal/purchase_poll.h"
#include "account/purchase_test_support.h"

namespace vx::account {
namespace {

using testing::run;
using testing::run_json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A time far from every other test's, so tests that share the process's
// registry do not see each other's tasks as recent. The registry's clock is
// the last step's time, which another test may have left anywhere (at the
// largest time, a task opened then is already past its lingering), so a step
// of no task sets it first.
std::uint64_t fresh_time() {
  static std::uint64_t base = 1'000'000'000'000;
  base += 100 * kPollLingerMs;
  run({{"command", "poll_task"}, {"taskId", "no such task"}, {"now", base}, {"event", {{"type", "tick"}}}});
  return base;
}

TEST(PurchasePollTest, RequestIdsAndDeadlines) {
  PollTaskRegistry registry;
  PollTask first, second;
  PollRequest request;
  ASSERT_TRUE(begin_poll_request(registry, first, PollSource::kPoll, 1000, request).ok());
  EXPECT_EQ(request.id, "1");
  EXPECT_EQ(first.request_deadline, 16000u);
  ASSERT_TRUE(begin_poll_request(registry, second, PollSource::kManual, 1000, request).ok());
  EXPECT_EQ(request.id, "2");
  EXPECT_EQ(request.source, PollSource::kManual);
  EXPECT_EQ(second.request_id, "2");

  second.task_deadline = 5000;
  ASSERT_TRUE(begin_poll_request(registry, second, PollSource::kPoll, 1000, request).ok());
  EXPECT_EQ(second.request_deadline, 5000u);
  ASSERT_TRUE(begin_poll_request(registry, first, PollSource::kPoll, kMax - 10, request).ok());
  EXPECT_EQ(first.request_deadline, kMax);

  registry.next_poll_id = kMax;
  auto exhausted = begin_poll_request(registry, first, PollSource::kPoll, 1, request);
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().message, "poll IDs exhausted");
  EXPECT_EQ(exhausted.error().kind, FaultKind::kInternal);
}

TEST(PurchasePollTest, LiveChecksPairsAndInsertion) {
  PollTaskRegistry registry;
  EXPECT_FALSE(has_live_poll_request(registry, "a", "o", 0, true));
  PollTask task;
  task.account_id = "a";
  task.order_no = "o";
  task.request_id = "9";
  task.request_deadline = 100;
  insert_poll_task(registry, "t", task);
  const std::vector<std::tuple<std::string, std::string, std::uint64_t, bool, bool>> cases = {
      {"a", "o", 99, false, true},
      {"a", "o", 100, false, false},
      {"A", "o", 99, false, false},
      {"a", " o", 99, false, false},
  };
  for (const auto& [account, order, now, count, live] : cases) {
    EXPECT_EQ(has_live_poll_request(registry, account, order, now, count), live) << account << order << now;
  }
  PollTask waiting;
  waiting.account_id = "b";
  waiting.order_no = "o";
  waiting.task_deadline = 500;
  insert_poll_task(registry, "u", waiting);
  EXPECT_FALSE(has_live_poll_request(registry, "b", "o", 10, false));
  EXPECT_TRUE(has_live_poll_request(registry, "b", "o", 10, true));
  EXPECT_FALSE(has_live_poll_request(registry, "b", "o", 500, true));

  EXPECT_FALSE(mark_poll_pair(registry, "a", "o"));
  EXPECT_TRUE(mark_poll_pair(registry, "a", "o"));
  auto previous = insert_poll_task(registry, "t", waiting);
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->account_id, "a");
  EXPECT_EQ(registry.tasks.size(), 2u);
}

TEST(PurchasePollTest, DecisionForOneFinishedQuery) {
  using S = PollSource;
  using A = PollAction;
  struct Case {
    PollDecisionInput input;
    A action;
  };
  const std::vector<Case> cases = {
      {{true, false, true, "", S::kPoll, false, false}, A::kStopSilent},
      {{true, false, false, "", S::kManual, true, true}, A::kConfirm},
      {{true, false, false, "", S::kManual, true, false}, A::kStopSilent},
      {{true, false, false, "", S::kPoll, true, true}, A::kStopSilent},
      {{false, false, false, "", S::kManual, true, true}, A::kKeep},
      {{false, true, false, "terminal", S::kPoll, false, false}, A::kTerminal},
      {{false, true, false, "terminal", S::kManual, false, false}, A::kTerminal},
      {{false, true, false, "找不到订单", S::kRecover, false, false}, A::kTerminal},
      {{false, true, false, "Terminal", S::kPoll, false, false}, A::kContinue},
      {{false, true, false, "terminal ", S::kManual, false, false}, A::kTerminal},
      {{false, false, false, "terminal", S::kPoll, false, false}, A::kContinue},
      {{false, false, false, "", S::kManual, false, false}, A::kKeep},
      {{false, false, false, "", S::kRecover, false, false}, A::kTerminal},
      {{true, false, false, "", S::kRecover, false, false}, A::kConfirm},
  };
  for (const auto& c : cases) {
    const PollDecision decision = decide_poll_action(c.input);
    EXPECT_EQ(decision.action, c.action) << c.input.message << " " << static_cast<int>(c.input.source);
  }
  EXPECT_EQ(decide_poll_action({true, false, true, "", S::kPoll, false, false}).outcome, "confirmed");
  const Json answer = run({{"command", "poll_decision"}, {"success", false}, {"business", true}, {"source", "manual"},
                           {"message", "找不到订单"}});
  EXPECT_EQ(answer["action"], "terminal");
  EXPECT_EQ(answer["outcome"], "terminal");
}

// One task driven through "poll_task".
class Task {
 public:
  Task(const std::string& account, const std::string& order) {
    id_ = run({{"command", "poll_open"}, {"accountId", account}, {"orderNo", order}})["poll"]["taskId"].get<std::string>();
  }
  Json step(std::uint64_t now, Json event) {
    return run({{"command", "poll_task"}, {"taskId", id_}, {"now", now}, {"event", std::move(event)}})["poll"];
  }
  Json complete(std::uint64_t now, const Json& status, bool success, bool business = false, std::string message = "",
                bool cancelled = false) {
    return step(now, {{"type", "complete"},
                      {"requestId", status["request"]["id"]},
                      {"success", success},
                      {"business", business},
                      {"cancelled", cancelled},
                      {"message", message}});
  }
  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

Json event(const char* type) { return {{"type", type}}; }

TEST(PurchasePollTest, FromOpenToConfirm) {
  const std::uint64_t t = fresh_time();
  Task task("confirm-account", "confirm-order");
  EXPECT_EQ(Task("confirm-account", "confirm-order").id(), task.id()) << "a task not yet started is answered again";

  Json status = task.step(t, event("start"));
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["closed"], false);
  EXPECT_EQ(status["request"]["source"], "poll");
  EXPECT_EQ(status["wakeAfterMs"], kPollRequestTimeoutMs);
  EXPECT_EQ(Task("confirm-account", "confirm-order").id(), task.id()) << "a live task is answered again";

  Json next = task.complete(t + 200, status, false);
  EXPECT_EQ(next["completion"], Json::parse(R"({"source":"poll","action":"continue"})"));
  EXPECT_EQ(next["wakeAfterMs"], kPollIntervalMs);
  EXPECT_FALSE(next.contains("request"));
  EXPECT_EQ(task.step(t + 1000, event("tick"))["wakeAfterMs"], kPollIntervalMs - 800);
  EXPECT_FALSE(task.complete(t + 1100, status, true).contains("completion")) << "an answered request is not taken twice";

  const Json again = task.step(t + 200 + kPollIntervalMs, event("tick"));
  ASSERT_TRUE(again.contains("request"));
  EXPECT_NE(again["request"]["id"], status["request"]["id"]);
  const Json done = task.complete(t + 4000, again, true);
  EXPECT_EQ(done, Json::parse(R"({"active":false,"closed":true,"completion":{"source":"poll","action":"confirm"},)"
                              R"("report":true})"));
  EXPECT_EQ(task.step(t + 5000, event("tick")), Json::parse(R"({"active":false,"closed":true})"));
  EXPECT_NE(Task("confirm-account", "confirm-order").id(), task.id()) << "a closed task is not reopened";
}

TEST(PurchasePollTest, ATaskTimesOutAtTheEndOfItsWindow) {
  const std::uint64_t t = fresh_time();
  Task task("timeout-account", "timeout-order");
  Json status = task.step(t, event("start"));
  // A request that never comes back is asked again once its 15 s are over.
  const Json retried = task.step(t + kPollRequestTimeoutMs, event("tick"));
  ASSERT_TRUE(retried.contains("request"));
  EXPECT_NE(retried["request"]["id"], status["request"]["id"]);
  EXPECT_FALSE(task.complete(t + kPollRequestTimeoutMs + 1, status, true).contains("completion"))
      << "the answer to a replaced request is stale";
  const Json near = task.complete(t + kPollWindowMs - 1000, retried, false);
  EXPECT_EQ(near["wakeAfterMs"], 1000u);
  const Json over = task.step(t + kPollWindowMs, event("tick"));
  EXPECT_EQ(over, Json::parse(R"({"active":false,"closed":true,"timedOut":true,)"
                              R"("completion":{"source":"poll","action":"timeout"}})"));
}

TEST(PurchasePollTest, StopsManualChecksCancelsAndRecoveries) {
  const std::uint64_t t = fresh_time();
  {
    Task task("stop-account", "stop-order");
    const Json started = task.step(t, event("start"));
    const Json stopped = task.step(t + 10, event("stop"));
    EXPECT_EQ(stopped["active"], false);
    EXPECT_EQ(stopped["closed"], false);
    // The open poll's answer after the stop ends the task without a word.
    EXPECT_EQ(task.complete(t + 20, started, true)["completion"]["action"], "stop_silent");
  }
  {
    Task task("manual-account", "manual-order");
    task.step(t, event("start"));
    task.step(t + 10, event("stop"));
    const Json manual = task.step(t + 20, event("manual"));
    EXPECT_EQ(manual["request"]["source"], "manual");
    const Json kept = task.complete(t + 30, manual, false);
    EXPECT_EQ(kept["completion"], Json::parse(R"({"source":"manual","action":"keep"})"));
    EXPECT_EQ(kept["closed"], false);
    const Json again = task.step(t + 40, event("manual"));
    EXPECT_EQ(task.complete(t + 50, again, true)["completion"]["action"], "confirm");
  }
  {
    Task task("cancel-account", "cancel-order");
    const Json started = task.step(t, event("start"));
    const Json cancelled = task.complete(t + 5, started, false, false, "", true);
    EXPECT_EQ(cancelled, Json::parse(R"({"active":false,"closed":true,"abort":true,)"
                                     R"("completion":{"source":"poll","action":"stop_silent"}})"));
  }
  {
    Task task("recover-account", "recover-order");
    const Json recovering = task.step(t, {{"type", "recover"}, {"ownerUnknown", true}});
    EXPECT_EQ(recovering["request"]["source"], "recover");
    const Json confirmed = task.complete(t + 5, recovering, true);
    EXPECT_EQ(confirmed["completion"]["action"], "confirm");
    EXPECT_EQ(confirmed["report"], false) << "no report for an order whose owner is in doubt";
  }
  {
    Task task("terminal-account", "terminal-order");
    const Json recovering = task.step(t, event("recover"));
    EXPECT_EQ(task.complete(t + 5, recovering, false)["completion"]["action"], "terminal");
  }
  EXPECT_EQ(run({{"command", "poll_task"}, {"taskId", "task-0"}, {"now", t}, {"event", event("start")}})["poll"],
            Json::parse(R"({"active":false,"closed":true})"));
  EXPECT_EQ(run_json({{"command", "poll_open"}, {"accountId", " "}, {"orderNo", "x"}}),
            "error: accountId and orderNo are required");
}

TEST(PurchasePollTest, AFailedStepLeavesTheRegistryUsable) {
  const std::uint64_t t = fresh_time();
  Task task("exhausted-account", "exhausted-order");
  std::uint64_t saved = 0;
  {
    auto locked = lock_poll_registry();
    saved = locked->next_poll_id;
    locked->next_poll_id = kMax;
  }
  auto failed = run_recovery_command(json::script_json(
      Json{{"command", "poll_task"}, {"taskId", task.id()}, {"now", t}, {"event", event("start")}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "poll IDs exhausted");
  EXPECT_EQ(failed.error().kind, FaultKind::kInternal);
  {
    auto locked = lock_poll_registry();
    EXPECT_FALSE(locked->tasks.at(task.id()).started) << "the failed step changed its task";
    locked->next_poll_id = saved;
  }
  EXPECT_EQ(task.step(t + 1, event("start"))["active"], true);
}

// Every task stays until it has lingered past its end, however many the
// bundle opens; then the next task's opening removes it.
TEST(PurchasePollTest, TasksStayUntilTheyHaveLingered) {
  const std::uint64_t t = fresh_time();
  Task closed("bounded-account", "closed-order");
  const Json started = closed.step(t, event("start"));
  closed.complete(t + 1, started, true);
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < 70; ++i) opened.push_back(Task("bounded-account", "order-" + std::to_string(i)).id());
  {
    auto locked = lock_poll_registry();
    EXPECT_TRUE(locked->tasks.contains(closed.id())) << "a closed task lingers";
    for (const auto& id : opened) EXPECT_TRUE(locked->tasks.contains(id)) << id;
  }

  // Tasks that lingered past their time go when the next task opens.
  run({{"command", "poll_task"}, {"taskId", "no such task"}, {"now", t + 2 * kPollLingerMs}, {"event", event("tick")}});
  const Task trigger("bounded-account", "trigger-order");
  auto locked = lock_poll_registry();
  EXPECT_EQ(locked->tasks.size(), 1u);
  EXPECT_TRUE(locked->tasks.contains(trigger.id()));
  EXPECT_TRUE(std::none_of(locked->pairs.begin(), locked->pairs.end(),
                           [](const auto& pair) { return pair.second == "closed-order"; }));
}

}  // namespace
}  // namespace vx::account
