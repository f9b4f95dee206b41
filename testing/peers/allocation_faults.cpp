#include "testing/peers/allocation_faults.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

thread_local long fail_after = -1;
std::atomic<std::size_t> new_at_least{kNone};
std::atomic<std::size_t> map_at_least{kNone};
std::atomic<std::size_t> refused_count{0};

// Whether this allocation is the one a test asked to fail.
bool refuse(std::size_t size) {
  if (fail_after >= 0 && fail_after-- == 0) return true;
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
