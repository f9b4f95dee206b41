#pragma once
// The collector's queue loop, apart from what a job collects: the
// "diag-collector" thread takes diagnostic-archive jobs one at a time from
// the collector's job queue, runs the job's collection and answers on its
// reply channel. Its own library, free of the desktop service's layout, so
// the installer helper (which the runtime bridge ships) can link it.

#include <functional>
#include <thread>

#include "diagnostics/bundle/collector.h"

namespace vx::diagnostics::sources {

inline constexpr const char* kCollectorThreadName = "diag-collector";

// One job's collection, called on the collector thread with the job's
// request (its clock and work folder); the request is answered by the loop.
using CollectJob = std::function<bundle::CollectorAnswer(const bundle::CollectorRequest& request)>;

// Serves jobs until every sender of the queue is gone. A fault escaping
// `collect` is answered as "collector_panicked" (Other) and the next job is
// served. After each answer, delivered or dropped because the job gave up,
// the busy flag (when given) is cleared.
void serve_collector_queue(bundle::CollectorQueueReceiver receiver, const bundle::CollectorBusyFlag& busy,
                           const CollectJob& collect);

// `serve_collector_queue` on a new thread named "diag-collector" (a name the
// system refuses leaves the thread unnamed). A thread that cannot be
// started is "collector_spawn" (Other). Join it after the last queue sender
// is gone.
bundle::BundleResult<std::thread> start_collector_thread(bundle::CollectorQueueReceiver receiver,
                                                 bundle::CollectorBusyFlag busy, CollectJob collect);

}  // namespace vx::diagnostics::sources
