#include "diagnostics/bundle/collector.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "diagnostics/bundle/internal/fs.h"
#include "diagnostics/bundle/internal/service_core.h"
#include "diagnostics/bundle/manifest.h"
#include "diagnostics/bundle/rules.h"

namespace vx::diagnostics::bundle {

// ---------------------------------------------------------------------------
// Hand-over channels.

namespace detail {

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<CollectorAnswer> answer;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> on_close;  // see make_reply_channel
};

struct CollectorQueueState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<CollectorRequest> requests;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

}  // namespace detail

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!slot_) return;
  if (slot_->on_close) slot_->on_close();
  {
    std::lock_guard lock(slot_->mutex);
    slot_->sender_gone = true;
  }
  slot_->changed.notify_all();
  slot_.reset();
}

bool ReplySender::send(CollectorAnswer answer) {
  if (!slot_) return false;
  {
    std::lock_guard lock(slot_->mutex);
    if (slot_->receiver_gone || slot_->answer || slot_->sender_gone) return false;
    slot_->answer = std::move(answer);
  }
  slot_->changed.notify_all();
  return true;
}

ReplyReceiver::~ReplyReceiver() {
  if (!slot_) return;
  std::optional<CollectorAnswer> dropped;  // released outside the lock
  std::lock_guard lock(slot_->mutex);
  slot_->receiver_gone = true;
  dropped = std::move(slot_->answer);
}

ReplyReceiver::Wait ReplyReceiver::wait_until(std::chrono::steady_clock::time_point deadline,
                                              std::optional<CollectorAnswer>& answer) {
  std::unique_lock lock(slot_->mutex);
  slot_->changed.wait_until(lock, deadline, [&] { return slot_->answer.has_value() || slot_->sender_gone; });
  if (slot_->answer) {
    answer = std::move(slot_->answer);
    slot_->answer.reset();
    return Wait::kAnswer;
  }
  return slot_->sender_gone ? Wait::kClosed : Wait::kTimeout;
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel(std::function<void()> on_close) {
  auto slot = std::make_shared<detail::ReplySlot>();
  slot->on_close = std::move(on_close);
  return {ReplySender(slot), ReplyReceiver(slot)};
}

bool CollectorRequest::answer(CollectorAnswer outcome, const std::function<void()>& after_send) && {
  ReplySender sender = std::move(reply);
  clock.reset();
  context.reset();
  const bool delivered = sender.send(std::move(outcome));
  if (after_send) after_send();
  return delivered;
}

CollectorQueueSender::CollectorQueueSender(std::shared_ptr<detail::CollectorQueueState> state)
    : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

CollectorQueueSender::CollectorQueueSender(const CollectorQueueSender& other) : CollectorQueueSender(other.state_) {}

CollectorQueueSender& CollectorQueueSender::operator=(const CollectorQueueSender& other) {
  if (this != &other) {
    release();
    CollectorQueueSender copy(other);
    state_ = std::move(copy.state_);
  }
  return *this;
}

CollectorQueueSender::CollectorQueueSender(CollectorQueueSender&& other) noexcept : state_(std::move(other.state_)) {}

CollectorQueueSender& CollectorQueueSender::operator=(CollectorQueueSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CollectorQueueSender::~CollectorQueueSender() { release(); }

void CollectorQueueSender::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
  }
  state_->changed.notify_all();
  state_.reset();
}

bool CollectorQueueSender::send(CollectorRequest request) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    state_->requests.push_back(std::move(request));
  }
  state_->changed.notify_all();
  return true;
}

CollectorQueueReceiver::~CollectorQueueReceiver() {
  if (!state_) return;
  std::deque<CollectorRequest> dropped;  // their reply channels close outside the lock
  std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
  dropped.swap(state_->requests);
}

std::optional<CollectorRequest> CollectorQueueReceiver::receive() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return !state_->requests.empty() || state_->senders == 0; });
  if (state_->requests.empty()) return std::nullopt;
  CollectorRequest request = std::move(state_->requests.front());
  state_->requests.pop_front();
  return request;
}

std::pair<CollectorQueueSender, CollectorQueueReceiver> make_collector_queue() {
  auto state = std::make_shared<detail::CollectorQueueState>();
  return {CollectorQueueSender(state), CollectorQueueReceiver(state)};
}

// ---------------------------------------------------------------------------
// The service.

