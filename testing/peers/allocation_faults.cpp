#include "testing/peers/allocation_faults.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#include "testing/peers/waits.h"

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

thread_local long fail_after = -1;
std::atomic<std::size_t> new_at_least{kNone};
std::atomic<std::size_t> map_at_least{kNone};
std::atomic<std::size_t> refused_count{0};

// Threads reached by name: their failure point counts down while armed.
std::atomic<bool> named_armed{false};
char named_target[16] = {};  // written only while disarmed
std::atomic<long> named_countdown{-1};
std::atomic<std::size_t> named_at_least{0};
std::atomic<std::uint64_t> named_counted{0};
std::atomic<bool> named_reached{false};

bool on_named_thread() {
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  return std::strncmp(name, named_target, sizeof name) == 0;
}

// Whether this allocation is the one a test asked to fail.
bool refuse(std::size_t size) {
  if (fail_after >= 0 && fail_after-- == 0) return true;
  if (named_armed.load(std::memory_order_acquire) && size >= named_at_least.load(std::memory_order_relaxed) &&
      on_named_thread()) {
    named_counted.fetch_add(1, std::memory_order_relaxed);
    if (named_countdown.fetch_sub(1) == 0) {
      named_reached = true;
      return true;
    }
  }
  if (size < new_at_least.load(std::memory_order_relaxed)) return false;
  refused_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace vx::testing {

void fail_allocation_after(long count) { fail_after = count; }

long allocations_before_failure() { return fail_after; }

LargeAllocationsFail::LargeAllocationsFail(std::size_t bytes, Kind kind) {
  refused_count.store(0);
  if (kind != Kind::kMap) new_at_least.store(bytes);
  if (kind != Kind::kNew) map_at_least.store(bytes);
}

LargeAllocationsFail::~LargeAllocationsFail() {
  new_at_least.store(kNone);
  map_at_least.store(kNone);
}

std::size_t LargeAllocationsFail::refused() const { return refused_count.load(); }

void fail_named_thread_allocation_after(std::string_view name, long successes, std::size_t at_least) {
  named_armed.store(false, std::memory_order_release);
  std::memset(named_target, 0, sizeof named_target);
  std::memcpy(named_target, name.data(), std::min(name.size(), sizeof named_target - 1));
  named_counted = 0;
  named_reached = false;
  named_countdown = successes;
  named_at_least = at_least;
  named_armed.store(true, std::memory_order_release);
}

NamedThreadAllocations allocate_as_usual_on_named_threads() {
  named_armed.store(false, std::memory_order_release);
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
      return false;  // the steps already posted wait for good: the caller's fault
    }
  }
  // Fewer threads than steps leave the steps waiting for one another.
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!meeting->done.try_wait()) {
    if (std::chrono::steady_clock::now() >= give_up) end_hung_program("a step on each of the threads");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vx::testing

// The program's own anonymous mappings (the C library maps its own through
// an inner entry, which this leaves alone).
extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) noexcept {
  if ((flags & MAP_ANONYMOUS) != 0 && length >= map_at_least.load(std::memory_order_relaxed)) {
    refused_count.fetch_add(1, std::memory_order_relaxed);
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(::syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}

void* operator new(std::size_t size) {
  if (refuse(size)) throw std::bad_alloc();
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (refuse(size)) throw std::bad_alloc();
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
