// Probe batches with real TCP probes on loopback and over a link with
// latency between two network namespaces the test makes (a listener, a
// port whose SYNs vanish, an address nobody holds, one without a route),
// the directory failing over from a domain that never answers, the route
// gate and route changes under a probe.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/directory.h"
#include "api/domain/internal/test_support.h"
#include "net/dns/dns_c_api.h"
#include "net/dns/internal/engine.h"
#include "net/egress/route_state.h"
#include "testing/peers/netns.h"
#include "testing/peers/waits.h"

namespace vx::domain {
namespace {

using namespace std::chrono_literals;
using internal::DirectoryMessage;
namespace asio = boost::asio;

// Takes what is queued now and does not wait for more, so the tests call it once the round has
// ended.
std::vector<DirectoryMessage> drain_queue(const async::UnboundedQueue<DirectoryMessage>& queue) {
  std::vector<DirectoryMessage> out;
  while (auto message = queue.try_pop()) out.push_back(std::move(*message));
  return out;
}

// Only a ProbeResultMessage matches, so a domain that was skipped gives nullopt just like one that
// was never reported. Of several results for one domain the first is returned.
std::optional<DomainCheckResult> result_for(const std::vector<DirectoryMessage>& messages, const std::string& domain) {
  for (const auto& message : messages) {
    if (auto* result = std::get_if<internal::ProbeResultMessage>(&message); result && result->result.domain == domain) {
      return result->result;
    }
  }
  return std::nullopt;
}

class RealProbeTest : public ::testing::Test {
 protected:
  // Binding to port 0 lets the kernel choose a free port; closing the acceptor leaves that number
  // with no listener behind it, so a connect to it is refused.
  std::uint16_t closed_port() {
    asio::ip::tcp::acceptor probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    return port;
  }
  testing::LoopThread loop_;
  // Nothing runs this context. The kernel completes connects to a listening socket by itself, so
  // the probes succeed without an accept. It is declared before the acceptor, which is built from
  // it.
  asio::io_context io_;
  asio::ip::tcp::acceptor open_v4_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
};

TEST_F(RealProbeTest, AnEngineFallbackIsTheNameItselfAndLeavesTheDomainUnavailable) {
  // The engine asks a loopback port nobody serves: every lookup fails and the
  // cached resolve falls back to the name.
  const auto saved = dns::dns_engine_settings();
  // The engine's settings are shared by the whole process, so the test changes a copy and keeps
  // the old ones to put back.
  dns::DnsEngineSettings settings = saved;
  settings.default_servers = {{"127.0.0.1:" + std::to_string(closed_port()), 0}};
  // With alternates left in place a lookup could be answered by another server and the fallback
  // would not be reached.
  settings.alternate_servers.clear();
  dns::set_dns_engine_settings(settings);
  const std::string host = "fallback.vx.test";
  // The production probe ignores the hint, so its value has no effect on this answer.
  const ResolveAnswer resolved = loop_.run(production_domain_probe()->resolve(host, 10'000));
  const auto* list = std::get_if<std::vector<std::string>>(&resolved);
  ASSERT_NE(list, nullptr) << "the answer's addresses, not a verdict of the probe's own";
  EXPECT_EQ(*list, std::vector<std::string>{host});

  // A name is no address: the domain is unavailable without a probe of the name.
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  const auto clock = system_domain_clock();
  // The first attempt may start at once; the gate is otherwise shared state that every attempt of
  // a round pushes forward.
  gate->next_start = clock->steady_now();
  const std::string domain = "https://" + host;
  internal::ProbeBatchPlan plan{2s, 3, 1, {domain}, 0};
  loop_.run(internal::run_health_check_round(plan, production_domain_probe(), clock, gate, queue, false));
  // The settings are restored and the DNS state cleared before the assertions on the round, so a
  // failure there does not leave later tests with the dead server or the fallback it caused.
  dns::set_dns_engine_settings(saved);
  api_client_dns_clear_all();
  const auto result = result_for(drain_queue(queue), domain);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->available);
  EXPECT_FALSE(result->http_latency);
}

TEST_F(RealProbeTest, LoopbackListenerClosedPortAndBracketedIpv6) {
  const auto open_port = open_v4_.local_endpoint().port();
  // Optional, since binding to ::1 throws on a machine without IPv6; the rest of the test then
  // runs with four domains instead of five.
  std::optional<asio::ip::tcp::acceptor> open_v6;
  try {
    open_v6.emplace(io_, asio::ip::tcp::endpoint{asio::ip::make_address("::1"), 0});
  } catch (const std::exception&) {
    // No IPv6 loopback on this machine: the bracketed case is skipped.
  }
  const std::string open = "https://127.0.0.1:" + std::to_string(open_port);
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  std::vector<std::string> domains{open, closed, "ftp://127.0.0.1", "https://a b"};
  std::string v6;
  if (open_v6) {
    v6 = "https://[::1]:" + std::to_string(open_v6->local_endpoint().port());
    domains.push_back(v6);
  }
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  const auto clock = system_domain_clock();
  gate->next_start = clock->steady_now();
  internal::ProbeBatchPlan plan{2s, 7, 4, domains, 0};
  // Route watching is on although this test publishes no route, so an inactive route must neither
  // hold the round back nor make it skip domains.
  loop_.run(internal::run_health_check_round(plan, production_domain_probe(), clock, gate, queue, true));
  const auto messages = drain_queue(queue);
  // One message for each domain and the end of the batch: six with the IPv6 listener, five
  // without. The domains run side by side and may report in any order, so results are looked up by
  // name; only the end has a fixed place.
  ASSERT_EQ(messages.size(), domains.size() + 1);
  EXPECT_TRUE(std::holds_alternative<internal::BatchDoneMessage>(messages.back()));
  const auto reached = result_for(messages, open);
  ASSERT_TRUE(reached);
  EXPECT_TRUE(reached->available);
  ASSERT_TRUE(reached->http_latency);
  // Zero is allowed, as a loopback connect can be too short to measure.
  EXPECT_GE(*reached->http_latency, 0);
  const auto refused = result_for(messages, closed);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->available);
  EXPECT_FALSE(refused->http_latency);
  EXPECT_FALSE(result_for(messages, "ftp://127.0.0.1")->available) << "no port for the scheme: no probe";
  if (open_v6) {
    EXPECT_TRUE(result_for(messages, v6)->available) << "the connector gets the address without its brackets";
  }
}

// Drives a round step by step on the fake clock. No answers are scripted, so each name is pinged
// as it stands, and no latencies, so each ping fails at once and only the pacing decides when the
// next one starts.
TEST(ProbePacing, AttemptsStartAQuarterSecondApart) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  auto probe = std::make_shared<testing::ScriptedProbe>();
  testing::LoopThread loop;
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  gate->next_start = clock->steady_now();
  internal::ProbeBatchPlan plan{5s, 1, 2, {"https://a.example", "https://b.example", "https://c.example"}, 0};
  // Spawned rather than passed to loop.run(), which would block this thread, and this thread is
  // the one that has to advance the clock while the round sleeps.
  auto done = asio::co_spawn(loop.context(), internal::run_health_check_round(plan, probe, clock, gate, queue, false),
                             asio::use_future);
  // Gives the round time to run until it sleeps on the gate; counting pings before that would race
  // with the loop thread.
  loop.drain();
  EXPECT_EQ(probe->ping_count(), 1u) << "the first attempt is not delayed, the second waits";
  // One millisecond short of the slot at 250 ms, so the second attempt must still be asleep.
  clock->advance(249ms);
  loop.drain();
  EXPECT_EQ(probe->ping_count(), 1u);
  clock->advance(1ms);
  loop.drain();
  EXPECT_EQ(probe->ping_count(), 2u);
  // The second attempt started at 250 ms, so the third is due at 500 ms, exactly where this step
  // brings the clock.
  clock->advance(250ms);
  loop.drain();
  EXPECT_EQ(probe->ping_count(), 3u);
  vx::testing::get_within_limit(done, "the health check round");
  // Three results and the end of the batch.
  EXPECT_EQ(drain_queue(queue).size(), 4u);
}

TEST(ProbeCandidates, ResolverAnswersAndBudget) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  auto probe = std::make_shared<testing::ScriptedProbe>();
  probe->set_answer("many.example", std::vector<std::string>{"10.0.0.1", "10.0.0.1", "name.example", "10.0.0.2",
                                                             "[2001:db8::1]", "10.0.0.3"});
  // An answer with names alone leaves no candidate, so the domain is unavailable without a ping.
  probe->set_answer("names.example", std::vector<std::string>{"x.example"});
  probe->set_answer("broken.example", ResolveFailure{});
  // An address literal is probed as the host text without a resolve.
  probe->set_answer("[2001:db8::5]", std::vector<std::string>{"10.9.9.9"});
  testing::LoopThread loop;
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  // A start time long past means only that the first attempt need not wait; the hour does not add
  // up to a burst, as the next slot is counted from the actual start.
  gate->next_start = clock->steady_now() - 1h;
  // The 42 is the resolve hint and comes back as "#42" in the recorded resolves.
  internal::ProbeBatchPlan plan{
      5s, 3, 1, {"https://many.example", "https://names.example", "https://broken.example", "https://[2001:db8::5]"}, 42};
  auto done = asio::co_spawn(loop.context(), internal::run_health_check_round(plan, probe, clock, gate, queue, false),
                             asio::use_future);
  // Alternates between letting the round run and moving the clock one pacing step. Four pings need
  // three such steps; the bound of 20 keeps a stuck round from looping forever.
  for (int i = 0; i < 20 && done.wait_for(0s) != std::future_status::ready; ++i) {
    loop.drain();
    clock->advance(250ms);
  }
  vx::testing::get_within_limit(done, "the health check round");
  // The brackets are still there because stripping them is left to the production probe; a
  // scripted one sees the host as the round passes it.
  EXPECT_EQ(probe->pings(),
            (std::vector<std::string>{"10.0.0.1:443", "10.0.0.2:443", "[2001:db8::1]:443", "[2001:db8::5]:443"}))
      << "three distinct addresses at most, names skipped, each as the resolver wrote it";
  EXPECT_EQ(probe->resolves(), (std::vector<std::string>{"many.example#42", "names.example#42", "broken.example#42"}))
      << "the round's hint reaches the prober unchanged; an address literal is not resolved";
  const auto messages = drain_queue(queue);
  EXPECT_FALSE(result_for(messages, "https://names.example")->available);
  EXPECT_FALSE(result_for(messages, "https://broken.example")->available);
}

