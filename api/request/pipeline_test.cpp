// The first layer without HTTP: request DNS lookups (one engine call per
// host and epoch) and the DNS candidate list with its deadline and token.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/request/internal/pipeline.h"
#include "net/dns/dns_c_api.h"
#include "testing/peers/waits.h"

namespace vx::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using internal::CandidateParams;
using internal::DnsCandidate;
using Candidates = std::vector<DnsCandidate>;

RequestRuntime& runtime() {
  auto created = request_runtime();
  EXPECT_TRUE(created.ok());
  return **created;
}

// A lookup a test scripts: counts its calls, remembers the host texts and
// answers after a pause (or throws).
struct ScriptedLookup {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> hosts;
  std::vector<std::string> answer{"192.0.2.1"};
  std::chrono::milliseconds pause{0};
  std::optional<std::shared_future<void>> gate;  // when set, the lookup answers once it is opened
  bool fail = false;

  RequestDnsResolver resolver() {
    return RequestDnsResolver([this](const std::string& host) {
      ++calls;
      {
        std::lock_guard lock(mutex);
        hosts.push_back(host);
      }
      std::this_thread::sleep_for(pause);
      if (gate) gate->wait();
      if (fail) throw std::runtime_error("lookup ended abnormally");
      return answer;
    });
  }
};

TEST(RequestDnsLookups, HundredConcurrentRequestsMakeOneEngineCall) {
  ScriptedLookup lookup;
  std::promise<void> open;
  lookup.gate = open.get_future().share();
  const auto resolver = lookup.resolver();
  // The requests run on four strands; a strand starts a coroutine only after
  // the one before it has suspended, i.e. has joined a lookup and waits.
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < 4; ++i) strands.push_back(runtime().new_strand());
  std::vector<std::future<std::vector<std::string>>> waits;
  for (int i = 0; i < 100; ++i) {
    const std::string host = i == 0 ? "Api.Hundred.Test" : i % 2 ? "api.hundred.test" : "API.HUNDRED.TEST";
    waits.push_back(asio::co_spawn(strands[i % 4], resolver.resolve(host), asio::use_future));
    if (i == 0) {
      vx::testing::wait_until_within_limit([&] { return lookup.calls.load() != 0; },
                                           "`lookup.calls.load() != 0`");  // the first call has started the lookup
    }
  }
  // Past these, every request is waiting on a lookup; only then may it answer.
  for (auto& strand : strands) vx::testing::get_within_limit(asio::post(strand, asio::use_future), "the strand's turn");
  open.set_value();
  for (auto& wait : waits) EXPECT_EQ(wait.get(), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(lookup.calls.load(), 1);
  EXPECT_EQ(lookup.hosts, std::vector<std::string>{"Api.Hundred.Test"}) << "the starter's text, letter case and all";
  // After the lookup ended, the next call starts a new one.
  EXPECT_EQ(block_on(runtime(), resolver.resolve("api.hundred.test")), std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(lookup.calls.load(), 2);
}

TEST(RequestDnsLookups, NewEpochMeansANewLookup) {
  ScriptedLookup lookup;
  std::promise<void> open;
  lookup.gate = open.get_future().share();
  const auto resolver = lookup.resolver();
  auto first = asio::co_spawn(runtime().new_strand(), resolver.resolve("epoch.vx.test"), asio::use_future);
  vx::testing::wait_until_within_limit([&] { return lookup.calls.load() != 0; },
                                       "`lookup.calls.load() != 0`");  // the first lookup is under way
  const auto before = dns::current_network_version();
  api_client_dns_clear_all();  // an engine reset moves the network epoch on
  ASSERT_NE(dns::current_network_version(), before);
  auto second = asio::co_spawn(runtime().new_strand(), resolver.resolve("epoch.vx.test"), asio::use_future);
  open.set_value();
  vx::testing::get_within_limit(first, "the first resolve");
  vx::testing::get_within_limit(second, "the second resolve");
  EXPECT_EQ(lookup.calls.load(), 2);
}

TEST(RequestDnsLookups, AbandonedAndFailedLookupsStillEndCleanly) {
  ScriptedLookup lookup;
  lookup.pause = 200ms;
  lookup.fail = true;
  const auto resolver = lookup.resolver();
  // One caller gives up at once; another waits and gets an empty list.
  auto given_up = block_on(runtime(), [](const RequestDnsResolver& r) -> asio::awaitable<bool> {
    auto outcome = co_await async::until_deadline(std::chrono::steady_clock::now() + 10ms, r.resolve("gone.vx.test"));
    co_return outcome.has_value();
  }(resolver));
  EXPECT_FALSE(given_up);
  EXPECT_EQ(block_on(runtime(), resolver.resolve("gone.vx.test")), std::vector<std::string>{});
  EXPECT_EQ(lookup.calls.load(), 1) << "the waiting call joined the abandoned lookup";
  lookup.fail = false;
  // Until the ended lookup removes its entry, a new call gets its published
  // (empty) list at once; after that, a new lookup runs.
  std::vector<std::string> fresh;
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       fresh.empty() && std::chrono::steady_clock::now() < give_up;) {
    fresh = block_on(runtime(), resolver.resolve("gone.vx.test"));
  }
  EXPECT_EQ(fresh, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(lookup.calls.load(), 2) << "a failed lookup leaves nothing behind";
}

FetchOptions options_for(std::string url) {
  FetchOptions options;
  options.url = std::move(url);
  return options;
}

ApiResult<Candidates> candidates(const FetchOptions& options, CandidateParams params,
                                 std::optional<async::CancellationToken> token = std::nullopt) {
  struct Holder {
    std::optional<ApiResult<Candidates>> result;
  };
  auto held = block_on(runtime(), [](FetchOptions options, CandidateParams params,
                                     std::optional<async::CancellationToken> token) -> asio::awaitable<Holder> {
    Holder out;
    out.result.emplace(co_await internal::resolve_dns_candidates(options, params, token, std::nullopt));
    co_return out;
  }(options, params, std::move(token)));
  return std::move(*held.result);
}

TEST(DnsCandidates, ListsFollowTheOptionsAndTheLookup) {
  ScriptedLookup lookup;
  lookup.answer = {"192.0.2.5", "host-itself", "192.0.2.6", "2001:db8::9", "192.0.2.7"};
  const auto resolver = lookup.resolver();
  CandidateParams direct;
  direct.limit = 3;
  direct.fallback = true;
  direct.resolver = &resolver;
  CandidateParams backend;
  backend.limit = 1;
  backend.deadline = std::chrono::steady_clock::now() + 120s;
  backend.resolver = &resolver;

  struct Case {
    std::string name;
    FetchOptions options;
    CandidateParams params;
    Candidates expected;
    int lookups;
  };
  auto with = [](std::string url, auto change) {
    FetchOptions o = options_for(std::move(url));
    change(o);
    return o;
  };
  auto none = [](FetchOptions&) {};
  const Case cases[] = {
      {"IPv6 literal host", options_for("https://[2001:db8::1]/"), direct, {std::nullopt}, 0},
      {"IPv4 literal host", options_for("https://192.0.2.7:8443/x"), direct, {std::nullopt}, 0},
      {"skip without override", with("https://api.vx.test/", [](FetchOptions& o) { o.dns.skip_dns_resolve = true; }),
       direct, {std::nullopt}, 0},
      {"override wins, unchanged", with("https://api.vx.test/", [](FetchOptions& o) { o.ip_override = " x "; }), direct,
       {std::string(" x ")}, 0},
      {"empty override is none", with("https://api.vx.test/", [](FetchOptions& o) { o.ip_override = ""; }), direct,
       {"192.0.2.5", "192.0.2.6", "2001:db8::9", std::nullopt}, 1},
      {"given candidates", with("https://api.vx.test/", [](FetchOptions& o) {
         o.dns.dns_candidates = std::vector<std::string>{" 192.0.2.1 ", "[2001:DB8:0:0:0:0:0:1]", "192.0.2.1", "example"};
       }),
       direct, {"192.0.2.1", "2001:db8::1", std::nullopt}, 0},
      {"empty candidates", with("https://api.vx.test/", [](FetchOptions& o) { o.dns.dns_candidates = std::vector<std::string>{}; }),
       direct, {std::nullopt}, 0},
      // Another host: a call for one just looked up may still join that
      // lookup's published answer instead of making its own.
      {"backend keeps the first", with("https://backend.vx.test/", none), backend, {"192.0.2.5"}, 1},
  };
  for (const auto& c : cases) {
    const int before = lookup.calls.load();
    auto listed = candidates(c.options, c.params);
    ASSERT_TRUE(listed.ok()) << c.name << ": " << listed.error();
    EXPECT_EQ(*listed, c.expected) << c.name;
    EXPECT_EQ(lookup.calls.load() - before, c.lookups) << c.name;
  }
  auto bad = candidates(options_for("not a url"), direct);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (ApiError{codes::kInvalidArgument, "relative URL without a base"}));
}

