#pragma once
// What the file manager and updater modules share: progress from native
// transfers to the bundle's events through a callback lifetime, and the
// per-module table of native download tasks with its process-wide limit.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "modules/bounded_executor.h"
#include "modules/native_module.h"
#include "modules/serial_task_queue.h"
#include "storage/callback_lifetime.h"

namespace vx::files::internal {

struct DownloadProgressEvent {
  std::string path;  // the destination as the bundle passed it (file manager only)
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::string task_id;
};

// Where progress reaches a module. Its destructor invalidates the lifetime.
class DownloadProgressModule {
 public:
  DownloadProgressModule() : lifetime(storage::makeCallbackLifetime()) {}
  virtual ~DownloadProgressModule();
  DownloadProgressModule(const DownloadProgressModule&) = delete;
  DownloadProgressModule& operator=(const DownloadProgressModule&) = delete;
  // Called with the lifetime's lock held, only while it is alive.
  virtual void emitDownloadProgress(const std::string& path, std::uint64_t downloaded, std::uint64_t total,
                                    const std::string& task_id) = 0;

  std::shared_ptr<storage::CallbackLifetime> lifetime;
};

// The context a native transfer hands back to on_native_download_progress.
struct ProgressCallbackContext {
  DownloadProgressModule* module = nullptr;  // not owned; used only while the lifetime is alive
  std::string path;
  std::weak_ptr<storage::CallbackLifetime> lifetime;
  std::string task_id;
};

// The plain callback given to the native entries.
extern "C" void on_native_download_progress(void* context, std::uint64_t downloaded, std::uint64_t total);

// A job for the bundle's thread, called there with the function that emits.
using ProgressEmitter = std::function<void(const DownloadProgressEvent&)>;
using ProgressJob = std::function<void(const ProgressEmitter&)>;
using ProgressScheduler = std::function<void(ProgressJob)>;
// Hands a job holding the event and a weak lifetime to the scheduler; the
// job emits only if the lifetime is still alive when it runs.
void queue_download_progress_event(const std::shared_ptr<storage::CallbackLifetime>& lifetime,
                                   const ProgressScheduler& scheduler, DownloadProgressEvent event);

// The bundle's thread of a module: jobs run there one at a time, in order.
class BundleThread {
 public:
  BundleThread();
  // False when the thread is gone (the job is dropped).
  bool post(std::function<void()> job);

 private:
  std::optional<modules::SerialTaskQueue> queue_;
};

// The process-wide count of a module kind's download tasks (limit 2).
class TaskSlotCounter {
 public:
  explicit TaskSlotCounter(std::uint64_t limit) : limit_(limit) {}
  bool take();
  void give_back();
  std::uint64_t active() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  const std::uint64_t limit_;
};
TaskSlotCounter& file_manager_task_slots();
TaskSlotCounter& updater_task_slots();

// The bundle's value of a native answer's value text (JSON), read by the one
// reader as deep as the channel carries: every number a double (an integer
// past 64 bits its nearest one, a numeral past the double range an infinity
// of its sign), objects handed over with their members sorted. A text the
// reader refuses is "JSON parse error".
Result<modules::Json> bundle_json_value(std::string_view text);
// The number a value text holds, as the bundle's double; 0 when it holds none.
double bundle_number_value(std::string_view text);

// One unit of a counter, given back when the last owner lets it go.
class TaskSlot {
 public:
  explicit TaskSlot(TaskSlotCounter& counter) : counter_(counter) {}
  ~TaskSlot();
  TaskSlot(const TaskSlot&) = delete;
  TaskSlot& operator=(const TaskSlot&) = delete;
  bool counted = false;

 private:
  TaskSlotCounter& counter_;
};

// A module kind's two process-wide queues of its download tasks, each made
// on the first job offered to it and kept until the process ends; every
// host of the kind shares them, and each kind (`Module`) has its own: the
// creation on one worker with 16 waiting, the runs on two with 4 waiting.
template <typename Module>
struct DownloadTaskQueues {
  static modules::BoundedExecutor& create() {
    static modules::BoundedExecutor queue(1, 16);
    return queue;
  }
  static modules::BoundedExecutor& run() {
    static modules::BoundedExecutor queue(2, 4);
    return queue;
  }
};

// What a table calls on the native side, after its lock is let go.
struct NativeTaskCalls {
  void (*cancel)(const char* id);
  void (*release)(const char* id);
  TaskSlotCounter* slots;
};

// A module's record of the native tasks it created and has not given back.
class TaskTable {
 public:
  struct Entry {
    std::string task_id;
    std::string dest_path;
    std::shared_ptr<TaskSlot> slot;
    bool running = false;
    bool cancel_requested = false;
    bool finished = false;
  };
  enum class AddCode { kRegistered = 0, kBusy = 1, kClosing = 2 };
  enum class RunCode { kAdmitted = 0, kUnknown = 1, kRunning = 2 };

  explicit TaskTable(NativeTaskCalls calls) : calls_(calls) {}
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  AddCode add(const std::string& task_id, const std::string& dest_path, std::shared_ptr<Entry>& entry);
  RunCode begin_run(const std::string& task_id, std::shared_ptr<Entry>& entry);
  bool cancel(const std::string& task_id);
  bool release(const std::string& task_id);
  void finish(const std::shared_ptr<Entry>& entry);
  void cancel_all();
  bool contains(const std::string& task_id) const;
  bool closing() const;

 private:
  const NativeTaskCalls calls_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> tasks_;
  bool closing_ = false;
};

// Ends a created native task whose id never reached the bundle: finished
// through its entry when it has one, else released by id.
class TaskRegistrationGuard {
 public:
  TaskRegistrationGuard(std::string task_id, std::shared_ptr<TaskTable> table, NativeTaskCalls calls)
      : task_id_(std::move(task_id)), table_(std::move(table)), calls_(calls) {}
  ~TaskRegistrationGuard();
  TaskRegistrationGuard(const TaskRegistrationGuard&) = delete;
  TaskRegistrationGuard& operator=(const TaskRegistrationGuard&) = delete;

  std::shared_ptr<TaskTable::Entry> entry;
  bool delivered = false;

 private:
  std::string task_id_;
  std::shared_ptr<TaskTable> table_;
  NativeTaskCalls calls_;
};

}  // namespace vx::files::internal
