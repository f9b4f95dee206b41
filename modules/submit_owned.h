#pragma once
// Queueing a module's work on a bounded executor under the module's alive
// flag: work queued by a module that has since gone settles nothing, a full
// queue answers at once with the module's busy text, and a failure inside
// the work reaches the module's failure handler instead of the worker.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/bounded_executor.h"

namespace vx::modules {

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

inline AliveFlag make_alive_flag() { return std::make_shared<std::atomic<bool>>(true); }

// The texts a module answers with: busy (flag already false, or the queue
// refused), and its two fixed texts for failures without a message (one while
// submitting, one inside the task).
struct SubmitTexts {
  std::string_view busy;
  std::string_view submit_fault;
  std::string_view task_fault;
};

// `queue` is called only when the flag is still true (so a queue made on first
// use is not made for a module that is gone). The task runs on a worker only
// if the flag is still true then; `on_failure` receives the busy text, or the
// message of a failure while submitting or inside the task.
void submitOwned(BoundedExecutor& (*queue)(), const AliveFlag& alive, std::function<void()> task,
                 std::function<void(const std::string&)> on_failure, const SubmitTexts& texts);

}  // namespace vx::modules
