#pragma once
// The encrypted SQL store's engine: one bounded job queue served by the
// storage worker ("sqlite-storage", the only connection) and the deadline
// watcher ("sqlite-deadlines", answers jobs whose deadline passes in the queue).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "storage/sql_connection.h"
#include "storage/sql_records.h"

namespace vx::storage {

inline constexpr std::size_t kStoreQueueCapacity = 256;
inline constexpr std::size_t kWorkerSubscriptionLimit = 256;

struct SqlWatchEvent {
  StoreResult<std::vector<Row>> result;
  std::uint64_t revision = 0;
};

// Shared by the watch registry and the worker; taking the callback out under
// the mutex is the cancellation, so no delivery starts after it.
struct SqlSubscription {
  std::mutex mutex;
  std::function<void(const SqlWatchEvent&)> callback;
};

using RunCompletion = std::function<void(StoreResult<std::vector<StatementResult>>)>;

struct RunJob {
  std::vector<Statement> statements;
  bool read_only = false;
  RunCompletion completion;
  RowForm rows = RowForm::kRecords;
};
struct SubscribeJob {
  Statement statement;
  std::uint64_t subscription_id = 0;
  std::shared_ptr<SqlSubscription> subscription;
};
struct UnsubscribeJob {
  std::uint64_t subscription_id = 0;
};

struct StoreJob {
  SteadyTime deadline{};
  std::variant<RunJob, SubscribeJob, UnsubscribeJob> kind;
};

struct StoreQueue {
  explicit StoreQueue(std::size_t capacity_in = kStoreQueueCapacity) : capacity(capacity_in) {}
  std::mutex mutex;
  std::condition_variable changed;            // the worker's
  std::condition_variable deadlines_changed;  // the deadline watcher's
  std::deque<StoreJob> jobs;
  const std::size_t capacity;
  bool stopping = false;
  // The worker waits for a job: one queued now is taken at once, and the
  // deadline watcher need not hear of it.
  bool worker_waiting = false;
};

Result<void, StoreError> enqueue_job(StoreQueue& queue, StoreJob job);
void expire_job(StoreJob& job);
void run_storage_worker(StoreConfig config, std::shared_ptr<StoreQueue> queue);
void run_deadline_watcher(std::shared_ptr<StoreQueue> queue);

// Owns the queue and both threads; the last handle's release stops them.
class StoreThreads {
 public:
  explicit StoreThreads(std::shared_ptr<StoreQueue> queue) : queue_(std::move(queue)) {}
  ~StoreThreads() { stop_store_threads(); }
  StoreThreads(const StoreThreads&) = delete;
  StoreThreads& operator=(const StoreThreads&) = delete;

  // Starts a thread running `body(args...)` and records it; false when no
  // thread can be had (the system refuses one, or memory for it runs out).
  // Its place is made before it starts, so a thread that runs is always
  // recorded and ends with the store.
  template <typename Body, typename... Args>
  bool start(Body&& body, Args&&... args) noexcept;
  // The queue drains, then both threads end and are joined (a thread never
  // waits for itself).
  void stop_store_threads();

 private:
  std::shared_ptr<StoreQueue> queue_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

template <typename Body, typename... Args>
bool StoreThreads::start(Body&& body, Args&&... args) noexcept {
  try {
    std::lock_guard lock(mutex_);
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(std::forward<Body>(body), std::forward<Args>(args)...);
    return true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return false;
}

struct StoreHandle {
  std::shared_ptr<StoreThreads> threads;
  std::shared_ptr<StoreQueue> queue;
  std::chrono::steady_clock::duration operation_timeout{};
};

// Starts a store's queue and its two threads. `fail_thread_start` (tests)
// makes the named thread's start fail.
StoreResult<StoreHandle> start_store(StoreConfig config, std::string_view fail_thread_start = {});

}  // namespace vx::storage
