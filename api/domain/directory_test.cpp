// The directory through its commands, driven on a loop of its own with a
// clock the test moves and a scripted probe; the state operations on their
// own; the command exchange with native persistence.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <pthread.h>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/directory.h"
#include "api/domain/internal/test_support.h"
#include "api/request/request.h"
#include "common/json_writer.h"
#include "net/egress/route_state.h"
#include "platform/process.h"
#include "storage/kv_store.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::domain {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using internal::DomainDirectoryState;
using testing::FakeDomainClock;
using testing::LoopThread;
using testing::ScriptedProbe;

DomainCommand command_of(const std::string& text) {
  auto command = parse_domain_command(text);
  EXPECT_TRUE(command.ok()) << text;
  return std::move(command).value();
}

std::vector<std::string> event_names(const std::vector<DomainEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.emplace_back(domain_event_name(event.kind));
  return out;
}

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { start_directory(false); }
  void TearDown() override {
    shutdown_.cancel();
    loop_.drain(32);
  }

  DirectoryOptions directory_options(bool route_wait) {
    DirectoryOptions options;
    options.probe = probe_;
    options.clock = clock_;
    options.route_wait = route_wait;
    options.executor = loop_.strand();
    options.shutdown = shutdown_;
    options.eventSink = [this](DomainEventBatch batch) {
      std::lock_guard lock(mutex_);
      batches_.push_back(std::move(batch));
    };
    return options;
  }
  void start_directory(bool route_wait) { handle_.emplace(start_directory_handle(directory_options(route_wait))); }
  // In place of the fixture's directory, one the test can also look into
  // (through `looking`, on the loop's thread).
  std::shared_ptr<internal::DomainDirectory> start_inspectable(bool route_wait = false) {
    shutdown_.cancel();
    loop_.drain(32);
    shutdown_ = async::CancellationToken();
    async::UnboundedQueue<DirectoryRequest> requests;
    async::UnboundedQueue<internal::DirectoryMessage> queue;
    auto directory = std::make_shared<internal::DomainDirectory>(directory_options(route_wait), queue);
    boost::asio::co_spawn(loop_.context(), internal::run_domain_directory(directory, requests, queue, shutdown_),
                          boost::asio::detached);
    handle_.emplace(requests);
    return directory;
  }
  template <typename F>
  auto looking(F look) {
    std::promise<decltype(look())> seen;
    boost::asio::post(loop_.context(), [&] { seen.set_value(look()); });
    return vx::testing::get_within_limit(seen.get_future(), "the look on the directory's loop");
  }
  static DomainDirectoryHandle start_directory_handle(DirectoryOptions options) {
    return start_domain_directory(std::move(options));
  }

  std::future<DomainOutcome> send(const std::string& text) {
    return boost::asio::co_spawn(loop_.context(), persist_domain_state(*handle_, command_of(text)),
                                 boost::asio::use_future);
  }
  // Moves the clock in pacing steps until the answer is there.
  DomainOutcome answer(std::future<DomainOutcome> future, std::chrono::milliseconds step = 250ms) {
    for (int i = 0; i < 2000; ++i) {
      loop_.drain();
      if (future.wait_for(0s) == std::future_status::ready) return future.get();
      clock_->advance(step);
    }
    ADD_FAILURE() << "no answer";
    return {};
  }
  DomainOutcome run(const std::string& text) { return answer(send(text)); }
  // Moves the clock until the predicate holds (at most `limit` in all).
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds step = 250ms,
                     std::chrono::milliseconds limit = 3'600'000ms) {
    for (auto passed = 0ms; passed <= limit; passed += step) {
      loop_.drain();
      if (done()) return true;
      clock_->advance(step);
    }
    return false;
  }
  std::vector<DomainEventBatch> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::string> sink_event_names() {
    std::vector<std::string> out;
    for (const auto& batch : batches()) {
      for (auto& name : event_names(batch.events)) out.push_back(name);
    }
    return out;
  }
  void start_with(const std::string& builtin, const std::string& extra = "") {
    auto outcome = run(R"({"op":"start","builtin":)" + builtin + extra + "}");
    ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  }

  LoopThread loop_;
  std::shared_ptr<FakeDomainClock> clock_ = std::make_shared<FakeDomainClock>();
  std::shared_ptr<ScriptedProbe> probe_ = std::make_shared<ScriptedProbe>();
  async::CancellationToken shutdown_;
  std::optional<DomainDirectoryHandle> handle_;
  std::mutex mutex_;
  std::vector<DomainEventBatch> batches_;
};

TEST_F(DirectoryTest, StartSelectsChecksAndArmsTheFollowUp) {
  for (const char* host : {"a.example", "b.example", "c.example"}) probe_->set_latency(host, 20);
  auto started = run(R"({"op":"start","builtin":["a.example","b.example","c.example"],"jitter":1})");
  ASSERT_TRUE(started.ok);
  EXPECT_EQ(started.domain, "https://a.example");
  EXPECT_FALSE(started.persist) << "a start is not a change to store";
  EXPECT_TRUE(started.snapshot.started);
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 3 && sink_event_names().size() >= 5; }));
  EXPECT_EQ(probe_->pings(), (std::vector<std::string>{"a.example:443", "b.example:443", "c.example:443"}));
  const auto names = sink_event_names();
  EXPECT_EQ(names.front(), "health:check:start");
  EXPECT_EQ(names.back(), "health:check:complete");
  auto snapshot = run(R"({"op":"snapshot"})").snapshot;
  EXPECT_EQ(snapshot.available_domains.size(), 3u);
  EXPECT_TRUE(snapshot.last_health_check);

  // Six candidates: four are checked now and the rest after the follow-up delay.
  auto second = run(R"({"op":"start","builtin":["x.example"]})");
  EXPECT_EQ(second.domain, "https://a.example") << "a second start changes nothing";
  run(R"({"op":"stop"})");
  const std::size_t before = probe_->ping_count();
  run(R"({"op":"start","builtin":["a.example","b.example","c.example","d.example","e.example","f.example"],)"
      R"("followUpCheckDelay":5000})");
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == before + 4; }, 250ms, 10'000ms));
  loop_.drain();
  EXPECT_EQ(probe_->ping_count(), before + 4);
  // The follow-up delay is used clamped to 30..60 s: nothing more before 30 s.
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == before + 6; }, 1'000ms, 40'000ms));
  EXPECT_EQ(probe_->pings().back(), "f.example:443");
}

TEST_F(DirectoryTest, CommandsNeedAStartedDirectory) {
  for (const char* text : {R"({"op":"snapshot"})", R"({"op":"current"})", R"({"op":"switch","domain":"a"})",
                           R"({"op":"push","source":"s","domains":[]})", R"({"op":"refresh"})"}) {
    auto outcome = run(text);
    EXPECT_FALSE(outcome.ok) << text;
    EXPECT_EQ(outcome.error, "not started") << text;
  }
  auto bootstrap = run(R"({"op":"bootstrap"})");
  EXPECT_TRUE(bootstrap.ok);
  EXPECT_FALSE(bootstrap.bootstrap);
  EXPECT_EQ(run(R"({"op":"revert","generation":1})").accepted, false);
  EXPECT_TRUE(run(R"({"op":"persistSnapshot"})").persist);
}

