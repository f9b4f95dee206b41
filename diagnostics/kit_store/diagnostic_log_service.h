#pragma once
// The diagnostic kit's own store under a diagnostics root (the module passes
// <local data>/DiagnosticKit): plain-text log files with size rotation in
// "logs", one JSON file per crash record in "crashes", and zip exports of both.
// Separate from the session file log: its own folders, names and line format.
//
// Every entry is a C function under a fault guard and answers only a value
// (0 or null on failure). One process-wide lock serialises the services,
// file work included; a fault while it is held marks it broken and the next
// user repairs it (every service closes its current log file). Crash
// recording never takes that lock: it may run on a faulting thread that holds
// it. Handles start at 1 and are never reused; 0 names no service.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

extern "C" {

std::uint64_t diagnostic_service_create(const char* root);
void diagnostic_service_free(std::uint64_t handle);
// 1 when the line was written, 0 otherwise.
std::int32_t diagnostic_write_log_entry(std::uint64_t handle, const char* level, const char* message, const char* tag);
// The number of log files deleted; 0 on failure.
std::uint32_t diagnostic_rotate_logs(std::uint64_t handle);
// JSON array of the log files' paths, newest first.
char* diagnostic_list_log_files(std::uint64_t handle);
// The zip archive's path.
char* diagnostic_export_logs(std::uint64_t handle, const char* output_folder, std::int32_t include_crash_records,
                             std::int32_t include_log_files, const char* system_report);
// JSON array of the pending crash records.
char* diagnostic_read_crash_reports(std::uint64_t handle);
// 1 when the record was found and saved, 0 otherwise.
std::int32_t diagnostic_mark_crash_uploaded(std::uint64_t handle, const char* crash_id);
// The stored file's path.
char* diagnostic_record_crash(std::uint64_t handle, const char* record_json);

}  // extern "C"

namespace vx::diagnostics::kit_store {

// Folder, file and label texts of the store (the system leaves them to us).
inline constexpr std::string_view kLogsFolder = "logs";
inline constexpr std::string_view kCrashFolder = "crashes";
inline constexpr std::string_view kUploadFolder = "upload";
inline constexpr std::string_view kLogExtension = "log";
inline constexpr std::string_view kCrashExtension = "json";
inline constexpr std::string_view kReportEntryName = "system_report.json";
inline constexpr std::uint64_t kLogRotateBytes = 10485760;
inline constexpr std::size_t kKeptLogFiles = 5;
inline constexpr std::size_t kCrashIdLimit = 128;

// The label of a level word, compared after ASCII lower-casing: "TRACE",
// "DEBUG", "WARN" (warn, warning), "ERROR", else "INFO".
std::string_view level_label(std::string_view level);
// The line "<UTC time> [LABEL] [tag] message\n" (no tag part for an absent or empty tag).
std::string log_line(std::chrono::system_clock::time_point now, std::string_view level, std::string_view message,
                     std::optional<std::string_view> tag);
// A crash identifier usable as a file name: 1 to 128 of A-Z a-z 0-9 '.' '_' '-'.
bool is_crash_id(std::string_view id);

// Crash recording for a signal handler, the way diagnostic_record_crash
// records: "crash-<id>.json" in the service's crash folder, its "filePath" the
// path of that file. What it needs (the folder, open, and its path as JSON
// text) is prepared when the service is created, for up to 8 services at a
// time; the call itself allocates nothing, takes no lock and calls only
// async-signal-safe functions. `record` is a crash record whose text ends with
// "filePath":null}; `scratch` (the caller's, e.g. on its own stack) holds the
// stored text. Answers 0, EEXIST when a record of that id exists (nothing
// replaced), or another errno (ENOENT: no such prepared service).
int record_crash_from_signal(std::uint64_t handle, std::string_view id, std::string_view record, char* scratch,
                             std::size_t capacity);
// Whether crash recording from a signal is prepared for the service.
bool crash_recording_prepared(std::uint64_t handle);

}  // namespace vx::diagnostics::kit_store
