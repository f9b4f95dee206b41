// Traces and their bounds, the pipeline's events, the HTTP diagnostics
// window's rules (on its own instance, with a clock the test moves) and the
// consumer that writes through the session log.
#include <gtest/gtest.h>

#include <mutex>

#include "api/request/internal/capture_consumer.h"
#include "api/request/internal/pipeline.h"
#include "common/uuid.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/events/events.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"

namespace vx::api {
namespace {

using Json = nlohmann::ordered_json;
using Batch = HttpDiagnosticsWindow::Batch;
using Now = HttpDiagnosticsWindow::Now;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new testing::CaptureEnvironment);
using testing::events_of;

std::string fresh_id() { return format_uuid(*random_uuid_v4()); }

TraceHandle start(const std::string& id, std::string_view label = "account.get") {
  return start_api_diagnostic_trace(id.data(), id.size(), label.data(), label.size());
}

TEST(ApiTraces, IdsAndLabelsDecideWhetherATraceExists) {
  const std::string id = fresh_id();
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, std::string> refused[] = {
      {upper, "a"},
      {"{" + id + "}", "a"},
      {"urn:uuid:" + id, "a"},
      {id.substr(1), "a"},
      {id + "0", "a"},
      {"00000000-0000-0000-0000-000000000000", "a"},
      {id, ""},
      {id, std::string(65, 'a')},
      {id, "has space"},
      {id, "caf\xc3\xa9"},
  };
  for (const auto& [request_id, label] : refused) EXPECT_EQ(start(request_id, label), nullptr) << request_id << " " << label;
  EXPECT_EQ(start_api_diagnostic_trace(nullptr, 0, "a", 1), nullptr);
  const std::string label = std::string(60, 'a') + "-._9";
  auto trace = start(id, label);
  ASSERT_NE(trace, nullptr);
  const auto events = events_of(id);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[0].attempt, 1u);
  EXPECT_EQ(events[0].phase, DiagnosticPhase::native_request);
  EXPECT_EQ(events[0].outcome, DiagnosticOutcome::begin);
  EXPECT_EQ(events[0].method, label);
}

TEST(ApiTraces, SixtyThreeEventsThenDropsReportedByTheClosingEvent) {
  const std::string id = fresh_id();
  auto trace = start(id);
  for (int i = 0; i < 70; ++i) {
    emit_api_diagnostic_event(trace, 2, DiagnosticPhase::retry_wait, DiagnosticOutcome::success, {}, false);
  }
  RequestResult timed_out;
  timed_out.error = RequestError{};
  timed_out.error->code = "request_timeout";
  finish_api_diagnostic_trace(trace, timed_out);
  finish_api_diagnostic_trace(trace, timed_out);
  emit_api_diagnostic_event(trace, 2, DiagnosticPhase::retry_wait, DiagnosticOutcome::success, {}, false);
  const auto events = events_of(id);
  ASSERT_EQ(events.size(), 64u) << "63 accepted, then the closing one";
  EXPECT_EQ(events[62].sequence, 63u);
  const auto& closing = events.back();
  EXPECT_EQ(closing.sequence, 64u);
  EXPECT_EQ(closing.dropped_events, 8u);
  EXPECT_EQ(closing.outcome, DiagnosticOutcome::timeout);
  EXPECT_EQ(closing.fields.failure_code, "request_timeout");
  EXPECT_TRUE(closing.fields.duration_ms.has_value());
}