TEST_F(DirectoryTest, SwitchRevertAndOverride) {
  start_with(R"(["a.example","b.example"])", R"(,"reserveDomains":["r.example"])");
  auto switched = run(R"({"op":"switch","domain":"b.example"})");
  EXPECT_EQ(switched.accepted, true);
  ASSERT_EQ(switched.events.size(), 1u);
  EXPECT_EQ(switched.events[0].old_domain, "https://a.example");
  EXPECT_EQ(switched.events[0].reason, "manual");
  ASSERT_TRUE(switched.persist);
  EXPECT_EQ(switched.persist->current_domain, "https://b.example");
  const auto first_revision = switched.persist->revision;
  EXPECT_EQ(switched.generation, 1u);

  auto again = run(R"({"op":"switch","domain":"b.example"})");
  EXPECT_TRUE(again.events.empty());
  EXPECT_FALSE(again.persist);

  EXPECT_EQ(run(R"({"op":"switch","domain":"r.example"})").accepted, false) << "reserve before activation";
  EXPECT_EQ(run(R"({"op":"switch","domain":"a b"})").error, "invalid domain");

  auto reverted = run(R"({"op":"revert","generation":1})");
  EXPECT_EQ(reverted.accepted, true);
  EXPECT_EQ(reverted.domain, "https://a.example");
  EXPECT_EQ(reverted.generation, 2u);
  EXPECT_FALSE(reverted.persist);
  EXPECT_EQ(run(R"({"op":"revert","generation":1})").accepted, false);

  auto overridden = run(R"({"op":"override","domain":"o.example"})");
  EXPECT_EQ(overridden.domain, "https://o.example");
  ASSERT_EQ(overridden.events.size(), 1u);
  auto under_override = run(R"({"op":"switch","domain":"b.example"})");
  EXPECT_EQ(under_override.domain, "https://o.example");
  ASSERT_TRUE(under_override.persist);
  EXPECT_GT(under_override.persist->revision, first_revision);
  EXPECT_EQ(under_override.generation, 2u);
  auto bad = run(R"({"op":"override","domain":"x y"})");
  EXPECT_EQ(bad.accepted, false);
  EXPECT_EQ(bad.error, "invalid domain");
  auto cleared = run(R"({"op":"override"})");
  EXPECT_EQ(cleared.domain, "https://b.example");
  ASSERT_EQ(cleared.events.size(), 1u);
  EXPECT_EQ(cleared.events[0].old_domain, "https://o.example");

  auto bootstrap = run(R"({"op":"bootstrap"})");
  ASSERT_TRUE(bootstrap.bootstrap);
  auto restart = parse_domain_command(json::compact_json(*bootstrap.bootstrap));
  ASSERT_TRUE(restart.ok()) << "a bootstrap document reads back as a start command";
  EXPECT_EQ(restart->start.second_choice_domain, "https://b.example");
  EXPECT_EQ(restart->start.reserve_domains, (std::vector<std::string>{"https://r.example"}));
}

TEST_F(DirectoryTest, NetworkFailureFailsOverByClassThenRecovers) {
  probe_->set_latency("a.example", 30);
  probe_->set_latency("b.example", 50);
  probe_->set_latency("f.example", 10);
  start_with(R"(["a.example","b.example"])", R"(,"fallbackDomains":["f.example/"],"sources":[{"source":"s","domains":["f.example"]}])");
  ASSERT_TRUE(advance_until([&] { return !sink_event_names().empty() && sink_event_names().back() == "health:check:complete"; }));
  // a fails: b, a primary, is preferred to the faster fallback.
  auto failed = run(R"({"op":"networkFailure","domain":"https://a.example"})");
  EXPECT_EQ(failed.domain, "https://b.example");
  ASSERT_EQ(failed.events.size(), 1u);
  EXPECT_EQ(failed.events[0].reason, "network_failure");
  EXPECT_TRUE(failed.persist);
  // A stale report for a domain no longer selected changes nothing.
  auto stale = run(R"({"op":"networkFailure","domain":"https://a.example"})");
  EXPECT_EQ(stale.domain, "https://b.example");
  EXPECT_TRUE(stale.events.empty());
  // b fails too: the fallback, normalised at start, is next.
  auto fallback = run(R"({"op":"networkFailure"})");
  EXPECT_EQ(fallback.domain, "https://f.example");
}

TEST_F(DirectoryTest, AllDownActivatesTheReserve) {
  probe_->set_latency("r.example", 15);
  start_with(R"(["a.example","b.example"])", R"(,"reserveDomains":["r.example"],"jitter":1)");
  ASSERT_TRUE(advance_until([&] {
    for (const auto& batch : batches()) {
      if (batch.snapshot.current_domain == "https://r.example") return true;
    }
    return false;
  }));
  const auto names = sink_event_names();
  auto reserve = std::find(names.begin(), names.end(), "reserve:activated");
  ASSERT_NE(reserve, names.end());
  EXPECT_LT(reserve - names.begin(), std::find(names.begin(), names.end(), "health:check:complete") - names.begin());
  auto snapshot = run(R"({"op":"snapshot"})");
  EXPECT_TRUE(snapshot.snapshot.reserve_activated);
  EXPECT_EQ(snapshot.domain, "https://r.example");
  auto plan = run(R"({"op":"persistSnapshot"})").persist;
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->current_domain) << "a reserve domain is never stored";
  for (const auto& source : plan->sources) EXPECT_NE(source.source, "reserve");
  // A primary answering again moves the selection back at once.
  probe_->set_latency("a.example", 40);
  auto push = run(R"({"op":"push","source":"extra","domains":["a.example"]})");
  EXPECT_TRUE(push.ok);
  ASSERT_TRUE(advance_until([&] { return run(R"({"op":"snapshot"})").domain == "https://a.example"; }, 1'000ms,
                            400'000ms));
}

TEST_F(DirectoryTest, RefreshDefersAndKeepsItsEvents) {
  probe_->set_latency("a.example", 5);
  start_with(R"(["a.example"])");
  ASSERT_TRUE(advance_until([&] { return sink_event_names().size() >= 3; }));
  clock_->advance(46s);
  const auto sunk = batches().size();
  auto refreshed = run(R"({"op":"refresh","concurrency":9})");
  EXPECT_EQ(event_names(refreshed.events),
            (std::vector<std::string>{"health:check:start", "domain:checked", "health:check:complete"}));
  EXPECT_EQ(batches().size(), sunk) << "a deferred run reports through its outcome only";
  auto soon = run(R"({"op":"refresh","concurrency":0})");
  EXPECT_TRUE(soon.events.empty()) << "within 45 s of the last run no check starts";
  auto bootstrap = run(R"({"op":"bootstrap"})");
  EXPECT_EQ((*bootstrap.bootstrap)["concurrency"], 1);
}

// Times in milliseconds up to the largest unsigned 64-bit value: a record
// stays fresh for that long, the periodic check waits until the clock's end,
// a probe still gets its ping (at most 60 s), and the bootstrap document
// gives every time back as it was given.
TEST_F(DirectoryTest, TheLargestTimesKeepRecordsFreshAndStillProbe) {
  probe_->set_latency("b.example", 20);  // a never answers
  start_with(R"(["a.example","b.example"])",
             R"(,"healthCacheTtlMs":18446744073709551615,"intervalMs":9223372036854775808,)"
             R"("followUpCheckDelay":18446744073709551615,"jitter":1)");
  ASSERT_TRUE(advance_until([&] { return run(R"({"op":"snapshot"})").domain == "https://b.example"; }))
      << "a fresh record says a is down: the run's end moves to b";
  const auto asked = clock_->asked_wakes();
  EXPECT_NE(std::find(asked.begin(), asked.end(), SteadyTime::max()), asked.end())
      << "a periodic check delay past what the clock holds waits until the clock's end";
  clock_->advance(46s);
  const std::size_t before = probe_->ping_count();
  auto refreshed = run(R"({"op":"refresh","timeoutMs":18446744073709551615})");
  EXPECT_EQ(probe_->ping_count(), before + 2) << "each domain is pinged under the largest time-out";
  ASSERT_FALSE(refreshed.snapshot.available_domains.empty());
  EXPECT_EQ(refreshed.snapshot.available_domains.front().domain, "https://b.example");
  auto bootstrap = run(R"({"op":"bootstrap"})");
  ASSERT_TRUE(bootstrap.bootstrap);
  EXPECT_EQ(json::compact_json((*bootstrap.bootstrap)["healthCacheTtlMs"]), "18446744073709551615");
  EXPECT_EQ(json::compact_json((*bootstrap.bootstrap)["intervalMs"]), "9223372036854775808");
  EXPECT_EQ(json::compact_json((*bootstrap.bootstrap)["followUpCheckDelay"]), "18446744073709551615");
  EXPECT_EQ(json::compact_json((*bootstrap.bootstrap)["timeoutMs"]), "18446744073709551615");
}

TEST_F(DirectoryTest, CurrentWithoutSelectionAnswersAtTheRecoveryDeadline) {
  start_with(R"([])");
  EXPECT_EQ(run(R"({"op":"current"})").error, "no available domain");
  // A source pushed into a directory without a selection leaves it unselected.
  probe_->set_stalled("a.example");
  ASSERT_TRUE(run(R"({"op":"push","source":"s","domains":["a.example"]})").ok);
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 1; }));
  clock_->advance(46s);
  auto pending = send(R"({"op":"current"})");
  ASSERT_FALSE(advance_until([&] { return pending.wait_for(0s) == std::future_status::ready; }, 100ms, 2'800ms));
  auto outcome = answer(std::move(pending), 100ms);
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.domain, "https://a.example");
  EXPECT_TRUE(outcome.events.empty()) << "the run was live: its start went to the sink; an early end has no completion";
  EXPECT_FALSE(outcome.snapshot.last_health_check);
}

TEST_F(DirectoryTest, TimersFireOnTheClock) {
  probe_->set_latency("a.example", 5);
  start_with(R"(["a.example"])", R"(,"jitter":1,"intervalMs":300000)");
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 1 && sink_event_names().size() >= 3; }));
  // The periodic check comes after 300 s (factor 1), not before; the fresh
  // selected domain is checked first anyway.
  ASSERT_FALSE(advance_until([&] { return probe_->ping_count() > 1; }, 10'000ms, 280'000ms));
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 2; }, 1'000ms, 30'000ms));
}

