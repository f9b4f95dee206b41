// The rules of the HTTP diagnostics window.
#include <algorithm>
#include <limits>

#include "api/request/diagnostics.h"
#include "common/uuid.h"

namespace vx::api {
namespace {

using Json = nlohmann::ordered_json;

bool is_failure(DiagnosticOutcome outcome) {
  return outcome == DiagnosticOutcome::failed || outcome == DiagnosticOutcome::cancelled ||
         outcome == DiagnosticOutcome::timeout || outcome == DiagnosticOutcome::soft_failed;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Kept for the short summary of a successful request after the sampled one.
bool kept_after_sample(const ApiDiagnosticEvent& event) {
  switch (event.phase) {
    case DiagnosticPhase::request_attempt: return event.outcome != DiagnosticOutcome::begin;
    case DiagnosticPhase::candidate_select: return true;
    case DiagnosticPhase::tcp_connect: return event.outcome == DiagnosticOutcome::success;
    default: return false;
  }
}

std::optional<std::string> new_window_id() {
  auto uuid = random_uuid_v4();
  if (!uuid.ok()) return std::nullopt;
  return format_uuid(*uuid);
}

Json id_or_null(const std::optional<std::string>& id) { return id ? Json(*id) : Json(nullptr); }

// The members every window record starts its common part with.
void put_record_head(Json& record, std::string_view event, const std::optional<std::string>& window_id) {
  record["component"] = "api";
  record["event"] = event;
  record["sourceLayer"] = "native";
  record["aggregationWindowId"] = id_or_null(window_id);
}

}  // namespace

void HttpDiagnosticsWindow::move_events(PendingRequest& pending, Batch& batch) {
  for (auto& event : pending.events) batch.emplace_back(std::move(event));
  pending.events.clear();
}

void HttpDiagnosticsWindow::fold_failure(const ApiDiagnosticEvent& event) {
  const auto& f = event.fields;
  FailureKey key{f.failure_code,     f.error_kind,  f.transport_path, f.resolver_port,
                 f.interface_index,  f.error_domain, f.error_code,    event.phase,
                 event.outcome,      f.direct_egress_generation,      f.dns_response_code,
                 f.status_code};
  for (auto& group : groups_) {
    if (group.key == key) {
      ++group.occurrences;
      group.last_operation_id = event.operation_id;
      ++counters_.repeated_failures;
      return;
    }
  }
  if (groups_.size() >= kFailureGroups) {
    ++counters_.failure_key_overflows;
    return;
  }
  groups_.push_back(FailureGroup{key, 1, event.operation_id, event.operation_id});
}

void HttpDiagnosticsWindow::record(ApiDiagnosticEvent event, Now now, Batch& batch) {
  event.monotonic_ms = now.monotonic_ms;
  event.timestamp_ms = now.wall_ms;
  if (window_) {
    const std::uint64_t age = now.monotonic_ms > window_->monotonic_ms ? now.monotonic_ms - window_->monotonic_ms : 0;
    if (age > kWindowMs) {
      for (auto& record : flush_diagnostics_window(now)) batch.emplace_back(std::move(record));
    }
  }
  if (!window_) {
    window_ = now;
    window_id_ = new_window_id();
  }
  observed_ = true;

  const bool completion = event.phase == DiagnosticPhase::native_request;
  if (completion && event.outcome == DiagnosticOutcome::begin) {
    if (pending_.size() >= kPendingRequests) {
      move_events(pending_.front(), batch);
      pending_.erase(pending_.begin());
      ++counters_.buffer_evictions;
    }
    pending_.push_back(PendingRequest{{}, event.operation_id, false});
    batch.emplace_back(std::move(event));
    return;
  }

  if (completion) {
    switch (event.outcome) {
      case DiagnosticOutcome::success: ++counters_.successful; break;
      case DiagnosticOutcome::cancelled: ++counters_.cancelled; break;
      case DiagnosticOutcome::timeout: ++counters_.timed_out; break;
      default: ++counters_.failed; break;  // failed, soft_failed and any higher value
    }
    const std::uint64_t duration = event.fields.duration_ms.value_or(event.elapsed_ms);
    counters_.requests_duration_ms = saturating_add(counters_.requests_duration_ms, duration);
    counters_.max_request_duration_ms = std::max(counters_.max_request_duration_ms, duration);
    if (event.dropped_events) {
      counters_.dropped_events = saturating_add(counters_.dropped_events, *event.dropped_events);
    }
  }

  const bool failure = is_failure(event.outcome);
  if (failure && (!completion || event.fields.error_kind)) fold_failure(event);

  const auto found = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const PendingRequest& p) { return p.request_id == event.operation_id; });
  if (found == pending_.end()) {
    ++counters_.untracked_events;
    batch.emplace_back(std::move(event));
  } else {
    if (failure) found->failure_seen = true;
    if (!completion) {
      if (found->failure_seen) {
        move_events(*found, batch);
        batch.emplace_back(std::move(event));
      } else if (found->events.size() >= kBufferedEvents) {
        counters_.dropped_events = saturating_add(counters_.dropped_events, 1);
      } else {
        found->events.push_back(std::move(event));
      }
    } else {
      PendingRequest pending = std::move(*found);
      pending_.erase(found);
      if (event.outcome == DiagnosticOutcome::success && counters_.sampled_successes == 0) {
        counters_.sampled_successes = 1;
        move_events(pending, batch);
      } else if (pending.failure_seen) {
        move_events(pending, batch);
      } else {
        for (auto& buffered : pending.events) {
          if (kept_after_sample(buffered)) batch.emplace_back(std::move(buffered));
        }
      }
      batch.emplace_back(std::move(event));
    }
  }

