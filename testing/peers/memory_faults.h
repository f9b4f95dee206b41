#pragma once
// Memory that runs out on demand: allocations of one thread that fail at a
// chosen count or from a chosen size. Linking `vx::memory_faults` replaces
// the program's operator new and delete (malloc and free behind them), so
// only the test programs that ask for it link it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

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

// Threads the test does not start (a module's workers, a runtime's threads)
// are reached by their name, as the system keeps it (its first 15 bytes).
// The allocations of `at_least` bytes or more of every thread of that name
// count from here on; with a failure point, the one after `successes` more of
// them throws std::bad_alloc, once. Smaller ones are left alone: a library
// that allocates while it destroys a value (nlohmann's JSON does) ends the
// program on any failure there.
void count_named_thread_allocations(std::string_view name, std::size_t at_least = 0);
void fail_named_thread_allocation_after(std::string_view name, long successes, std::size_t at_least = 0);
struct NamedThreadAllocations {
  std::uint64_t counted = 0;  // allocations of those threads since
  bool reached = false;       // the failure point was reached
};
// Those threads allocate as usual again.
NamedThreadAllocations allocate_as_usual_on_named_threads();

// Runs `call` (which returns once the outcome it waits for has come) with
// each allocation of `at_least` bytes or more of threads named `name` failing
// in turn, the first, then the second, and so on, until a run makes fewer of
// them than its point. Returns how many runs reached their point. What
// `call` checks of each outcome is its own.
std::size_t fail_each_allocation_of(std::string_view name, std::size_t at_least, const std::function<void()>& call);

// Runs `step` once on each of `threads` threads that take work through
// `post` (an executor's workers, a runtime's threads): each holds its step
// until all have one, so none takes two. False when `post` refuses a step.
bool on_each_of_threads(std::size_t threads, const std::function<bool(std::function<void()>)>& post,
                        const std::function<void()>& step);

}  // namespace vx::testing