TEST_F(DirectoryTest, PeriodicCheckKeeps45SecondsAfterTheLastRun) {
  probe_->set_latency("a.example", 5);
  // Jitter 0: the periodic timer fires after 1 ms, and the 45-second rule
  // alone spaces the checks.
  start_with(R"(["a.example"])", R"(,"jitter":0)");
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 1 && sink_event_names().size() >= 3; }));
  ASSERT_FALSE(advance_until([&] { return probe_->ping_count() > 1; }, 1'000ms, 43'000ms));
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 2; }, 1'000ms, 4'000ms));
}

TEST_F(DirectoryTest, CurrentRecoveryCheckAndCooldown) {
  start_with(R"(["a.example","b.example"])");
  ASSERT_TRUE(advance_until([&] { return sink_event_names().size() >= 4; }));
  // Both known down, no alternative: the first failure starts a recovery
  // check and defers; within the 30 s cooldown a second answers no domain.
  auto first = answer(send(R"({"op":"networkFailure"})"), 1'000ms);
  EXPECT_TRUE(first.ok);
  auto second = run(R"({"op":"networkFailure"})");
  EXPECT_EQ(second.domain, std::nullopt);
  EXPECT_TRUE(second.events.empty());
}

// Each "current" recovery check holds a deadline task; a check that ends
// lets its deadline go, so a long-lived directory holds none between checks.
TEST_F(DirectoryTest, ARecoveryCheckLetsItsDeadlineGoWhenItEnds) {
  auto directory = start_inspectable();
  start_with(R"([])");
  probe_->set_latency("a.example", std::nullopt);  // never available: "current" keeps recovering
  ASSERT_TRUE(run(R"({"op":"push","source":"s","domains":["a.example"]})").ok);
  // The check the push started is over before the rounds begin.
  ASSERT_TRUE(advance_until([&] {
    const auto names = sink_event_names();
    return std::count(names.begin(), names.end(), "health:check:complete") == 1;
  }));
  for (int round = 0; round < 3; ++round) {
    clock_->advance(46s);  // past the cooldown of the previous recovery
    const auto before = probe_->ping_count();
    const auto current = run(R"({"op":"current"})");
    EXPECT_GT(probe_->ping_count(), before) << "round " << round << " ran a recovery check";
    EXPECT_EQ(looking([&] { return directory->recovery_deadlines_held(); }), 0u) << "round " << round;
  }
}

// When the directory task ends, what it spawned is stopped: a round under
// way probes nothing more.
TEST_F(DirectoryTest, AnEndedDirectoryStopsItsRound) {
  for (const char* host : {"a.example", "b.example"}) probe_->set_latency(host, 20);
  auto starting = send(R"({"op":"start","builtin":["a.example","b.example"],"concurrency":1})");
  loop_.drain();
  ASSERT_EQ(probe_->ping_count(), 1u) << "the second probe waits for the pacing";
  ASSERT_TRUE(vx::testing::get_within_limit(starting, "the start's answer").ok)
      << "the start is answered before its check ends";
  shutdown_.cancel();
  loop_.drain(32);
  clock_->advance(250ms);
  loop_.drain(32);
  EXPECT_EQ(probe_->pings(), (std::vector<std::string>{"a.example:443"}))
      << "the round stopped when the directory ended";
}

// The network commands and the two timers they arm; a deferred request that
// starts no check.
TEST_F(DirectoryTest, NetworkVersionRecoverAndCooldown) {
  for (const char* host : {"a.example", "b.example"}) probe_->set_latency(host, 10);
  start_with(R"(["a.example","b.example"])", R"(,"networkVersion":3)");
  ASSERT_TRUE(advance_until([&] { return run(R"({"op":"snapshot"})").snapshot.health_status.size() == 2; }));
  auto resolves = probe_->resolves();
  std::sort(resolves.begin(), resolves.end());
  EXPECT_EQ(resolves, (std::vector<std::string>{"a.example#3", "b.example#3"}))
      << "a round's resolves carry the directory's network version as their hint";

  // The same version keeps what was learnt; another one forgets it.
  EXPECT_TRUE(run(R"({"op":"networkVersion","networkVersion":3})").ok);
  EXPECT_EQ(run(R"({"op":"snapshot"})").snapshot.health_status.size(), 2u);
  EXPECT_TRUE(run(R"({"op":"networkVersion","networkVersion":4})").ok);
  EXPECT_TRUE(run(R"({"op":"snapshot"})").snapshot.health_status.empty());
  EXPECT_EQ((*run(R"({"op":"bootstrap"})").bootstrap)["networkVersion"], 4);

  // "networkRecover" arms the recovery timer: 2 s later "network:recovered"
  // is reported and every candidate is checked.
  const auto pings = probe_->ping_count();
  const auto sunk = sink_event_names().size();
  EXPECT_TRUE(run(R"({"op":"networkRecover","networkVersion":5})").ok);
  clock_->advance(1'900ms);
  loop_.drain();
  auto names = sink_event_names();
  EXPECT_EQ(std::find(names.begin() + static_cast<std::ptrdiff_t>(sunk), names.end(), "network:recovered"),
            names.end())
      << "not before the 2 s";
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == pings + 2; }, 100ms, 5'000ms));
  names = sink_event_names();
  const auto recovered = std::find(names.begin() + static_cast<std::ptrdiff_t>(sunk), names.end(), "network:recovered");
  ASSERT_NE(recovered, names.end());
  EXPECT_EQ(*(recovered + 1), "health:check:start") << "the recovery reports first, then checks";

  // "armCooldown": a failure within 30 s starts no recovery check.
  for (const char* host : {"a.example", "b.example"}) probe_->set_latency(host, std::nullopt);
  ASSERT_TRUE(run(R"({"op":"refresh"})").ok);  // both known down now
  clock_->advance(60s);
  EXPECT_TRUE(run(R"({"op":"armCooldown"})").ok);
  const auto before_failure = probe_->ping_count();
  auto failed = run(R"({"op":"networkFailure"})");
  EXPECT_TRUE(failed.ok);
  EXPECT_EQ(probe_->ping_count(), before_failure) << "within the cooldown no check runs";
  clock_->advance(31s);
  (void)run(R"({"op":"networkFailure"})");
  EXPECT_GT(probe_->ping_count(), before_failure) << "after the cooldown the failure starts a recovery check";

  // A stopped directory arms nothing.
  run(R"({"op":"stop"})");
  const auto stopped_pings = probe_->ping_count();
  EXPECT_TRUE(run(R"({"op":"networkRecover","networkVersion":6})").ok);
  EXPECT_FALSE(advance_until([&] { return probe_->ping_count() > stopped_pings; }, 500ms, 5'000ms));
}

TEST_F(DirectoryTest, ADeferredRequestWithoutACheckIsAnsweredAtOnce) {
  auto directory = start_inspectable();
  // An override held over to a start that waits for its first check: the
  // check cannot start, so the start is answered at once.
  looking([&] {
    directory->state().overrideDomain = "https://o.example";
    return true;
  });
  auto started = run(R"({"op":"start","builtin":["a.example"],"initialMode":"await"})");
  EXPECT_FALSE(started.ok);
  EXPECT_EQ(started.error, "probe has not started");
  EXPECT_EQ(started.snapshot.current_domain, "https://o.example");
}

// Domains a batch could not probe (the route was not usable) are checked
// again 1 s after the run; a "networkRecover" in between forgets them.
TEST_F(DirectoryTest, UnprobedDomainsAreRecheckedAfterASecond) {
  start_inspectable(/*route_wait=*/true);
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 7, 3});  // active, no forwarder port
  probe_->set_latency("a.example", 5);
  start_with(R"(["a.example"])", R"(,"timeoutMs":500)");
  ASSERT_TRUE(advance_until([&] {
    const auto names = sink_event_names();
    return std::count(names.begin(), names.end(), "health:check:complete") == 1;
  }, 100ms, 10'000ms));
  EXPECT_EQ(probe_->ping_count(), 0u) << "no usable route: the domain was not probed";
  egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 8, 3});
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 1; }, 100ms, 5'000ms)) << "re-checked";

  // Not probed again, then a network recovery before the re-check fires.
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 9, 3});
  clock_->advance(46s);
  ASSERT_TRUE(run(R"({"op":"refresh"})").ok);
  const auto after_refresh = probe_->ping_count();
  EXPECT_TRUE(run(R"({"op":"networkRecover","networkVersion":1})").ok);
  egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 10, 3});
  clock_->advance(1'500ms);
  loop_.drain();
  EXPECT_EQ(probe_->ping_count(), after_refresh) << "the recovery emptied the unprobed set";
  egress::publish_direct_egress_route(std::nullopt);
}

