#pragma once
// The diagnostic kit's persisted upload task list: tasks naming a file, a
// task type and a state, kept as one compact JSON array in "tasks.json" in the
// queue folder (the module passes <local data>/DiagnosticKit/upload). The
// queue transfers nothing: it keeps, changes and saves task records.
//
// Every entry is a C function under a fault guard and answers only a value
// (0 or null on failure). One process-wide lock (not the log service's)
// serialises the queues, file work included; a fault while it is held marks
// it broken and the next user repairs it: every queue forgets its tasks and
// reloads its file before their next use. Saves replace the file atomically
// (flushed, renamed over the old one), so a crash never leaves a torn list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

extern "C" {

std::uint64_t diagnostic_upload_queue_create(const char* folder, std::uint64_t first_limit,
                                             std::uint64_t second_limit, std::uint32_t max_retries);
void diagnostic_upload_queue_free(std::uint64_t handle);
// 1 when the task list was read.
std::int32_t diagnostic_upload_queue_load(std::uint64_t handle);
// The queue pass's count (tasks ready to upload).
std::uint32_t diagnostic_upload_queue_start(std::uint64_t handle);
// The new task's id.
char* diagnostic_upload_queue_enqueue(std::uint64_t handle, const char* task_type, const char* file_path,
                                      const char* crash_id);
void diagnostic_upload_queue_pause(std::uint64_t handle);
void diagnostic_upload_queue_resume(std::uint64_t handle);
// {"paused":..,"total":..,"queued":..,"uploading":..,"completed":..,"failed":..}
char* diagnostic_upload_queue_status(std::uint64_t handle);
// Failed tasks with retries left become queued again; their number.
std::uint32_t diagnostic_upload_queue_retry_failed(std::uint64_t handle);
// Completed tasks removed; their number.
std::uint32_t diagnostic_upload_queue_cleanup_completed(std::uint64_t handle);

}  // extern "C"

namespace vx::diagnostics::kit_store {

inline constexpr std::string_view kTaskListName = "tasks.json";
// The task list is saved through its own path with this extension ("tasks.tmp").
inline constexpr std::string_view kTaskListTemporaryExtension = ".tmp";
inline constexpr std::string_view kQueuedState = "queued";
inline constexpr std::string_view kUploadingState = "uploading";
inline constexpr std::string_view kCompletedState = "completed";
inline constexpr std::string_view kFailedState = "failed";

struct UploadTask {
  std::string id;
  std::string task_type;
  std::string file_path;
  std::string status;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = 0;
  std::optional<std::int64_t> next_retry_at;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error_message;
  std::optional<std::string> crash_id;
  bool operator==(const UploadTask&) const = default;
};

// The task list file's text, and its strict reading ("invalid_task_list" for
// an empty or blank text, anything but an array of task objects, or text
// after it).
std::string write_task_list(const std::vector<UploadTask>& tasks);
vx::Result<std::vector<UploadTask>> read_task_list(std::string_view text);

}  // namespace vx::diagnostics::kit_store
