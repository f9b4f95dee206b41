#include "diagnostics/kit_store/upload_queue.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/ffi.h"
#include "common/guarded.h"
#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "diagnostics/kit_store/internal/locks.h"

namespace vx::diagnostics::kit_store {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kDefaultFirstLimit = 1000;
constexpr std::uint64_t kDefaultSecondLimit = 3600000;
constexpr std::uint32_t kDefaultMaxRetries = 10;

struct UploadQueue {
  bool paused = false;
  fs::path task_file;
  std::uint32_t max_retries = kDefaultMaxRetries;
  // Kept as given; no operation of the queue reads them.
  std::uint64_t first_limit = kDefaultFirstLimit;
  std::uint64_t second_limit = kDefaultSecondLimit;
  std::vector<UploadTask> tasks;
  bool needs_load = true;  // the tasks in memory are not to be trusted
};

using QueueMap = std::map<std::uint64_t, UploadQueue>;

struct Registry {
  vx::Guarded<QueueMap> queues;
  std::atomic<std::uint64_t> next_handle{1};
};

Registry& registry() {
  static auto* instance = new Registry();
  return *instance;
}

vx::Guarded<QueueMap>::Access lock_queues() {
  bool was_broken = false;
  auto access = registry().queues.lock_for_repair(was_broken);
  if (was_broken) {
    for (auto& [handle, queue] : *access) {
      queue.tasks.clear();
      queue.needs_load = true;
    }
    access.clear_broken();
  }
  return access;
}

vx::Error invalid_task_list(std::string detail) { return vx::make_error("invalid_task_list", std::move(detail)); }

const json::RecordSpec<UploadTask>& task_spec() {
  static const json::RecordSpec<UploadTask> spec = [] {
    json::RecordSpec<UploadTask> s{"UploadTask",
                                   {json::required("id", &UploadTask::id),
                                    json::required("taskType", &UploadTask::task_type),
                                    json::required("filePath", &UploadTask::file_path),
                                    json::required("status", &UploadTask::status),
                                    json::required("retryCount", &UploadTask::retry_count),
                                    json::required("maxRetries", &UploadTask::max_retries),
                                    json::optional("nextRetryAt", &UploadTask::next_retry_at),
                                    json::required("createdAt", &UploadTask::created_at),
                                    json::optional("completedAt", &UploadTask::completed_at),
                                    json::optional("errorMessage", &UploadTask::error_message),
                                    json::optional("crashId", &UploadTask::crash_id)},
                                   json::UnknownMembers::kSkip};
    s.array_form = false;
    // The list is read as JSON: a member given twice is no fault, its later
    // value stands.
    s.repeated_fields = json::DuplicateMembers::kKeepLaterInPlace;
    return s;
  }();
  return spec;
}

vx::Status read_tasks(UploadQueue& queue) {
  queue.needs_load = true;
  struct stat info {};
  if (::stat(queue.task_file.c_str(), &info) != 0) {
    queue.tasks.clear();
    queue.needs_load = false;
    return ok_status();
  }
  auto text = read_file(queue.task_file);
  if (!text.ok()) return std::move(text).error();
  auto tasks = read_task_list(*text);
  if (!tasks.ok()) return std::move(tasks).error();
  queue.tasks = std::move(tasks).value();
  queue.needs_load = false;
  return ok_status();
}

vx::Status save_tasks(UploadQueue& queue) {
  queue.needs_load = true;
  std::error_code ec;
  fs::create_directories(queue.task_file.parent_path(), ec);
  if (ec) return vx::make_error("io_error", ec.message());
  // Through "tasks.tmp", always the same name, so a save cut short by a
  // crash leaves nothing the next save does not replace.
  AtomicWriteOptions options{0600, false, fs::path(queue.task_file).replace_extension(kTaskListTemporaryExtension)
                                              .filename()
                                              .string()};
  if (auto st = write_file_atomic(queue.task_file, write_task_list(queue.tasks), options); !st.ok()) return st;
  queue.needs_load = false;
  return ok_status();
}

// A task left uploading by an earlier run is queued again: nothing uploads it
// any more. The count is the tasks ready to upload.
vx::Result<std::uint32_t> queue_pass(UploadQueue& queue) {
  bool changed = false;
  for (auto& task : queue.tasks) {
    if (task.status == kUploadingState) {
      task.status = std::string(kQueuedState);
      changed = true;
    }
  }
  if (changed) {
    if (auto st = save_tasks(queue); !st.ok()) return st.error();
  }
  std::uint32_t queued = 0;
  for (const auto& task : queue.tasks) queued += task.status == kQueuedState ? 1 : 0;
  return queued;
}

vx::Status ensure_loaded(UploadQueue& queue) {
  if (!queue.needs_load) return ok_status();
  if (auto st = read_tasks(queue); !st.ok()) return st;
  if (auto pass = queue_pass(queue); !pass.ok()) return pass.error();
  queue.needs_load = false;
  return ok_status();
}

std::optional<std::string> utf8_argument(const char* text) {
  if (text == nullptr || !is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::int64_t unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Runs `body` on the queue of `handle` under the registry lock; `fallback` for
// an unknown handle or a fault.
template <typename T, typename Body>
T with_queue(std::uint64_t handle, T fallback, Body&& body) {
  return vx::ffi_guard(
      [&]() -> T {
        auto queues = lock_queues();
        auto found = queues->find(handle);
        if (found == queues->end()) return fallback;
        return body(found->second);
      },
      [&] { return fallback; });
}

}  // namespace

namespace internal {
void with_queues_locked(const std::function<void()>& body) {
  auto queues = lock_queues();
  body();
}
}  // namespace internal

std::string write_task_list(const std::vector<UploadTask>& tasks) {
  ordered_json list = ordered_json::array();
  for (const auto& task : tasks) {
    ordered_json o = ordered_json::object();
    o["id"] = task.id;
    o["taskType"] = task.task_type;
    o["filePath"] = task.file_path;
    o["status"] = task.status;
    o["retryCount"] = task.retry_count;
    o["maxRetries"] = task.max_retries;
    if (task.next_retry_at) o["nextRetryAt"] = *task.next_retry_at;
    o["createdAt"] = task.created_at;
    if (task.completed_at) o["completedAt"] = *task.completed_at;
    if (task.error_message) o["errorMessage"] = *task.error_message;
    if (task.crash_id) o["crashId"] = *task.crash_id;
    list.push_back(std::move(o));
  }
  return json::compact_json(list);
}

vx::Result<std::vector<UploadTask>> read_task_list(std::string_view text) {
  if (is_valid_utf8(text) && trim_unicode_white_space(text).empty()) return invalid_task_list("empty task list");
  json::JsonReader reader(text);
  std::vector<UploadTask> tasks;
  if (!reader.begin_array()) return invalid_task_list(reader.error().text());
  while (reader.next_element()) {
    UploadTask task;
    if (!json::read_record(reader, task_spec(), task)) return invalid_task_list(reader.error().text());
    tasks.push_back(std::move(task));
  }
  if (reader.failed() || !reader.finish()) return invalid_task_list(reader.error().text());
  return tasks;
}

}  // namespace vx::diagnostics::kit_store

using namespace vx::diagnostics::kit_store;

extern "C" std::uint64_t diagnostic_upload_queue_create(const char* folder, std::uint64_t first_limit,
                                                        std::uint64_t second_limit, std::uint32_t max_retries) {
  return vx::ffi_guard(
      [&]() -> std::uint64_t {
        if (!vx::ffi_trimmed_c_str(folder)) return 0;
        UploadQueue queue;
        queue.task_file = std::filesystem::path(folder) / std::string(kTaskListName);
        queue.first_limit = first_limit == 0 ? kDefaultFirstLimit : first_limit;
        queue.second_limit = second_limit == 0 ? kDefaultSecondLimit : second_limit;
        queue.max_retries = max_retries == 0 ? kDefaultMaxRetries : max_retries;
        const std::uint64_t handle = registry().next_handle.fetch_add(1);
        auto queues = lock_queues();
        queues->emplace(handle, std::move(queue));
        return handle;
      },
      [] { return std::uint64_t{0}; });
}

extern "C" void diagnostic_upload_queue_free(std::uint64_t handle) {
  if (handle == 0) return;
  vx::ffi_guard(
      [&] {
        auto queues = lock_queues();
        queues->erase(handle);
      },
      [] {});
}

extern "C" std::int32_t diagnostic_upload_queue_load(std::uint64_t handle) {
  // Loaded, then read once more: the answer says the file as it stands now reads.
  return with_queue<std::int32_t>(handle, 0, [](UploadQueue& queue) -> std::int32_t {
    if (!ensure_loaded(queue).ok()) return 0;
    return read_tasks(queue).ok() ? 1 : 0;
  });
}

extern "C" std::uint32_t diagnostic_upload_queue_start(std::uint64_t handle) {
  return with_queue<std::uint32_t>(handle, 0, [](UploadQueue& queue) -> std::uint32_t {
    if (!ensure_loaded(queue).ok()) return 0;
    auto count = queue_pass(queue);
    return count.ok() ? *count : 0;
  });
}

extern "C" char* diagnostic_upload_queue_enqueue(std::uint64_t handle, const char* task_type, const char* file_path,
                                                 const char* crash_id) {
  std::optional<std::string> type, path, crash;
  const bool readable = vx::ffi_guard(
      [&] {
        type = utf8_argument(task_type);
        path = utf8_argument(file_path);
        // A blank crash identifier, or one that is not UTF-8, is no identifier.
        if (vx::ffi_trimmed_c_str(crash_id)) crash = std::string(crash_id);
        return type.has_value() && path.has_value();
      },
      [] { return false; });
  if (!readable) return nullptr;
  return with_queue<char*>(handle, nullptr, [&](UploadQueue& queue) -> char* {
    if (!ensure_loaded(queue).ok()) return nullptr;
    auto id = vx::random_uuid_v4();
    if (!id.ok()) return nullptr;
    UploadTask task;
    task.id = vx::format_uuid(*id);
    task.task_type = *type;
    task.file_path = *path;
    task.status = std::string(kQueuedState);
    task.max_retries = queue.max_retries;
    task.created_at = unix_ms();
    task.crash_id = crash;
    queue.tasks.push_back(task);
    if (!save_tasks(queue).ok()) return nullptr;
    return vx::ffi_into_c_string(task.id);
  });
}

extern "C" void diagnostic_upload_queue_pause(std::uint64_t handle) {
  (void)with_queue<int>(handle, 0, [](UploadQueue& queue) {
    if (ensure_loaded(queue).ok()) queue.paused = true;
    return 0;
  });
}

extern "C" void diagnostic_upload_queue_resume(std::uint64_t handle) {
  (void)with_queue<int>(handle, 0, [](UploadQueue& queue) {
    if (ensure_loaded(queue).ok()) queue.paused = false;
    return 0;
  });
}

extern "C" char* diagnostic_upload_queue_status(std::uint64_t handle) {
  return with_queue<char*>(handle, nullptr, [](UploadQueue& queue) -> char* {
    if (!ensure_loaded(queue).ok()) return nullptr;
    std::uint64_t counts[4] = {0, 0, 0, 0};
    const std::string_view states[4] = {kQueuedState, kUploadingState, kCompletedState, kFailedState};
    for (const auto& task : queue.tasks) {
      for (int i = 0; i < 4; ++i) counts[i] += task.status == states[i] ? 1 : 0;
    }
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["paused"] = queue.paused;
    status["total"] = queue.tasks.size();
    for (int i = 0; i < 4; ++i) status[std::string(states[i])] = counts[i];
    return vx::ffi_into_c_string(vx::json::compact_json(status));
  });
}

extern "C" std::uint32_t diagnostic_upload_queue_retry_failed(std::uint64_t handle) {
  return with_queue<std::uint32_t>(handle, 0, [](UploadQueue& queue) -> std::uint32_t {
    if (!ensure_loaded(queue).ok()) return 0;
    std::uint32_t retried = 0;
    for (auto& task : queue.tasks) {
      if (task.status != kFailedState || task.retry_count >= task.max_retries) continue;
      task.status = std::string(kQueuedState);
      ++task.retry_count;
      task.next_retry_at.reset();
      task.error_message.reset();
      ++retried;
    }
    if (retried > 0 && !save_tasks(queue).ok()) return 0;
    return retried;
  });
}

extern "C" std::uint32_t diagnostic_upload_queue_cleanup_completed(std::uint64_t handle) {
  return with_queue<std::uint32_t>(handle, 0, [](UploadQueue& queue) -> std::uint32_t {
    if (!ensure_loaded(queue).ok()) return 0;
    const auto before = queue.tasks.size();
    std::erase_if(queue.tasks, [](const UploadTask& task) { return task.status == kCompletedState; });
    const auto removed = static_cast<std::uint32_t>(before - queue.tasks.size());
    if (removed > 0 && !save_tasks(queue).ok()) return 0;
    return removed;
  });
}
