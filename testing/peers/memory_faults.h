#pragma once
// Memory that runs out on demand: allocations of one thread that fail at a
// chosen count or from a chosen size. Linking `vx::memory_faults` replaces
// the program's operator new and delete (malloc and free behind them), so
// only the test programs that ask for it link it.

#include <cstddef>

namespace vx::testing {

// On the calling thread, the allocation after `successes` more throws
// std::bad_alloc, once; the others allocate as usual.
void fail_allocation_after(long successes);

// On the calling thread, every allocation of `bytes` or more throws
// std::bad_alloc until allocate_as_usual().
void fail_allocations_from(std::size_t bytes);

// The calling thread allocates as usual again. True when a failure set by
// fail_allocation_after was reached.
bool allocate_as_usual();

}  // namespace vx::testing
