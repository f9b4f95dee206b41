#pragma once
// API operation diagnostics: the trace of one request with its bounded
// sequence of events, the timed steps inside it, the request pipeline's
// events (through a context passed down explicitly), and the window that
// aggregates every trace's events before they reach the session log.
//
// Nothing here reports an error or changes a request's outcome. Emitting
// takes no lock; the consumer only ever tries the window's lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/request_result.h"
#include "diagnostics/events/events.h"

namespace vx::api {

using diagnostics::DiagnosticEventFields;
using diagnostics::DiagnosticOutcome;
using diagnostics::DiagnosticPhase;
using diagnostics::IpFamily;
using diagnostics::TransportPath;
using ApiDiagnosticEvent = diagnostics::RequestEvent;

// Receives every event of every trace, on the emitting thread.
using ApiDiagnosticConsumer = void (*)(ApiDiagnosticEvent event);

// Installs the consumer of traces opened from now on, once per process (a
// later call keeps the first). Until one is installed, traces are not
// created; the aggregating consumer is installed on its own once the native
// session log is open.
void install_api_diagnostic_consumer(ApiDiagnosticConsumer consumer);

class ApiDiagnosticTrace {
 public:
  ApiDiagnosticTrace(std::string label, std::string request_id, ApiDiagnosticConsumer consumer);
  const std::string& label() const { return label_; }
  const std::string& request_id() const { return request_id_; }

 private:
  friend void emit_api_diagnostic_event(const std::shared_ptr<ApiDiagnosticTrace>& trace, std::uint32_t attempt,
                                        DiagnosticPhase phase, DiagnosticOutcome outcome,
                                        DiagnosticEventFields fields, bool closing);
  friend void finish_api_diagnostic_trace(const std::shared_ptr<ApiDiagnosticTrace>& trace,
                                          const RequestResult& result);
  std::string label_;
  std::string request_id_;
  ApiDiagnosticConsumer consumer_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<std::int32_t> counter_{0};  // events accepted; the top bit is the closed flag
  std::atomic<std::uint32_t> dropped_{0};
};
using TraceHandle = std::shared_ptr<ApiDiagnosticTrace>;

// A trace for a canonical lower-case UUID request id (not nil) and a label of
// 1 to 64 letters, digits, "-", "." and "_"; nothing otherwise or without a
// consumer. The opening event is emitted before it returns.
TraceHandle start_api_diagnostic_trace(const char* request_id, std::size_t request_id_length, const char* label,
                                       std::size_t label_length);
void finish_api_diagnostic_trace(const TraceHandle& trace, const RequestResult& result);
// At most 63 events besides the closing one are accepted; the closing event
// reports how many were refused.
void emit_api_diagnostic_event(const TraceHandle& trace, std::uint32_t attempt, DiagnosticPhase phase,
                               DiagnosticOutcome outcome, DiagnosticEventFields fields, bool closing);

struct ApiOperation {
  DiagnosticPhase phase = DiagnosticPhase::native_request;
  std::chrono::steady_clock::time_point started;
  TraceHandle trace;
  std::uint32_t attempt = 0;
};
ApiOperation begin_api_operation(const TraceHandle& trace, std::uint32_t attempt, DiagnosticPhase phase,
                                 DiagnosticEventFields fields);
void finish_api_operation(ApiOperation operation, DiagnosticOutcome outcome, DiagnosticEventFields fields);
void finish_api_operation_with_result(ApiOperation operation, const RequestResult& result,
                                      DiagnosticEventFields fields);

struct CompletionFields {
  DiagnosticOutcome outcome = DiagnosticOutcome::success;
  DiagnosticEventFields fields;  // errorKind, failureCode, statusCode only
};
CompletionFields completion_fields_from_result(const RequestResult& result);

// The diagnostics of the request a piece of work belongs to; passed down
// the pipeline explicitly (absent outside a request).
struct RequestDiagnosticsContext {
  TraceHandle trace;
  std::uint32_t attempt = 0;
  DiagnosticEventFields defaults;  // "domain", "timeoutMs", "connectTimeoutMs"
};
using DiagnosticsScope = std::optional<RequestDiagnosticsContext>;
// The context that work spawned for the request carries (the direct route's
// connection observer): a copy sharing the trace, with the same attempt and
// defaults; nothing outside a request, which a scope without a trace is.
DiagnosticsScope current_request_diagnostics(const DiagnosticsScope& scope);

// One timed step of the pipeline.
struct RequestDiagnostics {
  std::chrono::steady_clock::time_point started;
  DiagnosticPhase phase = DiagnosticPhase::native_request;
  std::optional<TransportPath> transport_path;
};
RequestDiagnostics new_request_diagnostics(const DiagnosticsScope& scope, DiagnosticPhase phase,
                                           std::optional<TransportPath> transport_path);
void record_request_event(const DiagnosticsScope& scope, DiagnosticPhase phase, DiagnosticOutcome outcome,
                          DiagnosticEventFields fields);
void finish_request_diagnostics(const DiagnosticsScope& scope, const RequestDiagnostics& step,
                                DiagnosticOutcome outcome, DiagnosticEventFields fields);

// Whole milliseconds since `started`, saturating, 0 when the clock reads earlier.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started);

// ---- The window ----------------------------------------------------------

// Aggregation of every trace's events: requests counted by outcome over a
// window of at most a minute or 64 completions, identical failures grouped,
// the full trail written for failed requests and for one successful request
// per window. Not locked itself: the process-wide instance is guarded by a
// lock that is only ever tried.
class HttpDiagnosticsWindow {
 public:
  struct Now {
    std::uint64_t monotonic_ms = 0;
    std::optional<std::uint64_t> wall_ms;
  };
  using Batch = std::vector<diagnostics::DiagnosticEvent>;