TEST(ApiTraces, CompletionFieldsFromResults) {
  struct Case {
    std::string name;
    RequestResult result;
    DiagnosticOutcome outcome;
    std::optional<std::string_view> kind;
    std::optional<std::string_view> code;
  };
  auto failed = [](std::optional<std::string> code, ApiErrorKind kind) {
    RequestResult r;
    r.status = 502;
    r.error = RequestError{};
    r.error->code = std::move(code);
    r.error->kind = kind;
    return r;
  };
  RequestResult success;
  success.ok = true;
  success.status = 200;
  const Case cases[] = {
      {"success", success, DiagnosticOutcome::success, std::nullopt, std::nullopt},
      {"timeout", failed("request_timeout", ApiErrorKind::kNetwork), DiagnosticOutcome::timeout, std::nullopt,
       "request_timeout"},
      {"cancelled", failed("request_cancelled", ApiErrorKind::kNetwork), DiagnosticOutcome::cancelled, std::nullopt,
       "request_cancelled"},
      {"foreign code", failed("network_failed", ApiErrorKind::kNetwork), DiagnosticOutcome::failed, "network",
       std::nullopt},
      {"no code", failed(std::nullopt, ApiErrorKind::kBusiness), DiagnosticOutcome::failed, "business", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto fields = completion_fields_from_result(c.result);
    EXPECT_EQ(fields.outcome, c.outcome) << c.name;
    EXPECT_EQ(fields.fields.error_kind, c.kind) << c.name;
    EXPECT_EQ(fields.fields.failure_code, c.code) << c.name;
    EXPECT_EQ(fields.fields.status_code, c.result.status) << c.name;
  }
}

TEST(ApiTraces, PipelineEventsInheritTheContextsDefaults) {
  record_request_event(std::nullopt, DiagnosticPhase::http_send, DiagnosticOutcome::begin, {});  // no request: nothing
  const std::string id = fresh_id();
  RequestDiagnosticsContext context{start(id), 3, {}};
  context.defaults.domain = "https://api.vx.test";
  context.defaults.timeout_ms = 9000;
  DiagnosticEventFields own;
  own.domain = "https://other.vx.test";
  record_request_event(context, DiagnosticPhase::candidate_select, DiagnosticOutcome::success, {});
  record_request_event(context, DiagnosticPhase::candidate_select, DiagnosticOutcome::success, own);
  auto step = new_request_diagnostics(context, DiagnosticPhase::http_send, TransportPath::http_client);
  finish_request_diagnostics(context, step, DiagnosticOutcome::failed, {});
  auto operation = begin_api_operation(context.trace, 4, DiagnosticPhase::request_attempt, {});
  RequestResult result;
  result.error = RequestError{};
  result.error->code = "request_failed";
  finish_api_operation_with_result(std::move(operation), result, {});
  const auto events = events_of(id);
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[1].fields.domain, "https://api.vx.test");
  EXPECT_EQ(events[1].fields.timeout_ms, 9000u);
  EXPECT_EQ(events[1].attempt, 3u);
  EXPECT_EQ(events[2].fields.domain, "https://other.vx.test");
  EXPECT_EQ(events[3].outcome, DiagnosticOutcome::begin);
  EXPECT_EQ(events[3].fields.transport_path, TransportPath::http_client);
  EXPECT_TRUE(events[4].fields.duration_ms.has_value());
  EXPECT_EQ(events[4].fields.transport_path, TransportPath::http_client);
  EXPECT_EQ(events[6].attempt, 4u);
  EXPECT_EQ(events[6].outcome, DiagnosticOutcome::failed);
  EXPECT_EQ(events[6].fields.failure_code, "request_failed");
}

// ---- the window ----

struct EventMaker {
  std::string id;
  ApiDiagnosticEvent make(DiagnosticPhase phase, DiagnosticOutcome outcome) const {
    ApiDiagnosticEvent event;
    event.operation_id = id;
    event.phase = phase;
    event.outcome = outcome;
    return event;
  }
  ApiDiagnosticEvent open() const { return make(DiagnosticPhase::native_request, DiagnosticOutcome::begin); }
  ApiDiagnosticEvent close(DiagnosticOutcome outcome, std::uint64_t duration = 5) const {
    auto event = make(DiagnosticPhase::native_request, outcome);
    event.fields.duration_ms = duration;
    return event;
  }
};

std::size_t typed_events(const Batch& batch) {
  std::size_t n = 0;
  for (const auto& e : batch) n += std::holds_alternative<ApiDiagnosticEvent>(e);
  return n;
}
std::vector<Json> records(const Batch& batch) {
  std::vector<Json> out;
  for (const auto& e : batch) {
    if (auto* json = std::get_if<Json>(&e)) out.push_back(*json);
  }
  return out;
}

