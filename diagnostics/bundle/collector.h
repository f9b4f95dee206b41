#pragma once
// The bundle collector service: at most one diagnostic-archive job at a time
// per bundle root. Start prepares the folders and hands the job to a
// detached "diagnostics-job" thread, which passes the collection to the
// collector thread (subsystem 31's, through the hand-over below), checks the
// bundle input, writes, reads back and publishes the archive, and ends the
// job as completed, cancelled or failed. The whole state is the `Snapshot`,
// stored in task-state.json. The active-job lock is always taken before the
// state lock.
//
// Hand-over: a `CollectorRequest` (reply channel of capacity 1, the job's
// clock and context) goes on the collector queue; the collector answers it
// exactly once through `CollectorRequest::answer`, which drops the request's
// references to the job before the answer is delivered, and then clears the
// shared busy flag. The job thread sets the flag when it hands a job over.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/archive_limits.h"
#include "diagnostics/bundle/archive_password.h"
#include "diagnostics/bundle/bundle_input.h"
#include "diagnostics/bundle/clock.h"
#include "diagnostics/bundle/folders.h"
#include "diagnostics/bundle/records.h"
#include "diagnostics/bundle/task_state.h"

namespace vx::diagnostics::bundle {

// ---- Hand-over to the collector thread ----
using CollectorAnswer = BundleResult<BundleInput>;

namespace detail {
struct ReplySlot;
struct CollectorQueueState;
}  // namespace detail

// The sending side of a one-answer reply channel; dropping it unanswered
// closes the channel.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();
  // False when the receiving job is gone (the answer is then dropped).
  bool send(CollectorAnswer answer);

 private:
  void close();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  enum class Wait { kAnswer, kTimeout, kClosed };
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();
  // Waits until `deadline` for the answer; kClosed when the sender went unanswered.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<CollectorAnswer>& answer);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

// `on_close`, when given, runs on the sending thread as the sender lets go
// of the channel, before a waiting receiver can see it closed: what the
// sending side has done by then is what the receiver may rely on.
std::pair<ReplySender, ReplyReceiver> make_reply_channel(std::function<void()> on_close = {});

struct CollectorRequest {
  ReplySender reply;
  std::shared_ptr<const JobClock> clock;
  std::shared_ptr<JobContext> context;

  // Releases the clock and context, sends the one answer, runs `after_send`
  // (the collector thread clears its busy flag there), and only then lets go
  // of the reply channel: a job that sees the channel closed sees the
  // collector free.
  bool answer(CollectorAnswer outcome, const std::function<void()>& after_send = {}) &&;
};

// Many senders, one receiver. The queue is closed for senders once the
// receiver is gone, and for the receiver once every sender is gone.
class CollectorQueueSender {
 public:
  CollectorQueueSender() = default;
  explicit CollectorQueueSender(std::shared_ptr<detail::CollectorQueueState> state);
  CollectorQueueSender(const CollectorQueueSender& other);
  CollectorQueueSender& operator=(const CollectorQueueSender& other);
  CollectorQueueSender(CollectorQueueSender&& other) noexcept;
  CollectorQueueSender& operator=(CollectorQueueSender&& other) noexcept;
  ~CollectorQueueSender();
  // False when the queue is closed; the request is dropped then.
  bool send(CollectorRequest request) const;

 private:
  void release();
  std::shared_ptr<detail::CollectorQueueState> state_;
};

class CollectorQueueReceiver {
 public:
  explicit CollectorQueueReceiver(std::shared_ptr<detail::CollectorQueueState> state) : state_(std::move(state)) {}
  CollectorQueueReceiver(CollectorQueueReceiver&&) noexcept = default;
  CollectorQueueReceiver& operator=(CollectorQueueReceiver&&) = delete;
  ~CollectorQueueReceiver();
  // The next request; nothing once every sender is gone and the queue is empty.
  std::optional<CollectorRequest> receive();

 private:
  std::shared_ptr<detail::CollectorQueueState> state_;
};

std::pair<CollectorQueueSender, CollectorQueueReceiver> make_collector_queue();

// Set while the collector thread owns a request.
using CollectorBusyFlag = std::shared_ptr<std::atomic<bool>>;

// ---- The service ----
// Injected operating-system steps; every member left empty takes the system's.
struct BundleCollectorHooks {
  MonotonicClock clock;          // job clocks
  WallClock wall_clock;          // collectedAt, observedAtUnixMs
  TickClock lease_ticks;         // the lease deadline
  FreeSpaceFunction free_space;  // statvfs
  // renameat; 0 or the errno. EBUSY and EAGAIN (a file held open elsewhere)
  // are retried with back-off.
  std::function<int(int from_dir, const char* from, int to_dir, const char* to)> rename;
  // The rename back-off waits in slices of at most 25 ms.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Starts `body` on a detached thread named "diagnostics-job".
  std::function<BundleStatus(std::function<void()> body)> start_thread;
  // fsync of the state folder after task-state.json is renamed into place.
  FolderSync sync_folder;
};

struct BundleCollectorOptions {
  std::filesystem::path root;          // the bundle root
  std::filesystem::path state_folder;  // folder of task-state.json; empty: the root
  ArchiveLimits limits = kBundleArchiveLimits;
  std::vector<std::string> source_ids;  // collected by every job
  std::shared_ptr<const ArchivePassword> password;  // null: the build's password
  CollectorQueueSender collector_queue;
  CollectorBusyFlag collector_busy;
  std::optional<PublishedArchive> published;  // the archive found published at start
  BundleCollectorHooks hooks;
};

class BundleCollectorService;

// Prepares the root, loads and settles the task state (`read_task_state`)
// and returns the service; a failed load starts nothing.
BundleResult<std::shared_ptr<BundleCollectorService>> create_bundle_collector(BundleCollectorOptions options);

struct StartOutcome {
  Snapshot snapshot;
  bool started = false;
};
BundleResult<StartOutcome> start_bundle_job(BundleCollectorService& service,
                                            const std::shared_ptr<StartScope>& scope = nullptr);
// `job_id` must be the running job's id byte for byte ("stale_job").
BundleResult<Snapshot> cancel_bundle_job(BundleCollectorService& service, std::string_view job_id);
BundleResult<Snapshot> read_bundle_snapshot(BundleCollectorService& service);
BundleResult<Snapshot> acknowledge_bundle_completion(BundleCollectorService& service, std::string_view job_id,
                                                     std::string_view bundle_id);
// The archive lease on this service's root with its password and tick clock.
BundleResult<PublishedArchiveHold> check_archive_lease(BundleCollectorService& service, std::string_view bundle_id);
// The source ids every job of the service collects, as given at creation.
const std::vector<std::string>& bundle_collector_source_ids(BundleCollectorService& service);
// Waits until no job thread of the service runs (shutdown, tests).
bool wait_until_idle(BundleCollectorService& service, std::chrono::milliseconds timeout);

}  // namespace vx::diagnostics::bundle