namespace {

constexpr std::string_view kLogTarget = "diagnostics_bundle";
constexpr auto kReplyPoll = std::chrono::milliseconds(25);
constexpr std::array<std::uint64_t, 5> kRenameBackoffMs = {100, 250, 500, 1000, 2000};
constexpr std::uint64_t kPublishWindowSeconds = 5;
constexpr std::uint64_t kPublishAttemptSeconds = 4;
constexpr std::size_t kPublishReadBlock = 32768;

BundleError invalid_data(std::string code) { return bundle_error(ErrorCategory::kInvalidData, std::move(code)); }

BundleStatus status_of(const BundleResult<MonoTime>& remaining) {
  if (remaining.ok()) return {};
  return remaining.error();
}

BundleStatus time_check(const JobClock& clock, std::uint64_t budget) {
  return status_of(job_time_remaining(clock, budget));
}

std::uint64_t as_nanos(MonoTime t) { return t.seconds * 1000000000ull + t.nanos; }

BundleCollectorHooks with_system_defaults(BundleCollectorHooks hooks) {
  if (!hooks.clock) hooks.clock = system_monotonic_clock();
  if (!hooks.wall_clock) hooks.wall_clock = system_wall_clock();
  if (!hooks.lease_ticks) hooks.lease_ticks = system_tick_clock();
  if (!hooks.free_space) hooks.free_space = system_free_space();
  if (!hooks.rename) {
    hooks.rename = [](int from_dir, const char* from, int to_dir, const char* to) {
      return ::renameat(from_dir, from, to_dir, to) == 0 ? 0 : errno;
    };
  }
  if (!hooks.sleep) hooks.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks.sync_folder) hooks.sync_folder = [](int fd) { return ::fsync(fd) == 0 ? 0 : errno; };
  if (!hooks.start_thread) {
    hooks.start_thread = [](std::function<void()> body) -> BundleStatus {
      try {
        std::thread thread([body = std::move(body)] {
          ::pthread_setname_np(::pthread_self(), "diagnostics-job");
          body();
        });
        thread.detach();
      } catch (const std::system_error& e) {
        return os_error(e.code().value());
      }
      return {};
    };
  }
  return hooks;
}

// What the job thread owns besides the shared core.
struct JobRun {
  std::shared_ptr<ServiceCore> core;
  CollectorQueueSender queue;
  std::string job_id;
  std::shared_ptr<JobContext> context;
  std::shared_ptr<const JobClock> clock;
  std::shared_ptr<StartScope> scope;
  ArchiveLimits limits;
};

// Ends the job as failed or cancelled under the state lock; a broken lock
// skips it, and a failure to store is logged (code only).
void finish_job(ServiceCore& core, const std::string& job_id, std::string_view code, const BundleError& error) {
  auto state = core.state.lock(ErrorCategory::kOther);
  if (!state.ok()) return;
  auto finished = finish_bundle_job(**state, job_id, code, error.category == ErrorCategory::kInterrupted, error);
  if (!finished.ok()) log::warn(kLogTarget, "failed job state not stored", {{"code", finished.error().code}});
}

std::string_view job_failure_code(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kWouldBlock: return "collector_busy";
    case ErrorCategory::kTimedOut: return "deadline_exceeded";
    case ErrorCategory::kInterrupted: return "cancelled";
    default: return "generation_failed";
  }
}

std::string_view packaging_failure_code(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kPermissionDenied: return "permission_denied";
    case ErrorCategory::kWouldBlock: return "archive_busy";
    case ErrorCategory::kTimedOut: return "deadline_exceeded";
    case ErrorCategory::kStorageFull: return "disk_full";
    case ErrorCategory::kInterrupted: return "cancelled";
    default: return "generation_failed";
  }
}

// Runs `change` on the held state; a broken lock is "task_lock" (InvalidData).
template <typename Change>
auto with_state(ServiceCore& core, Change&& change) -> decltype(change(std::declval<CollectorState&>())) {
  auto state = core.state.lock(ErrorCategory::kInvalidData);
  if (!state.ok()) return std::move(state).error();
  return change(**state);
}

// The only moment publishing holds the state lock: the phase moves to
// publishing before the rename waits, so the snapshot says what it waits on.
BundleStatus report_publishing_progress(ServiceCore& core, std::string_view job_id) {
  return with_state(core, [&](CollectorState& state) {
    return record_job_progress(state, job_id, JobPhase::kPublishing, 0.98);
  });
}