TEST(HttpWindow, SuccessfulRequestsAfterTheSampleWriteAShortTrail) {
  HttpDiagnosticsWindow window;
  Batch batch;
  Now now{1000, 1'700'000'000'000};
  for (const std::string id : {"first", "second"}) {
    EventMaker r{id};
    window.record(r.open(), now, batch);
    window.record(r.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), now, batch);
    window.record(r.make(DiagnosticPhase::candidate_select, DiagnosticOutcome::success), now, batch);
    window.record(r.make(DiagnosticPhase::tcp_connect, DiagnosticOutcome::begin), now, batch);
    window.record(r.make(DiagnosticPhase::tcp_connect, DiagnosticOutcome::success), now, batch);
    window.record(r.make(DiagnosticPhase::request_attempt, DiagnosticOutcome::begin), now, batch);
    window.record(r.make(DiagnosticPhase::request_attempt, DiagnosticOutcome::success), now, batch);
  }
  EXPECT_EQ(typed_events(batch), 2u) << "two openings; the rest is held back";
  window.record(EventMaker{"first"}.close(DiagnosticOutcome::success), now, batch);
  EXPECT_EQ(typed_events(batch), 2u + 6u + 1u) << "the sampled request writes its whole trail";
  window.record(EventMaker{"second"}.close(DiagnosticOutcome::success), now, batch);
  EXPECT_EQ(typed_events(batch), 9u + 3u + 1u) << "then only attempts, selections and connects";
  const auto flushed = window.flush_diagnostics_window(now);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["successfulRequests"], 2);
  EXPECT_EQ(flushed[0]["sampledSuccesses"], 1);
  EXPECT_TRUE(window.flush_diagnostics_window(now).empty()) << "nothing observed since";
}

TEST(HttpWindow, FailuresWriteEverythingAndFoldIntoGroups) {
  HttpDiagnosticsWindow window;
  Batch batch;
  Now now{5000, std::nullopt};
  for (int i = 0; i < 3; ++i) {
    EventMaker r{"failing-" + std::to_string(i)};
    window.record(r.open(), now, batch);
    window.record(r.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), now, batch);
    auto connect = r.make(DiagnosticPhase::tcp_connect, DiagnosticOutcome::failed);
    connect.fields.error_kind = "connection_refused";
    connect.fields.status_code = i == 2 ? std::optional<std::uint32_t>(503) : std::nullopt;
    const std::size_t before = typed_events(batch);
    window.record(connect, now, batch);
    EXPECT_EQ(typed_events(batch), before + 2) << "the held event, then the failure";
    window.record(r.make(DiagnosticPhase::http_send, DiagnosticOutcome::begin), now, batch);
    EXPECT_EQ(typed_events(batch), before + 3) << "later events of a failed request are written as they come";
    window.record(r.close(DiagnosticOutcome::failed), now, batch);
  }
  const auto flushed = window.flush_diagnostics_window(now);
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[0]["failedRequests"], 3);
  EXPECT_EQ(flushed[0]["repeatedFailures"], 1);
  EXPECT_FALSE(flushed[0].contains("timestampMs"));
  EXPECT_EQ(flushed[1]["event"], "request_error_summary");
  EXPECT_EQ(flushed[1]["occurrences"], 2);
  EXPECT_EQ(flushed[1]["firstOperationId"], "failing-0");
  EXPECT_EQ(flushed[1]["lastOperationId"], "failing-1");
  EXPECT_EQ(flushed[1]["errorKind"], "connection_refused");
  EXPECT_EQ(flushed[1]["phase"], "tcp_connect");
  EXPECT_EQ(flushed[2]["statusCode"], 503) << "another status is another group";
  std::vector<std::string> keys;
  for (const auto& [key, value] : flushed[1].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"errorKind", "phase", "outcome", "component", "event", "sourceLayer",
                                            "aggregationWindowId", "occurrences", "firstOperationId",
                                            "lastOperationId"}));
}

TEST(HttpWindow, BoundsAreNeverExceeded) {
  HttpDiagnosticsWindow window;
  Batch batch;
  Now now{0, 1};
  // Sixteen pending requests; the seventeenth evicts the oldest and writes its events.
  for (int i = 0; i < 16; ++i) {
    EventMaker r{"pending-" + std::to_string(i)};
    window.record(r.open(), now, batch);
    window.record(r.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::begin), now, batch);
  }
  batch.clear();
  window.record(EventMaker{"pending-16"}.open(), now, batch);
  EXPECT_EQ(typed_events(batch), 2u) << "the evicted request's event, then the opening";
  EXPECT_EQ(window.pending_requests(), 16u);
  batch.clear();
  window.record(EventMaker{"pending-0"}.make(DiagnosticPhase::http_send, DiagnosticOutcome::begin), now, batch);
  EXPECT_EQ(typed_events(batch), 1u) << "an evicted request's later events are untracked, written at once";

  // The 64th held event of a request is dropped.
  EventMaker busy{"pending-16"};
  for (int i = 0; i < 64; ++i) window.record(busy.make(DiagnosticPhase::retry_wait, DiagnosticOutcome::success), now, batch);
  // 33 distinct failures: one overflow.
  for (int i = 0; i < 33; ++i) {
    auto event = EventMaker{"untracked"}.make(DiagnosticPhase::tcp_connect, DiagnosticOutcome::failed);
    event.fields.error_code = i;
    window.record(event, now, batch);
  }
  const auto flushed = window.flush_diagnostics_window(now);
  ASSERT_EQ(flushed.size(), 1u + 32u);
  EXPECT_EQ(flushed[0]["bufferEvictions"], 1);
  EXPECT_EQ(flushed[0]["droppedEvents"], 1);
  EXPECT_EQ(flushed[0]["failureKeyOverflows"], 1);
  EXPECT_EQ(flushed[0]["untrackedEvents"], 34);
  EXPECT_EQ(flushed[0]["pendingRequests"], 16) << "pending requests outlive the window";
}

