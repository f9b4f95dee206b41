// The discovery: cache loading and migration in a key-value store of the
// test's own, the lists and the start command, a whole start against
// nginx-served lists with real probes through failover and a restart, the
// network sources with their back-off and periodic refresh on a fake clock.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/discovery.h"
#include "api/domain/internal/test_support.h"
#include "api/request/request.h"
#include "common/json_writer.h"
#include "net/dns/dns_c_api.h"
#include "net/egress/route_state.h"
#include "storage/kv_store.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::domain {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace asio = boost::asio;

// Waits until the condition holds, as long as the test may run.
void wait_until(const std::function<bool()>& done) {
  vx::testing::wait_until_within_limit([&] { return done(); }, "`done()`");
}

std::mutex captured_mutex;
std::vector<std::string> captured;
void capture(const char* text, void*) {
  std::lock_guard lock(captured_mutex);
  captured.emplace_back(text);
}

// The work on the loop, its result in a future (which needs a default value).
template <typename T>
std::future<std::optional<T>> spawn_on(testing::LoopThread& loop, asio::awaitable<T> work) {
  return asio::co_spawn(
      loop.context(),
      [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); }(
          std::move(work)),
      asio::use_future);
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "kv");
    auto store = storage::kv_store_lock();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE(storage::kv_store_set_directory(*store.value(), (dir_.path() / "kv").string()).ok());
    set_reserve_domains_for_testing(std::vector<std::string>{});
    set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, nullptr});
  }
  void TearDown() override {
    api::block_on(*api::request_runtime().value(), stop_current_discovery());
    run_domain_action(R"({"op":"stop"})", std::nullopt);
    set_reserve_domains_for_testing(std::nullopt);
    set_api_source_request_factory(std::nullopt);
    set_domain_event_callback(nullptr, nullptr);
    install_domain_cache_storage(nullptr);
  }
  static std::optional<std::string> stored(const std::string& key) {
    auto value = storage::kv_store_get_item(key);
    return value.ok() ? value.value() : std::nullopt;
  }
  static void store(const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::kv_store_set_item(key, value).ok());
  }
  // The value a discovery command gives, or its failure envelope.
  static Json answer_of(std::string_view command) {
    const Json document = Json::parse(command);
    const std::string op = document.value("op", "");
    auto answer = api::block_on(**api::request_runtime(),
                                [](const std::string& op, const Json& document)
                                    -> boost::asio::awaitable<std::optional<DomainResult<Json>>> {
                                  auto running = run_discovery_command(op, document);
                                  co_return co_await std::move(running);
                                }(op, document));
    if (!answer->ok()) return Json{{"ok", false}, {"error", answer->error().message}};
    return answer->value();
  }

  vx::testing::TempDir dir_;
};

TEST_F(DiscoveryTest, LoadsAndMigratesTheLegacyEntry) {
  store(std::string(kDefaultDomainsStorageKey), R"({"version":2,"sources":[],"remoteLastRun":5})");
  store(std::string(kDefaultCurrentDomainKey), "\"https://cur.example\"");
  store("FIXED_API_URL", "  fixed.example ");
  auto plain = internal::load_domain_cache(Json::parse("{}"));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->document_key, kDefaultDomainsStorageKey);
  EXPECT_EQ(plain->state.stored_current, "https://cur.example");
  EXPECT_EQ(plain->state.stored_fixed_api_url, "fixed.example");
  EXPECT_EQ(plain->state.remote.last_run, 5u);

  // A stored value nested deeper than a value is read is JSON, and no text.
  store(std::string(kDefaultCurrentDomainKey), std::string(1025, '[') + std::string(1025, ']'));
  auto deep = internal::load_domain_cache(Json::parse("{}"));
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->state.stored_current, std::nullopt);

  // Same key: no migration; a legacy key without value: no write either.
  store("doc", R"(["a.example"])");
  const auto before = stored("doc");
  ASSERT_TRUE(internal::load_domain_cache(Json::parse(R"({"domainsStorageKey":"doc","legacyDomainsStorageKey":"doc"})")).ok());
  ASSERT_TRUE(internal::load_domain_cache(Json::parse(R"({"domainsStorageKey":"doc","legacyDomainsStorageKey":"old"})")).ok());
  EXPECT_EQ(stored("doc"), before);

  store("cur", "https://b.example");
  store("old", R"({"sources":[{"source":"x","domains":["https://b.example","b.example/","c.example"]}]})");
  auto migrated = internal::load_domain_cache(
      Json::parse(R"({"domainsStorageKey":"doc","currentDomainKey":"cur","legacyDomainsStorageKey":"old"})"));
  ASSERT_TRUE(migrated.ok());
  const std::vector<DomainSource> expected{{"persisted", {"https://a.example"}},
                                           {"legacy", {"https://c.example"}}};
  EXPECT_EQ(migrated->state.sources, expected) << "the current domain itself is not taken over";
  EXPECT_FALSE(migrated->state.flat);
  EXPECT_FALSE(stored("old"));
  EXPECT_EQ(read_domain_cache_json(stored("doc")).sources, expected);
  // Migrating the same list again leaves the entry as it is.
  store("old", R"(["c.example"])");
  auto again = internal::load_domain_cache(
      Json::parse(R"({"domainsStorageKey":"doc","currentDomainKey":"cur","legacyDomainsStorageKey":"old"})"));
  EXPECT_EQ(again->state.sources, expected);
}

