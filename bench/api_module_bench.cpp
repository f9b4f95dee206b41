// The "ApiClientCxx" module's hot paths beside their floors: performRequest
// of a 1 MiB body from a bundle in Node.js through the module host (the
// bytes cross the channel and become an ArrayBuffer) against the native
// entry api_client_http_execute on the same nginx URL; and dnsResolve's
// timers, schedule then cancel from 4 threads, against a mutex and a
// std::map doing the same insert and erase.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <map>
#include <mutex>

#include "api/module/api_client_module.h"
#include "api/module/resolve_timers.h"
#include "api/request/http_c_api.h"
#include "bench/bench_support.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"

namespace {

constexpr std::size_t kBodySize = 1 << 20;
constexpr int kBundleRequests = 32;
// Untimed first: the runtime's first uses of the code, and its first 64 MiB
// of ArrayBuffers, which the runtime's heap lets pile up before its first
// collection of them and which land on pages never touched before. From
// then on the runtime reuses that memory, as the floor's process, with its
// hundreds of iterations, reuses its own.
constexpr int kWarmUpRequests = 128;

vx::testing::NginxPeer* server() {
  // Kept to the program's end, which stops nginx before its folder goes.
  static const std::unique_ptr<vx::testing::NginxPeer> instance = []() -> std::unique_ptr<vx::testing::NginxPeer> {
    auto nginx = vx::testing::NginxPeer::start({"location /files/ { }"});
    if (!nginx.ok()) return nullptr;
    auto peer = std::move(nginx).value();
    std::filesystem::create_directories(peer->docroot() / "files");
    (void)vx::testing::write_text_file(peer->docroot() / "files" / "mib.bin", std::string(kBodySize, 'm'));
    return peer;
  }();
  return instance.get();
}

// The bundle times its own loop, so Node's start is not counted; the first
// requests go untimed (kWarmUpRequests), as the floor's are spread over its
// many iterations.
const char* kBundle = R"JS('use strict';
const {NativeModules, TurboModuleRegistry} = require('react-native');
const api = TurboModuleRegistry.getEnforcing('ApiClientCxx');
(async () => {
  const count = Number(process.env.VX_COUNT);
  for (let i = 0; i < Number(process.env.VX_WARM_UP); ++i) {
    await api.performRequest({url: process.env.VX_URL, requestId: 'bench'});
  }
  let bytes = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) {
    const answer = await api.performRequest({url: process.env.VX_URL, requestId: 'bench'});
    bytes += answer.body ? answer.body.byteLength : 0;
  }
  const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
  NativeModules.Report.done({seconds: elapsed, bytes});
})();
)JS";

void BM_PerformRequestMiBThroughModuleHost(benchmark::State& state) {
  if (!server()) return state.SkipWithError("nginx did not start");
  const struct Folder {
    std::filesystem::path path = vx::bench::make_bench_folder("vx-api-module-bench");
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  const auto bundle = folder.path / "perform.js";
  std::ofstream(bundle) << kBundle;
  for (auto _ : state) {
    auto run = vx::testing::run_bundle({vx::api::module::api_client_package_provider()}, bundle,
                                       {{"VX_URL", server()->http_url("/files/mib.bin")},
                                        {"VX_COUNT", std::to_string(kBundleRequests)},
                                        {"VX_WARM_UP", std::to_string(kWarmUpRequests)}},
                                       std::chrono::seconds(120));
    if (run.reports.size() != 1 || run.reports[0]["bytes"] != kBodySize * kBundleRequests) {
      return state.SkipWithError("the bundle's requests failed");
    }
    state.SetIterationTime(run.reports[0]["seconds"].get<double>() / kBundleRequests);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_PerformRequestMiBThroughModuleHost)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Floor: the native entry the module calls, on the same URL.
void BM_HttpExecuteEntryMiB(benchmark::State& state) {
  if (!server()) return state.SkipWithError("nginx did not start");
  const std::string options = R"({"url":")" + server()->http_url("/files/mib.bin") + R"(","requestId":"bench"})";
  ApiClientHttpRequest* handle = api_client_http_prepare("bench");
  for (auto _ : state) {
    auto response = api_client_http_execute(options.c_str(), nullptr, 0, handle);
    const bool whole = response.body_len == kBodySize;
    native_string_free(response.result_json);
    api_client_bytes_free(response.body, response.body_len, response.body_capacity);
    if (!whole) {
      api_client_http_free(handle);
      return state.SkipWithError("request failed");
    }
  }
  api_client_http_free(handle);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_HttpExecuteEntryMiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ResolveTimersScheduleCancel(benchmark::State& state) {
  auto timers = vx::dnsclient::ResolveTimers::shared();
  // Far deadlines: the timer thread only sleeps, as with answers that come in time.
  const auto deadline = vx::dnsclient::ResolveTimers::Clock::now() + std::chrono::hours(1);
  for (auto _ : state) {
    auto key = timers->schedule(deadline, [] {});
    benchmark::DoNotOptimize(timers->cancel(key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveTimersScheduleCancel)->Threads(4)->UseRealTime();

// Floor: the same insert and erase on a std::map under a mutex.
void BM_TimerFloorMutexMapInsertErase(benchmark::State& state) {
  static std::mutex mutex;
  static std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> entries;
  static std::uint64_t sequence = 0;
  const std::int64_t deadline = 1'000'000'000;
  for (auto _ : state) {
    std::pair<std::int64_t, std::uint64_t> key;
    {
      std::lock_guard lock(mutex);
      key = {deadline, sequence++};
      entries.emplace(key, [] {});
    }
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(entries.erase(key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerFloorMutexMapInsertErase)->Threads(4)->UseRealTime();

}  // namespace
