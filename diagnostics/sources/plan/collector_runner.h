#pragma once
// The collector runner: the long-lived "diag-collector" thread that takes
// diagnostic-archive jobs one at a time from the collector's job queue,
// runs a collection for each and answers on the job's reply channel. It
// adds no time limit of its own: every limit is checked against the job's
// clock inside the collection.
//
// The queue loop is independent of what a job collects: the main program
// collects its session logs (`run_collector`), another program passes its
// own collection to `serve_collector_queue`. Only the collector thread calls
// the collection; the busy flag is the one state it shares.

#include <functional>
#include <memory>
#include <thread>

#include "diagnostics/bundle/collector.h"
#include "diagnostics/sources/plan/collector_queue.h"

namespace vx::diagnostics::sources {

struct CollectorContext;
struct CollectionSteps;

// The main program's collector: each job runs `collect_session_logs` with
// the context and the diagnostics service's steps, its spool files in the
// job's work folder.
CollectJob session_log_collection(std::shared_ptr<const CollectorContext> context, CollectionSteps steps);
void run_collector(bundle::CollectorQueueReceiver receiver, std::shared_ptr<const CollectorContext> context,
                   bundle::CollectorBusyFlag busy, CollectionSteps steps);
bundle::BundleResult<std::thread> start_collector_thread(bundle::CollectorQueueReceiver receiver,
                                                 std::shared_ptr<const CollectorContext> context,
                                                 bundle::CollectorBusyFlag busy, CollectionSteps steps);

}  // namespace vx::diagnostics::sources
