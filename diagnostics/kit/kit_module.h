#pragma once
// "DiagnosticKitCxx": the bundle's way into the diagnostics. Two families of
// promise methods that share nothing but the module object: the file-log
// family (the per-session file log) and the diagnostic-kit family (the kit's
// log service and crash records, the upload queue, local diagnostics with
// the presentation of archives, the system report). Each family runs its work
// on one worker of its own process-wide queue; the calling thread only reads
// and checks arguments and queues.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "modules/bounded_executor.h"
#include "modules/module_registry.h"
#include "modules/native_module.h"

namespace vx::diagnostics::kit {

inline constexpr std::string_view kDiagnosticKitModuleName = "DiagnosticKitCxx";
inline constexpr std::string_view kFileLogBusy = "FL_E_BUSY";
inline constexpr std::string_view kDiagnosticKitBusy = "DK_E_BUSY";
inline constexpr std::size_t kFileLogQueueCapacity = 256;
inline constexpr std::size_t kDiagnosticKitQueueCapacity = 128;
inline constexpr std::size_t kLocalDiagnosticsRequestLimit = 8192;

// The fixed answers of presentDiagnosticArchive: read like the native lease
// answers ({"ok":...}), one text per outcome.
inline constexpr std::string_view kArchivePresented = R"({"ok":true,"presented":true})";
inline constexpr std::string_view kPresentationFailed =
    R"({"ok":false,"error":{"code":"presentation_failed","message":"presentation_failed","retryable":false}})";
inline constexpr std::string_view kInvalidBundleId =
    R"({"ok":false,"error":{"code":"invalid_bundle_id","message":"invalid_bundle_id","retryable":false}})";
inline constexpr std::string_view kNoLocalDiagnosticsAnswer = "DiagnosticKit local diagnostics gave no answer";

// A number the bundle passed, accepted as an unsigned integer of `bits` bits:
// finite, not below 0 (-0 is 0), no fraction, below 2^bits. NaN and the
// infinities reach us as null and are refused like any non-number.
std::optional<std::uint64_t> unsigned_number(const modules::Json& value, unsigned bits);
// A number argument or member: a number or null goes through the check above;
// a value of another kind (text, boolean, object, array) reads as 0, as a
// missing one does.
std::optional<std::uint64_t> unsigned_number_or_zero(const modules::Json& value, unsigned bits);

// 36 characters, '-' at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
bool is_canonical_id(std::string_view text);

// The object argument of "configureFileLog"; members it lacks take these
// defaults, other members are ignored, a non-object has no members.
struct FileLogConfig {
  std::string file_name;
  std::uint64_t max_bytes = 0;
  std::uint32_t history_count = 0;
  std::optional<std::string> directory;  // absent, null or empty: the default log folder
};
// The rejection message when "maxBytes" or "historyCount" fails the number check.
Result<FileLogConfig> read_file_log_config(const modules::Json& config);

// A log file's path split at its last '/' or '\': the folder with its
// separator, and the file name; "." and the whole path without a separator.
struct LogPathParts {
  std::string directory;
  std::string file_name;
};
LogPathParts split_log_path(std::string_view path);

// <local data>/<program stem>/Logs, created; failures with the file-log texts.
Result<std::string> default_log_folder();

// The archive lease entries presentDiagnosticArchive calls; empty members
// are the local diagnostics' own (tests put doubles in their place).
struct ArchiveLeaseEntries {
  std::function<char*(const char*, std::size_t)> acquire;
  std::function<char*(const char*, std::size_t)> release;
};
// presentDiagnosticArchive's work on the worker: lease, bounds, reveal,
// release; every failure is one of the fixed answers or the native refusal.
std::string present_diagnostic_archive(const std::string& bundle_id, const ArchiveLeaseEntries& entries = {});

modules::ModuleDefinition make_diagnostic_kit_module(const modules::ModuleContext& context);
// Registers every attributed module, "DiagnosticKitCxx" among them.
modules::PackageProvider diagnostic_kit_package_provider();

// The two process-wide queues (made on first use, stopped at exit).
modules::BoundedExecutor& file_log_executor();
modules::BoundedExecutor& diagnostic_kit_executor();

}  // namespace vx::diagnostics::kit