// A round begun while another runs joins it. Its domains that the run holds
// already are dropped; "recovery" always becomes the run's trigger, any
// trigger replaces a recorded "domainsAdded", the rest keep the recorded one;
// a joining startup, periodic or reserve check makes the run re-arm the
// periodic timer.
TEST(HealthCheckRunMerge, TriggersAndDomains) {
  using T = internal::HealthCheckTrigger;
  struct Case {
    T recorded;
    bool rearm;
    T joining;
    T trigger;
    bool rearm_after;
  } cases[] = {
      {T::startup, true, T::domainsAdded, T::startup, true},
      {T::domainsAdded, false, T::recheck, T::recheck, false},
      {T::domainsAdded, false, T::periodicCheck, T::periodicCheck, true},
      {T::recheck, false, T::recovery, T::recovery, false},
      {T::recovery, false, T::domainsAdded, T::recovery, false},
      {T::followUpCheck, false, T::reserveCheck, T::followUpCheck, true},
      {T::networkRecovered, false, T::recheck, T::networkRecovered, false},
      {T::periodicCheck, true, T::networkRecovered, T::periodicCheck, true},
  };
  for (const auto& c : cases) {
    internal::HealthCheckRun run;
    run.trigger = c.recorded;
    run.rearm_periodic = c.rearm;
    internal::merge_into_health_check_run(run, {}, c.joining);
    EXPECT_EQ(run.trigger, c.trigger) << static_cast<int>(c.recorded) << " joined by " << static_cast<int>(c.joining);
    EXPECT_EQ(run.rearm_periodic, c.rearm_after) << static_cast<int>(c.recorded) << " joined by "
                                                 << static_cast<int>(c.joining);
  }

  internal::HealthCheckRun run;
  run.domain_set = {"https://a", "https://b"};
  internal::merge_into_health_check_run(run, {"https://b", "https://c", "https://c", "https://d"}, T::recheck);
  EXPECT_EQ(run.queue, (std::vector<std::string>{"https://c", "https://d"}));
  EXPECT_EQ(run.domain_set.size(), 4u);
}

