// The domain directory's hot paths beside their floors: a "snapshot"
// command through run_domain_action against a bare post-and-future round
// trip on the same runtime; the snapshot and cache-document writers at 1000
// records against nlohmann's dump of the same document already built.
#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/post.hpp>

#include "api/domain/domain.h"
#include "api/domain/internal/directory.h"
#include "api/domain/internal/test_support.h"
#include "api/request/request.h"
#include "common/json_writer.h"

namespace {

using namespace vx::domain;

// The directory is started on the first call and the pointer kept in a static, so later calls get
// the same handle and the start is paid once. A null from a runtime that failed to start is kept
// the same way: the initialiser does not run again. The handle is not deleted.
const DomainDirectoryHandle* bench_directory() {
  static const DomainDirectoryHandle* handle = [] {
    auto runtime = vx::api::request_runtime();
    // The lambda declares no return type, so each return must deduce the same one; hence the casts
    // to a const pointer here and at the end.
    if (!runtime.ok()) return static_cast<const DomainDirectoryHandle*>(nullptr);
    DirectoryOptions options;
    options.probe = std::make_shared<testing::ScriptedProbe>();
    options.clock = std::make_shared<testing::FakeDomainClock>();
    options.route_wait = false;
    // The strand comes from the runtime that BM_RuntimePostAndFuture also posts to, so the gap
    // between the two timings is the command's own work.
    options.executor = runtime.value()->new_strand();
    auto* started = new DomainDirectoryHandle(start_domain_directory(std::move(options)));
    (void)run_domain_action_on(*started, R"({"op":"start","builtin":["a.example","b.example","c.example"]})",
                               std::nullopt);
    return static_cast<const DomainDirectoryHandle*>(started);
  }();
  return handle;
}

void BM_DomainSnapshotCommand(benchmark::State& state) {
  const auto* directory = bench_directory();
  // This first call also starts the directory, which keeps that cost out of the timed loop.
  if (!directory) return state.SkipWithError("no runtime");
  for (auto _ : state) {
    auto answer = run_domain_action_on(*directory, R"({"op":"snapshot"})", std::nullopt);
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainSnapshotCommand)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Floor: a post onto the runtime and a future back, nothing else.
void BM_RuntimePostAndFuture(benchmark::State& state) {
  auto runtime = vx::api::request_runtime();
  if (!runtime.ok()) return state.SkipWithError("no runtime");
  auto strand = runtime.value()->new_strand();
  for (auto _ : state) {
    // A promise can be set only once, so each round needs a new one. The posted lambda holds it by
    // reference; get() blocks until the value is set, before the promise leaves scope.
    std::promise<int> done;
    boost::asio::post(strand, [&] { done.set_value(1); });
    benchmark::DoNotOptimize(done.get_future().get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimePostAndFuture)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Builds the state directly, with no runtime or strand, so the writers are timed without a thread
// hop.
internal::DomainDirectoryState thousand_records() {
  testing::FakeDomainClock clock;
  auto state = internal::default_directory_state(clock);
  DomainSource source{"remote", {}};
  for (int i = 0; i < 1000; ++i) {
    const std::string domain = "https://d" + std::to_string(i) + ".example";
    source.domains.push_back(domain);
    // The flag is false for every third domain from d0 on (334 of 1000), and the number runs from
    // 10 to 106, then starts over: i = 96 gives 106, i = 97 gives 10.
    internal::record_domain_health(state, {domain, i % 3 != 0, 10.0 + i % 97, 1'700'000'000'000ULL + i},
                                   clock.steady_now());
  }
  state.sources.push_back(std::move(source));
  // Names the first domain in the source's list, one of those recorded with false above.
  state.selected = "https://d0.example";
  state.started = true;
  return state;
}

void BM_DomainSnapshotWriter(benchmark::State& state) {
  const auto directory = thousand_records();
  for (auto _ : state) {
    // Each pass builds the snapshot, turns it into a document and prints it; the floor below
    // repeats only the printing.
    auto text = vx::json::compact_json(write_domain_snapshot_json(internal::build_directory_snapshot(directory)));
    benchmark::DoNotOptimize(text);
  }
  // Counts records, not documents; the 1000 must match the loop in thousand_records.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DomainSnapshotWriter)->Unit(benchmark::kMicrosecond);

// Floor: nlohmann's dump of the same snapshot document, built once.
void BM_SnapshotDocumentDump(benchmark::State& state) {
  const auto document = write_domain_snapshot_json(internal::build_directory_snapshot(thousand_records()));
  for (auto _ : state) {
    auto text = document.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SnapshotDocumentDump)->Unit(benchmark::kMicrosecond);

DomainCacheState thousand_domains() {
  DomainCacheState cache;
  // Creates the list that `sources->` reaches into below, so it has to come first.
  cache.sources.emplace();
  DomainSource source{"remote", {}};
  for (int i = 0; i < 1000; ++i) source.domains.push_back("https://d" + std::to_string(i) + ".example");
  cache.sources->push_back(std::move(source));
  cache.remote.last_run = 1'700'000'000'000ULL;
  return cache;
}

void BM_DomainCacheWriter(benchmark::State& state) {
  const auto cache = thousand_domains();
  for (auto _ : state) {
    auto text = write_domain_cache_json(cache);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DomainCacheWriter)->Unit(benchmark::kMicrosecond);

void BM_CacheDocumentDump(benchmark::State& state) {
  // Parsing the writer's own output gives the floor the same content, and ordered_json keeps the
  // keys in the order written where plain json would sort them. The parse is outside the timed
  // loop.
  const auto document = nlohmann::ordered_json::parse(write_domain_cache_json(thousand_domains()));
  for (auto _ : state) {
    auto text = document.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_CacheDocumentDump)->Unit(benchmark::kMicrosecond);

}  // namespace
