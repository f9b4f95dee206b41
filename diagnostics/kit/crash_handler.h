#pragma once
// The native crash record. A fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) on any thread records one crash through the diagnostic service, as
// diagnostic_record_crash records one ("crash-<id>.json" in its crash folder,
// "filePath" that file), then hands the signal to the handler that was in
// place before ours, or to the default action.
//
// The handler runs on the faulting thread, which may hold any lock or be in
// the middle of malloc: it formats on its own stack and calls only
// async-signal-safe functions, so threads that fault at once each write a
// whole record of their own. The device values are formatted when the handler
// is installed; the service prepared its part when it was created.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace vx::diagnostics::kit {

// The Windows exception code the record names for a signal (SIGSEGV
// C0000005, SIGILL C000001D, SIGFPE C0000094, SIGBUS C0000006, SIGABRT
// C0000409); 0 for any other signal.
std::uint32_t exception_code_of_signal(int signal);

struct CrashStamp {
  std::uint64_t time_ms = 0;
  std::uint64_t process_id = 0;
  std::uint64_t thread_id = 0;
};

// Writes the record into [buffer, buffer + capacity) without allocating;
// answers its length, or 0 when it does not fit. `device_info` is the
// already formatted "deviceInfo" object.
std::size_t format_crash_record(char* buffer, std::size_t capacity, const CrashStamp& stamp, std::uint32_t code,
                                std::uint64_t address, std::string_view device_info);

// The "deviceInfo" object from the system report's value sources.
std::string crash_device_info();

// Points the handler at the diagnostic service and installs it on the first
// call (never removed; the handlers found then are the ones chained to).
// Called by the service's initialisation under its mutex; the calling thread
// gets an alternate signal stack. "crash_folder_unavailable" when the service
// could not prepare its crash recording.
Result<void> install_crash_handler(std::uint64_t service);
// After the service shuts down: a crash records nothing and only chains.
void clear_crash_service();
// An alternate signal stack for the calling thread, so a stack overflow still
// reaches the handler. Our worker threads call it once when they start.
void ensure_alternate_signal_stack();

}  // namespace vx::diagnostics::kit
