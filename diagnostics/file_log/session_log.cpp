/*
 * Carries log lines from many threads to one detached writer thread. A line reserves room in the
 * queue's line and byte counts, claims a ring position and is published through that slot's
 * sequence number; the consuming side takes it and later settles the reservation. Requests such as
 * a flush travel apart from the lines, in a control list under control_mutex, and are answered
 * through a reply slot on which the requester waits. Configuring opens one session, binds it for
 * the process and then points the logger at it. The queue closes when the last link to it goes.
 */
#include "diagnostics/file_log/session_log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/utf8.h"
#include "diagnostics/early_startup.h"
#include "diagnostics/same_path.h"
#include "diagnostics/file_log/internal/session_queue.h"
#include "diagnostics/file_log/logger.h"
#include "diagnostics/file_log/plain_log.h"
#include "diagnostics/file_log/session_writer.h"
#include "platform/thread_name.h"

namespace vx::diagnostics::file_log {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Records ----

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  // In "a" followed by a three-byte character, a limit of 2 falls on a continuation byte, so the
  // cut moves back to 1 and only "a" is kept.
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // Back to the first byte of the character that the limit falls in.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string make_session_record(std::string_view line, bool& truncated) {
  const bool has_lf = !line.empty() && line.back() == '\n';
  // The line feed still to be added counts as well: a line of exactly kMaxRecordBytes passes if it
  // ends in one and is truncated if it does not.
  truncated = line.size() + (has_lf ? 0 : 1) > kMaxRecordBytes;
  std::string record;
  if (truncated) {
    const std::size_t kept = utf8_cut(line, kRecordCutBytes);
    record.reserve(kept + kTruncatedSuffix.size());
    record.append(line.substr(0, kept));
    record.append(kTruncatedSuffix);
    return record;
  }
  record.reserve(line.size() + 1);
  record.append(line);
  if (!has_lf) record.push_back('\n');
  return record;
}

namespace internal {

// ---- Replies ----

ReplySender::~ReplySender() {
  // Without a slot there is nobody to wake.
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    // A sender that goes without answering must say so, or a requester with no deadline would wait
    // for good. After an answer the flag stays off.
    if (!slot_->answer) slot_->sender_gone = true;
  }
  slot_->changed.notify_all();
}

bool ReplySender::abandoned() const {
  // The flag is written by the requester's thread under the same mutex.
  std::lock_guard lock(slot_->mutex);
  return slot_->abandoned;
}

void ReplySender::send(LogResult<SessionAnswer> answer) {
  {
    std::lock_guard lock(slot_->mutex);
    // A requester that stopped waiting never reads it.
    if (!slot_->abandoned) slot_->answer = std::move(answer);
  }
  slot_->changed.notify_all();
}

// ---- The queue ----

SessionWriterQueue::SessionWriterQueue(std::uint64_t byte_budget) : byte_budget_(byte_budget) {
  // A slot's sequence says whose turn it is: equal to a position means free for that position,
  // position plus one means filled. In a ring of four, slot 1 starts at 1, becomes 2 when filled
  // and 5 when taken, ready for position 5.
  for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool SessionWriterQueue::submit(std::string_view line) {
  auto refuse = [&] {
    count_dropped(1);
    return false;
  };
  if (closed()) return refuse();
  const bool has_lf = !line.empty() && line.back() == '\n';
  // A longer line will be truncated, so it never reserves more than the maximum.
  const std::uint64_t size = std::min<std::uint64_t>(line.size() + (has_lf ? 0 : 1), kMaxRecordBytes);
  // fetch_add returns the count before this line, so with a limit of 3 the old values 0, 1 and 2
  // pass and the fourth line is refused and takes its reservation back.
  if (queued_lines_.fetch_add(1) >= kQueueLineLimit) {
    queued_lines_.fetch_sub(1);
    return refuse();
  }
  auto release_reservation = [&] {
    queued_bytes_.fetch_sub(size);
    queued_lines_.fetch_sub(1);
  };
  // Adding first and checking after means that two producers cannot both claim the last free
  // bytes.
  if (queued_bytes_.fetch_add(size) + size > byte_budget_) {
    release_reservation();
    return refuse();
  }
  // The writer leaves only once no reservation is outstanding, so a line
  // reserved before the close is still written.
  if (closed()) {
    release_reservation();
    return refuse();
  }
  std::string record;
  bool truncated = false;
  try {
    // Building the record may throw for lack of memory, so it comes before a position is claimed.
    // A claimed position that is never published would leave take_next waiting on it for good.
    record = make_session_record(line, truncated);
  } catch (...) {
    release_reservation();
    throw;
  }
  if (truncated) count_producer_truncated();

  const std::uint64_t position = tail_.fetch_add(1, std::memory_order_acq_rel);
  Slot& slot = slots_[position % slots_.size()];
  // The reservations bound the positions in flight by the ring's size, so the
  // slot is free; the wait only covers the writer's release becoming visible.
  while (slot.sequence.load(std::memory_order_acquire) != position) std::this_thread::yield();
  slot.record = std::move(record);
  // The release store publishes the record written just above; take_next's acquire load sees both
  // or neither. The reservation stays until settle.
  slot.sequence.store(position + 1, std::memory_order_release);

  // Only the first line after a take sets the time (a plain load first keeps
  // the cache line shared between producers).
  if (oldest_ns_.load(std::memory_order_relaxed) == 0) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    std::int64_t none = 0;
    // Zero stands for no waiting line, hence the floor of 1. If another producer sets the time
    // first, the exchange fails and the earlier setting stays.
    oldest_ns_.compare_exchange_strong(none, std::max<std::int64_t>(1, std::chrono::nanoseconds(now).count()),
                                       std::memory_order_relaxed);
  }
  return true;
}