TEST(DnsCandidates, LookupCapDeadlineAndToken) {
  ScriptedLookup slow;
  slow.pause = 2s;
  const auto resolver = slow.resolver();
  CandidateParams params;
  params.resolver = &resolver;
  params.lookup_cap = 150ms;

  // The cap comes first: no failure, the lower layers resolve the host.
  params.deadline = std::chrono::steady_clock::now() + 120s;
  auto capped = candidates(options_for("https://cap.vx.test/"), params);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, Candidates{std::nullopt});

  // A binding deadline before the cap fails the request.
  params.lookup_cap = 2s;
  params.deadline = std::chrono::steady_clock::now() + 100ms;
  const auto started = std::chrono::steady_clock::now();
  auto bound = candidates(options_for("https://bound.vx.test/"), params);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), (ApiError{codes::kRequestTimeout, "request timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  // A deadline that has passed fails before any lookup.
  params.deadline = std::chrono::steady_clock::now() - 1ms;
  const int before = slow.calls.load();
  auto late = candidates(options_for("https://late.vx.test/"), params);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(is_timeout(late.error()));
  EXPECT_EQ(slow.calls.load(), before);
  // ... and also after a list that needed no lookup.
  FetchOptions given = options_for("https://given.vx.test/");
  given.dns.dns_candidates = std::vector<std::string>{"192.0.2.1"};
  EXPECT_TRUE(is_timeout(candidates(given, params).error()));

  // The token ends the lookup wait at once.
  params.deadline.reset();
  async::CancellationToken token;
  std::thread firer([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto cancelled = candidates(options_for("https://cancel.vx.test/"), params, token);
  vx::testing::join_within_limit(firer, "the thread that fires the token");
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(is_cancellation(cancelled.error()));
  EXPECT_TRUE(is_cancellation(candidates(options_for("https://[::1]/"), params, token).error()))
      << "a fired token is looked at first";
}

TEST(DnsCandidates, NoAddressFromTheLookupLeavesTheAbsentCandidate) {
  ScriptedLookup empty;
  empty.answer = {"only-the-host.vx.test"};
  const auto resolver = empty.resolver();
  CandidateParams params;
  params.limit = 3;
  params.resolver = &resolver;
  auto listed = candidates(options_for("https://only-the-host.vx.test/"), params);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, Candidates{std::nullopt});
}

}  // namespace
}  // namespace vx::api