  if (completion) {
    const std::uint64_t completed =
        counters_.successful + counters_.failed + counters_.cancelled + counters_.timed_out;
    if (completed >= kCompletionsPerWindow) {
      for (auto& record : flush_diagnostics_window(now)) batch.emplace_back(std::move(record));
    }
  }
}

std::vector<nlohmann::ordered_json> HttpDiagnosticsWindow::flush_diagnostics_window(Now now) {
  std::vector<Json> records;
  if (!observed_) return records;
  const auto& c = counters_;
  Json summary;
  put_record_head(summary, "request_summary", window_id_);
  summary["successfulRequests"] = c.successful;
  summary["failedRequests"] = c.failed;
  summary["cancelledRequests"] = c.cancelled;
  summary["timedOutRequests"] = c.timed_out;
  summary["sampledSuccesses"] = c.sampled_successes;
  summary["repeatedFailures"] = c.repeated_failures;
  summary["pendingRequests"] = static_cast<std::uint64_t>(pending_.size());
  summary["bufferEvictions"] = c.buffer_evictions;
  summary["untrackedEvents"] = c.untracked_events;
  summary["droppedEvents"] = c.dropped_events;
  summary["requestsDurationMs"] = c.requests_duration_ms;
  summary["maxRequestDurationMs"] = c.max_request_duration_ms;
  summary["failureKeyOverflows"] = c.failure_key_overflows;
  if (now.wall_ms) summary["timestampMs"] = *now.wall_ms;
  summary["monotonicMs"] = now.monotonic_ms;
  if (window_) {
    if (window_->wall_ms) summary["windowStartedAtMs"] = *window_->wall_ms;
    summary["windowElapsedMs"] =
        now.monotonic_ms > window_->monotonic_ms ? now.monotonic_ms - window_->monotonic_ms : std::uint64_t{0};
  }
  records.push_back(std::move(summary));

  for (const auto& group : groups_) {
    const auto& k = group.key;
    Json record;
    if (k.error_kind) record["errorKind"] = *k.error_kind;
    if (k.failure_code) record["failureCode"] = *k.failure_code;
    if (k.dns_response_code) record["dnsResponseCode"] = *k.dns_response_code;
    if (k.resolver_port) record["resolverPort"] = *k.resolver_port;
    if (k.interface_index) record["interfaceIndex"] = *k.interface_index;
    if (k.direct_egress_generation) record["directEgressGeneration"] = *k.direct_egress_generation;
    record["phase"] = diagnostics::diagnostic_phase_word(k.phase);
    record["outcome"] = diagnostics::diagnostic_outcome_word(k.outcome);
    if (k.error_domain) record["errorDomain"] = *k.error_domain == diagnostics::OsErrorDomain::win32 ? "win32" : "posix";
    if (k.error_code) record["errorCode"] = *k.error_code;
    if (k.status_code) record["statusCode"] = *k.status_code;
    if (k.transport_path) {
      record["transportPath"] = *k.transport_path == TransportPath::direct_egress ? diagnostics::kDirectEgressPathWord
                                                                                   : diagnostics::kHttpClientPathWord;
    }
    put_record_head(record, "request_error_summary", window_id_);
    record["occurrences"] = group.occurrences;
    record["firstOperationId"] = group.first_operation_id;
    record["lastOperationId"] = group.last_operation_id;
    if (now.wall_ms) record["timestampMs"] = *now.wall_ms;
    records.push_back(std::move(record));
  }

  window_.reset();
  window_id_.reset();
  observed_ = false;
  counters_ = Counters{};
  groups_.clear();
  return records;
}

void HttpDiagnosticsWindow::drain(Now now, Batch& batch) {
  for (auto& pending : pending_) {
    move_events(pending, batch);
    pending.failure_seen = true;
  }
  for (auto& record : flush_diagnostics_window(now)) batch.emplace_back(std::move(record));
}

}  // namespace vx::api
