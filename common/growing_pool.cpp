/*
 * Runs submitted jobs on detached threads that share one queue, with mutex_ guarding the queue and
 * both thread counts. submit queues a job, first starting a thread when the idle ones are spoken
 * for, and work is the loop such a thread runs until it finds nothing to do. The destructor waits
 * on gone_ until the last thread has left.
 */
#include "common/growing_pool.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace vx {

GrowingThreadPool::GrowingThreadPool(Options options) : options_(std::move(options)) {
  // Linux refuses a longer thread name (16 bytes with its NUL) instead of cutting it.
  if (options_.thread_name.size() > 15) options_.thread_name.resize(15);
  if (options_.max_threads == 0) options_.max_threads = 1;
  if (!options_.start_thread) {
    options_.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
  }
}

GrowingThreadPool::~GrowingThreadPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  ready_.notify_all();
  gone_.wait(lock, [this] { return threads_ == 0; });
}

Status GrowingThreadPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  // Every queued job beyond the idle threads wants a thread of its own.
  if (jobs_.size() + 1 > idle_ && threads_ < options_.max_threads) {
    // With 2 idle threads and 1 job queued no thread starts; with 2 queued one does. It is counted
    // before it runs, so the destructor waits for it too.
    ++threads_;
    try {
      options_.start_thread([this] { work(); });
    } catch (const std::system_error& refused) {
      --threads_;
      if (threads_ == 0) {
        return make_error("thread_start_failed",
                          "could not start a \"" + options_.thread_name + "\" thread: " + refused.what());
      }
    }
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  ready_.notify_one();
  return {};
}

std::size_t GrowingThreadPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t GrowingThreadPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void GrowingThreadPool::work() {
  ::pthread_setname_np(::pthread_self(), options_.thread_name.c_str());
  if (options_.on_thread_start) options_.on_thread_start();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      ready_.wait_for(lock, options_.keep_alive, [this] { return !jobs_.empty() || closing_; });
      --idle_;
      // The queue decides, not the reason for waking: a job that came as the wait ran out still
      // runs.
      if (jobs_.empty()) {
        --threads_;
        // The destructor may go ahead once this thread lets the lock go.
        gone_.notify_all();
        return;
      }
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // The job's captures go before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vx
