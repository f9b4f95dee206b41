#include "diagnostics/sources/plan/collector_queue.h"

#include <pthread.h>

#include <system_error>

#include "diagnostics/sources/collection_model.h"

namespace vx::diagnostics::sources {

void serve_collector_queue(bundle::CollectorQueueReceiver receiver, const bundle::CollectorBusyFlag& busy,
                           const CollectJob& collect) {
  while (auto request = receiver.receive()) {
    bundle::CollectorAnswer outcome = [&]() -> bundle::CollectorAnswer {
      try {
        return collect(*request);
      } catch (...) {
        return source_error(ErrorCategory::kOther, "collector_panicked");
      }
    }();
    // answer() lets go of the job's clock and context before it delivers,
    // so publishing never finds the context still held here; the busy flag
    // is cleared before the reply channel is let go.
    (void)std::move(*request).answer(std::move(outcome), [&busy] {
      if (busy) busy->store(false);
    });
  }
}

BundleResult<std::thread> start_collector_thread(bundle::CollectorQueueReceiver receiver,
                                                 bundle::CollectorBusyFlag busy, CollectJob collect) {
  try {
    return std::thread([receiver = std::move(receiver), busy = std::move(busy), collect = std::move(collect)]() mutable {
      ::pthread_setname_np(::pthread_self(), kCollectorThreadName);
      serve_collector_queue(std::move(receiver), busy, collect);
    });
  } catch (const std::system_error& e) {
    BundleError error = source_error(ErrorCategory::kOther, "collector_spawn");
    error.os_error = e.code().value();
    return error;
  }
}

}  // namespace vx::diagnostics::sources