// A prober that throws where another would answer: a failed attempt, and the
// round still reports every domain and its end.
class ThrowingProbe final : public DomainProbe {
 public:
  // As this is a coroutine, the throw comes when it is awaited and not when it is called, so the
  // round must guard the await as well as the call.
  asio::awaitable<ResolveAnswer> resolve(std::string host, std::uint64_t) const override {
    if (host == "resolver.example") throw std::runtime_error("resolver broke");
    if (host == "two.example") co_return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
    co_return NoAnswer{};
  }
  asio::awaitable<std::optional<double>> ping(std::string host, std::uint16_t, std::chrono::nanoseconds) const override {
    // bad_alloc is no system_error, so it takes the general handler of the guard, the one without
    // a cancellation test.
    if (host == "pinger.example" || host == "10.0.0.1") throw std::bad_alloc();
    co_return 3.0;
  }
};

// A round on a clock that moves a pacing step at a time until it ends.
std::vector<DirectoryMessage> round_messages(const internal::ProbeBatchPlan& plan,
                                             std::shared_ptr<const DomainProbe> probe) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  testing::LoopThread loop;
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  gate->next_start = clock->steady_now();
  auto done = asio::co_spawn(loop.context(),
                             internal::run_health_check_round(plan, std::move(probe), clock, gate, queue, false),
                             asio::use_future);
  // Up to 40 steps of 250 ms, ten seconds on the fake clock. The future is polled with a zero wait
  // so that this thread stays free to move the clock.
  for (int i = 0; i < 40 && done.wait_for(0s) != std::future_status::ready; ++i) {
    loop.drain();
    clock->advance(250ms);
  }
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the round never ended";
  // Only a finished future is read, since get() on an unfinished one would block the test for
  // good. Reading it also rethrows an exception that ended the round.
  if (done.wait_for(0s) == std::future_status::ready) done.get();
  return drain_queue(queue);
}

