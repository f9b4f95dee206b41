#pragma once
// Bounds on what a test waits for: a thread, a future, a condition, a child,
// a pipe. Each wait ends with its event; the bound only names a hang, in
// minutes, where the test runner's limit would find it after ten and name
// nothing. It lies far above what a machine busy with another build needs,
// so it never decides a case, and no test checks a time with it. Each names
// the place that waited.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <source_location>
#include <string_view>
#include <thread>

namespace vx::testing {

inline constexpr std::chrono::seconds kHangLimit{120};

// Ends the program at once with "still waiting for <what> after 120 s", the
// current test and `where` named: for a wait nothing can walk away from, as
// a thread that still uses the caller's frame.
[[noreturn]] void end_hung_program(std::string_view what,
                                   const std::source_location& where = std::source_location::current());

// Joins `thread`, or ends the program naming `what` once kHangLimit passed.
void join_within_limit(std::thread& thread, std::string_view what,
                       const std::source_location& where = std::source_location::current());

// Waits for `future` (or takes its value), or ends the program naming `what`
// once kHangLimit passed: the promise's side may still use what the test
// holds.
template <typename Future>
void wait_within_limit(Future&& future, std::string_view what,
                       const std::source_location& where = std::source_location::current()) {
  if (future.wait_for(kHangLimit) != std::future_status::ready) end_hung_program(what, where);
}
template <typename Future>
decltype(auto) get_within_limit(Future&& future, std::string_view what,
                                const std::source_location& where = std::source_location::current()) {
  wait_within_limit(future, what, where);
  return future.get();
}

// Waits on `changed` under `lock` until `done` holds, or ends the program
// naming `what` once kHangLimit passed.
template <typename Lock, typename Predicate>
void wait_within_limit(std::condition_variable& changed, Lock& lock, Predicate done, std::string_view what,
                       const std::source_location& where = std::source_location::current()) {
  if (!changed.wait_for(lock, kHangLimit, std::move(done))) end_hung_program(what, where);
}

// Reaps the child `pid` and answers its wait status. One still running after
// kHangLimit is killed and reaped, and the current test fails naming `what`.
int wait_child_within_limit(pid_t pid, std::string_view what,
                            const std::source_location& where = std::source_location::current());

// A read of `fd` that waits at most kHangLimit for something to read; past
// it the current test fails naming `what` and -1 is answered (errno
// ETIMEDOUT).
ssize_t read_within_limit(int fd, void* buffer, std::size_t size, std::string_view what,
                          const std::source_location& where = std::source_location::current());

// Polls `done` until it holds, or fails the current test naming `what` once
// kHangLimit passed. False then.
bool wait_until_within_limit(const std::function<bool()>& done, std::string_view what,
                             const std::source_location& where = std::source_location::current());

}  // namespace vx::testing
