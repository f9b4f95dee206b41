/*
 * Carries download progress from native transfers to a module and keeps the table of native tasks
 * with its limited slots. Progress is checked against a callback lifetime when it is delivered, so
 * a report that comes after invalidation is dropped. A task takes a slot in add, is claimed by
 * begin_run and leaves through finish, or through release if it never ran. The table changes its
 * records under its own mutex and makes the native cancel and release calls after letting it go.
 */
#include "files/internal/module_support.h"

#include <vector>

#include "common/envelope_reader.h"
#include "common/json_reader.h"
#include "modules/json_to_js_value.h"

namespace vx::files::internal {

Result<modules::Json> bundle_json_value(std::string_view text) {
  auto read = json::parse_json_document(text);
  if (!read.ok()) return make_error("", std::string(kEnvelopeParseError));
  return modules::json_to_js_value(*read);
}

// Text that does not parse, null and a quoted "3" all give 0, so a caller cannot tell them from a
// real 0.
double bundle_number_value(std::string_view text) {
  auto read = json::parse_json_document(text);
  if (!read.ok() || !read->is_number()) return 0;
  return read->get<double>();
}

DownloadProgressModule::~DownloadProgressModule() {
  if (lifetime) lifetime->invalidate();
}

// The module pointer is read only inside deliver_if_alive, because the context may outlast the
// module. Exceptions stop here since the caller is native code behind a C interface.
extern "C" void on_native_download_progress(void* context, std::uint64_t downloaded, std::uint64_t total) {
  if (context == nullptr) return;
  try {
    const auto* progress = static_cast<const ProgressCallbackContext*>(context);
    auto lifetime = progress->lifetime.lock();
    if (!lifetime) return;
    lifetime->deliver_if_alive([&] {
      if (progress->module != nullptr) {
        progress->module->emitDownloadProgress(progress->path, downloaded, total, progress->task_id);
      }
    });
  } catch (...) {
    // A report that cannot be made is lost; the transfer goes on.
  }
}

void queue_download_progress_event(const std::shared_ptr<storage::CallbackLifetime>& lifetime,
                                   const ProgressScheduler& scheduler, DownloadProgressEvent event) {
  if (!scheduler || !lifetime) return;
  std::weak_ptr<storage::CallbackLifetime> weak = lifetime;
  // The job owns the event because it may run after this call has returned. It holds the lifetime
  // weakly, so a waiting job does not keep it alive.
  scheduler([event = std::move(event), weak](const ProgressEmitter& emit) {
    auto alive = weak.lock();
    if (!alive || !emit) return;
    alive->deliver_if_alive([&] { emit(event); });
  });
}

BundleThread::BundleThread() {
  auto queue = modules::SerialTaskQueue::make();
  // If the queue cannot be made, queue_ stays empty and every post answers false.
  if (queue.ok()) queue_.emplace(std::move(queue).value());
}

bool BundleThread::post(std::function<void()> job) { return queue_ && queue_->post(std::move(job)); }

bool TaskSlotCounter::take() {
  std::lock_guard lock(mutex_);
  // Test and increment share one lock: with limit 2 and count 1, two callers at once end with one
  // admitted and one refused.
  if (count_ >= limit_) return false;
  ++count_;
  return true;
}

void TaskSlotCounter::give_back() {
  std::lock_guard lock(mutex_);
  // The count is unsigned: going below 0 would wrap to a huge value and make take refuse from then
  // on.
  if (count_ > 0) --count_;
}

std::uint64_t TaskSlotCounter::active() const {
  std::lock_guard lock(mutex_);
  return count_;
}

TaskSlotCounter& file_manager_task_slots() {
  // Never deleted, so a slot dropped during process exit still finds its counter.
  static auto* counter = new TaskSlotCounter(2);
  return *counter;
}

TaskSlotCounter& updater_task_slots() {
  static auto* counter = new TaskSlotCounter(2);
  return *counter;
}

TaskSlot::~TaskSlot() {
  // A slot whose take was refused was never counted and must not lower the count.
  if (counted) counter_.give_back();
}

TaskTable::~TaskTable() { cancel_all(); }

TaskTable::AddCode TaskTable::add(const std::string& task_id, const std::string& dest_path,
                                  std::shared_ptr<Entry>& entry) {
  // The slot is taken before the table is looked at, and given back by
  // dropping it whenever it does not end up in an entry.
  auto slot = std::make_shared<TaskSlot>(*calls_.slots);
  if (!calls_.slots->take()) return AddCode::kBusy;
  slot->counted = true;
  std::shared_ptr<Entry> existing;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return AddCode::kClosing;
    auto found = tasks_.find(task_id);
    if (found != tasks_.end()) {
      // A known id gets its existing entry, and the new slot is dropped on return, so one task
      // counts once. With both slots in use, even a known id answers kBusy, as the slot comes
      // first.
      existing = found->second;
    } else {
      auto created = std::make_shared<Entry>();
      created->task_id = task_id;
      created->dest_path = dest_path;
      created->slot = std::move(slot);
      tasks_.emplace(task_id, created);
      entry = std::move(created);
      return AddCode::kRegistered;
    }
  }
  entry = std::move(existing);
  return AddCode::kRegistered;
}

