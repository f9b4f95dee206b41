#pragma once
// Install sessions on disk: the receipt (one JSON line holding the latest
// recorded step) and the timeline (every event of the session, one JSON line
// each), both in <data directory>/diagnostics/common. Every path is refused
// when it or a folder above it is a symbolic link, and files are opened
// through their folder without following links, so a link planted between the
// check and the use is refused too. The folders are owned by root, mode 0755;
// the files mode 0644.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/command_line.h"
#include "helper/helper_error.h"

namespace vx::helper {

std::filesystem::path receipt_folder(std::string_view data_dir);
std::filesystem::path receipt_path(std::string_view data_dir);
std::filesystem::path timeline_path(std::string_view data_dir);
std::filesystem::path previous_timeline_path(std::string_view data_dir);

// 36 characters of 8-4-4-4-12 hexadecimal digits, not all zero.
bool valid_session_id(std::string_view text);
// 1 to 64 characters of [0-9A-Za-z._+-].
bool valid_version(std::string_view text);

struct ReceiptRecord {
  std::string version;
  std::string install_session_id;
};
// The two members of a receipt text, or nothing when the text is not an object
// holding both as strings.
std::optional<ReceiptRecord> read_receipt_record(std::string_view text);

// A JSON string literal of the receipt's bytes, as common/json_writer writes it.
std::string json_string(std::string_view text);
// Milliseconds since 1970 on the wall clock, 0 before it.
std::uint64_t observed_at_ms();

HelperResult<bool> is_reparse_point(const std::filesystem::path& path);
HelperStatus check_receipt_folder_chain(std::string_view data_dir);

HelperResult<std::string> init_receipt(std::string_view data_dir, std::string_view version,
                                       const std::optional<std::string>& session_id);
// True when the receipt was rewritten, false when the fallback guard kept it.
HelperResult<bool> write_receipt(std::string_view data_dir, InstallStage stage, StageOutcome outcome,
                                 std::int32_t exit_code, const std::optional<std::string>& fallback_session);
HelperStatus write_receipt_state(std::string_view data_dir, std::string_view session_id, std::string_view version,
                                 InstallStage stage, StageOutcome outcome, std::int32_t exit_code);

struct InstallDiagnostics {
  std::string service_sha256;
  std::optional<std::int32_t> child_exit_code;
  std::optional<std::int32_t> child_spawn_error;
  std::optional<std::string> dns_api_probe_status;
  std::vector<std::string> missing_dns_exports;
};

// Control characters dropped, cut at 512 bytes on a character boundary.
std::string sanitize_error_text(std::string_view text);
// The serialised event, without its line feed.
std::string timeline_event_line(std::string_view session_id, std::string_view version, InstallStage stage,
                                StageOutcome outcome, std::int32_t exit_code, std::uint64_t duration_ms,
                                const std::optional<std::string>& error_text, const InstallDiagnostics* diagnostics,
                                std::uint64_t observed_at);
HelperStatus append_timeline_event(std::string_view data_dir, InstallStage stage, StageOutcome outcome,
                                   std::int32_t exit_code, std::uint64_t duration_ms,
                                   const std::optional<std::string>& error_text,
                                   const InstallDiagnostics* diagnostics);

inline constexpr std::size_t kReceiptLimit = 4096;
inline constexpr std::size_t kTimelineLineLimit = 8191;
inline constexpr std::size_t kTimelineFileLimit = 262144;

}  // namespace vx::helper
