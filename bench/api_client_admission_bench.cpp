// Managed admission and release of the backend client from 8 threads, with
// about 128 reservations held (every admission sweeps them all), beside its
// floor: a mutex and an unordered_map insert and erase.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "api/client/admission.h"
#include "api/client/commands.h"
#include "api/client/options.h"

namespace {

using vx::api::client::Json;

constexpr int kHeld = 120;  // + 8 threads = the normal class's 128

struct AdmissionFixture {
  vx::api::client::JsonRpcRequestOptions options;
  std::vector<std::unique_ptr<vx::api::client::PreparedRequest>> held;
  bool ready = false;

  AdmissionFixture() {
    vx::api::client::reset_client();
    const Json policy = {{"timeoutMs", 60'000},
                         {"connectTimeoutMs", 1'000},
                         {"transport", "plain"},
                         {"retry",
                          {{"count", 0},
                           {"strategy", "none"},
                           {"delayMs", 0},
                           {"maxDelayMs", 0},
                           {"adaptiveTimeout", false},
                           {"managedDomains", false},
                           {"prepareCallback", false},
                           {"persistCallback", false}}}};
    if (!vx::api::client::run_client_command(Json{{"op", "configureClient"}, {"policy", policy}}.dump()).ok()) return;
    Json document = {{"requestId", "bench"}, {"url", ""}, {"method", "m"}, {"params", Json::object()},
                     {"useClientConfig", true}, {"useCommonParams", true}};
    auto read = vx::api::client::parse_jsonrpc_request_options(document.dump());
    if (!read.ok()) return;
    options = std::move(read).value();
    for (int i = 0; i < kHeld; ++i) held.push_back(vx::api::client::admit_request(options));
    ready = true;
  }
};

AdmissionFixture& fixture() {
  static AdmissionFixture* instance = new AdmissionFixture();
  return *instance;
}

void BM_ManagedAdmissionAndRelease(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ready) return state.SkipWithError("client policy could not be configured");
  for (auto _ : state) {
    auto request = vx::api::client::admit_request(f.options);
    if (request->managed_reservation() == nullptr) return state.SkipWithError("admission refused");
    benchmark::DoNotOptimize(request.get());
  }
}
BENCHMARK(BM_ManagedAdmissionAndRelease)->Threads(8)->UseRealTime();

struct FloorEntry {
  int state = 0;
  std::shared_ptr<int> token;
  std::chrono::steady_clock::time_point deadline;
};

void BM_MutexMapInsertErase(benchmark::State& state) {
  static std::mutex mutex;
  static std::unordered_map<std::uint64_t, FloorEntry> map = [] {
    std::unordered_map<std::uint64_t, FloorEntry> filled;
    for (std::uint64_t i = 0; i < kHeld; ++i) filled.emplace(i, FloorEntry{});
    return filled;
  }();
  static std::atomic<std::uint64_t> next{1'000'000};
  auto token = std::make_shared<int>(0);
  for (auto _ : state) {
    const std::uint64_t id = next.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      map.emplace(id, FloorEntry{0, token, std::chrono::steady_clock::now()});
    }
    {
      std::lock_guard lock(mutex);
      map.erase(id);
    }
  }
}
BENCHMARK(BM_MutexMapInsertErase)->Threads(8)->UseRealTime();

}  // namespace
