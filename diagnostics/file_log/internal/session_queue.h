#pragma once
// The queue between a session's producers and its writer thread.
//
// Lines go through a bounded lock-free ring: a producer reserves a place in
// the line and byte budgets with atomic counters (refused: the queue is full),
// claims the next position and publishes its record; the single writer takes
// positions in order. Producers never wait and never meet a lock, so a line is
// lost only to a full or closed queue.
//
// Control entries (requests and the legacy root) wait under the control
// lock. A request remembers how many line positions were claimed before it,
// so the writer answers it after exactly those lines; the legacy root goes
// ahead of every other entry, lines included.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/file_log/session_log.h"

namespace vx::diagnostics::file_log::internal {

struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<LogResult<SessionAnswer>> answer;
  bool abandoned = false;
  bool sender_gone = false;
};

// The writer's end of a one-shot reply; dropped unanswered, it tells the
// requester that the writer is gone.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender();
  bool abandoned() const;
  void send(LogResult<SessionAnswer> answer);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct ControlEntry {
  enum class Type { kRequest, kBindLegacyRoot };
  Type type = Type::kRequest;
  SessionRequestKind kind = SessionRequestKind::kFlush;
  std::uint64_t argument = 0;
  std::optional<ReplySender> reply;
  std::filesystem::path legacy_root;
  std::uint64_t line_ticket = 0;  // requests: line positions claimed before this entry
};

// The writer's own counters, copied out after every step for status readers.
struct WriterCounters {
  std::uint64_t write_errors = 0;
  std::uint64_t truncated_legacy_files = 0;
  std::uint64_t truncated_events = 0;
};

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

class SessionWriterQueue {
 public:
  explicit SessionWriterQueue(std::uint64_t byte_budget);

  // ---- Producers ----
  bool submit(std::string_view line);
  void count_dropped(std::uint64_t lines) { dropped_.fetch_add(lines, std::memory_order_relaxed); }
  void count_producer_truncated() { producer_truncated_.fetch_add(1, std::memory_order_relaxed); }
  void count_flush_timeout() { flush_timeouts_.fetch_add(1, std::memory_order_relaxed); }

  // ---- Controls (under control_mutex) ----
  std::mutex control_mutex;
  std::condition_variable wake;
  std::deque<ControlEntry> controls;
  std::size_t pending_controls = 0;  // queued or being handled
  // Line positions claimed so far (the ticket of a new control entry).
  std::uint64_t claimed() const { return tail_.load(std::memory_order_acquire); }

  // Sets the stop flag and wakes the writer (the last link calls it).
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // ---- The writer ----
  std::uint64_t taken() const { return head_; }
  // The record at the next position (waiting for its producer to publish it).
  std::string take_next();
  // After a write step of `lines` records of `bytes` bytes.
  void settle(std::uint64_t lines, std::uint64_t bytes);
  std::uint64_t queued_lines() const { return queued_lines_.load(); }
  // The monotonic time of the oldest line queued since the last take_all.
  std::optional<std::chrono::steady_clock::time_point> oldest_line() const;
  void clear_oldest_line() { oldest_ns_.store(0, std::memory_order_relaxed); }

  void publish_counters(const WriterCounters& counters);
  FileLogStatistics statistics() const;

 private:
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::string record;
  };

  // The counters that producers and the writer change each sit on their own
  // cache line, so one's writes do not slow the others' reads.
  const std::uint64_t byte_budget_;
  std::array<Slot, kQueueLineLimit> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::uint64_t head_ = 0;  // the writer's alone
  alignas(64) std::atomic<std::uint64_t> queued_lines_{0};
  alignas(64) std::atomic<std::uint64_t> queued_bytes_{0};
  alignas(64) std::atomic<std::int64_t> oldest_ns_{0};  // 0: none
  alignas(64) std::atomic<bool> closed_{false};

  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> flush_timeouts_{0};
  std::atomic<std::uint64_t> producer_truncated_{0};

  mutable std::mutex snapshot_mutex_;
  WriterCounters snapshot_;
};

}  // namespace vx::diagnostics::file_log::internal