BundleStatus move_candidate_into_place(const JobRun& run, int exports_fd, MonoTime mark) {
  const auto& hooks = run.core->hooks;
  const std::string candidate(kCandidateName);
  const std::string published(kPublishedArchiveName);
  for (std::size_t attempt = 0;; ++attempt) {
    auto remaining = job_time_remaining(*run.clock, kPublishBudgetSeconds);
    if (!remaining.ok()) return std::move(remaining).error();
    if (as_nanos(remaining.value()) == 0) return bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded");
    auto elapsed = publish_elapsed(*run.clock, mark);
    if (!elapsed.ok()) return std::move(elapsed).error();
    if (elapsed->seconds > kPublishAttemptSeconds) return bundle_error(ErrorCategory::kTimedOut, "publish_timeout");

    const int err = hooks.rename(run.context->work_folder_fd(), candidate.c_str(), exports_fd, published.c_str());
    if (err == 0) return {};
    // The stand-ins of a sharing or lock violation: the file is held elsewhere.
    if (err != EBUSY && err != EAGAIN) return os_error(err);
    if (attempt == kRenameBackoffMs.size()) return bundle_error(ErrorCategory::kWouldBlock, "archive_busy");

    auto now = publish_elapsed(*run.clock, mark);
    if (!now.ok()) return std::move(now).error();
    const std::uint64_t target = as_nanos(now.value()) + kRenameBackoffMs[attempt] * 1000000ull;
    if (target >= kPublishWindowSeconds * 1000000000ull) {
      return bundle_error(ErrorCategory::kTimedOut, "publish_timeout");
    }
    for (;;) {
      auto left = job_time_remaining(*run.clock, kPublishBudgetSeconds);
      if (!left.ok()) return std::move(left).error();
      auto waited = publish_elapsed(*run.clock, mark);
      if (!waited.ok()) return std::move(waited).error();
      if (as_nanos(waited.value()) >= target) break;
      const std::uint64_t wait = target - as_nanos(waited.value());
      if (wait >= as_nanos(left.value())) return bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded");
      hooks.sleep(std::chrono::nanoseconds(std::min<std::uint64_t>(wait, 25000000ull)));
    }
  }
}

