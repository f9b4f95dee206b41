#pragma once
// Test helpers of the DNS engine: a fake clock and an engine brought back to
// a known state between tests.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/dns/internal/engine.h"

namespace vx::dns::test {

// Wall and steady time move only when a test (or a sleep) moves them.
class FakeClock final : public EngineClock {
 public:
  std::uint64_t wall_ms() override { return wall_.load(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady_.load()));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(duration);
    }
    advance(duration);
  }
  void advance(std::chrono::milliseconds by) {
    wall_ += static_cast<std::uint64_t>(by.count());
    steady_ += static_cast<std::uint64_t>(by.count());
  }
  void set_wall(std::uint64_t ms) { wall_ = ms; }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::atomic<std::uint64_t> wall_{1'800'000'000'000};
  std::atomic<std::uint64_t> steady_{1'000'000};
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Installs the clock for one scope, with fixed jitter.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(double jitter = 0.5) {
    set_engine_clock(&clock_);
    set_jitter_source([jitter] { return jitter; });
  }
  ~ScopedFakeClock() {
    set_engine_clock(nullptr);
    set_jitter_source(nullptr);
  }
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
};

}  // namespace vx::dns::test
