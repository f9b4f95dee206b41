#include "helper/diagnostics_collector.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

namespace vx::helper {

bundle::CollectorAnswer collect_install_sources(const sources::SourceRegistry& registry, InstallCollectionInput input,
                                                const bundle::CollectorRequest& request) {
  const bundle::JobClock& job = *request.clock;
  auto plan = sources::plan_source_files(registry, job);
  if (!plan.ok()) return std::move(plan).error();
  // The spool files live in the job's work folder and go with it.
  auto area = sources::SpoolArea::open(request.context->work_folder_fd());
  if (!area.ok()) return std::move(area).error();
  sources::CollectionRequest collection;
  collection.limits = input.limits;
  collection.identity = std::move(input.identity);
  collection.preset_statuses = std::move(input.missing);
  collection.snapshots = std::move(input.documents);
  collection.policies = std::move(input.entries);
  return sources::collect_source_records(job, area.value(), std::move(plan).value(), std::move(collection));
}

sources::CollectJob single_use_collection(sources::SourceRegistry registry, InstallCollectionInput input,
                                          InstallCollection collect) {
  // The job function is copied into the thread; the input lives once, behind
  // a shared slot that the first request empties. Only the collector thread
  // touches it.
  auto slot = std::make_shared<std::optional<InstallCollectionInput>>(std::move(input));
  auto kept = std::make_shared<const sources::SourceRegistry>(std::move(registry));
  return [slot, kept, collect = std::move(collect)](const bundle::CollectorRequest& request) -> bundle::CollectorAnswer {
    if (!slot->has_value()) return bundle::bundle_error(bundle::ErrorCategory::kOther, "collector_reused");
    InstallCollectionInput taken = std::move(**slot);
    slot->reset();
    return collect(*kept, std::move(taken), request);
  };
}

void run_diagnostics_collector(bundle::CollectorQueueReceiver receiver, bundle::CollectorBusyFlag busy,
                               sources::CollectJob collect) {
  sources::serve_collector_queue(std::move(receiver), busy, collect);
}

CollectorThread::CollectorThread(CollectorThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

CollectorThread& CollectorThread::operator=(CollectorThread&& other) noexcept {
  if (this != &other) {
    if (joinable_) ::pthread_detach(thread_);
    thread_ = other.thread_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

CollectorThread::~CollectorThread() {
  if (joinable_) ::pthread_detach(thread_);
}

void CollectorThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(thread_, nullptr);
}

namespace {

struct CollectorStart {
  bundle::CollectorQueueReceiver receiver;
  bundle::CollectorBusyFlag busy;
  sources::CollectJob collect;
};

void* collector_main(void* raw) {
  std::unique_ptr<CollectorStart> start(static_cast<CollectorStart*>(raw));
  // A refused name leaves the thread unnamed; it does not stop the collector.
  (void)::pthread_setname_np(::pthread_self(), sources::kCollectorThreadName);
  run_diagnostics_collector(std::move(start->receiver), std::move(start->busy), std::move(start->collect));
  return nullptr;
}

bundle::BundleError spawn_error(int err) {
  bundle::BundleError error = bundle::bundle_error(bundle::ErrorCategory::kOther, "collector_spawn");
  error.os_error = err;
  return error;
}

}  // namespace

bundle::BundleResult<CollectorThread> start_diagnostics_collector(bundle::CollectorQueueReceiver receiver,
                                                                  bundle::CollectorBusyFlag busy,
                                                                  sources::CollectJob collect) {
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) return spawn_error(err);
  int err = ::pthread_attr_setstacksize(&attr, kCollectorStackBytes);
  auto start = std::make_unique<CollectorStart>(CollectorStart{std::move(receiver), std::move(busy), std::move(collect)});
  pthread_t thread{};
  if (err == 0) err = ::pthread_create(&thread, &attr, collector_main, start.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return spawn_error(err);
  (void)start.release();  // the thread owns it now
  return CollectorThread(thread);
}

}  // namespace vx::helper