BundleResult<std::uint64_t> publish_bundle_archive(const JobRun& run, const std::vector<EntryDigest>& digests) {
  const JobClock& clock = *run.clock;
  const ArchiveCheck check = [&clock] { return time_check(clock, kPublishBudgetSeconds); };
  VX_TRY(check());
  if (run.context.use_count() != 1) return bundle_error(ErrorCategory::kWouldBlock, "writer_open");

  auto candidate = internal::open_file_at(run.context->work_folder_fd(), std::string(kCandidateName), O_RDWR);
  if (!candidate.ok()) return std::move(candidate).error();
  const int fd = candidate->get();
  VX_TRY(internal::fsync_fd(fd));
  {
    auto archive = open_bounded_archive(fd, run.limits, run.context->archive_password(), check);
    if (!archive.ok()) return std::move(archive).error();
    VX_TRY(verify_archive_entries(archive.value(), digests, run.limits, check));
  }
  VX_TRY(check());
  auto bundle_id = read_manifest_bundle_id(fd, run.context->archive_password(), check);
  if (!bundle_id.ok()) return std::move(bundle_id).error();
  if (bundle_id.value() != run.context->bundle_id()) return invalid_data("bundle_id_mismatch");

  // A last whole read of the file before it is published.
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
  std::string block(kPublishReadBlock, '\0');
  for (;;) {
    VX_TRY(check());
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  candidate.value().reset();

  VX_TRY(report_publishing_progress(*run.core, run.job_id));
  auto mark = job_elapsed(clock);
  if (!mark.ok()) return std::move(mark).error();
  auto exports = internal::open_folder_at(run.context->root_fd(), std::string(kExportsFolderName));
  if (!exports.ok()) return std::move(exports).error();
  VX_TRY(move_candidate_into_place(run, exports->get(), mark.value()));
  return size;
}

BundleStatus package_bundle(const JobRun& run, BundleInput input) {
  ServiceCore& core = *run.core;
  const JobClock& clock = *run.clock;
  VX_TRY(time_check(clock, kCollectionBudgetSeconds));

  auto copy = with_state(core, [](CollectorState& state) -> BundleResult<Snapshot> { return state.snapshot; });
  if (!copy.ok()) return std::move(copy).error();
  const Snapshot& snapshot = copy.value();
  if (!snapshot.job || snapshot.job->job_id != run.job_id || snapshot.job->phase != JobPhase::kCollecting) {
    return invalid_data("stale_job");
  }

  VX_TRY(validate_bundle_input(snapshot.job->sources, input, run.limits));
  const auto now = core.hooks.wall_clock().time_since_epoch();
  if (now <= std::chrono::system_clock::duration::zero()) return invalid_data("invalid_wall_clock");
  const auto collected_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::string bundle_id = uuid_to_hyphenated_string(run.context->bundle_id());
  ArchiveResult prepared = prepare_archive_result(run.job_id, bundle_id, input.sessions, input.coverage, collected_at);
  VX_TRY(validate_archive_result(prepared));

  for (const auto& status : input.coverage) {
    VX_TRY(with_state(core, [&](CollectorState& state) { return record_source_state(state, run.job_id, status); }));
  }
  VX_TRY(with_state(core, [&](CollectorState& state) {
    return record_job_progress(state, run.job_id, JobPhase::kPackaging, 0.45);
  }));

  auto file = create_candidate_file(run.context);
  if (!file.ok()) return std::move(file).error();
  BundleArchiveWriter writer = open_archive_writer(std::move(file).value(), run.limits, run.context->archive_password());
  const ArchiveCheck check = [&clock] { return archive_writer_abort_check(clock); };
  VX_TRY(writer.add_entry_bytes("collection/status.json", write_sources_json(input.coverage), check));
  VX_TRY(writer.add_entry_bytes("summary.json", build_summary_json(prepared, snapshot.last_failure), check));
  if (!input.relations.empty()) {
    VX_TRY(writer.add_entry_bytes("relations.json", write_relations_json(input.relations), check));
  }
  const std::size_t count = input.entries.size();
  for (std::size_t i = 0; i < count; ++i) {
    DataEntry& entry = input.entries[i];
    VX_TRY(writer.add_entry_stream(entry.path, entry.source_id, std::move(entry.stream), check));
    const double progress = 0.45 + 0.3 * static_cast<double>(i + 1) / static_cast<double>(std::max<std::size_t>(count, 1));
    VX_TRY(with_state(core, [&](CollectorState& state) {
      return record_job_progress(state, run.job_id, JobPhase::kPackaging, progress);
    }));
  }

  Manifest manifest;
  manifest.bundle_id = bundle_id;
  manifest.job_id = run.job_id;
  manifest.identity = input.identity;
  manifest.collected_at = collected_at;
  manifest.sources = input.coverage;
  manifest.sessions = input.sessions;
  manifest.entries = manifest_entries(writer.digests());
  manifest.entry_metadata = collect_entry_metadata(input.entries);
  const std::string manifest_text = write_manifest_json(manifest);
  if (manifest_text.size() > kManifestLimit) return invalid_data("manifest_limit");
  VX_TRY(writer.add_entry_bytes("manifest.json", manifest_text, check));

  auto finished = finish_archive(std::move(writer), clock);
  if (!finished.ok()) return std::move(finished).error();
  finished->file.close();
  const std::vector<EntryDigest> digests = std::move(finished->digests);

  VX_TRY(with_state(core, [&](CollectorState& state) {
    return record_job_progress(state, run.job_id, JobPhase::kValidating, 0.8);
  }));
  auto size = publish_bundle_archive(run, digests);
  if (!size.ok()) return std::move(size).error();

  prepared.bytes = size.value();
  auto completed = with_state(core, [&](CollectorState& state) { return complete_bundle_job(state, prepared); });
  if (!completed.ok()) return std::move(completed).error();
  return {};
}

void run_bundle_job(JobRun& run) {
  ServiceCore& core = *run.core;
  auto fail = [&](const BundleError& error) {
    run.clock->cancel();
    finish_job(core, run.job_id, job_failure_code(error.category), error);
  };
  auto body = [&]() {
    if (auto checked = time_check(*run.clock, kCollectionBudgetSeconds); !checked.ok()) return fail(checked.error());
    bool expected = false;
    if (!core.collector_busy->compare_exchange_strong(expected, true)) {
      return fail(bundle_error(ErrorCategory::kWouldBlock, "collector_busy"));
    }
    auto [reply, receiver] = make_reply_channel();
    if (!run.queue.send(CollectorRequest{std::move(reply), run.clock, run.context})) {
      core.collector_busy->store(false);
      return fail(bundle_error(ErrorCategory::kWouldBlock, "collector_unavailable"));
    }
    std::optional<CollectorAnswer> answer;
    for (;;) {
      if (auto checked = time_check(*run.clock, kCollectionBudgetSeconds); !checked.ok()) return fail(checked.error());
      const auto waited = receiver.wait_until(std::chrono::steady_clock::now() + kReplyPoll, answer);
      if (waited == ReplyReceiver::Wait::kAnswer) break;
      if (waited == ReplyReceiver::Wait::kClosed) {
        return fail(bundle_error(ErrorCategory::kOther, "collector_unavailable"));
      }
    }
    if (!answer->ok()) return fail(answer->error());
    if (auto checked = time_check(*run.clock, kCollectionBudgetSeconds); !checked.ok()) return fail(checked.error());
    auto packaged = package_bundle(run, std::move(*answer).value());
    if (!packaged.ok()) {
      const BundleError& error = packaged.error();
      finish_job(core, run.job_id, packaging_failure_code(error.category), error);
    }
  };
  try {
    body();
  } catch (...) {
    // A fault has broken any lock it unwound through; the job still ends.
    fail(bundle_error(ErrorCategory::kOther, "job_panicked"));
  }

  if (run.scope) run.scope->close();
  if (auto active = core.active.lock(ErrorCategory::kOther); active.ok()) {
    std::optional<ActiveJob>& slot = **active;
    if (slot && slot->job_id == run.job_id) slot.reset();
  }
  run.context.reset();
}

void job_thread_ended(ServiceCore& core) {
  {
    std::lock_guard lock(core.running_mutex);
    --core.running;
  }
  core.running_changed.notify_all();
}

}  // namespace