TEST_F(DiscoveryTest, ListsAndStartCommand) {
  set_reserve_domains_for_testing(std::vector<std::string>{"r.example"});
  DomainCacheState state;
  state.sources = std::vector<DomainSource>{{"remote", {"https://c1.example", "https://cur.example", "https://r.example"}}};
  state.stored_current = "cur.example";
  state.stored_fixed_api_url = "https://fixed.example";
  const auto request = Json::parse(
      R"({"builtin":["b.example","c1.example","r.example",3,"x|y"],"fallbackDomains":["f.example","b.example","r.example"],)"
      R"("fixedCurrent":"not a url"})");
  auto lists = internal::build_start_lists(request, state);
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(lists->stored, (std::vector<std::string>{"https://cur.example", "https://c1.example"}));
  EXPECT_EQ(lists->fixed_current, "https://fixed.example") << "an invalid request value gives the stored one";
  internal::finish_start_lists(*lists, std::nullopt);
  EXPECT_EQ(lists->primary, (std::vector<std::string>{"https://cur.example", "https://c1.example", "https://b.example",
                                                       "https://r.example"}))
      << "a reserve domain listed in builtin stays";
  EXPECT_EQ(lists->fallback, (std::vector<std::string>{"https://f.example"}));

  auto discovered = *lists;
  internal::finish_start_lists(discovered, std::vector<std::string>{"d.example", "c1.example", "r.example"});
  EXPECT_EQ(discovered.primary, (std::vector<std::string>{"https://d.example", "https://c1.example"}));
  EXPECT_EQ(discovered.fallback, (std::vector<std::string>{"https://f.example", "https://b.example",
                                                          "https://cur.example"}));

  const auto command = internal::build_start_command(*lists, state, 42);
  std::vector<std::string> keys;
  for (const auto& [key, value] : command.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "builtin", "fallbackDomains", "reserveDomains", "storedCurrent",
                                            "fixedCurrent", "networkVersion", "intervalMs", "timeoutMs", "concurrency",
                                            "healthCacheTtlMs", "followUpCheckDelay", "initialMode", "sources"}));
  EXPECT_EQ(command["storedCurrent"], "cur.example") << "as stored, not normalised";
  EXPECT_EQ(command["networkVersion"], 42);
  for (int i = 0; i < 50; ++i) {
    const auto delay = internal::build_start_command(*lists, state, 0)["followUpCheckDelay"].get<std::uint64_t>();
    EXPECT_GE(delay, 30'000u);
    EXPECT_LE(delay, 60'000u);
  }
  DomainCacheState flat;
  flat.flat = std::vector<std::string>{"https://a"};
  EXPECT_TRUE(internal::build_start_command(*lists, flat, 0).contains("flatDomains"));
  auto read_back = parse_domain_command(json::compact_json(command));
  ASSERT_TRUE(read_back.ok());
  EXPECT_EQ(read_back->start.health_cache_ttl, 900'000ms);
  EXPECT_EQ(read_back->start.second_choice_domain, "cur.example");
}

TEST_F(DiscoveryTest, StartWithoutDomainsFailsAndLeavesNoDiscovery) {
  const auto answer = answer_of(R"({"op":"nativeDomainStart","domainsStorageKey":"d","currentDomainKey":"c"})");
  EXPECT_EQ(answer["error"], "[app-init] discovery and local cache returned no domains");
  EXPECT_FALSE(internal::current_discovery());
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainActivate"})")["error"], "native discovery is not ready");
  EXPECT_EQ(answer_of(R"({"op":"discoverDomains","source":"x"})")["error"], "discovery source must be remote or api");
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainX"})")["error"], "unknown domain command: nativeDomainX");
}