TEST(ProbeCandidates, AProberThatThrowsFailsThatAttemptOnly) {
  const std::vector<std::string> domains{"https://pinger.example", "https://resolver.example", "https://two.example"};
  const auto messages = round_messages({5s, 6, 1, domains, 0}, std::make_shared<ThrowingProbe>());
  ASSERT_EQ(messages.size(), domains.size() + 1);
  EXPECT_TRUE(std::holds_alternative<internal::BatchDoneMessage>(messages.back()));
  EXPECT_FALSE(result_for(messages, "https://pinger.example")->available);
  EXPECT_FALSE(result_for(messages, "https://resolver.example")->available);
  const auto second = result_for(messages, "https://two.example");
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->available) << "the next candidate is tried after a throw";
  EXPECT_EQ(second->http_latency, 3.0);
}

class RouteTest : public ::testing::Test {
 protected:
  // The published route is state of the whole process, so it is withdrawn after each test to keep
  // it from reaching the next.
  void TearDown() override { egress::publish_direct_egress_route(std::nullopt); }
};

TEST_F(RouteTest, GateWaitsForAUsableRoute) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  testing::LoopThread loop;
  // The 0 is the resolver port, which makes this route unusable. Later 5353 takes its place with
  // the other values unchanged, so the port alone decides.
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 5, 3});
  auto waiting = asio::co_spawn(loop.context(), internal::wait_for_direct_egress_route(*clock, 1s), asio::use_future);
  loop.drain();
  // One polling interval of the wait: it wakes, finds the route still unusable and goes back to
  // sleep, well within its limit of 1 s.
  clock->advance(50ms);
  loop.drain();
  ASSERT_NE(waiting.wait_for(0s), std::future_status::ready);
  egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 5, 3});
  // Publishing a route does not wake the waiter, which sleeps on the clock; it sees the new route
  // only at its next poll.
  clock->advance(50ms);
  loop.drain();
  EXPECT_TRUE(vx::testing::get_within_limit(waiting, "the wait for the route"));

  egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 6, 0});
  auto refused = asio::co_spawn(loop.context(), internal::wait_for_direct_egress_route(*clock, 120ms), asio::use_future);
  // With a limit of 120 ms the wait wakes at 50, 100 and 120 ms. Three steps bring the clock to
  // 150 ms, past the deadline, and the drain after the loop lets that last wake run.
  for (int i = 0; i < 3; ++i) {
    loop.drain();
    clock->advance(50ms);
  }
  loop.drain();
  EXPECT_FALSE(vx::testing::get_within_limit(refused, "the refused wait"))
      << "an interface index of 0 is no usable route";
}

