// The discovery: its start, the cache it loads and migrates, the lists and
// the start command it gives the directory, and the network sources with
// their periodic refresh.

#include <algorithm>
#include <limits>
#include <random>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/discovery.h"
#include "api/request/request.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/saturating_time.h"
#include "net/dns/dns.h"
#include "net/egress/route_state.h"
#include "storage/kv_store.h"

#ifndef VANTORIX_DOMAIN_LIST_URL
#define VANTORIX_DOMAIN_LIST_URL ""
#endif

namespace vx::domain {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLogTarget = "domain";

std::mutex& settings_mutex() {
  static std::mutex mutex;
  return mutex;
}
DiscoverySettings& settings_slot() {
  static DiscoverySettings settings{VANTORIX_DOMAIN_LIST_URL, std::chrono::milliseconds(10'000),
                                    std::chrono::milliseconds(10'000), std::chrono::milliseconds(12'000), nullptr};
  return settings;
}

std::mutex& factory_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<ApiSourceRequest>& factory_slot() {
  static std::optional<ApiSourceRequest> factory;
  return factory;
}

std::uint64_t random_u64() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mutex);
  return engine();
}

async::AsyncMutex& start_lock() {
  static async::AsyncMutex lock;
  return lock;
}

std::mutex& slot_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<internal::DiscoveryState>& discovery_slot() {
  static std::shared_ptr<internal::DiscoveryState> slot;
  return slot;
}