class Listener {
 public:
  Listener()
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        domain_("https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())) {}
  const std::string& domain() const { return domain_; }
  // The domain goes away: its port stays bound but no longer listens, so a
  // connection to it is refused and no other process's listener (a test
  // running beside this one) can take the port and answer for it.
  void close() {
    const auto endpoint = acceptor_.local_endpoint();
    acceptor_.close();
    holder_.open(endpoint.protocol());
    // Connections the listener never accepted may still hold the port.
    holder_.set_option(asio::socket_base::reuse_address(true));
    holder_.bind(endpoint);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket holder_{io_};
  std::string domain_;
};

TEST_F(DiscoveryTest, StartOnServedListsFailsOverPersistsAndRestarts) {
  auto nginx = vx::testing::NginxPeer::start({"location / { }"});
  ASSERT_TRUE(nginx.ok()) << nginx.error().message;
  Listener primary, fallback, reserve;
  std::ofstream(nginx.value()->docroot() / "list.json") << R"([" )" << primary.domain() << R"( ", "not a domain"])";
  set_discovery_settings(DiscoverySettings{nginx.value()->http_url("/list.json"), 2s, 5s, 12s, nullptr});
  set_reserve_domains_for_testing(std::vector<std::string>{reserve.domain()});
  set_domain_event_callback(capture, nullptr);
  {
    std::lock_guard lock(captured_mutex);
    captured.clear();
  }
  const std::string start = R"({"op":"nativeDomainStart","domainsStorageKey":"doc","currentDomainKey":"cur",)"
                            R"("builtin":[],"fallbackDomains":[")" +
                            fallback.domain() + R"("]})";
  const auto started = answer_of(start);
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["domain"], primary.domain()) << "the remote list is the primary list";
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainActivate"})")["ok"], true);
  {
    std::lock_guard lock(captured_mutex);
    // The directory's own batches carry "persist"; the start's document does not.
    std::size_t start_documents = 0;
    for (const auto& text : captured) {
      const auto document = Json::parse(text);
      if (document.contains("persist")) continue;
      std::vector<std::string> keys;
      for (const auto& [key, value] : document.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"ok", "events", "snapshot", "generation"}));
      ++start_documents;
    }
    EXPECT_EQ(start_documents, 1u);
  }
  EXPECT_EQ(stored("cur"), primary.domain());
  auto document = read_domain_cache_json(stored("doc"));
  ASSERT_TRUE(document.sources);
  EXPECT_TRUE(document.remote.last_run);

  // The api source brings the caller's fallback domain in as a candidate.
  const std::string fallback_domain = fallback.domain();
  set_api_source_request_factory(
      [fallback_domain](async::CancellationToken) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        co_return std::vector<std::string>{fallback_domain};
      });
  const auto discovered = answer_of(R"({"op":"discoverDomains","source":"api"})");
  ASSERT_EQ(discovered["ok"], true) << discovered.dump();
  EXPECT_EQ(discovered["domains"][0], fallback.domain());

  // The primary goes away: the fallback takes over and is stored.
  primary.close();
  auto failed = Json::parse(run_domain_action(R"({"op":"networkFailure"})", std::nullopt));
  EXPECT_EQ(failed["domain"], fallback.domain()) << failed.dump();
  EXPECT_EQ(stored("cur"), fallback.domain());

  // Both gone: a recovery check finds nothing and the reserve comes in.
  fallback.close();
  auto recovering = Json::parse(run_domain_action(R"({"op":"networkFailure"})", std::nullopt));
  EXPECT_EQ(recovering["ok"], true) << recovering.dump();
  wait_until([&] {
    auto snapshot = Json::parse(run_domain_action(R"({"op":"snapshot"})", std::nullopt));
    return snapshot["domain"] == reserve.domain() && snapshot["snapshot"]["reserveActivated"] == true;
  });
  EXPECT_NE(stored("cur"), reserve.domain()) << "a reserve domain is never stored";
  EXPECT_EQ(stored("doc")->find(reserve.domain()), std::string::npos);

  // A restart reads what was stored: the api source's domain, known only
  // from the cache, is a candidate again, and the remote list is not due.
  const auto restarted = answer_of(start);
  ASSERT_EQ(restarted["ok"], true) << restarted.dump();
  const auto candidates = restarted["snapshot"]["candidates"];
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), Json(fallback.domain())), candidates.end())
      << restarted.dump();
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), Json(primary.domain())), candidates.end());
  EXPECT_EQ(internal::current_discovery()->tracker.running(), 0u) << "no remote refresh after a recent run";
}

