#include "modules/submit_owned.h"

#include <exception>

namespace vx::modules {

void submitOwned(BoundedExecutor& (*queue)(), const AliveFlag& alive, std::function<void()> task,
                 std::function<void(const std::string&)> on_failure, const SubmitTexts& texts) {
  try {
    auto held = std::make_shared<std::function<void()>>(std::move(task));
    auto failure = std::make_shared<std::function<void(const std::string&)>>(on_failure);
    std::string task_fault(texts.task_fault);
    auto step = [alive, held, failure, task_fault] {
      if (!alive->load()) return;
      try {
        (*held)();
      } catch (const std::exception& e) {
        (*failure)(e.what());
      } catch (...) {
        (*failure)(task_fault);
      }
    };
    if (!alive->load() || !queue().trySubmit(std::move(step))) on_failure(std::string(texts.busy));
  } catch (const std::exception& e) {
    on_failure(e.what());
  } catch (...) {
    on_failure(std::string(texts.submit_fault));
  }
}

}  // namespace vx::modules
