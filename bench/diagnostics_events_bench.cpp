// diagnostics_emit_events of a batch of 1,000 request events into a session
// log queue, against its floor: the same lines made by snprintf and queued on
// the same kind of queue. Both queues have no writer thread; the benchmark
// takes their lines whenever half is full, so both figures hold the taking.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "bench/bench_support.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/session_log.h"
#include "diagnostics/events/events.h"

namespace {

using namespace vx::diagnostics;
namespace fl = vx::diagnostics::file_log;

constexpr int kBatch = 1000;
constexpr const char* kSession = "0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e";
constexpr const char* kOperation = "0b6f6a4e-8d2a-4c35-9b8e-1f2a3b4c5d6e";

struct Queue {
  std::shared_ptr<fl::internal::SessionWriterQueue> queue =
      std::make_shared<fl::internal::SessionWriterQueue>(fl::kQueueByteBudget);
  fl::SessionWriterLink link{queue};
  void take_if_half_full() {
    if (queue->queued_lines() < fl::kQueueLineLimit / 2) return;
    std::uint64_t lines = 0, bytes = 0;
    while (queue->claimed() > queue->taken()) {
      bytes += queue->take_next().size();
      ++lines;
    }
    if (lines > 0) queue->settle(lines, bytes);
  }
};

// The session log the events reach: the queue above, taken as it fills.
class QueueLog final : public EarlySessionLog {
 public:
  bool try_submit_line(const std::string& line) override {
    queue.take_if_half_full();
    return fl::file_log_submit_line(queue.link, line);
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  Queue queue;
};

RequestEvent sample_event(std::uint32_t sequence) {
  RequestEvent event;
  event.method = "account.get";
  event.operation_id = kOperation;
  event.sequence = sequence;
  event.attempt = 1;
  event.phase = DiagnosticPhase::http_exchange;
  event.outcome = DiagnosticOutcome::success;
  event.elapsed_ms = 41;
  event.fields.domain = "api.example.com";
  event.fields.candidate_address = boost::asio::ip::make_address("203.0.113.7");
  event.fields.timeout_ms = 30000;
  event.fields.status_code = 200;
  event.fields.duration_ms = 38;
  event.fields.transport_path = TransportPath::http_client;
  return event;
}

// One log root for every run of the benchmark, as the session id it fixes.
const std::filesystem::path& events_root() {
  static const std::filesystem::path root = vx::bench::make_bench_folder("vx-events-bench");
  return root;
}

void BM_DiagnosticsEmitEvents(benchmark::State& state) {
  auto log = std::make_shared<QueueLog>();
  set_session_log_binder({[](const std::string&, const std::string&) { return 0; },
                          [log]() -> std::shared_ptr<EarlySessionLog> { return log; }});
  // An open session log fixes the session id the lines carry, as the floor's do.
  if (diagnostics_host_profile_load() != 0 || diagnostics_early_open_log(events_root().c_str()) != 0) {
    state.SkipWithError("the session log did not open");
    return;
  }
  const auto dropped = dropped_observations();
  std::vector<DiagnosticEvent> prepared;
  for (int i = 0; i < kBatch; ++i) prepared.emplace_back(sample_event(static_cast<std::uint32_t>(i)));
  for (auto _ : state) {
    std::vector<DiagnosticEvent> batch = prepared;  // the caller's owned batch
    benchmark::DoNotOptimize(diagnostics_emit_events(std::move(batch)));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(dropped_observations() - dropped);
  set_session_log_binder({});
}
BENCHMARK(BM_DiagnosticsEmitEvents);

// The floor: the same line by snprintf, queued.
void BM_DiagnosticsEmitEventsSnprintfFloor(benchmark::State& state) {
  Queue queue;
  char line[1024];
  std::uint64_t refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int n = std::snprintf(
          line, sizeof line,
          "{\"level\":\"INFO\",\"ctx\":{\"component\":\"%s\",\"event\":\"%s\",\"sourceLayer\":\"%s\","
          "\"operationId\":\"%s\",\"method\":\"%s\",\"sequence\":%d,\"attempt\":%d,\"phase\":\"%s\","
          "\"outcome\":\"%s\",\"elapsedMs\":%d,\"domain\":\"%s\",\"candidateAddress\":\"%s\",\"timeoutMs\":%d,"
          "\"durationMs\":%d,\"statusCode\":%d,\"transportPath\":\"%s\",\"appSessionId\":\"%s\","
          "\"processSessionId\":\"%s\"}}",
          "api", "request", "native", kOperation, "account.get", i, 1, "http_exchange", "success", 41,
          "api.example.com", "203.0.113.7", 30000, 38, 200, "http_client", kSession, kSession);
      queue.take_if_half_full();
      if (!fl::file_log_submit_line(queue.link, std::string_view(line, static_cast<std::size_t>(n)))) ++refused;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["dropped"] = static_cast<double>(refused);
}
BENCHMARK(BM_DiagnosticsEmitEventsSnprintfFloor);

}  // namespace