// The backend client's reset: the directory and the discovery go back to
// where they were before the start, what was stored stays, and a new start
// reads it back.
TEST_F(DiscoveryTest, ResetHookStopsTheDirectoryAndTheDiscoveryAndBothStartAgain) {
  Listener first, second;
  const std::string start = R"({"op":"nativeDomainStart","domainsStorageKey":"doc","currentDomainKey":"cur",)"
                            R"("builtin":[")" + first.domain() + R"(",")" + second.domain() + R"("]})";
  const auto started = answer_of(start);
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["domain"], first.domain());
  const auto hook = api::installed_domain_reset_hook();
  ASSERT_EQ(hook, &domain_reset_hook) << "the directory's first start installs the hook";
  auto switched = Json::parse(run_domain_action(R"({"op":"switch","domain":")" + second.domain() + R"("})",
                                                      std::nullopt));
  ASSERT_EQ(switched["accepted"], true) << switched.dump();
  EXPECT_EQ(stored("cur"), second.domain());

  hook();
  auto snapshot = Json::parse(run_domain_action(R"({"op":"snapshot"})", std::nullopt));
  EXPECT_EQ(snapshot["error"], "not started") << "the directory is back to its initial state: " << snapshot.dump();
  auto bootstrap = Json::parse(run_domain_action(R"({"op":"bootstrap"})", std::nullopt));
  EXPECT_EQ(bootstrap["snapshot"]["candidates"], Json::array()) << bootstrap.dump();
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainActivate"})")["error"], "native discovery is not ready");
  EXPECT_EQ(answer_of(R"({"op":"discoverDomains","source":"api"})")["error"], "native discovery is not ready");
  EXPECT_FALSE(internal::current_discovery());
  EXPECT_EQ(stored("cur"), second.domain()) << "a reset leaves what was stored";
  hook();  // a second reset finds nothing to stop

  const auto restarted = answer_of(start);
  ASSERT_EQ(restarted["ok"], true) << restarted.dump();
  EXPECT_EQ(restarted["domain"], second.domain()) << "the stored current domain is chosen again";
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainActivate"})")["ok"], true);
  EXPECT_EQ(Json::parse(run_domain_action(R"({"op":"snapshot"})", std::nullopt))["ok"], true);
}

// "discoverDomains" asks for its source now: the back-off the source was
// serving is cleared and saved first, so a run that then records nothing (a
// network change under it) leaves the source due.
TEST_F(DiscoveryTest, DiscoverDomainsClearsItsSourcesScheduleFirst) {
  Listener domain;
  const auto started = answer_of(R"({"op":"nativeDomainStart","domainsStorageKey":"doc","currentDomainKey":"cur",)"
                                 R"("builtin":[")" + domain.domain() + R"("]})");
  ASSERT_EQ(started["ok"], true) << started.dump();
  std::atomic<bool> change_network{false};
  set_api_source_request_factory(
      [&](async::CancellationToken) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        if (change_network) api_client_dns_clear_all();
        co_return Failure{"boom"};
      });
  EXPECT_EQ(answer_of(R"({"op":"discoverDomains","source":"api"})")["error"], "boom");
  auto state = internal::current_discovery();
  ASSERT_TRUE(state);
  EXPECT_TRUE(Json::parse(*stored("doc"))["apiBackoffUntil"].is_number()) << "the failure backs the source off";
  EXPECT_FALSE(internal::is_source_refresh_due(*state, SourceKind::kApi, false));

  change_network = true;
  EXPECT_EQ(answer_of(R"({"op":"discoverDomains","source":"api"})")["error"], "network_changed");
  const auto document = Json::parse(*stored("doc"));
  EXPECT_EQ(document["apiBackoffUntil"], nullptr) << document.dump();
  EXPECT_EQ(document["apiLastRun"], nullptr);
  EXPECT_TRUE(internal::is_source_refresh_due(*state, SourceKind::kApi, false));
}

TEST_F(DiscoveryTest, FixedCurrentNeedsNoListAndStartsNoRefresh) {
  set_discovery_settings(DiscoverySettings{"http://127.0.0.1:1/never", 2s, 5s, 12s, nullptr});
  const auto started = answer_of(R"({"op":"nativeDomainStart","fixedCurrent":"https://127.0.0.1:9"})");
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["domain"], "https://127.0.0.1:9");
  auto state = internal::current_discovery();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->tracker.running(), 0u) << "no background refresh";
  EXPECT_FALSE(state->refresh.subscribe().current());
}

// The directory holds the start's answer back (its first batch waits in the
// host's callback) until the start's 12 s have passed on the start's clock:
// the start fails, leaves no discovery and sends no start document, and the
// directory still carries the command out.
TEST_F(DiscoveryTest, AStartWhoseEngineAnswersLateTimesOutAndStopsItsDiscovery) {
  static std::atomic<bool> entered{false};
  static std::atomic<bool> released{false};
  entered = false;
  released = false;
  {
    std::lock_guard lock(captured_mutex);
    captured.clear();
  }
  set_domain_event_callback(
      [](const char* text, void*) {
        capture(text, nullptr);
        if (std::string_view(text).find("\"health:check:start\"") == std::string_view::npos || entered.exchange(true)) {
          return;
        }
        vx::testing::wait_until_within_limit([] { return released.load(); }, "the test to release the directory");
      },
      nullptr);
  struct Release {
    ~Release() { released = true; }
  } release_on_exit;
  auto clock = std::make_shared<testing::FakeDomainClock>();
  set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, clock});
  const auto limit_end = clock->steady_now() + 12s;

  auto starting = std::async(std::launch::async, [] {
    return answer_of(R"({"op":"nativeDomainStart","fixedCurrent":"https://127.0.0.1:9"})");
  });
  wait_until([&] {
    const auto asked = clock->asked_wakes();
    return entered.load() && std::find(asked.begin(), asked.end(), limit_end) != asked.end();
  });
  clock->advance(12s);
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the start after its limit";
  const auto answer = starting.get();
  EXPECT_EQ(answer["error"], "domain start timed out") << answer.dump();
  EXPECT_FALSE(internal::current_discovery()) << "the start stopped the discovery it made";
  EXPECT_EQ(answer_of(R"({"op":"nativeDomainActivate"})")["error"], "native discovery is not ready");

  released = true;
  const auto snapshot = Json::parse(run_domain_action(R"({"op":"snapshot"})", std::nullopt));
  EXPECT_EQ(snapshot["snapshot"]["started"], true) << "the command was not withdrawn: " << snapshot.dump();
  std::lock_guard lock(captured_mutex);
  for (const auto& text : captured) {
    EXPECT_TRUE(Json::parse(text).contains("persist")) << "only the directory's batches, no start document: " << text;
  }
}

