// Table tests of the engine's parts that need no network: the pool and
// picker, the answer cache, backoff, classification, texts, the state file
// format, the residual rules, endpoints and request options.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "net/dns/dns.h"
#include "net/dns/internal/answer_cache.h"
#include "net/dns/internal/backoff.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/overseas.h"
#include "net/dns/internal/persisted_state.h"
#include "net/dns/internal/query.h"
#include "net/dns/internal/server_pool.h"
#include "net/dns/internal/text.h"
#include "testing/peers/peers.h"

namespace vx::dns {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

using vx::testing::shell_output;

// ---- Server pool and picker ----

TEST(ServerPoolTest, ScoresFollowWeightPositionPreferenceAndHistory) {
  ServerPool pool;
  EXPECT_EQ(pool.score("d", "a", 0), 200);
  EXPECT_EQ(pool.score("d", "a", 3), 194);
  pool.set_server_weight("a", 10);
  EXPECT_EQ(pool.score("d", "a", 3), 4 * 10 - 6 + 200);
  pool.set_preferred_server("d", "a");
  EXPECT_EQ(pool.score("d", "a", 3), 4 * 10 - 6 + 900);
  EXPECT_EQ(pool.score("other", "a", 3), 4 * 10 - 6 + 200);

  auto& stats = pool.pool_entry("b");
  stats.successes = 30;           // capped at 20: +100
  stats.total_failures = 7;       // -14
  stats.consecutive_failures = 12;  // capped at 10: -200
  stats.latency_ms = 1'000;       // -8 (8.33 truncated)
  EXPECT_EQ(pool.score("d", "b", 0), 200 + 100 - 14 - 200 - 8);
  stats.latency_ms = 60'000;      // capped at 50
  EXPECT_EQ(pool.score("d", "b", 0), 200 + 100 - 14 - 200 - 50);
}

TEST(ServerPoolTest, WeightsClampAndOnlyRealChangesRaiseTheRevision) {
  struct Case {
    std::int32_t start, delta, expected;
    bool revision_moves;
  };
  const Case cases[] = {
      {110, 14, 120, true}, {-110, -20, -120, true}, {120, 14, 120, false}, {-120, -20, -120, false}, {0, -8, -8, true},
  };
  for (const auto& c : cases) {
    ServerPool pool;
    pool.set_server_weight("s", c.start);
    const auto before = pool.revision();
    pool.adjust_server_weight("s", c.delta);
    EXPECT_EQ(pool.weight("s"), c.expected) << c.start << " " << c.delta;
    EXPECT_EQ(pool.revision() != before, c.revision_moves) << c.start << " " << c.delta;
  }
}

TEST(ServerPoolTest, CooldownsDoublePerConsecutiveFailureUpToTheirCap) {
  struct Case {
    std::string classification;
    std::vector<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"domain_not_found", {3, 6, 12, 24, 48, 60, 60}},
      {"server_error", {10, 20, 40, 80, 160, 320, 640, 900, 900}},
      {"anything else", {10, 20}},
      {"system_blocked", {300, 600, 1200, 1800, 1800}},
  };
  for (const auto& c : cases) {
    ServerPool pool;
    const std::uint64_t now = 1'000'000;
    for (std::size_t i = 0; i < c.seconds.size(); ++i) {
      pool.record_server_failure("d", "s", c.classification, now);
      const auto* stats = pool.find_stats("s");
      ASSERT_NE(stats, nullptr);
      EXPECT_EQ(stats->cooldown_until, now + c.seconds[i] * 1000) << c.classification << " failure " << i + 1;
      EXPECT_EQ(stats->explore_after, stats->cooldown_until);
    }
  }
  ServerPool pool;
  pool.record_server_failure("d", "s", "domain_not_found", 0);
  EXPECT_EQ(pool.weight("s"), -8);
  pool.record_server_failure("d", "s", "server_error", 0);
  EXPECT_EQ(pool.weight("s"), -28);
  pool.record_server_success("d", "s", 0, 5);
  const auto* stats = pool.find_stats("s");
  EXPECT_EQ(stats->consecutive_failures, 0u);
  EXPECT_EQ(stats->total_failures, 2u);
  EXPECT_EQ(stats->cooldown_until, 0u);
  EXPECT_EQ(stats->latency_ms, 1u);  // a latency of 0 is stored as 1
  EXPECT_EQ(stats->explore_after, 30'005u);
  EXPECT_EQ(pool.weight("s"), -14);
}

TEST(ServerPoolTest, PreferenceMovesWithSuccessAndLeavesOnFailure) {
  ServerPool pool;
  pool.record_server_success("d", "a", 10, 1);
  EXPECT_EQ(pool.preferred("d")->server, "a");
  pool.record_server_success("d", "b", 10, 2);
  EXPECT_EQ(pool.preferred("d")->server, "b");
  const auto revision = pool.revision();
  pool.record_server_failure("d", "b", "server_error", 3);
  EXPECT_FALSE(pool.preferred("d").has_value());
  EXPECT_GT(pool.revision(), revision);
}

TEST(ServerPoolTest, The201stPreferenceEvictsTheOldest) {
  ServerPool pool;
  for (int i = 0; i < 200; ++i) pool.set_preferred_server("d" + std::to_string(i), "s");
  pool.set_preferred_server("d0", "s");  // refreshes d0: d1 is now the oldest
  pool.set_preferred_server("d200", "s");
  EXPECT_EQ(pool.preferred_servers().size(), 200u);
  EXPECT_TRUE(pool.preferred("d0").has_value());
  EXPECT_FALSE(pool.preferred("d1").has_value());
  EXPECT_TRUE(pool.preferred("d200").has_value());
}

// Every server override is a server of its own: the statistics and weights
// they leave are bounded, the least recently attempted going first, and the
// configured servers are never among them, however long ago they were
// attempted, cooling down and counting failures.
// Every server judged keeps its statistics and its weight until the pool is
// cleared, however many the bundle's overrides name.
TEST(ServerPoolTest, EveryJudgedServerStaysUntilTheClear) {
  ServerPool pool;
  const std::size_t overrides = 357;
  for (std::uint64_t i = 0; i < overrides; ++i) {
    const std::string override_text = "udp://198.51.100.1:" + std::to_string(1000 + i);
    pool.mark_server_attempted(override_text, 1'000 + i);
    pool.record_server_failure("a.example", override_text, "server_error", 1'000 + i);
  }
  EXPECT_EQ(pool.tracked_servers(), overrides);
  for (const std::uint64_t i : {0u, 255u, 256u, 356u}) {
    const std::string override_text = "udp://198.51.100.1:" + std::to_string(1000 + i);
    const auto* stats = pool.find_stats(override_text);
    ASSERT_NE(stats, nullptr) << override_text;
    EXPECT_EQ(stats->cooldown_until, 11'000u + i) << override_text;
    EXPECT_EQ(pool.weight(override_text), -20) << override_text;
  }
  pool.clear();
  EXPECT_EQ(pool.tracked_servers(), 0u);
  EXPECT_FALSE(pool.weight("udp://198.51.100.1:1000"));
}

// One query client per server text, at most kMaxQueryClients of them: the
// least recently used is closed first, and a lookup's client outlives it.
TEST(QueryClientTest, ClientsAreBoundedLeastRecentlyUsedFirst) {
  clear_query_clients();
  auto first = query_client_for("udp://192.0.2.1:1");
  ASSERT_TRUE(first.ok());
  for (std::size_t i = 2; i <= kMaxQueryClients + 50; ++i) {
    ASSERT_TRUE(query_client_for("udp://192.0.2.1:" + std::to_string(i)).ok());
    ASSERT_EQ(query_client_for("udp://192.0.2.1:1").value(), first.value()) << "used again, kept";
    EXPECT_LE(query_client_count(), kMaxQueryClients);
  }
  EXPECT_EQ(query_client_count(), kMaxQueryClients);
  const auto second = query_client_for("udp://192.0.2.1:2");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(query_client_count(), kMaxQueryClients) << "closed long ago, built again in place of another";
  EXPECT_FALSE(query_client_for("tls://").ok()) << "a text that names no server builds no client";
  EXPECT_EQ(query_client_count(), kMaxQueryClients);
  clear_query_clients();
  EXPECT_EQ(query_client_count(), 0u);
  EXPECT_TRUE(first.value()) << "a client taken before the clear lives on with its holder";
}

TEST(ServerPoolTest, PickerTable) {
  const std::uint64_t now = 10'000'000;
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::function<void(ServerPool&)> setup;
    std::vector<std::string> expected;
  };
  const auto no_exploration = [](ServerPool& pool) {
    // An exploration just now: none is due.
    pool.pick_servers("x", {"p", "q", "r", "s", "t"}, 10'000'000);
  };
  const std::vector<Case> cases = {
      {"one candidate whatever its state", {"a"}, [](ServerPool& p) { p.record_server_failure("d", "a", "x", now); },
       {"a"}},
      {"five unknown: one per protocol then by score", {"tls://A", "https://B", "C", "D", "E"}, no_exploration,
       {"tls://A", "https://B", "C", "D"}},
      {"exploration replaces the lowest score", {"tls://A", "https://B", "C", "D", "E"}, [](ServerPool&) {},
       {"tls://A", "https://B", "C", "E"}},
      {"duplicates chosen once", {"C", "C", "D"}, no_exploration, {"C", "D"}},
      {"preferred first", {"C", "D", "E"},
       [&](ServerPool& p) {
         no_exploration(p);
         p.set_preferred_server("d", "E");
       },
       {"E", "C", "D"}},
      {"every candidate cooling: the soonest alone", {"C", "D", "E"},
       [&](ServerPool& p) {
         p.record_server_failure("d", "C", "system_blocked", now);
         p.record_server_failure("d", "D", "domain_not_found", now);
         p.record_server_failure("d", "E", "server_error", now);
       },
       {"D"}},
      {"a cooling server is left out", {"C", "D", "E"},
       [&](ServerPool& p) {
         no_exploration(p);
         p.record_server_failure("d", "C", "server_error", now);
       },
       {"D", "E"}},
      {"the explorer is the one with most consecutive failures", {"C", "D", "E", "F", "G", "H"},
       [&](ServerPool& p) {
         p.record_server_failure("d", "H", "domain_not_found", now - 100'000);  // cooled down again
         p.record_server_failure("d", "G", "domain_not_found", now - 100'000);
         p.record_server_failure("d", "G", "domain_not_found", now - 100'000);
       },
       {"C", "D", "E", "G"}},
  };
  for (const auto& c : cases) {
    ServerPool pool;
    c.setup(pool);
    EXPECT_EQ(pool.pick_servers("d", c.candidates, now), c.expected) << c.name;
  }
}

TEST(ServerPoolTest, ExplorationHappensAtMostEvery30Seconds) {
  ServerPool pool;
  const std::vector<std::string> candidates = {"tls://A", "https://B", "C", "D", "E"};
  EXPECT_EQ(pool.pick_servers("d", candidates, 100'000).back(), "E");
  EXPECT_EQ(pool.pick_servers("d", candidates, 129'999).back(), "D");
  EXPECT_EQ(pool.pick_servers("d", candidates, 130'000).back(), "E");
  // A last exploration in the future counts as none elapsed.
  EXPECT_EQ(pool.pick_servers("d", candidates, 50'000).back(), "D");
}

TEST(ServerPoolTest, AppliedStateKeeps200PreferencesAnd64WeightsInFileOrder) {
  ServerPool pool;
  std::vector<std::pair<std::string, std::string>> preferred;
  for (int i = 0; i < 250; ++i) preferred.emplace_back("Domain" + std::to_string(i), "s" + std::to_string(i));
  preferred[5].first = "";
  preferred[6].second = "";
  std::vector<std::pair<std::string, std::int32_t>> weights;
  for (int i = 0; i < 100; ++i) weights.emplace_back("w" + std::to_string(i), i);
  weights[0].second = 500;
  weights[1].second = -500;
  weights[2].first = "";
  const auto revision = pool.revision();
  pool.apply_persisted_state(std::vector(preferred.begin(), preferred.begin() + 200),
                             std::vector(weights.begin(), weights.begin() + 64));
  EXPECT_GT(pool.revision(), revision);
  EXPECT_EQ(pool.preferred_servers().size(), 198u);
  EXPECT_EQ(pool.preferred("domain0")->server, "s0");  // domain keys are lower case
  EXPECT_GT(pool.preferred("domain0")->clock, pool.preferred("domain1")->clock);
  EXPECT_FALSE(pool.preferred("domain200").has_value());
  EXPECT_EQ(pool.weights().size(), 63u);
  EXPECT_EQ(pool.weight("w0"), 120);
  EXPECT_EQ(pool.weight("w1"), -120);
  EXPECT_EQ(pool.weight("w63"), 63);
  EXPECT_FALSE(pool.weight("w64").has_value());
}

// ---- Answer cache ----

TEST(AnswerCacheTest, KeysScopesAndLifetimes) {
  AnswerCache cache;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  cache.store("example.COM", CacheScope(std::uint8_t{0}), {"192.0.2.1"}, 0, t0);
  EXPECT_EQ(cache.lookup("  Example.com\t", CacheScope(std::uint8_t{0}), t0).value(),
            std::vector<std::string>{"192.0.2.1"});
  cache.store("example.com", CacheScope(std::uint8_t{1}), {"192.0.2.2"}, 0, t0);
  cache.store("example.com", CacheScope(std::string("Server")), {"192.0.2.3"}, 0, t0);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.lookup("example.com", CacheScope(std::string("  Server ")), t0).value()[0], "192.0.2.3");
  EXPECT_FALSE(cache.lookup("example.com", CacheScope(std::string("server")), t0).has_value());
  // ttl 0 is three minutes; the last valid instant is the expiry itself.
  EXPECT_TRUE(cache.lookup("example.com", CacheScope(std::uint8_t{1}), t0 + milliseconds(180'000)).has_value());
  EXPECT_FALSE(cache.lookup("example.com", CacheScope(std::uint8_t{1}), t0 + milliseconds(180'001)).has_value());
  EXPECT_EQ(cache.size(), 2u);  // the expired entry left at the lookup
  cache.store("example.com", CacheScope(std::uint8_t{1}), {"192.0.2.4"}, 5, t0);
  EXPECT_EQ(cache.lookup("example.com", CacheScope(std::uint8_t{1}), t0 + milliseconds(5)).value()[0], "192.0.2.4");
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.lookup("example.com", CacheScope(std::uint8_t{0}), t0).has_value());
}

TEST(AnswerCacheTest, EvictsTheLeastRecentlyUsedOf500) {
  AnswerCache cache;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  const CacheScope scope(std::uint8_t{0});
  for (int i = 0; i < 500; ++i) cache.store("d" + std::to_string(i), scope, {"192.0.2.1"}, 0, t0);
  ASSERT_TRUE(cache.lookup("d0", scope, t0).has_value());  // protects d0
  cache.store("d7", scope, {"192.0.2.9"}, 0, t0);         // an existing key evicts nothing
  EXPECT_EQ(cache.size(), 500u);
  cache.store("new", scope, {"192.0.2.1"}, 0, t0);
  EXPECT_EQ(cache.size(), 500u);
  EXPECT_TRUE(cache.lookup("d0", scope, t0).has_value());
  EXPECT_FALSE(cache.lookup("d1", scope, t0).has_value());
  EXPECT_TRUE(cache.lookup("new", scope, t0).has_value());
}

// ---- Backoff ----

TEST(BackoffTest, DelayTable) {
  struct Case {
    std::uint32_t failures;
    bool not_found;
    double jitter;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {1, false, 0.0, 5'000},          // 4,000 raised to 5,000
      {1, false, 0.999999, 5'999},     // below 6,000
      {2, false, 0.0, 8'000},         {2, false, 0.999999, 11'999},
      {6, false, 0.0, 96'000},        {6, false, 0.999999, 143'999},
      {40, false, 0.5, 120'000},      {1, true, 0.0, 1'800'000},
      {9, true, 0.9, 1'800'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domain_backoff_delay_ms(c.failures, c.not_found, c.jitter), c.expected)
        << c.failures << " " << c.not_found << " " << c.jitter;
  }
}

// ---- Query errors and servers ----

TEST(QueryErrorTest, ClassificationTable) {
  using K = DnsQueryErrorKind;
  using Io = egress::IoErrorKind;
  struct Case {
    DnsQueryError error;
    int expected;
    std::string message;
  };
  auto resolver = [](std::optional<std::uint8_t> rcode, bool no_records, std::optional<Io> io = std::nullopt) {
    return DnsQueryError{K::kResolver, "x", io, rcode, no_records};
  };
  const Case cases[] = {
      {{K::kStatic, "fixed", std::nullopt, std::nullopt, false}, 2, "fixed"},
      {{K::kTask, "panic", std::nullopt, std::nullopt, false}, 2, "panic"},
      {{K::kQueueClosed, "", std::nullopt, std::nullopt, false}, 2, "DNS query queue closed"},
      {{K::kProtocol, "garbage", Io::invalid_data, std::nullopt, false}, 2, "garbage"},
      {{K::kProtocol, "cut", Io::unexpected_eof, std::nullopt, false}, 3, "DNS lookup failed: cut"},
      {{K::kProtocol, "denied", Io::permission_denied, std::nullopt, false}, 1, "DNS lookup failed: denied"},
      {resolver(3, false), 0, "A query failed: x"},
      {resolver(1, false), 2, "A query failed: x"},
      {resolver(4, false), 2, "A query failed: x"},
      {resolver(5, false), 2, "A query failed: x"},
      {resolver(2, false), 3, "A query failed: x"},
      {resolver(0, false), 3, "A query failed: x"},
      {resolver(9, false), 3, "A query failed: x"},
      {resolver(0, true), 0, "A query failed: x"},
      {resolver(3, true), 0, "A query failed: x"},
      {resolver(2, true), 3, "A query failed: x"},
      {resolver(std::nullopt, false, Io::permission_denied), 1, "A query failed: x"},
      {resolver(std::nullopt, false), 3, "A query failed: x"},  // time-outs
      {{K::kIo, "eperm", Io::permission_denied, std::nullopt, false}, 1, "eperm"},
      {{K::kIo, "bad", Io::invalid_input, std::nullopt, false}, 2, "bad"},
      {{K::kIo, "refused", Io::connection_refused, std::nullopt, false}, 3, "refused"},
      {{K::kNoAddresses, "", std::nullopt, std::nullopt, false}, 3, "No IP addresses found"},
      {{K::kFiltered, "", std::nullopt, std::nullopt, false}, 3, "DNS results filtered as suspicious"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_query_error(c.error), c.expected) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(classification_text(0), "domain_not_found");
  EXPECT_EQ(classification_text(1), "system_blocked");
  EXPECT_EQ(classification_text(2), classification_text(3));
  EXPECT_NE(classification_text(2), "domain_not_found");
}

TEST(QueryErrorTest, ServerTexts) {
  struct Case {
    std::string text;
    bool ok;
    DnsTransport transport;
    std::string host;
    std::uint16_t port;
  };
  using T = DnsTransport;
  const Case cases[] = {
      {"192.0.2.1", true, T::kUdp, "192.0.2.1", 53},
      {"192.0.2.1:5353", true, T::kUdp, "192.0.2.1", 5353},
      {"udp://192.0.2.1:54", true, T::kUdp, "192.0.2.1", 54},
      {"2001:db8::1", true, T::kUdp, "2001:db8::1", 53},
      {"[2001:db8::1]:5353", true, T::kUdp, "2001:db8::1", 5353},
      {"[2001:db8::1]", true, T::kUdp, "2001:db8::1", 53},
      {"tls://dns.example", true, T::kTls, "dns.example", 853},
      {"tls://192.0.2.1:8853", true, T::kTls, "192.0.2.1", 8853},
      {"tls://[::1]:8853", true, T::kTls, "::1", 8853},
      {"https://dns.example/dns-query", true, T::kHttps, "dns.example", 443},
      {"https://127.0.0.1:8443/q", true, T::kHttps, "127.0.0.1", 8443},
      {"dns.example", false, T::kUdp, "", 0},       // plain servers must be addresses
      {"udp://dns.example", false, T::kUdp, "", 0},
      {"192.0.2.1:99999", false, T::kUdp, "", 0},
      {"192.0.2.1:", false, T::kUdp, "", 0},
      {"01.2.3.4", false, T::kUdp, "", 0},
      {"http://dns.example/q", false, T::kUdp, "", 0},
      {"https://", false, T::kUdp, "", 0},
      {"tls://bad host", false, T::kUdp, "", 0},
      {"tcp://192.0.2.1", false, T::kUdp, "", 0},
      {"", false, T::kUdp, "", 0},
      {"[::1", false, T::kUdp, "", 0},
      {" 192.0.2.1", false, T::kUdp, "", 0},
  };
  for (const auto& c : cases) {
    auto target = parse_dns_server(c.text);
    ASSERT_EQ(target.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(classify_query_error(target.error()), 2) << c.text;
      continue;
    }
    EXPECT_EQ(target->transport, c.transport) << c.text;
    EXPECT_EQ(target->host, c.host) << c.text;
    EXPECT_EQ(target->port, c.port) << c.text;
  }
}

TEST(QueryErrorTest, AnswerFilterKeepsPublicIpv4Once) {
  EXPECT_EQ(filter_answers({"10.1.2.3", "172.20.0.1", "172.32.0.1", "192.168.1.1", "169.254.1.1", "127.0.0.1",
                            "0.1.2.3", "240.0.0.1", "255.255.255.255", "2001:db8::1", "172.32.0.1", "172.15.255.1",
                            "01.2.3.4", "1.2.3", " 1.2.3.4", "1.2.3.4.5"}),
            (std::vector<std::string>{"172.32.0.1", "172.15.255.1"}));
}

TEST(QueryErrorTest, AnswersCombineAOverAaaaAndCarryTheCode) {
  const auto v4 = boost::asio::ip::make_address("192.0.2.1");
  const auto v6 = boost::asio::ip::make_address("2001:db8::1");
  auto both = combine_answers({0, false, {v4}}, {0, false, {v6}}, "d");
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, (std::vector<IpAddress>{v4, v6}));
  EXPECT_EQ(combine_answers({0, false, {}}, {0, false, {v6}}, "d")->size(), 1u);
  auto nodata = combine_answers({0, false, {}}, {0, false, {}}, "d");
  EXPECT_EQ(classify_query_error(nodata.error()), 0);
  auto nx = combine_answers({3, false, {}}, {3, false, {}}, "d");
  EXPECT_EQ(classify_query_error(nx.error()), 0);
  EXPECT_EQ(nx.error().message(), "A query failed: the server answered NXDOMAIN for d");
  EXPECT_EQ(classify_query_error(combine_answers({2, false, {}}, {2, false, {}}, "d").error()), 3);
  EXPECT_EQ(classify_query_error(combine_answers({5, false, {}}, {5, false, {}}, "d").error()), 2);
}

TEST(QuerySlotsTest, PermitsGoToWaitersInArrivalOrder) {
  QuerySlots slots(2);
  boost::asio::io_context context;
  std::vector<int> order;
  auto user = [&](int id) -> boost::asio::awaitable<void> {
    co_await slots.acquire();
    order.push_back(id);
  };
  for (int i = 0; i < 5; ++i) boost::asio::co_spawn(context, user(i), boost::asio::detached);
  // Waiting coroutines count as work: poll instead of run.
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.available(), 0);
  EXPECT_EQ(slots.waiting(), 3u);
  slots.release();
  context.restart();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  slots.release();
  slots.release();
  slots.release();
  slots.release();
  context.restart();
  context.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slots.available(), 2);
}

// ---- Texts ----

TEST(TextTest, AddressTextsMatchRfc5952) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"FE80::ABCD", "fe80::abcd"},
      {"192.0.2.1", "192.0.2.1"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ip_address_text(boost::asio::ip::make_address(input)), expected) << input;
  }
  // Random addresses against python's ipaddress (mapped addresses aside).
  std::mt19937 random(7);
  std::vector<std::string> texts;
  std::string inputs;
  for (int i = 0; i < 300; ++i) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    for (auto& b : bytes) b = static_cast<unsigned char>(random() % 4 == 0 ? random() : 0);
    bytes[10] = 0;
    const auto address = boost::asio::ip::address_v6(bytes);
    texts.push_back(ip_address_text(address));
    inputs += address.to_string() + "\n";
  }
  const vx::testing::TempDir dir("vx-v6");
  const fs::path file = dir.path() / "v6";
  std::ofstream(file) << inputs;
  const std::string out = shell_output("python3 -c \"import ipaddress,sys\nfor l in open(sys.argv[1]): "
                                      "print(ipaddress.IPv6Address(l.strip()).compressed)\" " + file.string());
  std::string expected;
  for (const auto& t : texts) expected += t + "\n";
  EXPECT_EQ(out, expected);
}

TEST(TextTest, DomainKeysTrimAndLowerFullUnicode) {
  EXPECT_EQ(domain_key("  WWW.Example.COM\u3000"), "www.example.com");
  EXPECT_EQ(domain_key("\u00C4PFEL.DE"), "\u00E4pfel.de");
  EXPECT_EQ(domain_key("\u0130"), "i\u0307");  // one code point becomes two
  EXPECT_EQ(ascii_lower("\u00C4B"), "\u00C4b");
}

// ---- State file format ----

TEST(PersistedPayloadTest, ReaderTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"version":1,"updatedAt":5,"preferredByDomain":[["d","s"]],"weightByServer":[["s",-3]]})", true, ""},
      {R"( {"weightByServer":[],"x":{"y":[1]},"preferredByDomain":[],"updatedAt":0,"version":2} )", true, ""},
      {R"([1,5,[["d","s"]],[["s",7]]])", true, ""},
      {R"([1,5,[],[],9])", false, "trailing"},
      {R"([1,5,[]])", false, "invalid length 3"},
      {R"({"version":1,"updatedAt":5,"preferredByDomain":[]})", false, "missing field `weightByServer`"},
      {R"({"version":1,"version":1,"updatedAt":5,"preferredByDomain":[],"weightByServer":[]})", false,
       "duplicate field `version`"},
      {R"({"version":1,"updatedAt":5,"preferredByDomain":[],"weightByServer":[]}x)", false, "trailing characters"},
      {R"({"version":4294967296,"updatedAt":5,"preferredByDomain":[],"weightByServer":[]})", false, "u32"},
      {R"({"version":1,"updatedAt":-1,"preferredByDomain":[],"weightByServer":[]})", false, "u64"},
      {R"({"version":1,"updatedAt":18446744073709551616,"preferredByDomain":[],"weightByServer":[]})", false, "u64"},
      {R"({"version":4294967296000000000000,"updatedAt":1,"preferredByDomain":[],"weightByServer":[]})", false, "u32"},
      {R"({"version":1,"updatedAt":1,"preferredByDomain":[],"weightByServer":[["s",2147483648]]})", false, "i32"},
      {R"({"version":1,"updatedAt":1,"preferredByDomain":[["d"]],"weightByServer":[]})", false, "invalid length 1"},
      {R"({"version":1,"updatedAt":1,"preferredByDomain":[["d","s","t"]],"weightByServer":[]})", false, "trailing"},
      {R"({"version":1,"updatedAt":1,"preferredByDomain":[{"d":"s"}],"weightByServer":[]})", false, "invalid type"},
  };
  for (const auto& c : cases) {
    auto payload = read_persisted_payload(c.text);
    ASSERT_EQ(payload.ok(), c.ok) << c.text << (payload.ok() ? "" : " -> " + payload.error().message);
    if (!c.ok) {
      EXPECT_NE(payload.error().message.find(c.error_part), std::string::npos) << payload.error().message;
    }
  }
}

TEST(PersistedPayloadTest, WriterIsCompactOrderedAndEscaped) {
  PersistedPayload payload;
  payload.updated_at = 1700000000123;
  payload.preferred_by_domain = {{"a\"b\\c\n\x01\x7f\u00e9", "tls://x"}};
  payload.weight_by_server = {{"s", -120}, {"t", 7}};
  const std::string text = write_persisted_payload(payload);
  EXPECT_EQ(text, "{\"version\":1,\"updatedAt\":1700000000123,\"preferredByDomain\":[[\"a\\\"b\\\\c\\n\\u0001\x7f"
                  "\u00e9\",\"tls://x\"]],\"weightByServer\":[[\"s\",-120],[\"t\",7]]}");
  auto back = read_persisted_payload(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->preferred_by_domain, payload.preferred_by_domain);
  EXPECT_EQ(back->weight_by_server, payload.weight_by_server);
}

TEST(PersistedPayloadTest, TemporaryPathTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/d/state.json", "/d/state.json.tmp"},   {"/d/state", "/d/state.json.tmp"},
      {"/d/.state", "/d/.state.json.tmp"},      {"/d/a.b.c", "/d/a.b.json.tmp"},
      {"/d.x/state", "/d.x/state.json.tmp"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(temporary_state_path(path).string(), expected) << path;
}

// ---- Residual rules and fingerprint ----

TEST(OverseasTest, ResidualRulesTable) {
  auto rules = read_residual_rules(
      R"( ["DOMAIN-KEYWORD,foo,DIRECT","DOMAIN-KEYWORD,bar","DOMAIN-REGEX,^a.*b$,DIRECT","DOMAIN-REGEX,,X",)"
      R"("DOMAIN-KEYWORD,,X","domain-keyword,x,Y","DOMAIN-SUFFIX,cn,DIRECT","DOMAIN-KEYWORD, sp ,Z"] )");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->keywords, (std::vector<std::string>{"foo", " sp "}));
  EXPECT_EQ(rules->patterns, (std::vector<std::string>{"^a.*b$"}));
  EXPECT_TRUE(read_residual_rules("[]").ok());
  for (const char* bad : {"[1]", "{}", "[\"a\"] x", "", "[\"a\",]"}) {
    EXPECT_FALSE(read_residual_rules(bad).ok()) << bad;
  }
}

TEST(OverseasTest, FingerprintMatchesOpenssl) {
  vx::testing::TempDir dir("vx-fp");
  const std::string file(std::string("MRS\x01\x00zz", 7));
  const std::string rules = "[\"DOMAIN-KEYWORD,a,b\"]";
  std::ofstream(dir.path() / "in", std::ios::binary) << file << '\0' << rules;
  const std::string hex = shell_output("openssl dgst -sha256 -r " + (dir.path() / "in").string());
  ASSERT_GE(hex.size(), 16u);
  EXPECT_EQ(overseas_route_fingerprint(file, rules), std::stoull(hex.substr(0, 16), nullptr, 16));
}

// ---- Endpoints and request options ----

TEST(EndpointTest, OriginsOfHttpUrls) {
  const std::string host500(500 - std::string("https://").size() - 4, 'a');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"HTTPS://API.Example.COM:443/a/b?q=1#f", "https://api.example.com"},
      {"http://user:pw@example.com:8080/x", "http://example.com:8080"},
      {"http://example.com:80", "http://example.com"},
      {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example"},
      {"https://b\u00fccher.example/", "https://xn--bcher-kva.example"},
      {"ftp://example.com/", std::nullopt},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
      {"https://" + std::string(504, 'a'), "https://" + std::string(504, 'a')},   // 512 bytes
      {"https://" + std::string(505, 'a'), std::nullopt},                         // 513 bytes
      {"https://" + std::string(498, 'a') + ":8443", "https://" + std::string(498, 'a') + ":8443"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(parse_http_endpoint(url), expected) << url;

  // node's URL as the oracle of origins.
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& [url, expected] : cases) inputs.push_back(url);
  vx::testing::TempDir dir("vx-origin");
  std::ofstream(dir.path() / "in.json") << inputs.dump();
  const std::string script =
      "const u=JSON.parse(require('fs').readFileSync(process.argv[1]));"
      "console.log(JSON.stringify(u.map(t=>{try{const x=new URL(t);"
      "return (x.protocol==='http:'||x.protocol==='https:')&&x.origin.length<=512?x.origin:null}catch(e){return null}})))";
  const std::string out = shell_output("node -e \"" + script + "\" " + (dir.path() / "in.json").string());
  auto expected = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(expected.is_array()) << out;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = parse_http_endpoint(inputs[i].get<std::string>());
    if (expected[i].is_null()) EXPECT_FALSE(ours.has_value()) << inputs[i];
    else EXPECT_EQ(ours.value_or("(none)"), expected[i].get<std::string>()) << inputs[i];
  }
}

TEST(EndpointTest, RequestDnsOptions) {
  auto all = read_request_dns_options(
      R"({"url":"x","skipDnsResolve":true,"dnsCandidates":["1.2.3.4"],"networkVersion":7,"SkipDnsResolve":1})");
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->skip_dns_resolve);
  EXPECT_EQ(all->dns_candidates, (std::vector<std::string>{"1.2.3.4"}));
  EXPECT_EQ(all->network_version, 7u);
  auto null_candidates = read_request_dns_options(R"({"dnsCandidates":null})");
  ASSERT_TRUE(null_candidates.ok());
  EXPECT_FALSE(null_candidates->dns_candidates.has_value());
  struct Bad {
    const char* text;
    const char* part;
  };
  const Bad bad[] = {
      {R"({"skipDnsResolve":true,"skipDnsResolve":false})", "duplicate field `skipDnsResolve`"},
      {R"({"networkVersion":-1})", "u64"},
      {R"({"networkVersion":18446744073709552000})", "u64"},
      {R"({"networkVersion":1e400})", "u64"},
      {R"({"skipDnsResolve":"yes"})", "invalid type"},
      {R"({"dnsCandidates":[1]})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto r = read_request_dns_options(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().message.find(b.part), std::string::npos) << r.error().message;
  }
  EXPECT_EQ(match_request_dns_option_key("networkVersion"), DnsOptionKey::kNetworkVersion);
  EXPECT_FALSE(match_request_dns_option_key("NetworkVersion").has_value());
  EXPECT_EQ(trimmed_non_empty(std::string_view(" \u00a0a b\u2003")), "a b");
  EXPECT_FALSE(trimmed_non_empty(std::string_view(" \t")).has_value());
  EXPECT_FALSE(trimmed_non_empty(std::nullopt).has_value());
}

TEST(SettingsTest, ServerListSettingAndOrderKeys) {
  auto entries = parse_server_list_setting("  2=b 0=a c 1=tls://d:853 300=e  7=https://x/q?a=1 ");
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].server, "b");
  EXPECT_EQ(entries[0].order, 2);
  EXPECT_EQ(entries[2].server, "c");
  EXPECT_EQ(entries[2].order, 0);
  EXPECT_EQ(entries[4].server, "300=e");  // not an 8-bit key: part of the text
  EXPECT_EQ(entries[5].server, "https://x/q?a=1");
  const auto saved = dns_engine_settings();
  DnsEngineSettings settings;
  settings.default_servers = entries;
  set_dns_engine_settings(settings);
  EXPECT_EQ(default_candidate_servers(),
            (std::vector<std::string>{"a", "c", "300=e", "tls://d:853", "b", "https://x/q?a=1"}));
  set_dns_engine_settings(saved);
}

}  // namespace
}  // namespace vx::dns
