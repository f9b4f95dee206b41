#pragma once
// The process-wide session file log. Start-up binds it once: a folder per run
// under the logs root, root/sessions/<session id>/app.log (with app.log.1 and
// app.log.2), written by one "file-log-session" thread. Producers on any
// thread hand over ready-made lines without ever waiting; flush, list and
// tail requests wait at most their time limit.
//
// Threads: producers call file_log_submit_line from anywhere (lock-free; only
// a full or closed queue drops a line). Requests, the binding and the
// legacy-root hook run on their caller's thread. File work happens on the
// writer thread alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diagnostics/file_log/log_error.h"

namespace vx::diagnostics::file_log {

// ---- Records ----
inline constexpr std::size_t kMaxRecordBytes = 8192;    // with its line feed
inline constexpr std::size_t kRecordCutBytes = 8179;    // kept before the suffix
inline constexpr std::string_view kTruncatedSuffix = " [truncated]\n";
inline constexpr std::uint64_t kSegmentLimitBytes = 2097152;
inline constexpr std::size_t kQueueLineLimit = 512;
inline constexpr std::uint64_t kQueueByteBudget = 524288;
inline constexpr std::uint64_t kSmallQueueByteBudget = 262144;
inline constexpr std::size_t kControlLimit = 8;
inline constexpr std::string_view kWriterThreadName = "file-log-session";

// The record of one line: a line feed added when missing; a line longer than
// 8192 bytes with it is cut to at most 8179 bytes on a UTF-8 character
// boundary and ends with " [truncated]\n" (`truncated` tells).
std::string make_session_record(std::string_view line, bool& truncated);
// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// ---- Handles ----
namespace internal {
class SessionWriterQueue;
}
struct PlainLogWriter;

// The path and, for a plain file log, its rotation and the held writer.
struct FileLogState {
  std::mutex mutex;
  std::filesystem::path path;
  std::uint64_t max_bytes = 0;
  std::uint32_t history = 0;
  std::unique_ptr<PlainLogWriter> writer;  // plain file log only

  FileLogState(std::filesystem::path p, std::uint64_t max, std::uint32_t h);
  ~FileLogState();
};

// The producer side of a session: the queue and the legacy root recorded
// for it. The last link to go closes the queue; the writer then drains it
// and ends.
class SessionWriterLink {
 public:
  explicit SessionWriterLink(std::shared_ptr<internal::SessionWriterQueue> queue);
  ~SessionWriterLink();
  SessionWriterLink(const SessionWriterLink&) = delete;
  SessionWriterLink& operator=(const SessionWriterLink&) = delete;
  internal::SessionWriterQueue& queue() const { return *queue_; }

 private:
  friend LogStatus bind_legacy_root(SessionWriterLink& link, const std::filesystem::path& root);
  std::shared_ptr<internal::SessionWriterQueue> queue_;
  std::mutex legacy_mutex_;
  std::optional<std::filesystem::path> legacy_root_;
};

// How every component holds the file log: a session has a writer link, a
// plain file log has none.
struct FileLogHandle {
  std::shared_ptr<SessionWriterLink> link;
  std::shared_ptr<FileLogState> state;
};

// ---- Opening and writing ----
// The session's folder checks, retention, legacy capping and first segment,
// then the writer thread. `small_queue` halves the byte budget.
LogResult<FileLogHandle> open_file_log_session(const std::filesystem::path& root, std::string_view session_id,
                                               bool small_queue = false);

// Queues one line without waiting; false when refused (counted as dropped).
bool file_log_submit_line(const SessionWriterLink& link, std::string_view line);
// The first 512 lines of one call; the rest are counted as dropped unread.
void append_session_log_lines(const SessionWriterLink& link, std::span<const std::string_view> lines);
void count_dropped_lines(const SessionWriterLink& link, std::uint64_t lines);

// ---- Requests ----
enum class SessionRequestKind : std::uint8_t { kFlush = 0, kListFiles = 1, kReadTail = 2 };
// Flush: nothing; ListFiles: the paths; ReadTail: the text.
using SessionAnswer = std::variant<std::monostate, std::vector<std::filesystem::path>, std::string>;

// One request with a bounded wait ("session_request_timeout",
// "session_controls_full", "session_worker_stopped").
LogResult<SessionAnswer> file_log_session_request(const SessionWriterLink& link, SessionRequestKind kind,
                                                  std::uint64_t argument, std::chrono::nanoseconds timeout);
// A session flush with the time limit, or the plain log's held writer flushed.
LogStatus file_log_flush(const SessionWriterLink* link, FileLogState& state, std::chrono::nanoseconds timeout);

struct FileLogStatistics {
  std::uint64_t queued_events = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t write_errors = 0;
  std::uint64_t truncated_legacy_files = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t flush_timeouts = 0;
  std::uint64_t truncated_events = 0;
};
// None for a plain file log. Never waits for the writer.
std::optional<FileLogStatistics> file_log_statistics(const FileLogHandle& handle);

// ---- The process-wide binding ----
// Binds the session once (level 0 off ... 5 trace; the logger follows it).
// The same root and id again succeed and change nothing.
LogStatus configure_file_log_session(const char* root, const char* session_id, std::uint32_t level);
// The bound session's handle; none when nothing is bound or the registry is
// busy at this instant (never waits).
std::optional<FileLogHandle> file_log_try_current();
// The same, waiting for the registry.
std::optional<FileLogHandle> file_log_current_handle();
// Records the legacy log root of the bound session once; the writer then
// caps and prunes its earlier-layout files.
LogStatus check_log_session_writer(const std::filesystem::path& legacy_root);

// Registers the session log with the early start-up records, so that
// diagnostics_early_open_log binds it and start-up events reach it.
void install_session_log_binder();

}  // namespace vx::diagnostics::file_log