// While a round runs, a push joins it: only its new domain waits for the
// run, and no second round's task starts.
TEST_F(DirectoryTest, ARoundBegunWhileOneRunsJoinsIt) {
  auto directory = start_inspectable();
  probe_->set_stalled("a.example");
  start_with(R"(["a.example"])");
  ASSERT_TRUE(advance_until([&] { return probe_->ping_count() == 1; }));
  ASSERT_TRUE(run(R"({"op":"push","source":"s","domains":["a.example","n.example"]})").ok);
  loop_.drain();
  const auto joined = looking([&] {
    const auto& run = directory->check_run();
    return run ? std::optional(std::make_pair(run->queue, run->trigger)) : std::nullopt;
  });
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->first, (std::vector<std::string>{"https://n.example"}));
  EXPECT_EQ(joined->second, internal::HealthCheckTrigger::startup) << "domainsAdded keeps the recorded trigger";
  clock_->advance(5s);
  loop_.drain();
  EXPECT_EQ(probe_->ping_count(), 1u) << "no second round's task";
}

TEST(DomainDirectoryState, CandidatesTiersAndSwitches) {
  FakeDomainClock clock;
  DomainDirectoryState state = internal::default_directory_state(clock);
  EXPECT_GE(state.startupFollowUpDelay, 30'000ms);
  EXPECT_LE(state.startupFollowUpDelay, 60'000ms);
  state.sources = {{"s1", {"a", "b"}}, {"s2", {"b", "c"}}};
  EXPECT_EQ(internal::candidate_domain_order(state), (std::vector<std::string>{"a", "b", "c"}));
  state.retained = "d";
  EXPECT_EQ(internal::candidate_domain_order(state), (std::vector<std::string>{"a", "b", "c", "d"}));
  state.retained = "b";
  EXPECT_EQ(internal::candidate_domain_order(state), (std::vector<std::string>{"a", "b", "c"}));
  state.retained.reset();

  state.reserve_set = {"r"};
  state.fallback_domains = {"c", "r"};
  EXPECT_EQ(internal::domain_tier(state, "r"), internal::DomainClass::kReserve);
  EXPECT_EQ(internal::domain_tier(state, "c"), internal::DomainClass::kFallback);
  EXPECT_EQ(internal::domain_tier(state, "zz"), internal::DomainClass::kPrimary);

  internal::set_current_domain(state, "a", "manual");
  (void)internal::take_domain_change(state);
  const auto generation = state.generation;
  const auto revision = state.revision;
  internal::set_current_domain(state, "r", "health_check");
  auto to_reserve = internal::take_domain_change(state);
  ASSERT_TRUE(to_reserve);
  EXPECT_EQ(to_reserve->old_domain, "a");
  EXPECT_EQ(state.generation, generation);
  EXPECT_EQ(state.revision, revision);
  internal::set_current_domain(state, "a", "health_check");
  auto back = internal::take_domain_change(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->old_domain, "r");
  EXPECT_EQ(state.generation, generation + 1);
  EXPECT_GT(state.revision, revision);
  EXPECT_FALSE(internal::take_domain_change(state));
  internal::set_current_domain(state, "b", "manual");
  internal::set_current_domain(state, "c", "network_failure");
  auto twice = internal::take_domain_change(state);
  EXPECT_EQ(twice->reason, "network_failure");
  EXPECT_EQ(twice->old_domain, "b");
}

TEST(DomainDirectoryState, FreshnessFailoverAndPlans) {
  FakeDomainClock clock;
  const auto now = clock.steady_now();
  DomainDirectoryState state = internal::default_directory_state(clock);
  state.sources = {{"s", {"a", "b", "c"}}, {"reserve", {"r"}}, {"fallback", {"r"}}};
  state.reserve_set = {"r"};
  EXPECT_EQ(internal::choose_failover_domain(state, "a", now), "b");
  internal::record_domain_health(state, {"b", false, std::nullopt, 1}, now - 900s);
  internal::record_domain_health(state, {"c", true, 50.0, 1}, now);
  state.selected = "b";
  EXPECT_TRUE(internal::current_domain_failed_recently(state, now)) << "a record exactly one lifetime old counts";
  EXPECT_FALSE(internal::current_domain_failed_recently(state, now + 1ms));
  EXPECT_EQ(internal::choose_failover_domain(state, "b", now), "c");
  internal::record_domain_health(state, {"zz", true, 1.0, 1}, now);
  auto snapshot = internal::build_directory_snapshot(state);
  ASSERT_EQ(snapshot.available_domains.size(), 1u) << "domains outside the candidates are not offered";
  EXPECT_EQ(snapshot.health_status.back().domain, "zz");
  state.selected = "r";
  auto plan = internal::build_persist_plan(state);
  EXPECT_FALSE(plan.current_domain);
  EXPECT_EQ(plan.sources, (std::vector<DomainSource>{{"s", {"a", "b", "c"}}, {"fallback", {}}}));

  // Reconciliation keeps an unlisted, known-down selection while a primary is usable.
  DomainDirectoryState kept = internal::default_directory_state(clock);
  kept.sources = {{"s", {"a"}}};
  kept.selected = "gone";
  internal::record_domain_health(kept, {"gone", false, std::nullopt, 1}, now);
  internal::reconcile_selected_domain(kept, now);
  EXPECT_EQ(kept.selected, "gone");
  EXPECT_EQ(kept.retained, "gone");

  DomainDirectoryState pushed = internal::default_directory_state(clock);
  pushed.reserve_set = {"https://r.example"};
  auto added = internal::push_source(pushed, "s", {"a.example", "r.example"}, now);
  EXPECT_EQ(added, (std::vector<std::string>{"https://a.example"}));
  const auto revision = pushed.revision;
  EXPECT_TRUE(internal::push_source(pushed, "s", {"a.example"}, now).empty());
  EXPECT_EQ(pushed.revision, revision);
  EXPECT_TRUE(internal::push_source(pushed, "reserve", {"b.example"}, now).empty());
  EXPECT_EQ(pushed.sources.size(), 1u);
  EXPECT_TRUE(internal::append_domains(pushed, {"a.example"}, now).empty());
  EXPECT_EQ(pushed.revision, revision);
  EXPECT_EQ(internal::append_domains(pushed, {"n.example"}, now), (std::vector<std::string>{"https://n.example"}));
  EXPECT_EQ(pushed.sources.back().source, "legacy");
}

// ---- Persistence --------------------------------------------------------------------

class PersistenceTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    point_store_at(dir_.path() / "kv");
    storage_ = std::make_shared<DomainCacheStorage>();
    storage_->document_key = "doc";
    storage_->current_key = "current";
    install_domain_cache_storage(storage_);
  }
  void TearDown() override {
    install_domain_cache_storage(nullptr);
    DirectoryTest::TearDown();
  }
  static void point_store_at(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto store = storage::kv_store_lock();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(storage::kv_store_set_directory(*store.value(), folder.string()).ok());
  }
  // Every later write fails: the store's folder becomes a file.
  void break_store() {
    std::filesystem::remove_all(dir_.path() / "kv");
    std::ofstream(dir_.path() / "kv") << "x";
  }
  std::optional<std::string> stored(const std::string& key) {
    auto value = storage::kv_store_get_item(key);
    return value.ok() ? value.value() : std::nullopt;
  }

  vx::testing::TempDir dir_;
  std::shared_ptr<DomainCacheStorage> storage_;
};

