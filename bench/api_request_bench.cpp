// The request layer's hot paths beside their floors: 1 KiB keep-alive GETs
// through the performRequest entry against a reused libcurl handle on the
// same nginx URL, diagnostic events from 8 threads through the window's
// consumer against a try_lock plus vector push (drops counted), and the
// response header list of 16 to 4096 headers (a server chooses how many)
// against one pass that lower-cases each name and copies each value.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "api/request/diagnostics.h"
#include "api/request/http_c_api.h"
#include "api/request/internal/pipeline.h"
#include "api/request/request.h"
#include "common/utf8.h"
#include "bench/raw_libcurl.h"
#include "diagnostics/events/events.h"
#include "testing/peers/peers.h"

namespace {

constexpr std::size_t kBodySize = 1024;

vx::testing::NginxPeer* server() {
  // Kept to the program's end, which stops nginx before its folder goes.
  static const std::unique_ptr<vx::testing::NginxPeer> instance = []() -> std::unique_ptr<vx::testing::NginxPeer> {
    auto nginx = vx::testing::NginxPeer::start({"location /files/ { }"});
    if (!nginx.ok()) return nullptr;
    auto peer = std::move(nginx).value();
    std::filesystem::create_directories(peer->docroot() / "files");
    (void)vx::testing::write_text_file(peer->docroot() / "files" / "kib.bin", std::string(kBodySize, 'k'));
    return peer;
  }();
  return instance.get();
}

void BM_PerformRequestEntryGet(benchmark::State& state) {
  if (!server()) return state.SkipWithError("nginx did not start");
  const std::string options = R"({"url":")" + server()->http_url("/files/kib.bin") + R"(","requestId":"bench"})";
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
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PerformRequestEntryGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Floor: one reused libcurl handle on the same URL, nothing else.
void BM_RawLibcurlKibGet(benchmark::State& state) {
  if (!server()) return state.SkipWithError("nginx did not start");
  vx::bench::run_raw_libcurl_gets(state, server()->http_url("/files/kib.bin"), CURL_HTTP_VERSION_1_1, "", kBodySize);
}
BENCHMARK(BM_RawLibcurlKibGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One request's worth of events: opening, a phase, completion.
void feed_request(const std::string& id) {
  using vx::api::ApiDiagnosticEvent;
  ApiDiagnosticEvent event;
  event.operation_id = id;
  event.method = "bench";
  vx::api::aggregate_api_diagnostic_event(event);
  event.phase = vx::api::DiagnosticPhase::tcp_connect;
  event.outcome = vx::api::DiagnosticOutcome::success;
  vx::api::aggregate_api_diagnostic_event(event);
  event.phase = vx::api::DiagnosticPhase::native_request;
  vx::api::aggregate_api_diagnostic_event(event);
}

void BM_WindowEventsFromThreads(benchmark::State& state) {
  const std::string id = "bench-" + std::to_string(state.thread_index());
  const auto dropped_before = vx::diagnostics::dropped_observations();
  for (auto _ : state) feed_request(id);
  state.SetItemsProcessed(state.iterations() * 3);
  if (state.thread_index() == 0) {
    // Drops of the lock that was busy (and of batches with no session log).
    state.counters["dropped"] = static_cast<double>(vx::diagnostics::dropped_observations() - dropped_before);
  }
}
BENCHMARK(BM_WindowEventsFromThreads)->Threads(8)->UseRealTime();

// Floor: the same number of tries of a lock and pushes of an event.
void BM_TryLockVectorPush(benchmark::State& state) {
  static std::mutex mutex;
  static std::vector<vx::api::ApiDiagnosticEvent> events;
  static std::atomic<std::uint64_t> dropped{0};
  vx::api::ApiDiagnosticEvent event;
  event.operation_id = "bench-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i) {
      std::unique_lock lock(mutex, std::try_to_lock);
      if (!lock.owns_lock()) {
        dropped.fetch_add(1);
        continue;
      }
      if (events.size() > 4096) events.clear();
      events.push_back(event);
    }
  }
  state.SetItemsProcessed(state.iterations() * 3);
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(dropped.load());
}
BENCHMARK(BM_TryLockVectorPush)->Threads(8)->UseRealTime();

// Headers of one response: a quarter of them repeat a name (cookies).
vx::egress::HttpHeaders bench_headers(std::size_t count) {
  vx::egress::HttpHeaders headers;
  headers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    headers.emplace_back(i % 4 == 0 ? "Set-Cookie" : "X-Header-" + std::to_string(i), "value-" + std::to_string(i));
  }
  return headers;
}

void BM_ResponseHeaderList(benchmark::State& state) {
  const auto headers = bench_headers(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vx::api::internal::response_headers(headers));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ResponseHeaderList)->RangeMultiplier(4)->Range(16, 4096);

// Floor: every name lower-cased and every value copied once, in order.
void BM_LowerCaseHeaderCopy(benchmark::State& state) {
  const auto headers = bench_headers(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<vx::api::Header> out;
    out.reserve(headers.size());
    for (const auto& [name, value] : headers) out.push_back(vx::api::Header{vx::ascii_lower(name), value});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LowerCaseHeaderCopy)->RangeMultiplier(4)->Range(16, 4096);

}  // namespace
