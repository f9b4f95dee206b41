#pragma once
// Memory that runs out on demand, for a test program that links
// vx::allocation_faults: the library replaces the program's operator new and
// the anonymous mmap of the program's own code, so the code under test meets
// an exhausted system the way it meets a real one (std::bad_alloc, ENOMEM)
// on its shipping path. Until a test asks, everything allocates as usual.
// Only tests link it: it changes the allocator of the whole program.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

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

// Threads the test does not start (a module's workers, a runtime's threads)
// are reached by their name, as the system keeps it (its first 15 bytes).
// The allocations (operator new) of `at_least` bytes or more of every thread
// of that name count from here on, and the one after `successes` more of
// them throws std::bad_alloc, once. Smaller ones are left alone: a JSON
// value dropped without json::dispose (common/json_dispose.h), as a module's
// own values are, asks for memory in its destructor, and a failure there
// ends the program.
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
// them than its point. Returns how many runs reached their point: 0 when no
// run asked for such a block. What `call` checks of each outcome is its own.
std::size_t fail_each_allocation_of(std::string_view name, std::size_t at_least, const std::function<void()>& call);

// Runs `step` once on each of `threads` threads that take work through
// `post` (an executor's workers, a runtime's threads): each holds its step
// until all have one, so none takes two. False when `post` refuses a step.
bool on_each_of_threads(std::size_t threads, const std::function<bool(std::function<void()>)>& post,
                        const std::function<void()>& step);

}  // namespace vx::testing
