#pragma once
// The writer side of a session log: the state the "file-log-session" thread
// owns, and the file steps it runs (segments, rotation, retention, the capping
// of earlier-layout files, the stored-log listing and the tail). The session
// open runs some of them once before the thread starts.
//
// Links are refused everywhere ("session_path_is_link"): paths are looked at
// with lstat and opened with O_NOFOLLOW, sizes come from the opened file, and
// only regular files are listed, so nothing is read, written or deleted
// through a link or a special file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/log_error.h"

namespace vx::diagnostics::file_log {

using SystemTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kSegmentHeaderWord = "FILE_LOG_SEGMENT";
inline constexpr std::string_view kActiveSegmentName = "app.log";
inline constexpr std::string_view kSegmentNames[] = {"app.log", "app.log.1", "app.log.2"};
inline constexpr std::string_view kMigrationPartName = ".file-log-migration.part";
inline constexpr std::string_view kLegacyMarker = "[file-log legacy truncated]\n";
inline constexpr std::uint64_t kLegacyLimitBytes = 2097152;
inline constexpr std::chrono::seconds kRetentionAge{604800};
inline constexpr std::size_t kKeptStoredFiles = 2;
inline constexpr std::uint64_t kTailLimitBytes = 2097152;

struct SessionLogWriter {
  std::string session_id;
  std::filesystem::path sessions_folder;             // root/sessions
  std::optional<std::filesystem::path> legacy_root;  // set by the legacy-root command
  std::filesystem::path active_segment;              // root/sessions/<id>/app.log
  internal::WriterCounters counters;
  std::optional<LogError> last_error;   // of the last write step: lines lost until a step succeeds
  std::optional<LogError> legacy_error;  // of a refused legacy root, kept until a flush answers it

  std::filesystem::path root() const { return sessions_folder.parent_path(); }
};

// A 36-character UUID text, hexadecimal digits of either case.
bool is_session_id(std::string_view text);

// "session_path_is_link" when `path` is a link; a path that does not exist passes.
LogStatus refuse_link(const std::filesystem::path& path);

// The segment header "FILE_LOG_SEGMENT <id> <ms>\n".
std::string segment_header(std::string_view session_id, std::uint64_t unix_ms);
// The start time a segment's first bytes declare: the first line (within 128
// bytes) of exactly the word, a session id and milliseconds (optional "+")
// that fit a system time; none otherwise.
std::optional<SystemTime> parse_segment_header(std::string_view first_bytes);
// The header's time, else the file's modification time (statx).
LogResult<SystemTime> read_segment_start(const std::filesystem::path& path);

// Opens app.log for appending (creating it) and writes its header when empty.
LogResult<UniqueFd> open_active_segment(const SessionLogWriter& writer);
// app.log.2 deleted, app.log.1 -> app.log.2, app.log -> app.log.1, then retention.
LogStatus rotate_active_segment(SessionLogWriter& writer);

struct StoredLogFile {
  std::filesystem::path path;
  SystemTime time;
};
// Earlier-layout files (root, legacy root; by modification time) and every
// session's segments but the active one (by segment start).
LogResult<std::vector<StoredLogFile>> list_stored_session_logs(const SessionLogWriter& writer);
// The two newest stored files younger than seven days survive; then empty
// earlier session folders are removed.
LogStatus prune_session_logs(SessionLogWriter& writer);
// Caps every earlier-layout file above 2 MiB to its last whole lines.
LogStatus migrate_legacy_log(SessionLogWriter& writer);

// One write step: retention, the segment, rotation by age and size, the lines.
LogStatus write_session_records(SessionLogWriter& writer, std::span<const std::string> records);
// The legacy-root command.
LogStatus bind_writer_legacy_root(SessionLogWriter& writer, const std::filesystem::path& path);
// The active segment (when a regular file) and the stored files, newest first.
LogResult<std::vector<std::filesystem::path>> list_session_log_files(const SessionLogWriter& writer);
// The last min(limit, size, 2 MiB) bytes of app.log, invalid UTF-8 replaced.
LogResult<std::string> read_session_log_tail(const SessionLogWriter& writer, std::uint64_t limit);

// The body of the writer thread; returns once the queue is closed and drained.
void session_log_write(SessionLogWriter writer, std::shared_ptr<internal::SessionWriterQueue> queue);

}  // namespace vx::diagnostics::file_log
