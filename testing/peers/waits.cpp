/*
 * Puts one limit, kHangLimit, on the blocking waits of tests and splits them by what can still be
 * done once it passes. A join that overruns aborts the whole program, since the other thread may
 * still use the caller's frame. A child, a descriptor or a condition that overruns records a
 * failure at the caller's source location and returns. Deadlines are taken once from the steady
 * clock, so retries do not extend them.
 */
#include "testing/peers/waits.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vx::testing {
namespace {

std::string still_waiting(std::string_view what) {
  return "still waiting for " + std::string(what) + " after " + std::to_string(kHangLimit.count()) + " s";
}

}  // namespace

void end_hung_program(std::string_view what, const std::source_location& where) {
  // Outside a running test this is null, for example in a global set-up, and the message then says
  // "no test".
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "no test";
  std::fprintf(stderr, "%s:%u: [  HUNG    ] %s: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               name.c_str(), still_waiting(what).c_str());
  std::fflush(stderr);
  std::abort();
}

void join_within_limit(std::thread& thread, std::string_view what, const std::source_location& where) {
  // A join has no bound of its own: another thread joins, and this one waits
  // for that with one.
  std::promise<void> joined;
  auto ended = joined.get_future();
  // The joiner holds references to `thread` and `joined`, both of which must outlive it, so the
  // timeout path below ends the program instead of returning.
  std::thread joiner([&] {
    thread.join();
    joined.set_value();
  });
  if (ended.wait_for(kHangLimit) != std::future_status::ready) end_hung_program(what, where);
  joiner.join();
}

int wait_child_within_limit(pid_t pid, std::string_view what, const std::source_location& where) {
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  int status = 0;
  for (;;) {
    // With WNOHANG a child that still runs answers 0, which matches neither test below and leads
    // to the short sleep, as EINTR does.
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "cannot wait for " << what << ": " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << still_waiting(what) << ": killed";
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait needs no bound. It reaps the child, and the status may
  // still be a normal exit if the child ended just before the signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

ssize_t read_within_limit(int fd, void* buffer, std::size_t size, std::string_view what,
                          const std::source_location& where) {
  pollfd ready{fd, POLLIN, 0};
  int polled = -1;
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    // The time left is worked out again after each interruption and held at 0 or above, because
    // poll takes a negative timeout as "wait for ever".
    polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(left.count(), 0)));
  } while (polled < 0 && errno == EINTR);
  if (polled == 0) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << still_waiting(what);
    errno = ETIMEDOUT;
    return -1;
  }
  ssize_t got = -1;
  do {
    got = ::read(fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool wait_until_within_limit(const std::function<bool()>& done, std::string_view what,
                             const std::source_location& where) {
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  // The condition is tested before the clock, so one that already holds succeeds without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << still_waiting(what);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vx::testing