TaskTable::RunCode TaskTable::begin_run(const std::string& task_id, std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(task_id);
  if (found == tasks_.end()) return RunCode::kUnknown;
  if (found->second->running) return RunCode::kRunning;
  // Never set back: an entry runs once and then stays closed to release until finish removes it.
  found->second->running = true;
  entry = found->second;
  return RunCode::kAdmitted;
}

bool TaskTable::cancel(const std::string& task_id) {
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end()) return false;
    if (found->second->cancel_requested) return true;
    // Set under the lock, so repeated cancels answer true but reach the native side once.
    found->second->cancel_requested = true;
  }
  calls_.cancel(task_id.c_str());
  return true;
}

bool TaskTable::release(const std::string& task_id) {
  std::shared_ptr<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(task_id);
    if (found == tasks_.end() || found->second->running) return false;
    removed = std::move(found->second);
    tasks_.erase(found);
  }
  calls_.release(removed->task_id.c_str());
  return true;
}

void TaskTable::finish(const std::shared_ptr<Entry>& entry) {
  if (!entry) return;
  std::shared_ptr<Entry> removed;  // dropped after the lock: it may give its slot back
  {
    std::lock_guard lock(mutex_);
    if (entry->finished) return;
    entry->finished = true;
    auto found = tasks_.find(entry->task_id);
    // Compared by entry and not only by id, so a newer entry under the same id stays in the table.
    if (found != tasks_.end() && found->second == entry) {
      removed = std::move(found->second);
      tasks_.erase(found);
    }
  }
  calls_.release(entry->task_id.c_str());
}

void TaskTable::cancel_all() {
  std::vector<std::string> to_cancel;
  std::vector<std::shared_ptr<Entry>> to_release;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    // From here add answers kClosing, and a second cancel_all, such as the destructor's, does
    // nothing.
    closing_ = true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second->running) {
        if (!it->second->cancel_requested) {
          it->second->cancel_requested = true;
          to_cancel.push_back(it->first);
        }
        // A running entry stays in the table, because its release belongs to finish; idle ones are
        // released below.
        ++it;
      } else {
        to_release.push_back(std::move(it->second));
        it = tasks_.erase(it);
      }
    }
  }
  for (const auto& id : to_cancel) calls_.cancel(id.c_str());
  for (const auto& entry : to_release) calls_.release(entry->task_id.c_str());
}

bool TaskTable::contains(const std::string& task_id) const {
  std::lock_guard lock(mutex_);
  return tasks_.contains(task_id);
}

bool TaskTable::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

TaskRegistrationGuard::~TaskRegistrationGuard() {
  if (delivered) return;
  try {
    if (entry) {
      table_->finish(entry);
    } else {
      calls_.release(task_id_.c_str());
    }
  } catch (...) {
    // The guard swallows its own failures.
  }
}

}  // namespace vx::files::internal
