/*
 * Joins the queue loop to the session log collection: the context and steps are packed into one
 * CollectJob, which the loop calls for each job with that job's own clock and work folder. Both
 * entry points build the job the same way and differ only in whether the loop runs on the caller's
 * thread or on a new one.
 */
#include "diagnostics/sources/plan/collector_runner.h"

#include "diagnostics/sources/plan/collection_plan.h"

namespace vx::diagnostics::sources {

CollectJob session_log_collection(std::shared_ptr<const CollectorContext> context, CollectionSteps steps) {
  return [context = std::move(context), steps = std::move(steps)](const bundle::CollectorRequest& request)
             -> bundle::CollectorAnswer {
    // The spool files live in the job's work folder, removed with it.
    auto area = SpoolArea::open(request.context->work_folder_fd());
    // A spool area that cannot be opened becomes this job's answer, and the loop goes on to the
    // next job.
    if (!area.ok()) return std::move(area).error();
    return collect_session_logs(*context, *request.clock, area.value(), steps);
  };
}

void run_collector(bundle::CollectorQueueReceiver receiver, std::shared_ptr<const CollectorContext> context,
                   bundle::CollectorBusyFlag busy, CollectionSteps steps) {
  serve_collector_queue(std::move(receiver), busy, session_log_collection(std::move(context), std::move(steps)));
}

BundleResult<std::thread> start_collector_thread(bundle::CollectorQueueReceiver receiver,
                                                 std::shared_ptr<const CollectorContext> context,
                                                 bundle::CollectorBusyFlag busy, CollectionSteps steps) {
  return start_collector_thread(std::move(receiver), std::move(busy),
                                session_log_collection(std::move(context), std::move(steps)));
}

}  // namespace vx::diagnostics::sources
