#pragma once
// The export's collector: the collection input that the export prepared is
// handed over once and taken by the first request; every later request is
// answered "collector_reused" (Other) without collecting. The queue loop is
// the diagnostics collector runner's (`serve_collector_queue`), which answers
// a fault escaping the collection as "collector_panicked" and goes on
// receiving until every sender of the queue is gone.
//
// Only the collector thread calls the collection; it shares nothing else.

#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "diagnostics/bundle/collector.h"
#include "diagnostics/sources/collection.h"
#include "diagnostics/sources/collection_model.h"
#include "diagnostics/sources/plan/collector_queue.h"
#include "diagnostics/sources/source_files.h"

namespace vx::helper {

namespace bundle = vx::diagnostics::bundle;
namespace sources = vx::diagnostics::sources;

// What the export prepared for its one collection.
struct InstallCollectionInput {
  bundle::BundleIdentity identity;
  bundle::ArchiveLimits limits = bundle::kBundleArchiveLimits;
  std::vector<std::string> source_ids;            // as handed to the collection
  std::vector<sources::SourcePolicy> entries;     // one per registered file
  std::vector<sources::SnapshotSource> documents;  // the in-memory documents
  std::vector<bundle::SourceStatus> missing;       // decided before the collection
};

// The collection of one request: the registered files opened against the
// job's budget, then read, filtered and counted into spool files in the
// job's work folder. Replaceable so tests can make a fault no file can.
using InstallCollection = std::function<bundle::CollectorAnswer(
    const sources::SourceRegistry& registry, InstallCollectionInput input, const bundle::CollectorRequest& request)>;
bundle::CollectorAnswer collect_install_sources(const sources::SourceRegistry& registry, InstallCollectionInput input,
                                                const bundle::CollectorRequest& request);

// The per-request step of `run_diagnostics_collector`: the registry stays,
// the input is taken by the first call.
sources::CollectJob single_use_collection(sources::SourceRegistry registry, InstallCollectionInput input,
                                          InstallCollection collect = collect_install_sources);

// The body of the collector thread.
void run_diagnostics_collector(bundle::CollectorQueueReceiver receiver, bundle::CollectorBusyFlag busy,
                               sources::CollectJob collect);

// The join handle of the collector thread. Dropping it unjoined detaches
// the thread, which then ends with the process.
class CollectorThread {
 public:
  CollectorThread() = default;
  explicit CollectorThread(pthread_t thread) : thread_(thread), joinable_(true) {}
  CollectorThread(CollectorThread&& other) noexcept;
  CollectorThread& operator=(CollectorThread&& other) noexcept;
  ~CollectorThread();
  bool joinable() const { return joinable_; }
  void join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// Starts `run_diagnostics_collector` on a thread named "diag-collector"
// (Linux allows 15 characters; a refused name leaves it unnamed) with a
// 2 MiB stack. A thread that cannot start is "collector_spawn" (Other).
using CollectorStarter = std::function<bundle::BundleResult<CollectorThread>(
    bundle::CollectorQueueReceiver receiver, bundle::CollectorBusyFlag busy, sources::CollectJob collect)>;
bundle::BundleResult<CollectorThread> start_diagnostics_collector(bundle::CollectorQueueReceiver receiver,
                                                                  bundle::CollectorBusyFlag busy,
                                                                  sources::CollectJob collect);

inline constexpr std::size_t kCollectorStackBytes = 2097152;

}  // namespace vx::helper