void SessionWriterQueue::close() {
  {
    std::lock_guard lock(control_mutex);
    // Set under control_mutex so that a thread which checks closed under that mutex and then waits
    // on wake cannot miss the notification. A request holding the mutex is queued wholly before
    // the close.
    closed_.store(true, std::memory_order_seq_cst);
  }
  wake.notify_all();
}

std::string SessionWriterQueue::take_next() {
  // For one consumer only, as head_ is read and advanced in separate steps. It spins until the
  // next position is published, so it should be called only when a line has been claimed.
  Slot& slot = slots_[head_ % slots_.size()];
  while (slot.sequence.load(std::memory_order_acquire) != head_ + 1) std::this_thread::yield();
  std::string record = std::move(slot.record);
  // Gives the slot a fresh string before the release store hands it to the producer of the next
  // round.
  slot.record = std::string();
  slot.sequence.store(head_ + slots_.size(), std::memory_order_release);
  ++head_;
  return record;
}

void SessionWriterQueue::settle(std::uint64_t lines, std::uint64_t bytes) {
  // Gives back what submit reserved, so bytes must be the sum of the sizes counted there. Settling
  // lines before they are taken would break the bound that keeps a producer's slot free.
  queued_bytes_.fetch_sub(bytes);
  queued_lines_.fetch_sub(lines);
}