BundleResult<std::shared_ptr<BundleCollectorService>> create_bundle_collector(BundleCollectorOptions options) {
  auto core = std::make_shared<ServiceCore>();
  core->hooks = with_system_defaults(std::move(options.hooks));
  auto root = BundleRoot::prepare(options.root);
  if (!root.ok()) return std::move(root).error();
  core->root = std::move(root).value();
  const auto folder = options.state_folder.empty() ? options.root : options.state_folder;
  auto loaded = read_task_state(folder, options.published, core->hooks.wall_clock);
  if (!loaded.ok()) return std::move(loaded).error();
  {
    auto state = core->state.lock(ErrorCategory::kOther);
    (*state)->snapshot = std::move(loaded).value();
    (*state)->folder = folder;
    (*state)->wall_clock = core->hooks.wall_clock;
    (*state)->sync_folder = core->hooks.sync_folder;
  }
  core->limits = options.limits;
  core->source_ids = std::move(options.source_ids);
  core->password = options.password ? std::move(options.password) : ArchivePassword::built_in();
  core->collector_queue = std::move(options.collector_queue);
  core->collector_busy = options.collector_busy ? std::move(options.collector_busy)
                                                : std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<BundleCollectorService>(std::move(core));
}

BundleResult<Snapshot> read_bundle_snapshot(BundleCollectorService& service) {
  auto state = service.core().state.lock(ErrorCategory::kOther);
  if (!state.ok()) return std::move(state).error();
  return (*state)->snapshot;
}