TEST_F(DiscoveryTest, SourcesBackOffAndRefreshOnTheClock) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, clock});
  auto state = std::make_shared<internal::DiscoveryState>();
  state->cache = std::make_shared<DomainCacheStorage>();
  state->cache->document_key = "doc";
  testing::LoopThread loop;

  auto refresh = [&](SourceKind kind) { return loop.run(internal::run_source_refresh(state, kind)); };
  auto api = refresh(SourceKind::kApi);
  EXPECT_EQ(api.error().message, "api request factory is not installed");
  EXPECT_EQ(state->cache->record.api.backoff_until, clock->unix_ms() + 60'000);
  EXPECT_EQ(refresh(SourceKind::kApi).error().message, "api request factory is not installed");
  EXPECT_EQ(state->cache->record.api.backoff_until, clock->unix_ms() + 120'000) << "the back-off doubles";
  EXPECT_EQ(refresh(SourceKind::kRemote).error().message, "client is not initialized");

  std::atomic<int> calls{0};
  set_api_source_request_factory(
      [&](async::CancellationToken) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        ++calls;
        co_return std::vector<std::string>{" api.example ", "api.example", "bad value"};
      });
  auto listed = refresh(SourceKind::kApi);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value(), (std::vector<std::string>{"https://api.example"}));
  EXPECT_EQ(state->cache->record.api.last_run, clock->unix_ms());
  EXPECT_FALSE(state->cache->record.api.backoff_until);
  EXPECT_EQ(read_domain_cache_json(stored("doc")).sources->back(), (DomainSource{"api", {"https://api.example"}}));

  // The periodic task: the api source ran just now, so the next run is
  // 480..720 s away; nothing before 480 s, a run by 720 s.
  calls = 0;
  auto done = asio::co_spawn(loop.context(), internal::periodic_source_refresh(state, SourceKind::kApi),
                             asio::use_future);
  for (int i = 0; i < 479; ++i) {
    clock->advance(1s);
    loop.drain(2);
  }
  EXPECT_EQ(calls, 0);
  for (int i = 0; i < 241 && calls == 0; ++i) {
    clock->advance(1s);
    loop.drain(2);
  }
  EXPECT_EQ(calls, 1);
  state->tracker.stop();
  loop.drain();
  EXPECT_EQ(done.wait_for(120s), std::future_status::ready) << "the stop signal ends the task at once";

  // The remote source after its last run waits the whole 900 s.
  auto remote = std::make_shared<internal::DiscoveryState>();
  remote->cache = std::make_shared<DomainCacheStorage>();
  remote->cache->document_key = "doc";
  remote->cache->record.remote.last_run = clock->unix_ms();
  EXPECT_FALSE(internal::is_source_refresh_due(*remote, SourceKind::kRemote, false));
  clock->advance(899s);
  EXPECT_FALSE(internal::is_source_refresh_due(*remote, SourceKind::kRemote, false));
  EXPECT_TRUE(internal::is_source_refresh_due(*remote, SourceKind::kRemote, true));
  clock->advance(1s);
  EXPECT_TRUE(internal::is_source_refresh_due(*remote, SourceKind::kRemote, false));
}