std::optional<std::chrono::steady_clock::time_point> SessionWriterQueue::oldest_line() const {
  const auto ns = oldest_ns_.load(std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

void SessionWriterQueue::publish_counters(const WriterCounters& counters) {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = counters;
}

FileLogStatistics SessionWriterQueue::statistics() const {
  FileLogStatistics out;
  WriterCounters writer;
  {
    // The writer's counters are copied as one set, while the atomics below are read one after
    // another, so the figures may belong to slightly different moments under load.
    std::lock_guard lock(snapshot_mutex_);
    writer = snapshot_;
  }
  out.queued_events = queued_lines_.load();
  out.queued_bytes = queued_bytes_.load();
  out.dropped_events = dropped_.load();
  out.flush_timeouts = flush_timeouts_.load();
  out.write_errors = writer.write_errors;
  out.truncated_legacy_files = writer.truncated_legacy_files;
  // Lines are cut in two places, by producers and by the writer, and each side keeps its own
  // count.
  out.truncated_events = saturating_add(writer.truncated_events, producer_truncated_.load());
  return out;
}

}  // namespace internal

// ---- Links and handles ----

SessionWriterLink::SessionWriterLink(std::shared_ptr<internal::SessionWriterQueue> queue) : queue_(std::move(queue)) {}

// Handles share the link, so this runs when the last of them goes. The writer thread holds its own
// pointer to the queue, which therefore outlives the link.
SessionWriterLink::~SessionWriterLink() { queue_->close(); }

namespace {

LogError request_timeout() { return log_error(LogErrorKind::kTimedOut, "session_request_timeout"); }
LogError controls_full() { return log_error(LogErrorKind::kWouldBlock, "session_controls_full"); }
LogError worker_stopped() { return log_error(LogErrorKind::kBrokenPipe, "session_worker_stopped"); }

}  // namespace

LogStatus bind_legacy_root(SessionWriterLink& link, const fs::path& root) {
  // Locked before control_mutex and held to the end, so two callers cannot both find the root
  // unset and queue it twice.
  std::lock_guard legacy(link.legacy_mutex_);
  if (link.legacy_root_) {
    // Binding the same root again is a success and queues nothing.
    if (same_path_by_components(*link.legacy_root_, root)) return {};
    return log_error(LogErrorKind::kAlreadyExists, "legacy_root_conflict");
  }
  auto& queue = *link.queue_;
  {
    std::lock_guard lock(queue.control_mutex);
    if (queue.closed()) return worker_stopped();
    if (queue.pending_controls >= kControlLimit) return controls_full();
    internal::ControlEntry entry;
    entry.type = internal::ControlEntry::Type::kBindLegacyRoot;
    entry.legacy_root = root;
    // Ahead of every other entry, the records queued before it included: the
    // root's earlier-layout files are capped before the session writes more.
    queue.controls.push_front(std::move(entry));
    ++queue.pending_controls;
    // Remembered only once the entry is queued, so a call refused because the controls are full
    // can be tried again. Success means queued, not carried out: the entry has no reply.
    link.legacy_root_ = root;
  }
  queue.wake.notify_all();
  return {};
}

// ---- Opening ----

LogResult<FileLogHandle> open_file_log_session(const fs::path& root, std::string_view session_id, bool small_queue) {
  if (!root.is_absolute() || !is_session_id(session_id)) {
    return log_error(LogErrorKind::kInvalidInput, "invalid_session_path");
  }
  const fs::path sessions = root / "sessions";
  const fs::path folder = sessions / std::string(session_id);
  // Each level is checked before anything is created, so a link at the root, the sessions folder
  // or the session's own folder ends the opening.
  for (const auto& path : {root, sessions, folder}) {
    if (auto st = refuse_link(path); !st.ok()) return st.error();
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return os_log_error(ec.value());

  SessionLogWriter writer;
  writer.session_id = std::string(session_id);
  writer.sessions_folder = sessions;
  writer.active_segment = folder / std::string(kActiveSegmentName);
  // Pruning, migrating and the first open run on the caller's thread, so their failures are
  // returned here and no thread is started.
  if (auto st = prune_session_logs(writer); !st.ok()) return st.error();
  if (auto st = migrate_legacy_log(writer); !st.ok()) return st.error();
  {
    auto first = open_active_segment(writer);
    if (!first.ok()) return std::move(first).error();
  }

  auto queue = std::make_shared<internal::SessionWriterQueue>(small_queue ? kSmallQueueByteBudget : kQueueByteBudget);
  // Makes the counts left by the steps above readable before the writer thread runs.
  queue->publish_counters(writer.counters);
  // Copied now because the writer is moved into the thread below.
  const fs::path active = writer.active_segment;
  try {
    // The thread owns the writer and a second pointer to the queue. It is detached, so nothing
    // joins it; closing the queue is the signal for it to end.
    std::thread([writer = std::move(writer), queue]() mutable {
      platform::name_current_thread(kWriterThreadName);
      session_log_write(std::move(writer), std::move(queue));
    }).detach();
  } catch (const std::system_error& error) {
    return os_log_error(error.code().value());
  }
  FileLogHandle handle;
  handle.link = std::make_shared<SessionWriterLink>(std::move(queue));
  handle.state = std::make_shared<FileLogState>(active, kSegmentLimitBytes, 2);
  return handle;
}

// ---- Producers ----

bool file_log_submit_line(const SessionWriterLink& link, std::string_view line) { return link.queue().submit(line); }

void append_session_log_lines(const SessionWriterLink& link, std::span<const std::string_view> lines) {
  const std::size_t taken = std::min(lines.size(), kQueueLineLimit);
  for (std::size_t i = 0; i < taken; ++i) (void)file_log_submit_line(link, lines[i]);
  // Lines past the queue's limit are counted as dropped without being tried. Refused ones among
  // the first are counted by submit, so no loss goes uncounted.
  if (lines.size() > taken) count_dropped_lines(link, lines.size() - taken);
}

void count_dropped_lines(const SessionWriterLink& link, std::uint64_t lines) { link.queue().count_dropped(lines); }

// ---- Requests ----

LogResult<SessionAnswer> file_log_session_request(const SessionWriterLink& link, SessionRequestKind kind,
                                                  std::uint64_t argument, std::chrono::nanoseconds timeout) {
  // Returns without queueing anything, and without adding to the flush timeouts.
  if (timeout <= std::chrono::nanoseconds::zero()) return request_timeout();
  auto& queue = link.queue();
  const auto start = std::chrono::steady_clock::now();
  // Adding a very large timeout to the present time would overflow, so such a timeout is treated
  // as no deadline.
  const bool bounded = timeout < std::chrono::steady_clock::time_point::max() - start;
  const auto deadline = bounded ? start + timeout : std::chrono::steady_clock::time_point::max();
  auto time_out = [&]() -> LogError {
    if (kind == SessionRequestKind::kFlush) queue.count_flush_timeout();
    return request_timeout();
  };

  std::unique_lock lock(queue.control_mutex, std::defer_lock);
  // A plain lock could block past the deadline, so the mutex is polled: with 5 ms left it sleeps 1
  // ms, with 0.4 ms left only 0.4 ms.
  while (!lock.try_lock()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return time_out();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 1ms));
  }
  if (queue.closed()) return worker_stopped();
  if (queue.pending_controls >= kControlLimit) return controls_full();
  auto slot = std::make_shared<internal::ReplySlot>();
  internal::ControlEntry entry;
  entry.kind = kind;
  entry.argument = argument;
  entry.reply.emplace(slot);
  // Read while queueing, so the ticket reflects this moment and not the later one when the entry
  // is handled.
  entry.line_ticket = queue.claimed();
  queue.controls.push_back(std::move(entry));
  ++queue.pending_controls;
  // Released before the wait below, since others need this mutex to reach the controls.
  lock.unlock();
  queue.wake.notify_all();

  std::unique_lock wait(slot->mutex);
  auto ready = [&] { return slot->answer.has_value() || slot->sender_gone; };
  if (bounded) {
    slot->changed.wait_until(wait, deadline, ready);
  } else {
    slot->changed.wait(wait, ready);
  }
  // Checked before the timeout, so an answer that arrives right at the deadline is still returned.
  if (slot->answer) return std::move(*slot->answer);
  if (slot->sender_gone) return worker_stopped();
  // Set under the slot's mutex, so send either stored its answer before this or stores none. The
  // entry itself stays in the control list.
  slot->abandoned = true;
  return time_out();
}