TEST_F(PersistenceTest, PlansAreStoredWithTheRevisionRule) {
  start_with(R"(["a.example","b.example"])");
  auto switched = run(R"({"op":"switch","domain":"b.example"})");
  ASSERT_TRUE(switched.ok);
  ASSERT_TRUE(switched.persist) << "the plan stays in the outcome";
  EXPECT_EQ(stored("current"), "https://b.example");
  const auto document = read_domain_cache_json(stored("doc"));
  ASSERT_TRUE(document.sources);
  EXPECT_EQ(document.sources->front().source, "builtin");

  DomainPersistPlan older{switched.persist->revision - 1, std::nullopt, {}};
  EXPECT_TRUE(store_persist_plan(older).ok());
  EXPECT_EQ(stored("current"), "https://b.example") << "an older plan is skipped";
  DomainPersistPlan none{switched.persist->revision, std::nullopt, {}};
  EXPECT_TRUE(store_persist_plan(none).ok());
  EXPECT_EQ(stored("current"), "null");

  close_domain_cache_storage();
  DomainPersistPlan later{switched.persist->revision + 100, "https://z", {}};
  EXPECT_TRUE(store_persist_plan(later).ok());
  EXPECT_EQ(stored("current"), "null") << "a closed storage stores nothing";
}

TEST_F(PersistenceTest, FailedStoreRevertsTheSwitch) {
  start_with(R"(["a.example","b.example"])");
  break_store();
  auto switched = run(R"({"op":"switch","domain":"b.example"})");
  EXPECT_FALSE(switched.ok);
  ASSERT_TRUE(switched.error);
  EXPECT_EQ(switched.error->rfind("native_domain_persist_failed: ", 0), 0u) << *switched.error;
  EXPECT_TRUE(switched.events.empty());
  EXPECT_FALSE(switched.persist);
  EXPECT_EQ(switched.accepted, false);
  EXPECT_EQ(switched.domain, "https://a.example") << "the directory took the revert";
  EXPECT_EQ(switched.generation, 2u);
  EXPECT_FALSE(storage_->record.stored_current) << "the cache record got its old values back";
  // A change of the sources alone sends no revert.
  auto pushed = run(R"({"op":"push","source":"s","domains":["c.example"]})");
  EXPECT_FALSE(pushed.ok);
  EXPECT_EQ(run(R"({"op":"snapshot"})").snapshot.candidates.size(), 3u);
}

// The revert after a failed store is awaited until the directory answers,
// however long that takes: giving it up would leave the switch whose store
// failed in the directory.
TEST_F(PersistenceTest, TheRevertAfterAFailedStoreIsAwaitedUntilAnswered) {
  async::UnboundedQueue<DirectoryRequest> requests;
  const DomainDirectoryHandle stalled(requests);
  break_store();
  auto exchange = boost::asio::co_spawn(
      loop_.context(), persist_domain_state(stalled, command_of(R"({"op":"switch","domain":"b.example"})")),
      boost::asio::use_future);
  loop_.drain();
  auto taken = requests.try_pop();
  ASSERT_TRUE(taken);
  DomainOutcome reply;
  reply.accepted = true;
  reply.domain = "https://b.example";
  reply.generation = 2;
  DomainEvent change;
  change.kind = DomainEventKind::kDomainChanged;
  change.old_domain = "https://a.example";
  change.new_domain = "https://b.example";
  change.reason = "manual";
  reply.events.push_back(change);
  reply.persist = DomainPersistPlan{1, "https://b.example", {{"builtin", {"https://a.example", "https://b.example"}}}};
  taken->reply.send(std::move(reply));
  loop_.drain();
  auto revert = requests.try_pop();
  ASSERT_TRUE(revert) << "a failed store sends the revert";
  EXPECT_EQ(revert->command.op, DomainOp::kRevert);
  EXPECT_EQ(revert->command.generation, 2u);
  EXPECT_FALSE(revert->abandoned) << "nobody gives the revert up";

  clock_->advance(std::chrono::hours(1));
  loop_.drain();
  EXPECT_NE(exchange.wait_for(0s), std::future_status::ready) << "the revert is still to be answered";
  DomainOutcome reverted;
  reverted.accepted = true;
  reverted.domain = "https://a.example";
  reverted.generation = 3;
  revert->reply.send(std::move(reverted));
  loop_.drain();
  ASSERT_EQ(exchange.wait_for(120s), std::future_status::ready);
  const auto outcome = vx::testing::get_within_limit(exchange, "the exchange");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error->rfind("native_domain_persist_failed: ", 0), 0u) << *outcome.error;
  EXPECT_EQ(outcome.accepted, false);
  EXPECT_EQ(outcome.domain, "https://a.example") << "the revert's answer";
  EXPECT_EQ(outcome.generation, 3u);
  EXPECT_TRUE(outcome.events.empty());
}

// After a refused or failed switch the stored state is the one the directory
// went back to: the switch's plan was stored when it came, so the revert
// stores again, and a restart selects the old domain.
TEST_F(PersistenceTest, AnAcceptedRevertStoresTheStateItWentBackTo) {
  start_with(R"(["a.example","b.example"])");
  auto switched = run(R"({"op":"switch","domain":"b.example"})");
  ASSERT_TRUE(switched.ok);
  EXPECT_EQ(stored("current"), "https://b.example");
  auto stale = run(R"({"op":"revert","generation":)" + std::to_string(switched.generation + 1) + "}");
  EXPECT_EQ(stale.accepted, false);
  EXPECT_EQ(stored("current"), "https://b.example") << "a revert that changed nothing stores nothing";
  auto reverted = run(R"({"op":"revert","generation":)" + std::to_string(switched.generation) + "}");
  ASSERT_EQ(reverted.accepted, true);
  EXPECT_FALSE(reverted.persist) << "a revert's answer carries no plan";
  // Stored behind the answer, on a task of its own.
  EXPECT_TRUE(advance_until([&] { return stored("current") == "https://a.example"; })) << *stored("current");

  // Started again from what is stored (without it, b would come first).
  run(R"({"op":"stop"})");
  start_with(R"(["b.example","a.example"])", R"(,"storedCurrent":)" + Json(*stored("current")).dump());
  EXPECT_EQ(run(R"({"op":"snapshot"})").domain, "https://a.example");
}