std::optional<std::string> text_member(const Json& doc, std::string_view name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> without(std::vector<std::string> list, const std::vector<std::string>& excluded) {
  const std::unordered_set<std::string> set(excluded.begin(), excluded.end());
  std::erase_if(list, [&](const std::string& domain) { return set.contains(domain); });
  return list;
}

Json texts_json(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

std::string_view source_name(SourceKind kind) { return kind == SourceKind::kRemote ? "remote" : "api"; }

}  // namespace

void set_discovery_settings(DiscoverySettings settings) {
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

DiscoverySettings discovery_settings() {
  std::lock_guard lock(settings_mutex());
  auto settings = settings_slot();
  if (!settings.clock) settings.clock = system_domain_clock();
  return settings;
}

void set_api_source_request_factory(std::optional<ApiSourceRequest> factory) {
  std::lock_guard lock(factory_mutex());
  factory_slot() = std::move(factory);
}

namespace internal {

DiscoveryFailure DiscoveryFailure::plain(std::string message) {
  return DiscoveryFailure{Kind::kMessage, std::move(message), {}};
}

DiscoveryFailure DiscoveryFailure::client_not_initialized() { return plain("client is not initialized"); }

std::string DiscoveryFailure::text() const {
  switch (kind) {
    case Kind::kMessage: return message;
    case Kind::kNoValidDomains: return "no valid domains";
    case Kind::kCode: return message;
    case Kind::kCancelled: return "request cancelled";
  }
  return message;
}

// ---- Load and migrate ------------------------------------------------------------------

DomainResult<LoadedCache> load_domain_cache(const Json& request) {
  LoadedCache loaded;
  loaded.document_key = text_member(request, "domainsStorageKey").value_or(std::string(kDefaultDomainsStorageKey));
  loaded.current_key = text_member(request, "currentDomainKey").value_or(std::string(kDefaultCurrentDomainKey));
  auto document = storage::kv_store_get_item(loaded.document_key);
  if (!document.ok()) return Failure{document.error().message};
  const auto& document_text = document.value();
  loaded.state = read_domain_cache_json(document_text ? std::optional<std::string_view>(*document_text)
                                                      : std::nullopt);
  auto current = storage::kv_store_get_item(loaded.current_key);
  if (!current.ok()) return Failure{current.error().message};
  loaded.state.stored_current = read_stored_text_value(current.value());
  auto fixed = storage::kv_store_get_item(kFixedApiUrlKey);
  if (!fixed.ok()) return Failure{fixed.error().message};
  loaded.state.stored_fixed_api_url = read_stored_text_value(fixed.value());

  const auto legacy_key = text_member(request, "legacyDomainsStorageKey");
  if (!legacy_key || *legacy_key == loaded.document_key) return loaded;
  auto legacy_value = storage::kv_store_get_item(*legacy_key);
  if (!legacy_value.ok()) return Failure{legacy_value.error().message};
  if (!legacy_value.value()) return loaded;
  const auto legacy = read_domain_cache_json(*legacy_value.value());
  std::vector<std::string> legacy_list = legacy.flat.value_or(std::vector<std::string>{});
  if (legacy.sources) {
    for (const auto& source : *legacy.sources) {
      legacy_list.insert(legacy_list.end(), source.domains.begin(), source.domains.end());
    }
  }
  legacy_list = normalize_domain_list(legacy_list);
  if (loaded.state.stored_current) std::erase(legacy_list, *loaded.state.stored_current);
  auto& state = loaded.state;
  if (!state.sources) {
    state.sources.emplace();
    if (state.flat) state.sources->push_back(DomainSource{"persisted", *state.flat});
    state.flat.reset();
  }
  auto entry = std::find_if(state.sources->begin(), state.sources->end(),
                            [](const DomainSource& source) { return source.source == "legacy"; });
  if (entry != state.sources->end()) {
    entry->domains.insert(entry->domains.end(), legacy_list.begin(), legacy_list.end());
    entry->domains = normalize_domain_list(entry->domains);
  } else if (!legacy_list.empty()) {
    state.sources->push_back(DomainSource{"legacy", legacy_list});
  }
  auto written = storage::kv_store_set_item(loaded.document_key, write_domain_cache_json(state));
  if (!written.ok()) return Failure{written.error().message};
  auto removed = storage::kv_store_remove_item(*legacy_key);
  if (!removed.ok()) return Failure{removed.error().message};
  return loaded;
}

// ---- Lists -----------------------------------------------------------------------------

DomainResult<StartLists> build_start_lists(const Json& request, const DomainCacheState& state) {
  auto reserve = reserve_domain_list();
  if (!reserve.ok()) return reserve.error();
  StartLists lists;
  lists.reserve = normalize_domain_list(reserve.value());
  auto member = [&](std::string_view name) {
    auto it = request.find(name);
    return it == request.end() ? std::vector<std::string>{} : json_string_list(*it);
  };
  lists.builtin = normalize_domain_list(member("builtin"));
  std::vector<std::string> stored = stored_domains_without_reserve(state);
  if (state.stored_current) stored.insert(stored.begin(), *state.stored_current);
  lists.stored = without(normalize_domain_list(stored), lists.reserve);
  if (auto fixed = text_member(request, "fixedCurrent")) lists.fixed_current = normalize_domain(*fixed);
  if (!lists.fixed_current && state.stored_fixed_api_url) {
    lists.fixed_current = normalize_domain(*state.stored_fixed_api_url);
  }
  lists.fallback_request = member("fallbackDomains");
  return lists;
}

void finish_start_lists(StartLists& lists, const std::optional<std::vector<std::string>>& discovered) {
  if (discovered) lists.discovered = without(normalize_domain_list(*discovered), lists.reserve);
  std::vector<std::string> merged = lists.stored;
  merged.insert(merged.end(), lists.builtin.begin(), lists.builtin.end());
  lists.merged = normalize_domain_list(merged);
  lists.primary = !lists.discovered.empty() ? lists.discovered : lists.merged;
  std::vector<std::string> fallback = lists.fallback_request;
  if (!lists.discovered.empty()) fallback.insert(fallback.end(), lists.merged.begin(), lists.merged.end());
  fallback = normalize_domain_list(fallback);
  lists.fallback = without(without(std::move(fallback), lists.primary), lists.reserve);
}

Json build_start_command(const StartLists& lists, const DomainCacheState& state, std::uint64_t network_version) {
  Json command = Json::object();
  command["op"] = "start";
  command["builtin"] = texts_json(lists.primary);
  command["fallbackDomains"] = texts_json(lists.fallback);
  command["reserveDomains"] = texts_json(lists.reserve);
  command["storedCurrent"] = state.stored_current ? Json(*state.stored_current) : Json(nullptr);
  command["fixedCurrent"] = lists.fixed_current ? Json(*lists.fixed_current) : Json(nullptr);
  command["networkVersion"] = network_version;
  command["intervalMs"] = 300'000;
  command["timeoutMs"] = 5'000;
  command["concurrency"] = 2;
  command["healthCacheTtlMs"] = 900'000;
  command["followUpCheckDelay"] = random_u64() % 30'001 + 30'000;
  command["initialMode"] = "background";
  if (state.sources) {
    command["sources"] = write_sources_json(*state.sources);
  } else if (state.flat) {
    command["flatDomains"] = texts_json(*state.flat);
  }
  return command;
}

// ---- Sources ----------------------------------------------------------------------------

asio::awaitable<std::optional<DiscoveryFailure>> wait_for_direct_egress(const DomainClock& clock,
                                                                        std::chrono::nanoseconds timeout,
                                                                        async::CancellationToken stop) {
  const auto deadline = clock.steady_now() + timeout;
  for (;;) {
    if (egress::read_egress_route_state().usable()) co_return std::nullopt;
    // The timer wakes at the deadline when it comes within the pause; the
    // pause is over only when its whole 100 ms have passed.
    const auto pause_end = clock.steady_now() + std::chrono::milliseconds(100);
    auto pause = clock.sleep_until(std::min(pause_end, deadline));
    auto stopped = stop.wait();
    co_await (std::move(pause) || std::move(stopped));
    const auto now = clock.steady_now();
    const auto woken = async::pick_ready({stop.is_cancelled(), now >= deadline, now >= pause_end});
    if (woken == std::optional<std::size_t>(0)) co_return DiscoveryFailure{DiscoveryFailure::Kind::kCancelled, {}, {}};
    if (woken == std::optional<std::size_t>(1)) {
      co_return DiscoveryFailure{DiscoveryFailure::Kind::kCode, "direct_egress_unavailable", {}};
    }
    // The pause (or a wake-up with nothing ready): look at the route again.
  }
}

namespace {

// The texts of a body that is a JSON array, its other elements passed over
// however deep they nest (none of them is a text); none for a body that is
// no JSON array.
std::optional<std::vector<std::string>> json_array_texts(std::string_view body) {
  json::JsonReader reader(body, json::JsonReaderOptions{.skip_without_depth_limit = true});
  if (reader.peek() != json::JsonKind::kArray || !reader.begin_array()) return std::nullopt;
  std::vector<std::string> texts;
  while (reader.next_element()) {
    if (reader.peek() == json::JsonKind::kString) {
      std::string text;
      if (!reader.read_string(text)) return std::nullopt;
      texts.push_back(std::move(text));
    } else if (!reader.skip_value(json::JsonReader::SkippedNumbers::kScanned)) {
      return std::nullopt;
    }
  }
  if (reader.failed() || !reader.finish()) return std::nullopt;
  return texts;
}

}  // namespace

std::vector<std::string> read_domain_list_body(std::string_view body) {
  if (auto texts = json_array_texts(body)) return clean_domain_texts(std::move(*texts));
  std::vector<std::string> texts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] != '\n' && body[i] != '\r') continue;
    for (auto& piece : split_domain_text(body.substr(start, i - start))) texts.push_back(std::move(piece));
    start = i + 1;
  }
  return clean_domain_texts(std::move(texts));
}

