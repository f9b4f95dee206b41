#pragma once
// Device identity diagnostics: the device information module reports each
// step of obtaining the device identifier; a valid report becomes one
// "device_identity" event line in the session log. Never waits: the file-log
// registry and the queue are only tried.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics/file_log/device_identity_report.h"

extern "C" {

// 0 queued; 1 no session log (none bound, the registry busy) or a fault;
// 2 not a session log, or the line refused; 3 an invalid report.
std::int32_t diagnostics_record_device_identity(const DeviceIdentityReport* report);

}  // extern "C"

namespace vx::diagnostics::file_log {

// The event line of a valid report with the given sequence, process id and
// time; none for an invalid report (exposed for tests and fuzzing).
std::optional<std::string> device_identity_event(const DeviceIdentityReport& report, std::uint64_t sequence,
                                                 std::int64_t pid, std::chrono::system_clock::time_point now);

}  // namespace vx::diagnostics::file_log
