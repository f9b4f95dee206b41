#pragma once
// The shared inside of a `BundleCollectorService`: what Start, Cancel, the
// snapshot reads and every job thread of the service hold.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/bundle/collector.h"
#include "diagnostics/bundle/internal/guarded.h"
#include "diagnostics/bundle/transitions.h"

namespace vx::diagnostics::bundle {

struct ActiveJob {
  std::string job_id;
  std::shared_ptr<StartScope> scope;
  CancelFlag cancel_flag;
};

struct ServiceCore {
  std::shared_ptr<const BundleRoot> root;
  ArchiveLimits limits;
  std::vector<std::string> source_ids;
  std::shared_ptr<const ArchivePassword> password;
  CollectorQueueSender collector_queue;
  CollectorBusyFlag collector_busy;
  BundleCollectorHooks hooks;  // every member set
  internal::Guarded<std::optional<ActiveJob>> active;
  internal::Guarded<CollectorState> state;

  std::mutex running_mutex;
  std::condition_variable running_changed;
  int running = 0;  // job threads started and not yet ended
};

class BundleCollectorService {
 public:
  explicit BundleCollectorService(std::shared_ptr<ServiceCore> core) : core_(std::move(core)) {}
  ServiceCore& core() { return *core_; }
  const std::shared_ptr<ServiceCore>& shared_core() { return core_; }

 private:
  std::shared_ptr<ServiceCore> core_;
};

}  // namespace vx::diagnostics::bundle