TEST(HttpWindow, WindowsEndAfterAMinuteOrSixtyFourCompletions) {
  HttpDiagnosticsWindow window;
  Batch batch;
  window.record(EventMaker{"a"}.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), Now{100, 10}, batch);
  window.record(EventMaker{"a"}.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), Now{60'099, 20}, batch);
  EXPECT_TRUE(records(batch).empty()) << "59,999 ms is still the same window";
  window.record(EventMaker{"a"}.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), Now{60'100, 30}, batch);
  auto flushed = records(batch);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["untrackedEvents"], 2) << "the event that ended the window counts in the next one";
  EXPECT_EQ(flushed[0]["windowElapsedMs"], 60'000);
  EXPECT_EQ(flushed[0]["windowStartedAtMs"], 10);
  EXPECT_EQ(flushed[0]["aggregationWindowId"].get<std::string>().size(), 36u);

  batch.clear();
  for (int i = 0; i < 64; ++i) {
    window.record(EventMaker{"c-" + std::to_string(i)}.close(i % 2 ? DiagnosticOutcome::timeout : DiagnosticOutcome::cancelled, 1u << i % 8),
                  Now{60'200, 40}, batch);
    EXPECT_EQ(records(batch).empty(), i < 63) << i;
  }
  flushed = records(batch);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0]["cancelledRequests"], 32);
  EXPECT_EQ(flushed[0]["timedOutRequests"], 32);
  EXPECT_EQ(flushed[0]["maxRequestDurationMs"], 128);
  EXPECT_TRUE(std::holds_alternative<ApiDiagnosticEvent>(batch[batch.size() - 2])) << "after the completion's events";
}

TEST(HttpWindow, DrainForAnArchiveWritesWhatIsHeld) {
  HttpDiagnosticsWindow window;
  Batch batch;
  EventMaker r{"held"};
  window.record(r.open(), Now{0, 0}, batch);
  window.record(r.make(DiagnosticPhase::dns_lookup, DiagnosticOutcome::success), Now{0, 0}, batch);
  batch.clear();
  window.drain(Now{1, 1}, batch);
  EXPECT_EQ(typed_events(batch), 1u);
  EXPECT_EQ(records(batch).size(), 1u);
  batch.clear();
  window.record(r.make(DiagnosticPhase::http_send, DiagnosticOutcome::begin), Now{2, 2}, batch);
  EXPECT_EQ(typed_events(batch), 1u) << "the drained request writes its later events at once";
}

// The consumer of every trace: window, then the session log.
class RecordingLog : public diagnostics::EarlySessionLog {
 public:
  bool try_submit_line(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
    return true;
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(HttpWindow, ConsumerWritesThroughTheSessionLog) {
  auto log = std::make_shared<RecordingLog>();
  diagnostics::set_session_log_binder({[](const std::string&, const std::string&) { return 0; },
                                       [log]() -> std::shared_ptr<diagnostics::EarlySessionLog> { return log; }});
  const std::string id = fresh_id();
  EventMaker r{id};
  aggregate_api_diagnostic_event(r.open());
  auto failed = r.make(DiagnosticPhase::http_exchange, DiagnosticOutcome::failed);
  failed.fields.failure_code = "request_failed";
  aggregate_api_diagnostic_event(failed);
  EXPECT_TRUE(flush_http_diagnostics_for_collection());
  diagnostics::set_session_log_binder({});
  std::lock_guard lock(log->mutex);
  ASSERT_GE(log->lines.size(), 3u);
  const Json opening = Json::parse(log->lines[0]);
  EXPECT_EQ(opening["ctx"]["operationId"], id);
  EXPECT_TRUE(opening["ctx"].contains("monotonicMs")) << "the consumer stamps the time";
  bool summary = false;
  for (const auto& line : log->lines) summary = summary || Json::parse(line)["ctx"]["event"] == "request_summary";
  EXPECT_TRUE(summary);
}

// Memory that runs out while an event is recorded or written loses that
// event alone, counted as dropped: nothing reaches the request that raised
// it, and the next event is written as usual.
TEST(HttpWindow, AnEventThatRunsOutOfMemoryIsDroppedAndCounted) {
  auto log = std::make_shared<RecordingLog>();
  diagnostics::set_session_log_binder({[](const std::string&, const std::string&) { return 0; },
                                       [log]() -> std::shared_ptr<diagnostics::EarlySessionLog> { return log; }});
  EventMaker r{fresh_id()};
  std::size_t faults = 0;
  for (long count = 0;; ++count) {
    auto event = r.make(DiagnosticPhase::tcp_connect, DiagnosticOutcome::failed);
    event.fields.failure_code = "request_failed";
    event.fields.error_kind = "connection_refused";
    const auto dropped = diagnostics::dropped_observations();
    const auto written = [&] {
      std::lock_guard lock(log->mutex);
      return log->lines.size();
    }();
    bool thrown = false;
    vx::testing::fail_allocation_after(count);
    try {
      log_request_diagnostic_event(std::move(event));
    } catch (...) {
      thrown = true;
    }
    const bool reached = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    EXPECT_FALSE(thrown) << "allocation " << count;
    std::lock_guard lock(log->mutex);
    if (!reached) {
      EXPECT_EQ(diagnostics::dropped_observations(), dropped);
      EXPECT_EQ(log->lines.size(), written + 1) << "the event after the faults is written";
      break;
    }
    ++faults;
    EXPECT_GT(diagnostics::dropped_observations(), dropped) << "allocation " << count;
  }
  diagnostics::set_session_log_binder({});
  EXPECT_GT(faults, 0u);
}

// The backend attempt's events: the chosen candidate and the attempt's
// defaults on the exchange's events.
TEST(BackendAttempt, CandidateAndRemainingTimeReachTheExchange) {
  vx::testing::ScriptedTcpPeer peer([](int fd, const std::string&) {
    vx::testing::send_all(fd, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string id = fresh_id();
  RequestDiagnosticsContext context{start(id, "auth.login"), 2, {}};
  FetchOptions options;
  options.url = "http://backend.vx.invalid:" + std::to_string(peer.port()) + "/rpc";
  options.method = "POST";
  options.timeout_ms = 10'000;
  options.connect_timeout_ms = 15'000;
  options.dns.dns_candidates = std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  struct Holder {
    std::optional<ApiResult<FetchResult>> result;
  };
  auto held = block_on(**request_runtime(),
                       [](RequestDiagnosticsContext context, FetchOptions options, std::string endpoint) -> boost::asio::awaitable<Holder> {
                         Holder out;
                         out.result.emplace(co_await send_with_request_dns(context, std::move(options), {},
                                                                           std::move(endpoint), std::nullopt));
                         co_return out;
                       }(context, options, options.url));
  ASSERT_TRUE(held.result->ok()) << held.result->error();
  EXPECT_EQ((*held.result)->status, 204);
  const auto events = events_of(id);
  ASSERT_GE(events.size(), 5u);
  const auto& select = events[1];
  EXPECT_EQ(select.phase, DiagnosticPhase::candidate_select);
  EXPECT_EQ(select.fields.candidate_address, boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(select.fields.candidate_count, 1u) << "the backend keeps one candidate";
  EXPECT_EQ(select.fields.candidate_index, 1u);
  const auto& send = events[2];
  EXPECT_EQ(send.phase, DiagnosticPhase::http_send);
  EXPECT_EQ(send.attempt, 2u);
  ASSERT_TRUE(send.fields.timeout_ms.has_value());
  EXPECT_LE(*send.fields.timeout_ms, 10'000u);
  EXPECT_GE(*send.fields.timeout_ms, 9'000u);
  EXPECT_EQ(send.fields.connect_timeout_ms, send.fields.timeout_ms) << "lowered to the time left";
  EXPECT_EQ(send.fields.domain, "http://backend.vx.invalid:" + std::to_string(peer.port()));
  EXPECT_EQ(events.back().phase, DiagnosticPhase::response_body);
  EXPECT_EQ(events.back().fields.received_bytes, 0u);
}

}  // namespace
}  // namespace vx::api
