// Traces, timed steps and the pipeline's events (the context is passed down
// explicitly), and the consumer that feeds the window.
#include "api/request/diagnostics.h"

#include <limits>
#include <new>

#include "api/request/request.h"
#include "common/uuid.h"
#include "diagnostics/early_startup.h"

namespace vx::api {
namespace {

constexpr std::int32_t kClosedFlag = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kTraceEventLimit = 63;
constexpr std::size_t kLabelLimit = 64;

std::atomic<ApiDiagnosticConsumer>& consumer_cell() {
  static std::atomic<ApiDiagnosticConsumer> cell{nullptr};
  return cell;
}

// The installed consumer; the aggregating one installs itself once the
// native session log is open.
ApiDiagnosticConsumer current_consumer() {
  if (auto consumer = consumer_cell().load()) return consumer;
  if (!diagnostics::try_current_session_log()) return nullptr;
  install_api_diagnostic_consumer(&aggregate_api_diagnostic_event);
  return consumer_cell().load();
}

bool is_label_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_canonical_request_id(std::string_view text) {
  if (text.size() != 36) return false;
  const auto parsed = parse_uuid(text);
  if (!parsed.ok()) return false;
  const Uuid nil{};
  return *parsed != nil && format_uuid(*parsed) == text;
}

}  // namespace

void install_api_diagnostic_consumer(ApiDiagnosticConsumer consumer) {
  ApiDiagnosticConsumer expected = nullptr;
  consumer_cell().compare_exchange_strong(expected, consumer);
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  if (now <= started) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  return elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
}

ApiDiagnosticTrace::ApiDiagnosticTrace(std::string label, std::string request_id, ApiDiagnosticConsumer consumer)
    : label_(std::move(label)),
      request_id_(std::move(request_id)),
      consumer_(consumer),
      started_(std::chrono::steady_clock::now()) {}

void emit_api_diagnostic_event(const TraceHandle& trace, std::uint32_t attempt, DiagnosticPhase phase,
                               DiagnosticOutcome outcome, DiagnosticEventFields fields, bool closing) {
  if (!trace) return;
  std::int32_t previous = 0;
  if (closing) {
    previous = trace->counter_.fetch_or(kClosedFlag);
    if (previous & kClosedFlag) return;
  } else {
    previous = trace->counter_.load();
    for (;;) {
      if (static_cast<std::uint32_t>(previous) >= kTraceEventLimit) {
        if (!(previous & kClosedFlag)) trace->dropped_.fetch_add(1);
        return;
      }
      if (trace->counter_.compare_exchange_weak(previous, previous + 1)) break;
    }
  }
  ApiDiagnosticEvent event;
  event.fields = std::move(fields);
  event.outcome = outcome;
  event.phase = phase;
  event.method = trace->label_;
  event.attempt = attempt;
  event.sequence = static_cast<std::uint32_t>(previous & ~kClosedFlag) + 1;
  event.operation_id = trace->request_id_;
  event.elapsed_ms = elapsed_ms_since(trace->started_);
  if (closing) event.dropped_events = trace->dropped_.load();
  trace->consumer_(std::move(event));
}

TraceHandle start_api_diagnostic_trace(const char* request_id, std::size_t request_id_length, const char* label,
                                       std::size_t label_length) {
  if (request_id == nullptr) return nullptr;
  const ApiDiagnosticConsumer consumer = current_consumer();
  if (!consumer) return nullptr;
  const std::string_view id(request_id, request_id_length);
  if (!is_canonical_request_id(id)) return nullptr;
  if (label == nullptr || label_length == 0 || label_length > kLabelLimit) return nullptr;
  const std::string_view name(label, label_length);
  for (unsigned char c : name) {
    if (!is_label_byte(c)) return nullptr;
  }
  auto trace = std::make_shared<ApiDiagnosticTrace>(std::string(name), std::string(id), consumer);
  emit_api_diagnostic_event(trace, 1, DiagnosticPhase::native_request, DiagnosticOutcome::begin, {}, false);
  return trace;
}

CompletionFields completion_fields_from_result(const RequestResult& result) {
  CompletionFields out;
  out.fields.status_code = result.status;
  if (result.ok) return out;
  const std::optional<std::string> code = result.error ? result.error->code : std::nullopt;
  if (code && *code == codes::kRequestTimeout) {
    out.outcome = DiagnosticOutcome::timeout;
  } else if (code && *code == codes::kRequestCancelled) {
    out.outcome = DiagnosticOutcome::cancelled;
  } else {
    out.outcome = DiagnosticOutcome::failed;
  }
  if (out.outcome == DiagnosticOutcome::failed && result.error) {
    out.fields.error_kind = api_error_kind_word(result.error->kind);
  }
  if (code) out.fields.failure_code = api_error_code_name(*code);
  return out;
}

void finish_api_diagnostic_trace(const TraceHandle& trace, const RequestResult& result) {
  if (!trace) return;
  auto completion = completion_fields_from_result(result);
  completion.fields.duration_ms = elapsed_ms_since(trace->started_);
  emit_api_diagnostic_event(trace, 1, DiagnosticPhase::native_request, completion.outcome,
                            std::move(completion.fields), true);
}

ApiOperation begin_api_operation(const TraceHandle& trace, std::uint32_t attempt, DiagnosticPhase phase,
                                 DiagnosticEventFields fields) {
  ApiOperation operation{phase, std::chrono::steady_clock::now(), trace, attempt};
  emit_api_diagnostic_event(trace, attempt, phase, DiagnosticOutcome::begin, std::move(fields), false);
  return operation;
}

void finish_api_operation(ApiOperation operation, DiagnosticOutcome outcome, DiagnosticEventFields fields) {
  fields.duration_ms = elapsed_ms_since(operation.started);
  emit_api_diagnostic_event(operation.trace, operation.attempt, operation.phase, outcome, std::move(fields), false);
}

void finish_api_operation_with_result(ApiOperation operation, const RequestResult& result,
                                      DiagnosticEventFields fields) {
  auto completion = completion_fields_from_result(result);
  fields.error_kind = completion.fields.error_kind;
  fields.failure_code = completion.fields.failure_code;
  fields.status_code = completion.fields.status_code;
  finish_api_operation(std::move(operation), completion.outcome, std::move(fields));
}

DiagnosticsScope current_request_diagnostics(const DiagnosticsScope& scope) {
  if (!scope || !scope->trace) return std::nullopt;
  return scope;
}

void record_request_event(const DiagnosticsScope& scope, DiagnosticPhase phase, DiagnosticOutcome outcome,
                          DiagnosticEventFields fields) {
  if (!scope || !scope->trace) return;
  if (!fields.domain) fields.domain = scope->defaults.domain;
  if (!fields.timeout_ms) fields.timeout_ms = scope->defaults.timeout_ms;
  if (!fields.connect_timeout_ms) fields.connect_timeout_ms = scope->defaults.connect_timeout_ms;
  emit_api_diagnostic_event(scope->trace, scope->attempt, phase, outcome, std::move(fields), false);
}

RequestDiagnostics new_request_diagnostics(const DiagnosticsScope& scope, DiagnosticPhase phase,
                                           std::optional<TransportPath> transport_path) {
  RequestDiagnostics step{std::chrono::steady_clock::now(), phase, transport_path};
  DiagnosticEventFields fields;
  fields.transport_path = transport_path;
  record_request_event(scope, phase, DiagnosticOutcome::begin, std::move(fields));
  return step;
}

void finish_request_diagnostics(const DiagnosticsScope& scope, const RequestDiagnostics& step,
                                DiagnosticOutcome outcome, DiagnosticEventFields fields) {
  fields.duration_ms = elapsed_ms_since(step.started);
  fields.transport_path = step.transport_path;
  record_request_event(scope, step.phase, outcome, std::move(fields));
}

// ---- the consumer ---------------------------------------------------------

namespace {

struct ProcessWindow {
  std::mutex mutex;
  HttpDiagnosticsWindow window;
};

ProcessWindow& process_window() {
  static auto* instance = new ProcessWindow();  // events may arrive until the process ends
  return *instance;
}

HttpDiagnosticsWindow::Now now_for_window() {
  HttpDiagnosticsWindow::Now now;
  now.monotonic_ms = diagnostics::monotonic_ms();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (wall >= 0) now.wall_ms = static_cast<std::uint64_t>(wall);
  return now;
}

}  // namespace

// Called inside the request that raised the event: memory that runs out
// while the event is recorded or written loses that event (counted as
// dropped), never the request. What the window had already handed out is
// still written.
void aggregate_api_diagnostic_event(ApiDiagnosticEvent event) {
  HttpDiagnosticsWindow::Batch batch;
  try {
    auto& shared = process_window();
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      diagnostics::add_dropped_observations(1);
      return;
    }
    shared.window.record(std::move(event), now_for_window(), batch);
  } catch (const std::bad_alloc&) {
    diagnostics::add_dropped_observations(1);
  }
  if (batch.empty()) return;
  const std::size_t count = batch.size();
  try {
    diagnostics::diagnostics_emit_events(std::move(batch));
  } catch (const std::bad_alloc&) {
    diagnostics::add_dropped_observations(count);
  }
}

bool flush_http_diagnostics_for_collection() {
  auto& shared = process_window();
  HttpDiagnosticsWindow::Batch batch;
  {
    std::unique_lock lock(shared.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    shared.window.drain(now_for_window(), batch);
  }
  if (!batch.empty()) diagnostics::diagnostics_emit_events(std::move(batch));
  return true;
}

}  // namespace vx::api
