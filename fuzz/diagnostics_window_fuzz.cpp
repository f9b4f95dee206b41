// Event sequences through the HTTP diagnostics window: the bounds hold (16
// pending requests, 63 held events each, 32 failure groups) and every event
// is written at most once, in the order it came for its request.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include "api/request/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vx::api::ApiDiagnosticEvent;
  using vx::api::HttpDiagnosticsWindow;
  HttpDiagnosticsWindow window;
  HttpDiagnosticsWindow::Batch batch;
  std::uint64_t clock = 0;
  std::uint32_t tag = 0;
  std::set<std::uint32_t> written;
  std::map<std::string, std::uint32_t> last_of_request;
  auto check = [&] {
    for (auto& item : batch) {
      if (auto* event = std::get_if<ApiDiagnosticEvent>(&item)) {
        if (!written.insert(event->sequence).second) std::abort();
        // Openings are written at once, whatever a request of the same id
        // still holds; every other event keeps its request's order.
        const bool opening = event->phase == vx::api::DiagnosticPhase::native_request &&
                             event->outcome == vx::api::DiagnosticOutcome::begin;
        if (opening) continue;
        auto& last = last_of_request[event->operation_id];
        if (event->sequence <= last) std::abort();
        last = event->sequence;
      } else {
        const auto& record = std::get<nlohmann::ordered_json>(item);
        if (record["event"] == "request_summary" && record["pendingRequests"].get<std::uint64_t>() > 16) std::abort();
      }
    }
    batch.clear();
    if (window.pending_requests() > HttpDiagnosticsWindow::kPendingRequests) std::abort();
  };
  // Two thousand steps pass every bound many times over; longer inputs only
  // slow the search down.
  size = std::min<std::size_t>(size, 3 * 2048);
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::uint8_t op = data[i], who = data[i + 1], detail = data[i + 2];
    clock += (op >> 4) * 997u;
    const HttpDiagnosticsWindow::Now now{clock, clock};
    if ((op & 0x0f) == 0x0f) {
      if (window.flush_diagnostics_window(now).size() > 1 + HttpDiagnosticsWindow::kFailureGroups) std::abort();
      continue;
    }
    if ((op & 0x0f) == 0x0e) {
      window.drain(now, batch);
      check();
      continue;
    }
    ApiDiagnosticEvent event;
    event.operation_id = "r" + std::to_string(who % 24);
    event.phase = static_cast<vx::api::DiagnosticPhase>(op & 0x0f);
    event.outcome = static_cast<vx::api::DiagnosticOutcome>(detail % 7);
    event.sequence = ++tag;  // a unique tag: written at most once
    if (detail & 0x80) event.fields.error_kind = "network";
    if (detail & 0x40) event.fields.error_code = detail & 0x3f;
    window.record(std::move(event), now, batch);
    check();
  }
  return 0;
}
