// The domain store's thread.
#include "api/domain/internal/store.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "common/log.h"

namespace vx::domain::internal {

namespace {

class DomainStoreThread {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (running_) {
        wake_.notify_one();
        return;
      }
      running_ = true;
    }
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::exception& fault) {
      // Nothing is lost: the caller runs what waits, in order, and the next
      // post tries a thread again.
      log::warn("domain", "the domain store's thread could not start; its jobs run on the caller's thread",
                {{"reason", fault.what()}});
      drain_here();
    }
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), "domain-store");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(job);
      lock.lock();
    }
  }

  void drain_here() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run(job);
      lock.lock();
    }
    running_ = false;
  }

  static void run(const std::function<void()>& job) {
    try {
      job();
    } catch (const std::exception& fault) {
      log::error("domain", std::string("a domain store job failed: ") + fault.what());
    } catch (...) {
      log::error("domain", "a domain store job failed");
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a thread serves the jobs (it never ends once started)
};

DomainStoreThread& store_thread() {
  static auto* thread = new DomainStoreThread();  // serves until the process ends
  return *thread;
}

}  // namespace

void post_to_domain_store(std::function<void()> job) { store_thread().post(std::move(job)); }

void wait_for_domain_store() {
  std::promise<void> reached;
  auto done = reached.get_future();
  post_to_domain_store([&reached] { reached.set_value(); });
  done.wait();
}

}  // namespace vx::domain::internal