// The store behind an accepted revert never delays the revert's answer, so
// a host's revert answers within its 2 s limit however slow the disk is.
TEST_F(PersistenceTest, AnAcceptedRevertAnswersWithoutWaitingForItsStore) {
  start_with(R"(["a.example","b.example"])");
  auto switched = run(R"({"op":"switch","domain":"b.example"})");
  ASSERT_TRUE(switched.ok);
  {
    auto held = storage::kv_store_lock();  // every store waits
    ASSERT_TRUE(held.ok());
    const auto text = run_domain_action_on(
        *handle_, R"({"op":"revert","generation":)" + std::to_string(switched.generation) + "}", 2s);
    EXPECT_EQ(Json::parse(text)["accepted"], true) << text;
  }
  EXPECT_TRUE(advance_until([&] { return stored("current") == "https://a.example"; })) << *stored("current");
}

// A reset or a start that closes the storage after the store of the state a
// revert went back to was queued, but before the directory answered it, does
// not lose that store: it lands in the storage it was queued for, and what
// waits for queued stores (a start, before it loads) waits until it has.
TEST_F(PersistenceTest, AStoreQueuedBehindARevertOutlivesTheStoragesClose) {
  async::UnboundedQueue<DirectoryRequest> requests;
  const DomainDirectoryHandle held(requests);
  auto reverting = boost::asio::co_spawn(
      loop_.context(), persist_domain_state(held, command_of(R"({"op":"revert","generation":2})")),
      boost::asio::use_future);
  loop_.drain();
  auto revert = requests.try_pop();
  ASSERT_TRUE(revert);
  DomainOutcome reverted;
  reverted.ok = true;
  reverted.accepted = true;
  reverted.domain = "https://a.example";
  revert->reply.send(std::move(reverted));
  loop_.drain();
  ASSERT_EQ(reverting.wait_for(120s), std::future_status::ready) << "the revert's answer waits for no store";
  auto snapshot = requests.try_pop();
  ASSERT_TRUE(snapshot) << "the state it went back to is asked for";
  EXPECT_EQ(snapshot->command.op, DomainOp::kPersistSnapshot);

  close_domain_cache_storage();  // what a reset or a start does to it
  auto settled = boost::asio::co_spawn(loop_.context(), queued_stores_done(), boost::asio::use_future);
  loop_.drain();
  EXPECT_NE(settled.wait_for(0s), std::future_status::ready) << "the store is still queued";
  DomainOutcome state;
  state.ok = true;
  state.persist = DomainPersistPlan{7, "https://a.example", {{"builtin", {"https://a.example", "https://b.example"}}}};
  snapshot->reply.send(std::move(state));
  loop_.drain();
  ASSERT_EQ(settled.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(stored("current"), "https://a.example") << "stored although the storage closed meanwhile";
  DomainPersistPlan later{8, "https://z.example", {}};
  EXPECT_TRUE(store_persist_plan(later).ok());
  EXPECT_EQ(stored("current"), "https://a.example") << "a store that begins after the close stores nothing";
}

// ---- Domain messages ---------------------------------------------------------------

std::string this_thread_name() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

struct Heard {
  std::string text;
  std::string thread;
};
std::mutex heard_mutex;
std::vector<Heard> heard_first, heard_second;
void hear_first(const char* text, void*) {
  std::lock_guard lock(heard_mutex);
  heard_first.push_back({text, this_thread_name()});
}
void hear_second(const char* text, void*) {
  std::lock_guard lock(heard_mutex);
  heard_second.push_back({text, this_thread_name()});
}

class DomainMessagesTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    std::lock_guard lock(heard_mutex);
    heard_first.clear();
    heard_second.clear();
  }
  void TearDown() override {
    set_domain_event_callback(nullptr, nullptr);
    PersistenceTest::TearDown();
  }
  static DomainEventBatch batch_with_plan(std::uint64_t revision, const std::string& current) {
    DomainEventBatch batch;
    batch.persist = DomainPersistPlan{revision, current, {{"s", {current}}}};
    return batch;
  }
  static std::vector<Heard> first() {
    std::lock_guard lock(heard_mutex);
    return heard_first;
  }
  static std::vector<Heard> second() {
    std::lock_guard lock(heard_mutex);
    return heard_second;
  }
};

// Each message is built, delivered and freed within its emitter's call, on
// the emitter's thread; a batch's plan is stored before the batch goes out.
// Nothing waits in a queue: a batch whose store is held up holds up only its
// own emitter.
TEST_F(DomainMessagesTest, MessagesGoOutWithinTheEmittersCall) {
  set_domain_event_callback(hear_first, nullptr);
  emit_domain_event_batch(batch_with_plan(1, "https://a.example"));
  ASSERT_EQ(first().size(), 1u) << "delivered before the emitter returned";
  EXPECT_EQ(Json::parse(first()[0].text)["persist"], nullptr) << "stored natively: " << first()[0].text;
  EXPECT_EQ(first()[0].thread, this_thread_name());
  EXPECT_EQ(stored("current"), "https://a.example");

  std::atomic<bool> emitted{false};
  std::thread batching;
  {
    auto held = storage::kv_store_lock();  // the next store waits
    ASSERT_TRUE(held.ok());
    batching = std::thread([&] {
      emit_domain_event_batch(batch_with_plan(2, "https://b.example"));
      emitted = true;
    });
    // The emitter is inside its store once it holds the storage's lock (and
    // waits for the store's, held here).
    for (bool storing = false; !storing; std::this_thread::sleep_for(1ms)) {
      storing = !storage_->lock.try_lock();
      if (!storing) storage_->lock.unlock();
    }
    emit_domain_json(Json{{"after", 1}});
    ASSERT_EQ(first().size(), 2u) << "nothing is held back behind a batch being stored";
    EXPECT_EQ(first()[1].text, R"({"after":1})");
    EXPECT_FALSE(emitted) << "the batch's emitter waits for its store";
  }
  vx::testing::join_within_limit(batching, "the batching thread");
  ASSERT_EQ(first().size(), 3u);
  EXPECT_EQ(Json::parse(first()[2].text)["persist"], nullptr);
  EXPECT_EQ(stored("current"), "https://b.example");
}

// A message raised while nobody listens is lost, never delivered later; its
// plan is stored all the same. A host function that throws stops nothing.
TEST_F(DomainMessagesTest, MessagesWithoutAListenerAreLostAndAThrowingHostStopsNothing) {
  emit_domain_event_batch(batch_with_plan(3, "https://c.example"));
  emit_domain_json(Json{{"lost", 1}});
  EXPECT_EQ(stored("current"), "https://c.example") << "the plan is stored whoever listens";
  set_domain_event_callback(hear_first, nullptr);
  EXPECT_TRUE(first().empty());

  set_domain_event_callback([](const char*, void*) { throw std::runtime_error("host fault"); }, nullptr);
  emit_domain_json(Json{{"thrown", 1}});
  emit_domain_event_batch(batch_with_plan(4, "https://d.example"));
  set_domain_event_callback(hear_second, nullptr);
  emit_domain_json(Json{{"next", 1}});
  ASSERT_EQ(second().size(), 1u);
  EXPECT_EQ(second()[0].text, R"({"next":1})");
  EXPECT_EQ(stored("current"), "https://d.example");
}