namespace {

using SourceResult = Result<std::vector<std::string>, DiscoveryFailure>;

asio::awaitable<SourceResult> fetch_remote_list(const DiscoverySettings& settings, async::CancellationToken stop) {
  if (settings.remote_list_url.empty()) co_return DiscoveryFailure::client_not_initialized();
  // Awaitables are made first: GCC 12 destroys by-value arguments built inside a co_await twice.
  auto waiting = wait_for_direct_egress(*settings.clock, settings.egress_wait, stop);
  if (auto failure = co_await std::move(waiting)) co_return std::move(*failure);
  api::FetchOptions options;
  options.url = settings.remote_list_url;
  options.method = "GET";
  options.timeout_ms = static_cast<std::uint64_t>(settings.remote_timeout.count());
  auto fetch = api::execute_http_request(std::move(options), {}, stop, nullptr, std::nullopt);
  auto response = co_await std::move(fetch);
  if (!response.ok()) {
    if (api::is_timeout(response.error())) co_return DiscoveryFailure::plain("remote discovery timed out");
    if (api::is_cancellation(response.error())) co_return DiscoveryFailure::plain("request_cancelled");
    co_return DiscoveryFailure::plain(response.error().message);
  }
  if (!response->ok) {
    co_return DiscoveryFailure::plain("remote domain list answered status " +
                                      std::to_string(response->status.value_or(0)));
  }
  const std::string body(response->body.begin(), response->body.end());
  co_return read_domain_list_body(body);
}

// Records the run or the back-off of one source under the cache lock, and
// saves the document. A closed storage belongs to a discovery that has
// ended: its late outcome must not overwrite what a newer one stored.
void record_source_outcome(DomainCacheStorage& storage, SourceKind kind, const std::vector<std::string>* domains,
                           std::uint64_t now) {
  std::lock_guard lock(storage.lock);
  if (storage.closing.is_cancelled()) return;
  auto& schedule = kind == SourceKind::kRemote ? storage.record.remote : storage.record.api;
  auto& failures = kind == SourceKind::kRemote ? storage.remote_failures : storage.api_failures;
  if (domains) {
    failures = 0;
    schedule.last_run = now;
    schedule.backoff_until.reset();
    auto& record = storage.record;
    if (!record.sources) {
      record.sources.emplace();
      if (record.flat) record.sources->push_back(DomainSource{"persisted", *record.flat});
      record.flat.reset();
    }
    auto entry = std::find_if(record.sources->begin(), record.sources->end(),
                              [&](const DomainSource& source) { return source.source == source_name(kind); });
    if (entry != record.sources->end()) {
      entry->domains = *domains;
    } else {
      record.sources->push_back(DomainSource{std::string(source_name(kind)), *domains});
    }
  } else {
    failures = std::min<std::uint32_t>(failures + 1, 16);
    const std::uint64_t backoff = std::min<std::uint64_t>(60'000ULL << std::min<std::uint32_t>(failures - 1, 4), 900'000);
    schedule.backoff_until = now + backoff;
  }
  // A failed write is dropped: the in-memory schedule still paces the runs.
  (void)storage::kv_store_set_item(storage.document_key, write_domain_cache_json(storage.record));
}

}  // namespace