// A probe that changes the route while it is being measured.
class RouteChangingProbe final : public DomainProbe {
 public:
  asio::awaitable<ResolveAnswer> resolve(std::string, std::uint64_t) const override { co_return NoAnswer{}; }
  asio::awaitable<std::optional<double>> ping(std::string, std::uint16_t, std::chrono::nanoseconds) const override {
    // The route moves from generation 1 to 99 before the ping returns. The latency of 12.0 is
    // valid in itself, so only the comparison after the ping can keep it from counting.
    egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 99, 1});
    co_return 12.0;
  }
};

TEST_F(RouteTest, RouteChangeUnderAProbeSkipsTheDomain) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  testing::LoopThread loop;
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  gate->next_start = clock->steady_now();
  egress::publish_direct_egress_route(egress::DirectEgressRoute{5353, 1, 1});
  // An address literal needs no resolve, and the probe makes no connection, so nothing has to
  // listen on port 1.
  internal::ProbeBatchPlan plan{5s, 4, 1, {"https://127.0.0.1:1"}, 0};
  // loop.run() can block here because nothing in this round sleeps: the route is usable at the
  // first look and the gate is open.
  loop.run(internal::run_health_check_round(plan, std::make_shared<RouteChangingProbe>(), clock, gate, queue, true));
  const auto messages = drain_queue(queue);
  // The skipped domain and the end of the batch.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<internal::DomainNotProbedMessage>(messages[0]))
      << "a result measured on a route that changed does not count";

  // The same probe without route watching counts.
  async::UnboundedQueue<DirectoryMessage> unwatched;
  // The round before moved the gate 250 ms ahead and nobody advances the fake clock here, so
  // without this reset the next attempt would sleep forever inside loop.run().
  gate->next_start = clock->steady_now();
  loop.run(internal::run_health_check_round(plan, std::make_shared<RouteChangingProbe>(), clock, gate, unwatched, false));
  EXPECT_TRUE(result_for(drain_queue(unwatched), "https://127.0.0.1:1")->available);

  // No usable route for the whole limit: every domain is not probed.
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 1, 1});
  async::UnboundedQueue<DirectoryMessage> none;
  gate->next_start = clock->steady_now();
  // A limit of 0 lets the wait for the route look once and give up without sleeping, so this round
  // too ends with the clock standing still.
  internal::ProbeBatchPlan short_plan{0s, 5, 2, {"https://a.example", "https://b.example"}, 0};
  loop.run(internal::run_health_check_round(short_plan, std::make_shared<RouteChangingProbe>(), clock, gate, none, true));
  const auto skipped = drain_queue(none);
  // Two skipped domains and the end of the batch, all pushed by the round's own wait before any
  // worker starts.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<internal::DomainNotProbedMessage>(skipped[1]));
}