constexpr const char* kPersistWriterFolder = "VX_PERSIST_WRITER_FOLDER";

// The writer that KilledMidPersistLeavesAMatchingPair kills. It runs in a
// process started afresh: a forked copy of the test would inherit whatever
// lock the directory's loop thread held at the fork and could stop on it.
TEST(PersistenceWriter, StoresPlansUntilKilled) {
  const char* folder = std::getenv(kPersistWriterFolder);
  if (folder == nullptr) GTEST_SKIP() << "run by PersistenceTest.KilledMidPersistLeavesAMatchingPair";
  {
    auto store = storage::kv_store_lock();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(storage::kv_store_set_directory(*store.value(), std::string(folder)).ok());
  }
  auto storage = std::make_shared<DomainCacheStorage>();
  storage->document_key = "doc";
  storage->current_key = "current";
  install_domain_cache_storage(storage);
  for (std::uint64_t round = 1;; ++round) {
    const std::string domain = "https://r" + std::to_string(round) + ".example";
    (void)store_persist_plan(DomainPersistPlan{round, domain, {{"s", {domain}}}});
  }
}

// A writer killed with SIGKILL in the middle of its stores leaves the
// document and the current domain of one and the same plan.
TEST_F(PersistenceTest, KilledMidPersistLeavesAMatchingPair) {
  platform::ProcessSpec spec;
  spec.program = std::filesystem::read_symlink("/proc/self/exe");
  spec.arguments = {"--gtest_filter=PersistenceWriter.StoresPlansUntilKilled"};
  spec.environment[kPersistWriterFolder] = (dir_.path() / "kv").string();
  spec.capture_output = true;
  auto writer = platform::ChildProcess::start(spec);
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  const auto reload = [&] { point_store_at(dir_.path() / "kv"); };
  // Killed once a few plans have landed, so the kill falls among writes.
  bool progressed = false;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!progressed && std::chrono::steady_clock::now() < give_up) {
    reload();
    const auto current = stored("current");
    progressed = current && current != "https://r1.example" && current != "https://r2.example";
    if (!progressed && writer->wait_for(10ms).ok()) break;  // the writer ended on its own
  }
  writer->kill();
  ASSERT_TRUE(progressed) << "the writer never got past its second plan: " << stored("current").value_or("<none>");
  reload();
  const auto current = stored("current");
  ASSERT_TRUE(current);
  const auto document = read_domain_cache_json(stored("doc"));
  ASSERT_TRUE(document.sources);
  ASSERT_EQ(document.sources->size(), 1u);
  EXPECT_EQ(document.sources->front().domains, (std::vector<std::string>{*current}));
}

TEST_F(DirectoryTest, StoppedDirectoryAnswersStopped) {
  shutdown_.cancel();
  loop_.drain();
  auto outcome = run(R"({"op":"snapshot"})");
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "domain directory stopped");
  EXPECT_EQ(json::compact_json(domain_outcome_json(outcome)).substr(0, 49),
            R"({"ok":false,"error":"domain directory stopped","d)");
}

TEST_F(DirectoryTest, TimedOutCommandIsDroppedWhenNotYetTaken) {
  start_with(R"(["a.example","b.example"])");
  // Hold the directory's loop so the command waits in the queue. The hold
  // must have begun: a directory still busy from its start would take a
  // command queued meanwhile without giving the loop up.
  std::promise<void> release;
  std::promise<void> holding;
  auto held = release.get_future().share();
  boost::asio::post(loop_.context(), [held, &holding] {
    holding.set_value();
    vx::testing::wait_within_limit(held, "the loop's release");
  });
  vx::testing::wait_within_limit(holding.get_future(), "the hold of the loop");
  const auto answer_text = run_domain_action_on(*handle_, R"({"op":"switch","domain":"b.example"})", 100ms);
  EXPECT_EQ(answer_text, R"({"ok":false,"error":"domain_command_timeout"})");
  release.set_value();
  loop_.drain();
  EXPECT_EQ(run(R"({"op":"snapshot"})").domain, "https://a.example") << "the abandoned switch never ran";
  const auto done = run_domain_action_on(*handle_, R"({"op":"switch","domain":"b.example"})", std::nullopt);
  EXPECT_EQ(done.substr(0, 27), R"({"ok":true,"accepted":true,)");
  EXPECT_EQ(run_domain_action_on(*handle_, "{", std::nullopt),
            R"({"ok":false,"error":"domain command is not valid JSON"})");
}

// ---- Event callback -------------------------------------------------------------------

std::atomic<int> callback_calls{0};
std::string last_callback_text;
void record_callback(const char* text, void*) {
  last_callback_text = text;
  ++callback_calls;
}

TEST(DomainEventCallback, DeliversWhileRegisteredAndWaitsForRunningCalls) {
  emit_domain_json(Json::object());
  set_domain_event_callback(record_callback, nullptr);
  EXPECT_TRUE(has_domain_event_callback());
  // The first registration publishes the listener query the backend client asks.
  const auto query = api::domain_listener_query();
  ASSERT_EQ(query, &has_domain_event_callback);
  EXPECT_TRUE(query());
  const int before = callback_calls;
  DomainEventBatch batch;
  batch.persist = DomainPersistPlan{1, "https://a", {}};
  emit_domain_event_batch(batch);
  EXPECT_EQ(callback_calls, before + 1);
  EXPECT_NE(last_callback_text.find(R"("persist":{"revision":1)"), std::string::npos)
      << "without a storage the host stores the plan itself";
  set_domain_event_callback(nullptr, nullptr);
  emit_domain_json(Json::object());
  EXPECT_EQ(callback_calls, before + 1);
  EXPECT_EQ(api::domain_listener_query(), query) << "published once, for good";
  EXPECT_FALSE(query());

  // Clearing a registration with user data waits for a call on another thread.
  static std::promise<void> entered;
  static std::promise<void> leave;
  entered = {};
  leave = {};
  int user = 0;
  set_domain_event_callback(
      [](const char*, void*) {
        entered.set_value();
        vx::testing::wait_within_limit(leave.get_future(), "the leave");
      },
      &user);
  std::thread caller([] { emit_domain_json(Json::object()); });
  vx::testing::wait_within_limit(entered.get_future(), "the entry");
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    set_domain_event_callback(nullptr, nullptr);
    cleared = true;
  });
  std::this_thread::yield();
  EXPECT_FALSE(cleared);
  leave.set_value();
  vx::testing::join_within_limit(clearer, "the clearing thread");
  vx::testing::join_within_limit(caller, "the emitting thread");
  EXPECT_TRUE(cleared);
}

}  // namespace
}  // namespace vx::domain
