#pragma once
// Memory that runs out on demand, for a test program that links
// vx::allocation_faults: the library replaces the program's operator new and
// the anonymous mmap of the program's own code, so the code under test meets
// an exhausted system the way it meets a real one (std::bad_alloc, ENOMEM)
// on its shipping path. Until a test asks, everything allocates as usual.
// Only tests link it: it changes the allocator of the whole program.

#include <cstddef>

namespace vx::testing {

// The calling thread's allocation (operator new) after `count` more throws
// std::bad_alloc, once; a negative count asks for none.
void fail_allocation_after(long count);
// What is left of the count before that failure: negative once it happened,
// or when none was asked for.
long allocations_before_failure();

// While it lives, every allocation of at least `bytes` fails on every
// thread: operator new throws std::bad_alloc (its nothrow form answers
// null), an anonymous mmap answers ENOMEM, as each does when the address
// space is used up. Smaller ones go through, so the code still runs up to
// where its large allocation is refused. One at a time.
class LargeAllocationsFail {
 public:
  enum class Kind { kNew, kMap, kBoth };
  LargeAllocationsFail(std::size_t bytes, Kind kind);
  ~LargeAllocationsFail();
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;

  // How many allocations were refused since it was made.
  std::size_t refused() const;
};

}  // namespace vx::testing