// A stored schedule at the end of the 64-bit range or past it: the first wait and a
// cycle's jittered wait both last until the clock's end, never wrap into a
// short one that runs the due check again and again.
TEST_F(DiscoveryTest, StoredTimesAtTheLargestWaitUntilTheClocksEnd) {
  const std::string kBackoff400Digits = R"({"apiBackoffUntil":1)" + std::string(399, '0') + "}";
  struct Case {
    const char* name;
    const char* document;
    SourceKind kind;
    std::chrono::nanoseconds before_cycle;  // the api source's first wait is at most 30 s
  };
  const Case cases[] = {
      {"remote back-off: the first wait", R"({"remoteBackoffUntil":18446744073709551615})", SourceKind::kRemote, 0s},
      {"api back-off: the cycle's jittered wait", R"({"apiBackoffUntil":18446744073709551615})", SourceKind::kApi, 30s},
      {"remote back-off past 64 bits", R"({"remoteBackoffUntil":18446744073709551616})", SourceKind::kRemote, 0s},
      {"api back-off of 400 digits", kBackoff400Digits.c_str(), SourceKind::kApi, 30s},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<testing::FakeDomainClock>();
    set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, clock});
    auto state = std::make_shared<internal::DiscoveryState>();
    state->cache = std::make_shared<DomainCacheStorage>();
    state->cache->document_key = "doc";
    state->cache->record = read_domain_cache_json(std::string_view(c.document));
    testing::LoopThread loop;
    auto done = asio::co_spawn(loop.context(), internal::periodic_source_refresh(state, c.kind), asio::use_future);
    loop.drain();
    clock->advance(c.before_cycle);
    loop.drain();
    const auto asked = clock->asked_wakes();
    ASSERT_FALSE(asked.empty()) << c.name;
    EXPECT_EQ(asked.back(), SteadyTime::max()) << c.name;
    clock->advance(100 * 24h * 365);
    loop.drain();
    EXPECT_EQ(clock->asked_wakes().size(), asked.size()) << c.name << ": a century later the wait goes on";
    state->tracker.stop();
    loop.drain();
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready) << c.name;
  }
}

// One refresh of a source at a time: one asked for while another fetches (a
// "discoverDomains" beside the periodic refresh) begins when that one has
// ended; the other source's refresh is not held up.
TEST_F(DiscoveryTest, OneRefreshOfASourceAtATime) {
  set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, std::make_shared<testing::FakeDomainClock>()});
  testing::LoopThread loop;
  int fetching = 0;
  int most = 0;
  async::CancellationToken release;
  set_api_source_request_factory(
      [&](async::CancellationToken) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        most = std::max(most, ++fetching);
        co_await release.wait();
        --fetching;
        co_return std::vector<std::string>{"api.example"};
      });
  auto state = std::make_shared<internal::DiscoveryState>();
  state->cache = std::make_shared<DomainCacheStorage>();
  state->cache->document_key = "doc";
  auto first = spawn_on(loop, internal::run_source_refresh(state, SourceKind::kApi));
  auto second = spawn_on(loop, internal::run_source_refresh(state, SourceKind::kApi));
  loop.drain();
  EXPECT_EQ(loop.run([&]() -> asio::awaitable<int> { co_return fetching; }()), 1) << "the second waits its turn";
  auto remote = spawn_on(loop, internal::run_source_refresh(state, SourceKind::kRemote));
  ASSERT_EQ(remote.wait_for(120s), std::future_status::ready) << "the other source has a turn of its own";
  EXPECT_EQ(remote.get()->error().message, "client is not initialized");
  release.cancel();
  ASSERT_EQ(first.wait_for(120s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(120s), std::future_status::ready);
  EXPECT_TRUE(first.get()->ok());
  EXPECT_TRUE(second.get()->ok());
  EXPECT_EQ(most, 1);
}

// A refresh whose discovery stops under it, or whose network changes while
// it fails, says nothing about its source: no back-off and nothing saved.
TEST_F(DiscoveryTest, StoppedOrNetworkChangedRefreshesRecordNoBackOff) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  set_discovery_settings(DiscoverySettings{"http://127.0.0.1:9/list", 2s, 5s, 12s, clock});
  testing::LoopThread loop;
  struct Case {
    const char* name;
    SourceKind kind;
    bool stop;
    std::string failure;
  } cases[] = {
      // The api source's request ends with the stop signal.
      {"api stopped", SourceKind::kApi, true, "request_cancelled"},
      // The remote source is still waiting for a usable route.
      {"remote stopped", SourceKind::kRemote, true, "request cancelled"},
      // The api source fails while the network epoch moves on.
      {"network changed", SourceKind::kApi, false, "network_changed"},
  };
  set_api_source_request_factory(
      [](async::CancellationToken stop) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        if (stop.is_cancelled()) co_return Failure{"request_cancelled"};
        api_client_dns_clear_all();  // the engine's epoch moves on, as on a network change
        co_return Failure{"request_failed"};
      });
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 3, 4});  // active, no forwarder yet
  for (const auto& c : cases) {
    auto state = std::make_shared<internal::DiscoveryState>();
    state->cache = std::make_shared<DomainCacheStorage>();
    state->cache->document_key = std::string("doc-") + c.name;
    if (c.stop) state->tracker.stop();
    auto done = spawn_on(loop, internal::run_source_refresh(state, c.kind));
    loop.drain();
    ASSERT_EQ(done.wait_for(120s), std::future_status::ready) << c.name;
    auto outcome = *vx::testing::get_within_limit(done, "the refresh");
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.error().message, c.failure) << c.name;
    const auto& schedule = c.kind == SourceKind::kRemote ? state->cache->record.remote : state->cache->record.api;
    EXPECT_FALSE(schedule.backoff_until) << c.name;
    EXPECT_FALSE(stored(state->cache->document_key)) << c.name << ": nothing saved";
  }
  egress::publish_direct_egress_route(std::nullopt);
}

