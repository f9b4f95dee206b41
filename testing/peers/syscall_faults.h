#pragma once
// A system that misbehaves for one thread of a test: a seccomp filter on the
// calling thread alone (and the threads and processes it starts later) that
// answers chosen system calls with an error, or stops each of them until the
// test lets it go, as a slow disk or a file system without a feature would.
// A filter stays with its thread for the thread's life, so a test installs it
// on a thread of its own that ends with the case, and every call of that
// thread, to its very end, is answered: the runtime makes calls of its own
// on it (a sanitizer's probe of memory is a write to a pipe, made while the
// thread ends).

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace vx::testing {

// Every later call of one of `numbers` (__NR_...) by this thread fails with
// `error_number` without reaching the kernel.
Status fail_syscalls_on_this_thread(const std::vector<long>& numbers, int error_number);

// Runs `work` on a thread of its own whose calls of `numbers` fail with
// `error_number`, and answers once that thread has ended. Fails without
// running `work` when the filter cannot be installed.
Status fail_syscalls_while(const std::vector<long>& numbers, int error_number, const std::function<void()>& work);

// Later calls of `numbers` by the thread that installed the filter wait until
// the holder answers them, from any other thread.
class HeldSyscalls {
 public:
  // Installs the filter on the calling thread; the holder is handed to
  // another thread, which answers the calls.
  static Result<HeldSyscalls> install_on_this_thread(const std::vector<long>& numbers);

  struct Call {
    std::uint64_t id = 0;
    long number = 0;  // the system call's __NR_ number
    std::array<std::uint64_t, 6> arguments{};  // as the caller passed them (a write's first is its descriptor)
  };
  // The next call that waits; none when no call came within `within`, or
  // when the filter has ended.
  std::optional<Call> next(std::chrono::milliseconds within) const;
  // Whether every thread and process that carried the filter has ended, so
  // that no call can come any more.
  bool ended() const;
  // The call goes on into the kernel, or fails with `error_number`.
  void let_go(const Call& call) const;
  void fail(const Call& call, int error_number) const;
  // The call returns `value` without reaching the kernel (a write that
  // wrote nothing is answer(call, 0)).
  void answer(const Call& call, long value) const;

 private:
  explicit HeldSyscalls(UniqueFd listener) : listener_(std::move(listener)) {}
  UniqueFd listener_;
};

// Runs `work` on a thread of its own whose calls of `numbers` are held, and
// hands each held call the work makes to `on_call` on the calling thread.
// `on_call` answers every call it is given (let_go, fail or answer), and lets
// go those that are not the ones it looks for: the C library, the allocator
// and the sanitizers make calls of their own on the thread. A call that comes
// after `work` returned is let go, and the answer comes once the thread, and
// every thread and process the work started, has ended. A work that has not
// ended within kHangLimit ends the program, named. Fails without running
// `work` when the filter cannot be installed.
Status hold_syscalls_while(const std::vector<long>& numbers, const std::function<void()>& work,
                           const std::function<void(const HeldSyscalls&, const HeldSyscalls::Call&)>& on_call);

// The file name behind a held call's first argument taken as a descriptor of
// this process (a write's file); empty when it names none.
std::string held_descriptor_file_name(const HeldSyscalls::Call& call);

}  // namespace vx::testing