// ---- Over a link with latency ----------------------------------------------------

constexpr std::uint16_t kOpenPort = 8080;
constexpr std::uint16_t kDroppedPort = 9999;

std::string far_domain(std::uint16_t port) {
  return "https://" + std::string(vx::testing::DelayLink::kFarAddress) + ":" + std::to_string(port);
}

TEST(DomainProbeOverDelayLink, FromTheNearNamespace) {
  // The same test program is started again inside the namespace; this keeps the outer half from
  // setting up a link from in there.
  if (vx::testing::inside_test_namespace()) GTEST_SKIP() << "the outer half runs outside the namespaces";
  if (auto refused = vx::testing::network_namespaces_refused(); !refused.empty()) {
    GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  }
  auto link = vx::testing::DelayLink::start({20ms, {kDroppedPort}});
  ASSERT_TRUE(link.ok()) << link.error().message;
  vx::testing::TempDir folder("vx-domain-ns");
  auto server = (*link)->start_far_listener(kOpenPort, folder.path());
  ASSERT_TRUE(server.ok()) << server.error().message;
  // Checked from outside first, so that a failure inside the namespace points at the probes and
  // not at a listener that never came up.
  ASSERT_TRUE((*link)->curl_connect_ms(kOpenPort, 1).ok()) << "the far listener answers";
  auto inside = vx::testing::run_self_inside((*link)->near(), "DomainProbeInsideNearNamespace.*");
  ASSERT_TRUE(inside.ok()) << inside.error().message;
  EXPECT_EQ(inside->exit_code, 0) << inside->standard_output << inside->standard_error;
  // An exit code of 0 is not enough: a run whose tests were all skipped, or whose filter matched
  // none, also ends with 0. The count must follow the number of tests in the inner fixture.
  EXPECT_NE(inside->standard_output.find("[  PASSED  ] 2 tests"), std::string::npos) << inside->standard_output;
}

class DomainProbeInsideNearNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so an ordinary run of the program passes
    // over this fixture.
    if (!vx::testing::inside_test_namespace()) GTEST_SKIP() << "runs inside the near namespace only";
  }
  testing::LoopThread loop_;
};