asio::awaitable<DomainResult<std::vector<std::string>>> run_source_refresh(std::shared_ptr<DiscoveryState> state,
                                                                           SourceKind kind) {
  auto taking_turn = state->refresh_turn(kind).lock();
  auto turn = co_await std::move(taking_turn);
  const auto settings = discovery_settings();
  const auto stop = state->tracker.stop_signal();
  const std::uint64_t network_version = dns::current_network_version();
  SourceResult fetched = DiscoveryFailure::plain("api request factory is not installed");
  if (kind == SourceKind::kRemote) {
    auto fetching = fetch_remote_list(settings, stop);
    fetched = co_await std::move(fetching);
  } else {
    std::optional<ApiSourceRequest> factory;
    {
      std::lock_guard lock(factory_mutex());
      factory = factory_slot();
    }
    if (factory) {
      auto requesting = (*factory)(stop);
      auto answer = co_await std::move(requesting);
      if (answer.ok()) {
        fetched = std::move(answer).value();
      } else {
        fetched = DiscoveryFailure::plain(std::move(answer).error().message);
      }
    }
  }
  if (!fetched.ok()) {
    // Neither a stopped discovery nor a network that changed under the
    // fetch says anything about the source: no back-off is recorded.
    if (stop.is_cancelled()) co_return Failure{fetched.error().text()};
    if (dns::current_network_version() != network_version) {
      const DiscoveryFailure changed{DiscoveryFailure::Kind::kMessage, "network_changed", {fetched.error().text()}};
      log::info(kLogTarget, "a source refresh met a network change",
                {{"source", std::string(source_name(kind))}, {"cause", changed.details.front()}});
      co_return Failure{changed.text()};
    }
  }
  if (fetched.ok()) {
    auto list = without(normalize_domain_list(clean_domain_texts(fetched.value())),
                        normalize_domain_list(reserve_domain_list().value_or(std::vector<std::string>{})));
    if (list.empty()) {
      fetched = DiscoveryFailure{DiscoveryFailure::Kind::kNoValidDomains, {}, {}};
    } else {
      fetched = std::move(list);
    }
  }
  record_source_outcome(*state->cache, kind, fetched.ok() ? &fetched.value() : nullptr, settings.clock->unix_ms());
  if (!fetched.ok()) co_return Failure{fetched.error().text()};
  if (state->ready.subscribe().current().value_or(false)) {
    // A started discovery hands the new list to the directory at once.
    auto handle = domain_directory_dispatch();
    if (!handle.ok()) co_return Failure{"domain append failed"};
    DomainCommand push;
    push.op = DomainOp::kPush;
    push.source = std::string(source_name(kind));
    push.domains = fetched.value();
    auto pushing = persist_domain_state(handle.value(), std::move(push));
    auto outcome = co_await std::move(pushing);
    if (!outcome.ok) co_return Failure{"domain append failed"};
  }
  co_return std::move(fetched).value();
}

