#include "testing/peers/memory_faults.h"

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <new>
#include <string>

namespace {

// Plain values, so that a thread's first allocation needs no set-up.
thread_local long fail_countdown = -1;
thread_local std::size_t fail_from = 0;  // 0: no size fails

// Threads reached by name: off, counting, or counting with a failure point.
enum NamedMode : int { kOff, kCounting, kFailing };
std::atomic<int> named_mode{kOff};
char named_target[16] = {};  // written only while the mode is off
std::atomic<long> named_countdown{-1};
std::atomic<std::size_t> named_at_least{0};
std::atomic<std::uint64_t> named_counted{0};
std::atomic<bool> named_reached{false};

bool on_named_thread() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strncmp(name, named_target, sizeof name) == 0;
}

void fail_if_asked(std::size_t size) {
  if (const int mode = named_mode.load(std::memory_order_acquire);
      mode != kOff && size >= named_at_least.load(std::memory_order_relaxed) && on_named_thread()) {
    named_counted.fetch_add(1, std::memory_order_relaxed);
    if (mode == kFailing && named_countdown.fetch_sub(1) == 0) {
      named_reached = true;
      throw std::bad_alloc();
    }
  }
  if (fail_countdown >= 0 && fail_countdown-- == 0) throw std::bad_alloc();
  if (fail_from != 0 && size >= fail_from) throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  fail_if_asked(size);
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  fail_if_asked(size);
  const auto alignment = static_cast<std::size_t>(align);
  if (void* memory = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)) return memory;
  throw std::bad_alloc();
}
// Every other form goes through the two above and every delete through free,
// so no allocation meets a release of another family.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, align, tag);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }

namespace vx::testing {

void fail_allocation_after(long successes) { fail_countdown = successes; }

void fail_allocations_from(std::size_t bytes) { fail_from = bytes; }

bool allocate_as_usual() {
  const bool reached = fail_countdown < 0;
  fail_countdown = -1;
  fail_from = 0;
  return reached;
}

namespace {

void arm_named(std::string_view name, int mode, long successes, std::size_t at_least) {
  named_mode.store(kOff, std::memory_order_release);
  std::memset(named_target, 0, sizeof named_target);
  std::memcpy(named_target, name.data(), std::min(name.size(), sizeof named_target - 1));
  named_counted = 0;
  named_reached = false;
  named_countdown = successes;
  named_at_least = at_least;
  named_mode.store(mode, std::memory_order_release);
}

}  // namespace

void count_named_thread_allocations(std::string_view name, std::size_t at_least) {
  arm_named(name, kCounting, -1, at_least);
}

void fail_named_thread_allocation_after(std::string_view name, long successes, std::size_t at_least) {
  arm_named(name, kFailing, successes, at_least);
}

NamedThreadAllocations allocate_as_usual_on_named_threads() {
  named_mode.store(kOff, std::memory_order_release);
  return NamedThreadAllocations{named_counted.load(), named_reached.load()};
}

std::size_t fail_each_allocation_of(std::string_view name, std::size_t at_least, const std::function<void()>& call) {
  std::size_t reached = 0;
  for (long point = 0;; ++point) {
    fail_named_thread_allocation_after(name, point, at_least);
    call();
    if (!allocate_as_usual_on_named_threads().reached) break;
    ++reached;
  }
  return reached;
}

bool on_each_of_threads(std::size_t threads, const std::function<bool(std::function<void()>)>& post,
                        const std::function<void()>& step) {
  struct Meeting {
    explicit Meeting(std::size_t n) : all(static_cast<std::ptrdiff_t>(n)), done(static_cast<std::ptrdiff_t>(n)) {}
    std::latch all;
    std::latch done;
  };
  auto meeting = std::make_shared<Meeting>(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    if (!post([meeting, step] {
          meeting->all.arrive_and_wait();
          step();
          meeting->done.count_down();
        })) {
      return false;  // the steps already posted wait for good: a caller's fault
    }
  }
  meeting->done.wait();
  return true;
}

}  // namespace vx::testing