// A discovery that ended while its refresh was fetching records nothing:
// its late list must not overwrite what the discovery after it stored.
TEST_F(DiscoveryTest, AnEndedDiscoverysLateRefreshLeavesTheNewerDocument) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, clock});
  testing::LoopThread loop;
  static async::CancellationToken release;
  release = async::CancellationToken();
  set_api_source_request_factory(
      [](async::CancellationToken) -> asio::awaitable<DomainResult<std::vector<std::string>>> {
        co_await release.wait();
        co_return std::vector<std::string>{"late.example"};
      });
  auto old_discovery = std::make_shared<internal::DiscoveryState>();
  old_discovery->cache = std::make_shared<DomainCacheStorage>();
  old_discovery->cache->document_key = "doc";
  auto late = spawn_on(loop, internal::run_source_refresh(old_discovery, SourceKind::kApi));
  loop.drain();
  old_discovery->cache->closing.cancel();  // the discovery ended; a newer one saved its document
  store("doc", R"({"version":2,"sources":[{"source":"api","domains":["https://new.example"]}]})");
  const auto newer = stored("doc");
  release.cancel();
  loop.drain();
  ASSERT_EQ(late.wait_for(120s), std::future_status::ready);
  (void)vx::testing::get_within_limit(late, "the late refresh");
  EXPECT_EQ(stored("doc"), newer);
  EXPECT_FALSE(old_discovery->cache->record.api.last_run) << "nothing recorded in the closed record either";
}

// The reset never waits, not even for a source record that is being
// written: that write ends on its own thread, and the next start's load
// waits for it under the storage's lock.
TEST_F(DiscoveryTest, TheResetHookDoesNotWaitForAWriteUnderWay) {
  Listener domain;
  const auto started = answer_of(R"({"op":"nativeDomainStart","builtin":[")" + domain.domain() + R"("]})");
  ASSERT_EQ(started["ok"], true) << started.dump();
  auto state = internal::current_discovery();
  ASSERT_TRUE(state);
  testing::LoopThread loop;
  std::future<std::optional<DomainResult<std::vector<std::string>>>> refreshed;
  std::future<void> resetting;  // outlives the store's lock: a reset that waits ends once it is let go
  {
    auto held = storage::kv_store_lock();  // the record's write waits, holding the cache lock
    ASSERT_TRUE(held.ok());
    refreshed = spawn_on(loop, internal::run_source_refresh(state, SourceKind::kApi));
    wait_until([&] {
      if (!state->cache->lock.try_lock()) return true;
      state->cache->lock.unlock();
      return false;
    });
    resetting = std::async(std::launch::async, [] { domain_reset_hook(); });
    EXPECT_EQ(resetting.wait_for(120s), std::future_status::ready) << "the reset waited for the write";
  }
  ASSERT_EQ(refreshed.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(internal::current_discovery());
  EXPECT_TRUE(state->cache->closing.is_cancelled());
}

// Clearing one source's schedule saves the document with the other one as
// it was, and leaves that source due.
TEST_F(DiscoveryTest, ResettingOneSourcesScheduleLeavesTheOther) {
  DomainCacheStorage storage;
  storage.document_key = "doc";
  storage.record.remote = SourceSchedule{5, 7};
  storage.record.api = SourceSchedule{9, 4'000'000'000'000};
  {
    std::lock_guard lock(storage.lock);
    reset_source_schedule_and_save(storage, SourceKind::kApi);
  }
  const auto document = Json::parse(*stored("doc"));
  EXPECT_EQ(document["remoteLastRun"], 5);
  EXPECT_EQ(document[std::string(kRemoteBackoffKey)], 7);
  EXPECT_EQ(document["apiLastRun"], nullptr);
  EXPECT_EQ(document["apiBackoffUntil"], nullptr);
  EXPECT_EQ(storage.record.api, SourceSchedule{});
  EXPECT_EQ(storage.record.remote, (SourceSchedule{5, 7}));

  // A failed write is dropped: the cleared schedule stays in memory.
  storage.record.remote = SourceSchedule{1, 2};
  std::filesystem::remove_all(dir_.path() / "kv");
  std::ofstream(dir_.path() / "kv") << "x";
  {
    std::lock_guard lock(storage.lock);
    reset_source_schedule_and_save(storage, SourceKind::kRemote);
  }
  EXPECT_EQ(storage.record.remote, SourceSchedule{});
  EXPECT_TRUE(is_remote_refresh_due(storage.record, 1'000));
}

class EgressWaitTest : public DiscoveryTest {
 protected:
  void TearDown() override {
    egress::publish_direct_egress_route(std::nullopt);
    DiscoveryTest::TearDown();
  }
};

TEST_F(EgressWaitTest, ReadyUnavailableAndCancelled) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  testing::LoopThread loop;
  async::CancellationToken stop;
  EXPECT_FALSE(loop.run(internal::wait_for_direct_egress(*clock, 2s, stop))) << "no direct egress in use";

  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 3, 4});
  auto waiting = asio::co_spawn(loop.context(), internal::wait_for_direct_egress(*clock, 2s, stop), asio::use_future);
  for (int i = 0; i < 21; ++i) {
    loop.drain(2);
    clock->advance(100ms);
  }
  loop.drain();
  auto failure = vx::testing::get_within_limit(waiting, "the wait for the route");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text(), "direct_egress_unavailable");

  auto cancelled = asio::co_spawn(loop.context(), internal::wait_for_direct_egress(*clock, 2s, stop), asio::use_future);
  loop.drain();
  stop.cancel();
  loop.drain();
  auto stopped = vx::testing::get_within_limit(cancelled, "the cancelled wait");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->text(), "request cancelled");

  EXPECT_EQ(internal::read_domain_list_body("a.example|b.example\nc.example\r\n a.example "),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // A JSON array gives its texts, however deep its other elements nest: none
  // of its brackets or quotes is read as a line of domains.
  const std::string deep = std::string(1025, '[') + "\"|c.example|\"" + std::string(1025, ']');
  EXPECT_EQ(internal::read_domain_list_body("[\"a.example\", " + deep + ", 1e400, \"b.example\"]"),
            (std::vector<std::string>{"a.example", "b.example"}));
}


