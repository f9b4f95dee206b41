/*
 * Turns batches of diagnostic events into one JSON line each, hands the lines to the current
 * session log and counts those it does not take. diagnostics_emit_events fetches the log and the
 * session id once per batch, and line_of builds each line: typed events are written member by
 * member in a fixed order, prepared JSON objects get a few members added and are then serialized.
 * The drop counter is shared by the whole process, and a request_summary line carries its value at
 * the moment the line is built, so it includes drops from earlier in the same batch but not later
 * ones.
 */
#include "diagnostics/events/events.h"

#include <array>
#include <atomic>

#include "common/ip_text.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "diagnostics/early_startup.h"

namespace vx::diagnostics {
namespace {

// The position in the list is the number of the phase, so the order must match DiagnosticPhase. A
// new phase needs a larger array and a word at its own index; an entry left out would be an empty
// word.
constexpr std::array<std::string_view, 14> kPhaseWords = {
    "native_request",   "request_attempt", "request_prepare",  "domain_failover", "retry_wait",
    "dns_lookup",       "candidate_select", "http_send",       "response_headers", "response_body",
    "http_exchange",    "tcp_connect",     "tls_handshake",    "first_body_chunk",
};
constexpr std::array<std::string_view, 6> kOutcomeWords = {"begin",     "success", "failed",
                                                           "cancelled", "timeout", "soft_failed"};

// A number without a word is written as the first word of its list.
template <std::size_t N, typename Number>
std::string_view word_or_first(const std::array<std::string_view, N>& words, Number number) {
  // The enums have unsigned base types, so no number is negative and one comparison is enough. For
  // phases, 13 gives "first_body_chunk" and 14 falls back to "native_request".
  const auto index = static_cast<std::size_t>(number);
  return index < N ? words[index] : words[0];
}

// The event whose objects carry the dropped-event count, whichever kind.
constexpr std::string_view kRequestSummaryEvent = "request_summary";

std::atomic<std::uint64_t>& diagnostic_events_dropped() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Appends one JSON object to a string owned by the caller, which must outlive the writer. The
// constructor writes the opening brace, but no destructor writes the closing one, so close() has
// to be called once after the last member.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  // Writes the comma before every member but the first, so each key must be followed by exactly
  // one value.
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    json::append_json_string(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    json::append_json_string(out_, value);
  }
  template <typename Int>
  void number(std::string_view name, Int value) {
    key(name);
    out_ += std::to_string(value);
  }
  // An empty optional writes nothing at all, neither the key nor a null, so callers can pass
  // optional fields without testing them.
  template <typename Int>
  void number(std::string_view name, const std::optional<Int>& value) {
    if (value) number(name, *value);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_ += value ? "true" : "false";
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string_view family_word(IpFamily family) {
  switch (family) {
    case IpFamily::ipv4: return "ipv4";
    case IpFamily::ipv6: return "ipv6";
    default: return "unknown";
  }
}

// Shared by line_of and request_event_json, so a change of order or name here alters both outputs.
// It leaves the object open, which lets line_of add its own members before closing it.
void write_request_members(ObjectWriter& w, const RequestEvent& e) {
  w.text("component", e.component);
  w.text("event", e.event);
  w.text("sourceLayer", e.source_layer);
  w.text("operationId", e.operation_id);
  w.text("method", e.method);
  w.number("sequence", e.sequence);
  w.number("attempt", e.attempt);
  w.text("phase", diagnostic_phase_word(e.phase));
  w.text("outcome", diagnostic_outcome_word(e.outcome));
  w.number("elapsedMs", e.elapsed_ms);
  const auto& f = e.fields;
  if (f.domain) w.text("domain", *f.domain);
  if (f.candidate_address) w.text("candidateAddress", ip_address_text(*f.candidate_address));
  w.number("resolvedAddressCount", f.resolved_address_count);
  w.number("timeoutMs", f.timeout_ms);
  w.number("connectTimeoutMs", f.connect_timeout_ms);
  w.number("retryDelayMs", f.retry_delay_ms);
  if (f.domain_changed) w.boolean("domainChanged", *f.domain_changed);
  if (f.failure_code) w.text("failureCode", *f.failure_code);
  if (f.error_kind) w.text("errorKind", *f.error_kind);
  if (f.dns_response_code) w.number("dnsResponseCode", static_cast<unsigned>(*f.dns_response_code));
  w.number("resolverPort", f.resolver_port);
  w.number("interfaceIndex", f.interface_index);
  w.number("directEgressGeneration", f.direct_egress_generation);
  w.number("durationMs", f.duration_ms);
  w.number("candidateIndex", f.candidate_index);
  w.number("candidateCount", f.candidate_count);
  w.number("statusCode", f.status_code);
  w.number("receivedBytes", f.received_bytes);
  if (f.ip_family) w.text("ipFamily", family_word(*f.ip_family));
  if (f.transport_path) {
    w.text("transportPath",
           *f.transport_path == TransportPath::direct_egress ? kDirectEgressPathWord : kHttpClientPathWord);
  }
  if (f.error_domain) w.text("errorDomain", *f.error_domain == OsErrorDomain::win32 ? "win32" : "posix");
  w.number("errorCode", f.error_code);
  w.number("droppedEvents", e.dropped_events);
  w.number("timestampMs", e.timestamp_ms);
  w.number("monotonicMs", e.monotonic_ms);
}

// The process session id, when the bootstrap state has one in UTF-8.
std::optional<std::string> known_session_id() {
  std::string id = app_session_id();
  // Without a usable id the line is still written, only without the two session members.
  if (id.empty() || !is_valid_utf8(id)) return std::nullopt;
  return id;
}

std::string line_of(DiagnosticEvent& event, const std::optional<std::string>& session) {
  // The outer object stays open here. The value of "ctx" is appended straight after it, and the
  // last brace is added before the return.
  std::string line = R"({"level":"INFO","ctx":)";
  if (auto* typed = std::get_if<RequestEvent>(&event)) {
    ObjectWriter w(line);
    write_request_members(w, *typed);
    if (session) {
      w.text("appSessionId", *session);
      w.text("processSessionId", *session);
    }
    if (typed->event == kRequestSummaryEvent) w.number("droppedObservations", dropped_observations());
    w.close();
  } else {
    auto& object = std::get<nlohmann::ordered_json>(event);
    // A null event takes members as an empty object would; any other value
    // that is not an object is written as it is.
    if (object.is_null() && session) object = nlohmann::ordered_json::object();
    if (object.is_object()) {
      if (session) {
        // Assigning replaces a value the prepared object already has under this name. The event is
        // changed in place, which is why line_of takes it by non-const reference and the batch is
        // passed by value.
        object["appSessionId"] = *session;
        object["processSessionId"] = *session;
      }
      const auto found = object.find("event");
      // The type is tested before get_ref, which throws when the value is not a string.
      if (found != object.end() && found->is_string() && found->get_ref<const std::string&>() == kRequestSummaryEvent) {
        object["droppedObservations"] = dropped_observations();
      }
    }
    json::append_json_value(line, object);
  }
  line += '}';
  return line;
}

}  // namespace

std::string_view diagnostic_phase_word(DiagnosticPhase phase) { return word_or_first(kPhaseWords, phase); }

std::string_view diagnostic_outcome_word(DiagnosticOutcome outcome) { return word_or_first(kOutcomeWords, outcome); }

std::uint64_t dropped_observations() { return diagnostic_events_dropped().load(); }

void add_dropped_observations(std::uint64_t count) { diagnostic_events_dropped().fetch_add(count); }

// Gives the event's own members only: the session ids and droppedObservations are added in
// line_of.
std::string request_event_json(const RequestEvent& event) {
  std::string out;
  ObjectWriter w(out);
  write_request_members(w, event);
  w.close();
  return out;
}

bool diagnostics_emit_events(std::vector<DiagnosticEvent> batch) {
  if (batch.empty()) return true;
  const auto log = try_current_session_log();
  if (!log) {
    // Without a log the whole batch is lost at once: three events add 3 to the counter and the
    // call returns false.
    add_dropped_observations(batch.size());
    return false;
  }
  // Read once, so all lines of a batch carry the same session id.
  const auto session = known_session_id();
  bool all_written = true;
  for (auto& event : batch) {
    bool written = false;
    // The try block sits inside the loop, so an exception costs only its own event. written is
    // then still false, and the event is counted below like a refused line.
    try {
      written = log->try_submit_line(line_of(event, session));
    } catch (const std::exception&) {
      // A record that cannot be written for want of memory is one dropped;
      // the rest of the batch is still written.
    }
    if (!written) {
      add_dropped_observations(1);
      all_written = false;
    }
  }
  return all_written;
}

}  // namespace vx::diagnostics