LogStatus file_log_flush(const SessionWriterLink* link, FileLogState& state, std::chrono::nanoseconds timeout) {
  // The plain flush writes on the calling thread and does not use the timeout.
  if (link == nullptr) return flush_plain_log(state);
  auto answer = file_log_session_request(*link, SessionRequestKind::kFlush, 0, timeout);
  if (!answer.ok()) return std::move(answer).error();
  return {};
}

std::optional<FileLogStatistics> file_log_statistics(const FileLogHandle& handle) {
  if (!handle.link) return std::nullopt;
  return handle.link->queue().statistics();
}

// ---- The binding ----

namespace {

struct BoundSession {
  fs::path root;
  std::string session_id;
  FileLogHandle handle;
};

constexpr auto kExitFlushLimit = 2s;

struct Binding {
  std::mutex mutex;
  // Set once and never reset, so its handle keeps the link alive and the queue open until the
  // process ends.
  std::optional<BoundSession> bound;
};

Binding& binding() {
  // Leaked: the writer keeps running while the process ends.
  static auto* instance = new Binding();
  return *instance;
}

// Lines still queued when the process ends normally are written first.
void flush_bound_session_at_exit() {
  auto handle = file_log_current_handle();
  if (handle && handle->link) (void)file_log_flush(handle->link.get(), *handle->state, kExitFlushLimit);
}

}  // namespace

