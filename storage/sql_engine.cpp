/*
 * Runs database jobs on one worker thread while a second thread answers those whose deadline
 * passes in the queue. The worker takes jobs from the front and the watcher removes expired ones
 * from anywhere, both under the queue's mutex, so the thread that removes a job is the one that
 * answers it. A run job that wrote raises the revision and marks the installed subscriptions for a
 * rerun, which the worker does at most one per loop pass, between jobs. StorageWorker belongs to
 * the worker thread alone and has no lock; the queue and each subscription have their own.
 */
#include "storage/sql_engine.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "common/log.h"

namespace vx::storage {

namespace {

constexpr std::string_view kLogTarget = "sql_store";

StoreError expired_in_queue() { return store_error("TIMEOUT", "database operation expired in queue"); }

struct InstalledSubscription {
  std::shared_ptr<SqlSubscription> subscription;
  // Kept for the subscription's lifetime, since each refresh runs it again.
  Statement statement;
};

struct StorageWorker {
  explicit StorageWorker(StoreConfig config) : connection(std::move(config)) {}
  SqlConnection connection;
  std::map<std::uint64_t, InstalledSubscription> subscriptions;
  // Ids waiting for a rerun, each at most once. An id may outlast its subscription; refresh then
  // finds nothing and returns.
  std::deque<std::uint64_t> pending_refresh;
  // Counts run jobs that wrote, not statements: a batch of five inserts raises it by one.
  std::uint64_t revision = 0;
  // Cleared after an expired job, so the worker moves on to the next queued job before spending
  // time on another refresh.
  bool refresh_allowed = false;
};

bool callback_present(SqlSubscription& subscription) {
  std::lock_guard lock(subscription.mutex);
  return static_cast<bool>(subscription.callback);
}

void deliver(SqlSubscription& subscription, const SqlWatchEvent& event) {
  // Held while the callback runs, so a cancellation waits for a delivery in progress and none can
  // start after it.
  std::lock_guard lock(subscription.mutex);
  if (!subscription.callback) return;
  try {
    subscription.callback(event);
  } catch (...) {
    log::warn(kLogTarget, "a watch callback failed");
  }
}

void refresh(StorageWorker& worker, std::uint64_t id, SteadyTime deadline) {
  auto it = worker.subscriptions.find(id);
  if (it == worker.subscriptions.end()) return;
  std::shared_ptr<SqlSubscription> subscription = it->second.subscription;
  // Spares the query when the watch was cancelled; deliver checks again, as that can also happen
  // while the query runs.
  if (!callback_present(*subscription)) return;
  SqlWatchEvent event{StoreResult<std::vector<Row>>(std::vector<Row>{}), worker.revision};
  try {
    auto outcome = execute_job(worker.connection, {it->second.statement}, true, deadline);
    if (outcome.ok()) event.result = std::move(outcome.value().results.front().rows);
    else event.result = std::move(outcome).error();
  } catch (...) {
    // The exception may have left the flag set and the connection in an unknown state, so the flag
    // is cleared and the connection closed instead of being used on.
    worker.connection.hooks->internal_statement = false;
    close_connection(worker.connection);
    event.result = store_error("INTERNAL", "database worker panic");
  }
  event.revision = worker.revision;
  deliver(*subscription, event);
}

void handle_run(StorageWorker& worker, RunJob& job, SteadyTime deadline) {
  StoreResult<std::vector<StatementResult>> result(std::vector<StatementResult>{});
  try {
    auto outcome = execute_job(worker.connection, job.statements, job.read_only, deadline, job.rows);
    if (outcome.ok()) {
      if (outcome.value().wrote) {
        ++worker.revision;
        for (const auto& [id, installed] : worker.subscriptions) {
          // Three writes before a refresh gets its turn leave one entry per subscription, and the
          // single rerun reports the latest revision.
          if (std::find(worker.pending_refresh.begin(), worker.pending_refresh.end(), id) ==
              worker.pending_refresh.end()) {
            worker.pending_refresh.push_back(id);
          }
        }
      }
      result = std::move(outcome.value().results);
    } else {
      result = std::move(outcome).error();
    }
  } catch (...) {
    worker.connection.hooks->internal_statement = false;
    close_connection(worker.connection);
    result = store_error("INTERNAL", "database worker panic");
  }
  // Reached after success, error and exception alike, so a submitter with a completion gets its
  // answer in each case, before the refreshes its write caused.
  try {
    if (job.completion) job.completion(std::move(result));
  } catch (...) {
    log::warn(kLogTarget, "a job completion failed");
  }
  worker.refresh_allowed = true;
}

void handle_subscribe(StorageWorker& worker, SubscribeJob& job, SteadyTime deadline) {
  {
    std::unique_lock lock(job.subscription->mutex);
    // Cancelled while still queued: nothing is installed and nobody is told.
    if (!job.subscription->callback) {
      worker.refresh_allowed = false;
      return;
    }
    if (worker.subscriptions.size() >= kWorkerSubscriptionLimit) {
      SqlWatchEvent event{store_error("SUBSCRIPTION_LIMIT", "database subscription limit reached"), worker.revision};
      try {
        // Called directly because the mutex is already held here; deliver would lock it a second
        // time and block forever.
        job.subscription->callback(event);
      } catch (...) {
        log::warn(kLogTarget, "a watch callback failed");
      }
      worker.refresh_allowed = true;
      return;
    }
  }
  worker.subscriptions[job.subscription_id] = InstalledSubscription{job.subscription, std::move(job.statement)};
  // Delivers the first rows at once, without waiting for a write. The lock above must be released
  // by now, since refresh takes the same mutex.
  refresh(worker, job.subscription_id, deadline);
  worker.refresh_allowed = true;
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

Result<void, StoreError> enqueue_job(StoreQueue& queue, StoreJob job) {
  bool watch = false;
  {
    std::lock_guard lock(queue.mutex);
    // On either refusal the job is dropped without calling its completion or callback, so the
    // caller has to give the answer.
    if (queue.stopping) return store_error("UNAVAILABLE", "database worker stopped");
    if (queue.jobs.size() >= queue.capacity) return store_error("QUEUE_FULL", "database queue is full");
    queue.jobs.push_back(std::move(job));
    watch = !queue.worker_waiting;
  }
  queue.changed.notify_one();
  // Waking the watcher for a job the idle worker takes at once would cost
  // every command two more thread switches.
  if (watch) queue.deadlines_changed.notify_one();
  return {};
}

// A run job's completion gets the error, and a subscribe job gets one error event with revision 0
// and is never installed. An unsubscribe job has nobody to answer; the worker's purge drops its
// subscription.
void expire_job(StoreJob& job) {
  if (auto* run = std::get_if<RunJob>(&job.kind)) {
    if (run->completion) run->completion(expired_in_queue());
  } else if (auto* subscribe = std::get_if<SubscribeJob>(&job.kind)) {
    deliver(*subscribe->subscription, SqlWatchEvent{expired_in_queue(), 0});
  }
}

void run_storage_worker(StoreConfig config, std::shared_ptr<StoreQueue> queue) {
  name_this_thread("sqlite-storage");
  StorageWorker worker(std::move(config));
  const auto timeout = worker.connection.config.operation_timeout;
  for (;;) {
    // Subscriptions whose callback was taken out are gone for good.
    for (auto it = worker.subscriptions.begin(); it != worker.subscriptions.end();) {
      if (callback_present(*it->second.subscription)) ++it;
      else it = worker.subscriptions.erase(it);
    }
    if (worker.refresh_allowed && !worker.pending_refresh.empty()) {
      const std::uint64_t id = worker.pending_refresh.front();
      worker.pending_refresh.pop_front();
      // A refresh has no job deadline to inherit, so it gets a full timeout counted from now.
      refresh(worker, id, std::chrono::steady_clock::now() + timeout);
    }
    std::optional<StoreJob> job;
    bool more = false;
    {
      std::unique_lock lock(queue->mutex);
      // Due refreshes also keep the worker from sleeping. When stopping, it still works through
      // the remaining jobs and refreshes before the loop ends.
      while (queue->jobs.empty() && worker.pending_refresh.empty() && !queue->stopping) {
        queue->worker_waiting = true;
        queue->changed.wait(lock);
        queue->worker_waiting = false;
      }
      if (!queue->jobs.empty()) {
        job.emplace(std::move(queue->jobs.front()));
        queue->jobs.pop_front();
        more = !queue->jobs.empty();
      }
    }
    // Jobs queued while the worker was waking were not shown to the watcher.
    if (more) queue->deadlines_changed.notify_one();
    if (!job) {
      if (worker.pending_refresh.empty()) break;  // stopping, nothing left
      worker.refresh_allowed = true;
      continue;
    }
    // The watcher may not have reached this job yet, so the deadline is checked here too, with the
    // same rule: a deadline equal to now has passed.
    if (job->deadline <= std::chrono::steady_clock::now()) {
      try {
        expire_job(*job);
      } catch (...) {
        log::warn(kLogTarget, "expiring a job failed");
      }
      worker.refresh_allowed = false;
      continue;
    }
    if (auto* run = std::get_if<RunJob>(&job->kind)) {
      handle_run(worker, *run, job->deadline);
    } else if (auto* subscribe = std::get_if<SubscribeJob>(&job->kind)) {
      handle_subscribe(worker, *subscribe, job->deadline);
    } else if (auto* unsubscribe = std::get_if<UnsubscribeJob>(&job->kind)) {
      worker.subscriptions.erase(unsubscribe->subscription_id);
      worker.refresh_allowed = true;
    }
  }
  close_connection(worker.connection);
}

void run_deadline_watcher(std::shared_ptr<StoreQueue> queue) {
  name_this_thread("sqlite-deadlines");
  std::unique_lock lock(queue->mutex);
  for (;;) {
    // Jobs still queued are left to the worker, which drains them and checks their deadlines
    // itself.
    if (queue->stopping) return;
    const SteadyTime now = std::chrono::steady_clock::now();
    std::vector<StoreJob> expired;
    std::optional<SteadyTime> earliest;
    bool any_expired = false;
    for (const auto& job : queue->jobs) {
      if (job.deadline <= now) {
        any_expired = true;
      } else if (!earliest || job.deadline < *earliest) {
        earliest = job.deadline;
      }
    }
    // The queue is rebuilt only when the first pass found an expired job; the kept jobs stay in
    // order.
    if (any_expired) {
      std::deque<StoreJob> kept;
      for (auto& job : queue->jobs) {
        if (job.deadline <= now) expired.push_back(std::move(job));
        else kept.push_back(std::move(job));
      }
      queue->jobs = std::move(kept);
    }
    if (!expired.empty()) {
      // Answers run callers' code, which may queue new jobs, so the lock is released meanwhile.
      lock.unlock();
      for (auto& job : expired) {
        try {
          expire_job(job);
        } catch (...) {
          log::warn(kLogTarget, "expiring a job failed");
        }
      }
      // Emptied before locking again, because destroying the jobs can release callers' contexts.
      expired.clear();
      lock.lock();
      // Time has passed and the queue may have changed, so the earliest deadline is worked out
      // afresh.
      continue;
    }
    if (earliest) {
      // Rounded up to whole milliseconds so the wake-up is never early.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now);
      queue->deadlines_changed.wait_for(lock, wait);
    } else {
      queue->deadlines_changed.wait(lock);
    }
  }
}

void StoreThreads::stop_store_threads() {
  {
    // Set under the lock, so a thread between testing the flag and starting to wait cannot miss
    // the wake-up.
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  queue_->deadlines_changed.notify_all();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    // Taking the threads out lets the joins run without the mutex and makes a second call, such as
    // the destructor's, find none.
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    // The last handle can be released on a store thread itself, which cannot join itself;
    // detached, it runs to its end on its own reference to the queue.
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else if (thread.joinable()) thread.join();
  }
}

StoreResult<StoreHandle> start_store(StoreConfig config, std::string_view fail_thread_start) {
  auto queue = std::make_shared<StoreQueue>();
  auto threads = std::make_shared<StoreThreads>(queue);
  if (fail_thread_start == "sqlite-deadlines" || !threads->start(run_deadline_watcher, queue)) {
    return store_error("UNAVAILABLE", "database deadline worker unavailable");
  }
  // Read before the config is moved into the worker thread.
  const auto timeout = config.operation_timeout;
  if (fail_thread_start == "sqlite-storage" || !threads->start(run_storage_worker, std::move(config), queue)) {
    // The watcher is already running and has to be ended and joined before the error is returned.
    threads->stop_store_threads();
    return store_error("UNAVAILABLE", "database worker unavailable");
  }
  return StoreHandle{std::move(threads), std::move(queue), timeout};
}

}  // namespace vx::storage