BundleResult<StartOutcome> start_bundle_job(BundleCollectorService& service, const std::shared_ptr<StartScope>& scope) {
  ServiceCore& core = service.core();
  bool started = false;
  // A scope that did not start a job can never start one.
  auto close_unused_scope = [&] {
    if (scope && !started) scope->close();
  };
  auto fail = [&](BundleError error) -> BundleResult<StartOutcome> {
    close_unused_scope();
    return error;
  };

  auto active = core.active.lock(ErrorCategory::kOther);
  if (!active.ok()) return fail(std::move(active).error());
  std::optional<ActiveJob>& slot = **active;
  if (slot) {
    auto snapshot = read_bundle_snapshot(service);
    if (!snapshot.ok()) return fail(std::move(snapshot).error());
    if (!snapshot->job || !is_finished(snapshot->job->phase)) {
      const bool own_scope = scope && slot->scope == scope;
      if (!own_scope) close_unused_scope();
      return StartOutcome{std::move(snapshot).value(), own_scope};
    }
    slot.reset();
  }
  if (core.collector_busy->load()) return fail(bundle_error(ErrorCategory::kWouldBlock, "collector_busy"));

  CancelFlag cancel_flag = make_cancel_flag();
  if (scope) {
    if (!scope->claim()) return fail(bundle_error(ErrorCategory::kInvalidInput, "stale_scope"));
    cancel_flag = scope->cancel_flag();
  }
  auto clock = JobClock::make(core.hooks.clock, cancel_flag);
  if (!clock.ok()) return fail(std::move(clock).error());
  if (auto checked = time_check(*clock.value(), kCollectionBudgetSeconds); !checked.ok()) return fail(checked.error());
  auto work_uuid = random_uuid_v4();
  if (!work_uuid.ok()) return fail(bundle_error(ErrorCategory::kOther, "random_failed"));
  auto context = prepare_job_context(*core.root, core.limits, work_uuid.value(), core.password, core.hooks.free_space);
  if (!context.ok()) return fail(std::move(context).error());
  if (auto checked = time_check(*clock.value(), kCollectionBudgetSeconds); !checked.ok()) return fail(checked.error());

  std::string job_id;
  {
    auto state = core.state.lock(ErrorCategory::kOther);
    if (!state.ok()) return fail(std::move(state).error());
    auto began = begin_bundle_job(**state, core.source_ids);
    if (!began.ok()) return fail(std::move(began).error());
    job_id = began->job_id;
  }
  slot = ActiveJob{job_id, scope, cancel_flag};

  {
    std::lock_guard lock(core.running_mutex);
    ++core.running;
  }
  auto run = std::make_shared<JobRun>(JobRun{service.shared_core(), core.collector_queue, job_id,
                                             std::move(context).value(), std::move(clock).value(), scope, core.limits});
  auto thread_started = core.hooks.start_thread([run] {
    auto core = run->core;
    run_bundle_job(*run);
    run->context.reset();
    run->core.reset();
    job_thread_ended(*core);
  });
  if (!thread_started.ok()) {
    job_thread_ended(core);
    slot.reset();
    run.reset();
    auto state = core.state.lock(ErrorCategory::kOther);
    if (!state.ok()) return fail(std::move(state).error());
    auto finished = finish_bundle_job(**state, job_id, "worker_unavailable", false, thread_started.error());
    if (!finished.ok()) log::warn(kLogTarget, "failed job state not stored", {{"code", finished.error().code}});
    return fail(thread_started.error());
  }
  started = true;
  { auto release = std::move(active).value(); }
  auto snapshot = read_bundle_snapshot(service);
  if (!snapshot.ok()) return std::move(snapshot).error();
  return StartOutcome{std::move(snapshot).value(), true};
}

BundleResult<Snapshot> cancel_bundle_job(BundleCollectorService& service, std::string_view job_id) {
  {
    auto active = service.core().active.lock(ErrorCategory::kOther);
    if (!active.ok()) return std::move(active).error();
    std::optional<ActiveJob>& slot = **active;
    if (!slot || slot->job_id != job_id) return bundle_error(ErrorCategory::kInvalidInput, "stale_job");
    slot->cancel_flag->store(true);
  }
  return read_bundle_snapshot(service);
}

BundleResult<Snapshot> acknowledge_bundle_completion(BundleCollectorService& service, std::string_view job_id,
                                                     std::string_view bundle_id) {
  auto state = service.core().state.lock(ErrorCategory::kOther);
  if (!state.ok()) return std::move(state).error();
  return acknowledge_completion(**state, job_id, bundle_id);
}

BundleResult<PublishedArchiveHold> check_archive_lease(BundleCollectorService& service, std::string_view bundle_id) {
  ServiceCore& core = service.core();
  return check_archive_lease(*core.root, core.password, bundle_id, core.hooks.lease_ticks);
}

const std::vector<std::string>& bundle_collector_source_ids(BundleCollectorService& service) {
  return service.core().source_ids;
}

bool wait_until_idle(BundleCollectorService& service, std::chrono::milliseconds timeout) {
  ServiceCore& core = service.core();
  std::unique_lock lock(core.running_mutex);
  return core.running_changed.wait_for(lock, timeout, [&] { return core.running == 0; });
}

}  // namespace vx::diagnostics::bundle