LogStatus configure_file_log_session(const char* root, const char* session_id, std::uint32_t level) {
  // Comes first because building a string_view from a null pointer is undefined.
  if (root == nullptr || session_id == nullptr) {
    return log_error(LogErrorKind::kInvalidInput, "null_session_configuration");
  }
  const std::string_view root_text(root);
  const std::string_view id_text(session_id);
  if (!is_valid_utf8(root_text)) return log_error(LogErrorKind::kInvalidInput, "invalid_session_root_utf8");
  if (!is_valid_utf8(id_text)) return log_error(LogErrorKind::kInvalidInput, "invalid_session_id_utf8");
  if (level > 5) return log_error(LogErrorKind::kInvalidInput, "invalid_log_level");
  const fs::path root_path{std::string(root_text)};

  FileLogHandle handle;
  {
    auto& b = binding();
    // Held through the opening, so two threads cannot both open a session. Threads that call
    // file_log_current_handle wait meanwhile.
    std::lock_guard lock(b.mutex);
    if (b.bound) {
      // A repeated call with the same root and id succeeds without opening anything, and the level
      // of the first call stays in force.
      if (same_path_by_components(b.bound->root, root_path) && b.bound->session_id == id_text) return {};
      return log_error(LogErrorKind::kAlreadyExists, "session_already_bound");
    }
    auto opened = open_file_log_session(root_path, id_text);
    if (!opened.ok()) return std::move(opened).error();
    handle = *opened;
    b.bound = BoundSession{root_path, std::string(id_text), std::move(opened).value()};
  }
  // Only the call that sets the binding gets this far, so the handler is registered once.
  std::atexit(flush_bound_session_at_exit);
  route_logger(std::move(handle), level);
  return {};
}

std::optional<FileLogHandle> file_log_try_current() {
  auto& b = binding();
  std::unique_lock lock(b.mutex, std::try_to_lock);
  // Does not wait when another thread holds the lock, for example during an opening; the caller
  // then gets the same empty result as with no session.
  if (!lock.owns_lock() || !b.bound) return std::nullopt;
  return b.bound->handle;
}

std::optional<FileLogHandle> file_log_current_handle() {
  auto& b = binding();
  std::lock_guard lock(b.mutex);
  if (!b.bound) return std::nullopt;
  return b.bound->handle;
}

LogStatus check_log_session_writer(const fs::path& legacy_root) {
  auto handle = file_log_current_handle();
  if (!handle) return log_error(LogErrorKind::kNotFound, "session_not_initialized");
  if (!handle->link) return log_error(LogErrorKind::kUnsupported, "not_a_session_writer");
  bool parent_step = false;
  // Only a whole component counts: "/a/../b" is refused, while "/a/b.." passes.
  for (const auto& component : legacy_root) parent_step = parent_step || component == "..";
  if (legacy_root.native().size() > 4096 || !legacy_root.is_absolute() || parent_step) {
    return log_error(LogErrorKind::kInvalidInput, "invalid_legacy_root");
  }
  return bind_legacy_root(*handle->link, legacy_root);
}

// ---- The early start-up records ----

namespace {

class EarlySessionAdapter final : public EarlySessionLog {
 public:
  // Holding the link keeps the queue open for as long as the adapter lives.
  explicit EarlySessionAdapter(std::shared_ptr<SessionWriterLink> link) : link_(std::move(link)) {}
  bool try_submit_line(const std::string& line) override { return file_log_submit_line(*link_, line); }
  bool flush(std::chrono::milliseconds budget) override {
    // A timeout, a full control list and a stopped writer all come out as false.
    return file_log_session_request(*link_, SessionRequestKind::kFlush, 0, budget).ok();
  }

 private:
  std::shared_ptr<SessionWriterLink> link_;
};

}  // namespace

void install_session_log_binder() {
  SessionLogBinder binder;
  binder.bind = [](const std::string& root, const std::string& app_session_id) -> std::int32_t {
    // Level 3 is info. The reason for a failure is not passed on, only -1.
    return configure_file_log_session(root.c_str(), app_session_id.c_str(), 3).ok() ? 0 : -1;
  };
  binder.current = []() -> std::shared_ptr<EarlySessionLog> {
    auto handle = file_log_try_current();
    // Null may also mean that the binding was locked at this moment, so a later call can succeed.
    if (!handle || !handle->link) return nullptr;
    return std::make_shared<EarlySessionAdapter>(handle->link);
  };
  set_session_log_binder(std::move(binder));
}

}  // namespace vx::diagnostics::file_log
