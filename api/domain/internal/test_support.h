#pragma once
// A clock that moves only when told and a scripted probe: what the tests,
// fuzzers and benchmarks of this folder give a directory instead of the
// production ones.

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "api/domain/domain.h"

namespace vx::domain::testing {

class FakeDomainClock final : public DomainClock {
 public:
  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::uint64_t unix_ms() const override {
    std::lock_guard lock(mutex_);
    return unix_ms_;
  }
  boost::asio::awaitable<void> sleep_until(SteadyTime when) const override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(when);
    }
    auto subscriber = moved_.subscribe();
    while (steady_now() < when) {
      if (!co_await subscriber.changed()) co_return;
    }
  }
  void advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      unix_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
    }
    moved_.publish(0);
  }
  void set_unix_ms(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    unix_ms_ = value;
  }
  // Every time a wait was asked to end at, in the order asked.
  std::vector<SteadyTime> asked_wakes() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<SteadyTime> asked_;
  SteadyTime now_ = SteadyTime{} + std::chrono::hours(24);
  std::uint64_t unix_ms_ = 1'700'000'000'000;
  async::WatchPublisher<int> moved_;
};

// Latencies by host ("none" for a host that does not answer); every ping
// and resolve is recorded.
class ScriptedProbe final : public DomainProbe {
 public:
  void set_latency(const std::string& host, std::optional<double> latency) {
    std::lock_guard lock(mutex_);
    latencies_[host] = latency;
  }
  void set_answer(const std::string& host, ResolveAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(answer);
  }
  // Its pings never end (until the batch is aborted).
  void set_stalled(const std::string& host) {
    std::lock_guard lock(mutex_);
    stalled_.push_back(host);
  }
  std::vector<std::string> pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  std::size_t ping_count() const {
    std::lock_guard lock(mutex_);
    return pings_.size();
  }
  // Each resolve as "host#hint".
  std::vector<std::string> resolves() const {
    std::lock_guard lock(mutex_);
    return resolves_;
  }
  boost::asio::awaitable<ResolveAnswer> resolve(std::string host, std::uint64_t hint) const override {
    ResolveAnswer out = NoAnswer{};
    {
      std::lock_guard lock(mutex_);
      resolves_.push_back(host + "#" + std::to_string(hint));
      auto it = answers_.find(host);
      if (it != answers_.end()) out = it->second;
    }
    co_return out;
  }
  boost::asio::awaitable<std::optional<double>> ping(std::string host, std::uint16_t port,
                                                     std::chrono::nanoseconds) const override {
    bool stall = false;
    {
      std::lock_guard lock(mutex_);
      pings_.push_back(host + ":" + std::to_string(port));
      stall = std::find(stalled_.begin(), stalled_.end(), host) != stalled_.end();
    }
    if (stall) co_await never_.wait();
    std::optional<double> out;
    {
      std::lock_guard lock(mutex_);
      auto it = latencies_.find(host);
      if (it != latencies_.end()) out = it->second;
    }
    co_return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<double>> latencies_;
  std::map<std::string, ResolveAnswer> answers_;
  mutable std::vector<std::string> pings_;
  mutable std::vector<std::string> resolves_;
  std::vector<std::string> stalled_;
  async::CancellationToken never_;
};

// A one-thread loop that the test thread drives from outside.
class LoopThread {
 public:
  LoopThread() : work_(boost::asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~LoopThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  boost::asio::any_io_executor strand() { return boost::asio::make_strand(context_); }
  boost::asio::io_context& context() { return context_; }
  // The result travels in an optional: a future needs a default value.
  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future).get();
    } else {
      auto wrapped = [](boost::asio::awaitable<T> work) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(work);
      }(std::move(work));
      return std::move(*boost::asio::co_spawn(context_, std::move(wrapped), boost::asio::use_future).get());
    }
  }
  // Lets every handler queued so far (and those they queue, a few rounds
  // deep) run before it returns.
  void drain(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
      std::promise<void> done;
      boost::asio::post(context_, [&] { done.set_value(); });
      done.get_future().wait();
    }
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace vx::domain::testing