  static constexpr std::size_t kPendingRequests = 16;
  static constexpr std::size_t kBufferedEvents = 63;
  static constexpr std::size_t kFailureGroups = 32;
  static constexpr std::uint64_t kWindowMs = 59'999;
  static constexpr std::uint64_t kCompletionsPerWindow = 64;

  // The feeder's rules for one event; what is to be written joins `batch`.
  void record(ApiDiagnosticEvent event, Now now, Batch& batch);
  // The summary records of the window, then a reset (pending requests stay);
  // nothing when no event was observed.
  std::vector<nlohmann::ordered_json> flush_diagnostics_window(Now now);
  // For an archive: every buffered event joins the batch, every pending
  // request writes its later events at once, then the window is flushed.
  void drain(Now now, Batch& batch);

  std::size_t pending_requests() const { return pending_.size(); }

 private:
  struct FailureKey {
    std::optional<std::string_view> failure_code;
    std::optional<std::string_view> error_kind;
    std::optional<TransportPath> transport_path;
    std::optional<std::uint16_t> resolver_port;
    std::optional<std::uint32_t> interface_index;
    std::optional<diagnostics::OsErrorDomain> error_domain;
    std::optional<std::int64_t> error_code;
    DiagnosticPhase phase = DiagnosticPhase::native_request;
    DiagnosticOutcome outcome = DiagnosticOutcome::begin;
    std::optional<std::uint64_t> direct_egress_generation;
    std::optional<std::uint8_t> dns_response_code;
    std::optional<std::uint32_t> status_code;
    bool operator==(const FailureKey&) const = default;
  };
  struct FailureGroup {
    FailureKey key;
    std::uint64_t occurrences = 0;
    std::string first_operation_id;
    std::string last_operation_id;
  };
  struct PendingRequest {
    std::vector<ApiDiagnosticEvent> events;
    std::string request_id;
    bool failure_seen = false;
  };
  struct Counters {
    std::uint64_t successful = 0, failed = 0, cancelled = 0, timed_out = 0;
    std::uint64_t sampled_successes = 0, repeated_failures = 0, buffer_evictions = 0, untracked_events = 0;
    std::uint64_t dropped_events = 0, requests_duration_ms = 0, max_request_duration_ms = 0;
    std::uint64_t failure_key_overflows = 0;
  };

  void fold_failure(const ApiDiagnosticEvent& event);
  static void move_events(PendingRequest& pending, Batch& batch);

  std::optional<Now> window_;
  std::optional<std::string> window_id_;
  bool observed_ = false;
  Counters counters_;
  std::vector<PendingRequest> pending_;
  std::vector<FailureGroup> groups_;
};

// The consumer of every trace: stamps the event, feeds the process-wide
// window if its lock is free (a drop is counted otherwise) and writes what
// the window lets through with diagnostics_emit_events.
void aggregate_api_diagnostic_event(ApiDiagnosticEvent event);
// The request diagnostics log's name for the same consumer.
inline void log_request_diagnostic_event(ApiDiagnosticEvent event) { aggregate_api_diagnostic_event(std::move(event)); }

// The first step of collecting session logs for an archive: drains the
// process-wide window when its lock is free; false when it was busy.
bool flush_http_diagnostics_for_collection();

}  // namespace vx::api