TEST_F(DomainProbeInsideNearNamespace, ProbesThatGetNoAnswerFailWithinTheirDeadline) {
  const std::string open = far_domain(kOpenPort);
  const std::string dropped = far_domain(kDroppedPort);
  const std::string nobody = "https://10.200.0.3";  // on the link, held by no one: packets vanish
  const std::string unrouted = "https://198.18.0.1";  // no route in this namespace
  async::UnboundedQueue<DirectoryMessage> queue;
  auto gate = std::make_shared<internal::ProbePacingGate>();
  const auto clock = system_domain_clock();
  gate->next_start = clock->steady_now();
  // Each of the four domains holds an address literal and so makes one attempt. Their starts are
  // at least 250 ms apart, which puts the last at 750 ms or later, above the 650 ms asserted at
  // the end.
  internal::ProbeBatchPlan plan{400ms, 11, 4, {open, dropped, nobody, unrouted}, 0};
  const auto start = std::chrono::steady_clock::now();
  loop_.run(internal::run_health_check_round(plan, production_domain_probe(), clock, gate, queue, false));
  const auto took = std::chrono::steady_clock::now() - start;
  const auto messages = drain_queue(queue);
  // Four results and the end of the batch: a probe without an answer must still report.
  ASSERT_EQ(messages.size(), 5u);
  const auto reached = result_for(messages, open);
  ASSERT_TRUE(reached && reached->available);
  // A connect takes one round trip, 20 ms in each direction; the bound of 35 leaves a little room
  // below the 40.
  EXPECT_GE(*reached->http_latency, 35.0) << "the link adds about 40 ms to a connect";
  for (const auto& domain : {dropped, nobody, unrouted}) {
    const auto failed = result_for(messages, domain);
    ASSERT_TRUE(failed) << domain;
    EXPECT_FALSE(failed->available) << domain;
    EXPECT_FALSE(failed->http_latency) << domain;
  }
  // Attempts start a quarter second apart; the silent ones wait out their 400 ms.
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 20000ms) << "no probe waits for the kernel's connect time-out";
}

TEST_F(DomainProbeInsideNearNamespace, DirectoryFailsOverFromADomainThatNeverAnswers) {
  DirectoryOptions options;
  options.probe = production_domain_probe();
  options.clock = system_domain_clock();
  options.route_wait = false;
  // The directory runs on a strand of the loop thread while this thread waits on the future below.
  options.executor = loop_.strand();
  async::CancellationToken shutdown;
  options.shutdown = shutdown;
  const auto handle = start_domain_directory(std::move(options));
  const std::string silent = "https://10.200.0.3";
  const std::string open = far_domain(kOpenPort);
  // The silent domain is listed first, so the directory has to give it up before it can settle on
  // the open one.
  auto command = parse_domain_command(R"({"op":"start","builtin":[")" + silent + R"(",")" + open +
                                      R"("],"timeoutMs":500,"initialMode":"await"})");
  ASSERT_TRUE(command.ok()) << command.error().message;
  const auto start = std::chrono::steady_clock::now();
  // Spawned with a future so that the wait below has a limit; loop_.run() would hang the test if
  // the command never finished.
  auto started = asio::co_spawn(loop_.context(), persist_domain_state(handle, std::move(command).value()),
                                asio::use_future);
  ASSERT_EQ(started.wait_for(120s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  const auto outcome = vx::testing::get_within_limit(started, "the persisted command");
  ASSERT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.domain, open) << "the first domain never answered: the directory moved on";
  EXPECT_EQ(outcome.snapshot.current_domain, open);
  // Without this flag the test would pass when no change event was sent at all, because the checks
  // in the loop would never run.
  bool changed = false;
  for (const auto& event : outcome.events) {
    if (event.kind == DomainEventKind::kDomainChanged) {
      changed = true;
      EXPECT_EQ(event.old_domain, silent);
      EXPECT_EQ(event.new_domain, open);
      EXPECT_EQ(event.reason, "health_check");
    }
  }
  EXPECT_TRUE(changed);
  EXPECT_LT(took, 20000ms) << "the silent domain's probe ended at its deadline, not the kernel's";
  // The directory is told to stop while the loop still runs, and the extra drain rounds give its
  // coroutines a chance to finish before the fixture stops the loop.
  shutdown.cancel();
  loop_.drain(32);
}

}  // namespace
}  // namespace vx::domain