// A deadline that comes within a pause cuts the pause short: at that wake-up
// only the deadline is ready, so the wait fails, even with the route usable
// by then (a pause would have looked at it again). Each run alike: the
// wake-up's draw has nothing to choose from.
TEST_F(EgressWaitTest, ADeadlineWithinAPauseIsTheOnlyOneReady) {
  auto clock = std::make_shared<testing::FakeDomainClock>();
  testing::LoopThread loop;
  for (int run = 0; run < 24; ++run) {
    egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 3, 4});
    async::CancellationToken stop;
    auto waiting =
        asio::co_spawn(loop.context(), internal::wait_for_direct_egress(*clock, 150ms, stop), asio::use_future);
    loop.drain();
    clock->advance(100ms);  // the first pause is over: the route is looked at again, still unusable
    loop.drain();
    egress::publish_direct_egress_route(egress::DirectEgressRoute{53, 5, 4});
    clock->advance(50ms);  // the deadline, half-way through the second pause
    loop.drain();
    auto outcome = vx::testing::get_within_limit(waiting, "the wait for the route");
    ASSERT_TRUE(outcome) << "run " << run << ": the cut-short pause went back to the route";
    EXPECT_EQ(outcome->text(), "direct_egress_unavailable");
  }
}

// A reset while a start waits for the remote list wins over that start. The
// start's clock stands still and the route is not usable, so the start waits
// until the reset's stop signal ends the remote refresh.
TEST_F(EgressWaitTest, ResetDuringAStartWins) {
  Listener domain;
  auto clock = std::make_shared<testing::FakeDomainClock>();
  set_discovery_settings(DiscoverySettings{"http://127.0.0.1:9/list", 2s, 5s, 12s, clock});
  egress::publish_direct_egress_route(egress::DirectEgressRoute{0, 3, 4});
  const std::string start = R"({"op":"nativeDomainStart","domainsStorageKey":"doc","currentDomainKey":"cur",)"
                            R"("builtin":[")" + domain.domain() + R"("]})";
  auto starting = std::async(std::launch::async, [&] { return answer_of(start); });
  wait_until([] { return internal::current_discovery() != nullptr; });
  EXPECT_NE(starting.wait_for(50ms), std::future_status::ready) << "the start waits for the remote list";
  domain_reset_hook();
  const auto answer = vx::testing::get_within_limit(starting, "the start's answer");
  EXPECT_EQ(answer["error"], "domain start failed") << answer.dump();
  EXPECT_FALSE(internal::current_discovery());
  EXPECT_EQ(Json::parse(run_domain_action(R"({"op":"snapshot"})", std::nullopt))["error"], "not started");

  egress::publish_direct_egress_route(std::nullopt);
  set_discovery_settings(DiscoverySettings{"", 2s, 5s, 12s, nullptr});
  const auto again = answer_of(start);
  EXPECT_EQ(again["ok"], true) << again.dump();
}

}  // namespace
}  // namespace vx::domain