asio::awaitable<void> periodic_source_refresh(std::shared_ptr<DiscoveryState> state, SourceKind kind) {
  const auto settings = discovery_settings();
  const auto& clock = *settings.clock;
  const auto stop = state->tracker.stop_signal();
  const std::uint64_t interval = kind == SourceKind::kRemote ? 900'000 : 600'000;
  // True when the time passed, false when stopped. A stop raised by the time
  // the wait ends is stopped even when the time passed as well: an elapsed
  // wait goes on to the cycle's first step, which ends the task on the raised
  // stop all the same, so a draw between the two would decide nothing.
  auto sleep_or_stop = [&](std::uint64_t ms) -> asio::awaitable<bool> {
    auto pause = clock.sleep_for(saturating_milliseconds(ms));
    auto stopped = stop.wait();
    co_await (std::move(pause) || std::move(stopped));
    co_return !stop.is_cancelled();
  };
  auto next_delay = [&]() {
    std::lock_guard lock(state->cache->lock);
    const auto& schedule = kind == SourceKind::kRemote ? state->cache->record.remote : state->cache->record.api;
    const std::uint64_t now = clock.unix_ms();
    const std::uint64_t next = source_next_run_time(schedule, interval, now);
    return next > now ? next - now : 0;
  };
  std::uint64_t initial = 0;
  {
    std::lock_guard lock(state->cache->lock);
    const auto& schedule = kind == SourceKind::kRemote ? state->cache->record.remote : state->cache->record.api;
    if (kind == SourceKind::kApi && !schedule.last_run) {
      initial = random_u64() % 30'001;
    } else {
      const std::uint64_t now = clock.unix_ms();
      const std::uint64_t next = source_next_run_time(schedule, interval, now);
      initial = next > now ? next - now : 0;
    }
  }
  if (initial != 0 && !co_await sleep_or_stop(initial)) co_return;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    if (auto report = dns::last_network_report(); report && !report->is_connected) {
      if (!co_await sleep_or_stop(30'000)) co_return;
      continue;
    }
    if (is_source_refresh_due(*state, kind, false)) {
      auto refreshing = run_source_refresh(state, kind);
      (void)co_await std::move(refreshing);
    }
    const std::uint64_t d = next_delay();
    const std::uint64_t v = std::max<std::uint64_t>(d / 5, 1);
    const std::uint64_t base = d < v ? 0 : d - v;
    const std::uint64_t spread = random_u64() % (2 * v + 1);
    // A back-off deadline near the end of the 64-bit range plus its spread
    // would wrap into a short wait.
    constexpr auto kLongest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t wait = spread > kLongest - base ? kLongest : base + spread;
    if (wait <= 1'000) wait = 1'000;
    if (!co_await sleep_or_stop(wait)) co_return;
  }
}

bool is_source_refresh_due(const DiscoveryState& state, SourceKind kind, bool short_interval) {
  std::lock_guard lock(state.cache->lock);
  const auto& schedule = kind == SourceKind::kRemote ? state.cache->record.remote : state.cache->record.api;
  const std::uint64_t interval = short_interval ? 30'000 : (kind == SourceKind::kRemote ? 900'000 : 600'000);
  const std::uint64_t now = discovery_settings().clock->unix_ms();
  return source_next_run_time(schedule, interval, now) <= now;
}

std::shared_ptr<DiscoveryState> current_discovery() {
  std::lock_guard lock(slot_mutex());
  return discovery_slot();
}

// ---- Start --------------------------------------------------------------------------------

asio::awaitable<DomainResult<DomainOutcome>> start_domain_discovery(Json request) {
  auto guard = co_await start_lock().lock();
  co_await stop_current_discovery();
  auto handle = domain_directory_dispatch();
  if (!handle.ok()) co_return handle.error();
  {
    DomainCommand stop;
    stop.op = DomainOp::kStop;
    auto stopping = persist_domain_state(handle.value(), std::move(stop));
    (void)co_await std::move(stopping);
  }
  // What the load reads is settled first: a store of the state a revert went
  // back to that was queued before the storage closed lands, and a write
  // under way in the storage installed before (a batch's plan, stored on the
  // directory's strand, a source's record) ends; one that begins later finds
  // the storage closed and stores nothing.
  co_await queued_stores_done();
  if (auto previous = domain_cache_storage()) {
    std::lock_guard settled(previous->lock);
  }
  auto loaded = load_domain_cache(request);
  if (!loaded.ok()) co_return loaded.error();
  auto lists = build_start_lists(request, loaded->state);
  if (!lists.ok()) co_return lists.error();
  const auto settings = discovery_settings();
  const bool remote_due = !lists->fixed_current && is_remote_refresh_due(loaded->state, settings.clock->unix_ms());

  auto state = std::make_shared<DiscoveryState>();
  state->cache = std::make_shared<DomainCacheStorage>();
  state->cache->record = loaded->state;
  state->cache->document_key = loaded->document_key;
  state->cache->current_key = loaded->current_key;
  auto refresh = state->refresh.subscribe();
  {
    std::lock_guard lock(slot_mutex());
    discovery_slot() = state;
  }
  install_domain_cache_storage(state->cache);

  const auto executor = co_await asio::this_coro::executor;
  if (remote_due) {
    state->tracker.spawn(executor, [state](async::CancellationToken) -> asio::awaitable<void> {
      auto refreshing = run_source_refresh(state, SourceKind::kRemote);
      auto outcome = co_await std::move(refreshing);
      if (outcome.ok()) {
        state->refresh.publish(RefreshResult(std::move(outcome).value()));
      } else {
        state->refresh.publish(RefreshResult(std::move(outcome).error().message));
      }
    });
  }
  if (remote_due && lists->stored.empty()) {
    const auto window = lists->builtin.empty() ? std::chrono::milliseconds(10'000) : std::chrono::milliseconds(1'200);
    auto changed = refresh.changed();
    auto limit = settings.clock->sleep_for(window);
    (void)co_await (std::move(changed) || std::move(limit));
  }
  std::optional<std::vector<std::string>> discovered;
  if (auto result = refresh.current()) {
    if (auto* list = std::get_if<std::vector<std::string>>(&*result)) discovered = *list;
  }
  finish_start_lists(*lists, discovered);
  if (lists->primary.empty() && lists->reserve.empty() && !lists->fixed_current) {
    co_await stop_current_discovery();
    co_return Failure{"[app-init] discovery and local cache returned no domains"};
  }
  Json command_json;
  {
    std::lock_guard lock(state->cache->lock);
    command_json = build_start_command(*lists, state->cache->record, dns::current_network_version());
  }
  auto command = parse_domain_command(json::compact_json(command_json));
  if (!command.ok()) {
    co_await stop_current_discovery();
    co_return command.error();
  }

  // The exchange runs on a task of its own and hands its reply over: a start
  // that stops waiting at the time limit does not withdraw the command,
  // which the directory still carries out.
  auto sent = async::make_one_shot<DomainOutcome>();
  asio::co_spawn(
      executor,
      [](DomainDirectoryHandle handle, DomainCommand command,
         async::OneShotSender<DomainOutcome> reply) -> asio::awaitable<void> {
        auto exchange = persist_domain_state(handle, std::move(command));
        reply.send(co_await std::move(exchange));
      }(handle.value(), std::move(command).value(), std::move(sent.first)),
      asio::detached);
  // A reply and the time limit ready at one wake-up are drawn between,
  // whichever came first.
  const auto time_limit_end = settings.clock->steady_now() + settings.start_timeout;
  auto timer = settings.clock->sleep_until(time_limit_end);
  std::function<bool()> limit_passed = [clock = settings.clock, time_limit_end]() {
    return clock->steady_now() >= time_limit_end;
  };
  auto first = co_await async::race_fair(sent.second, std::move(timer), std::move(limit_passed));
  if (!first) {
    co_await stop_current_discovery();
    co_return Failure{"domain start timed out"};
  }
  if (!*first) {
    // The exchange's task ended without a reply (its executor went away).
    co_await stop_current_discovery();
    co_return Failure{"domain start failed"};
  }
  DomainOutcome reply = std::move(**first);
  if (!reply.ok) {
    co_await stop_current_discovery();
    co_return Failure{reply.error.value_or("domain start failed")};
  }
  Json started = Json::object();
  started["ok"] = true;
  started["events"] = write_domain_events_json(reply.events);
  started["snapshot"] = write_domain_snapshot_json(reply.snapshot);
  started["generation"] = reply.generation;
  emit_domain_json(started);

  DomainCommand persist;
  persist.op = DomainOp::kPersistSnapshot;
  auto persisting = persist_domain_state(handle.value(), std::move(persist));
  auto persisted = co_await std::move(persisting);
  if (!persisted.ok) {
    co_await stop_current_discovery();
    co_return Failure{persisted.error.value_or("domain cache write failed")};
  }
  if (current_discovery() != state) {
    // A reset came while this start ran: the reset wins, and the directory
    // this start set going is stopped again.
    DomainCommand stop;
    stop.op = DomainOp::kStop;
    auto stopping = persist_domain_state(handle.value(), std::move(stop));
    (void)co_await std::move(stopping);
    co_return Failure{"domain start failed"};
  }
  state->ready.publish(true);
  co_return reply;
}

}  // namespace internal

asio::awaitable<void> stop_current_discovery() {
  std::shared_ptr<internal::DiscoveryState> state;
  {
    std::lock_guard lock(slot_mutex());
    state = std::exchange(discovery_slot(), nullptr);
  }
  if (!state) co_return;
  state->tracker.stop();
  state->cache->closing.cancel();
  co_await state->tracker.wait();
}

asio::awaitable<void> stop_background_discovery() {
  // In line behind a discovery that is starting, so the one it starts is the
  // one stopped.
  auto guard = co_await start_lock().lock();
  co_await stop_current_discovery();
}

namespace {
void reset_domain_services() {
  std::shared_ptr<internal::DiscoveryState> state;
  {
    std::lock_guard lock(slot_mutex());
    state = std::exchange(discovery_slot(), nullptr);
  }
  if (state) {
    // Its tasks end on their own; a refresh still fetching pushes nothing
    // once the discovery is no longer ready, and records nothing once its
    // storage is closed. A write already under way finishes on its own
    // thread; the next start's load waits for it under the storage's lock,
    // so the reset need not wait.
    state->ready.publish(false);
    state->tracker.stop();
    state->cache->closing.cancel();
  }
  auto handle = running_domain_directory();
  if (!handle) return;
  DomainCommand stop;
  stop.op = DomainOp::kStop;
  // Sent here, so the queue's order puts every later command after the stop;
  // its answer is awaited on the runtime (the directory drops a request
  // whose reply nobody waits for), never by the caller.
  auto [sender, receiver] = async::make_one_shot<DomainOutcome>();
  if (!handle->send(DirectoryRequest{std::move(stop), std::move(sender), std::nullopt})) return;
  auto runtime = api::request_runtime();
  if (!runtime.ok()) return;
  asio::co_spawn(
      runtime.value()->executor(),
      [](async::OneShotReceiver<DomainOutcome> receiver) -> asio::awaitable<void> {
        (void)co_await receiver.receive();
      }(std::move(receiver)),
      asio::detached);
}
}  // namespace

void domain_reset_hook() {
  // The client's reset goes on whatever happens here.
  try {
    reset_domain_services();
  } catch (const std::exception& fault) {
    log::error("domain", std::string("domain reset failed: ") + fault.what());
  }
}

namespace {

asio::awaitable<DomainResult<Json>> run_discovery_op(std::string_view op, const Json& document) {
  if (op == "nativeDomainStart") {
    auto starting = internal::start_domain_discovery(document);
    auto outcome = co_await std::move(starting);
    if (!outcome.ok()) co_return outcome.error();
    co_return domain_outcome_json(outcome.value());
  }
  if (op == "nativeDomainActivate") {
    auto state = internal::current_discovery();
    if (!state || !state->ready.subscribe().current().value_or(false)) {
      co_return Failure{"native discovery is not ready"};
    }
    co_return Json{{"ok", true}};
  }
  if (op == "discoverDomains") {
    const auto source = text_member(document, "source");
    if (source != "remote" && source != "api") co_return Failure{"discovery source must be remote or api"};
    const SourceKind kind = *source == "remote" ? SourceKind::kRemote : SourceKind::kApi;
    auto state = internal::current_discovery();
    if (!state || !state->ready.subscribe().current().value_or(false)) {
      co_return Failure{"native discovery is not ready"};
    }
    // Asked for now: a back-off the source was serving is over, and it
    // counts as due until this run records how it went.
    {
      std::lock_guard lock(state->cache->lock);
      if (!state->cache->closing.is_cancelled()) reset_source_schedule_and_save(*state->cache, kind);
    }
    auto refreshing = internal::run_source_refresh(state, kind);
    auto outcome = co_await std::move(refreshing);
    const auto executor = co_await asio::this_coro::executor;
    {
      std::lock_guard lock(state->periodic_mutex);
      bool& running = kind == SourceKind::kRemote ? state->remote_periodic : state->api_periodic;
      if (!running) {
        running = state->tracker.spawn(executor, [state, kind](async::CancellationToken) -> asio::awaitable<void> {
          auto task = internal::periodic_source_refresh(state, kind);
          co_await std::move(task);
        });
      }
    }
    if (!outcome.ok()) co_return outcome.error();
    Json answer = Json::object();
    answer["ok"] = true;
    answer["domains"] = texts_json(outcome.value());
    co_return answer;
  }
  co_return Failure{"unknown domain command: " + std::string(op)};
}

}  // namespace

asio::awaitable<DomainResult<Json>> run_discovery_command(std::string_view op, const Json& document) {
  try {
    auto running = run_discovery_op(op, document);
    co_return co_await std::move(running);
  } catch (const std::exception& fault) {
    log::error(kLogTarget, std::string("discovery command failed: ") + fault.what());
  }
  co_return Failure{"API client native operation failed"};
}

}  // namespace vx::domain
