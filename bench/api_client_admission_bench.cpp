// Managed admission and release of the backend client from 8 threads, with
// about 128 reservations held, beside two floors: a mutex and an
// unordered_map insert and erase, and the fair one of what an admission
// must do: a cancellation token, its registration by request id in one
// locked table, the reservation in another (by id and by deadline), and all
// of it taken out again.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "api/client/admission.h"
#include "api/client/commands.h"
#include "api/client/options.h"
#include "api/async/async.h"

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

// The fair floor: the same tables and locks an admission needs, nothing else.
void BM_TokenRegistrationAndReservationFloor(benchmark::State& state) {
  struct Tables {
    std::mutex registry_mutex;
    std::map<std::string, std::map<std::uint64_t, vx::async::CancellationToken>, std::less<>> registry;
    std::mutex reservation_mutex;
    std::map<std::uint64_t, std::chrono::steady_clock::time_point> reservations;
    std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> by_deadline;
  };
  static Tables* tables = [] {
    auto* filled = new Tables();
    const auto now = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kHeld; ++i) {
      filled->registry["bench"].emplace(i, vx::async::CancellationToken());
      filled->reservations.emplace(i, now + std::chrono::minutes(1));
      filled->by_deadline.emplace(now + std::chrono::minutes(1), i);
    }
    return filled;
  }();
  static std::atomic<std::uint64_t> next{1'000'000};
  for (auto _ : state) {
    const std::uint64_t id = next.fetch_add(1);
    vx::async::CancellationToken token;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    {
      std::lock_guard lock(tables->registry_mutex);
      tables->registry["bench"].emplace(id, token);
    }
    {
      std::lock_guard lock(tables->reservation_mutex);
      tables->reservations.emplace(id, deadline);
      tables->by_deadline.emplace(deadline, id);
    }
    {
      std::lock_guard lock(tables->registry_mutex);
      tables->registry["bench"].erase(id);
    }
    {
      std::lock_guard lock(tables->reservation_mutex);
      tables->by_deadline.erase({deadline, id});
      tables->reservations.erase(id);
    }
  }
}
BENCHMARK(BM_TokenRegistrationAndReservationFloor)->Threads(8)->UseRealTime();

}  // namespace
