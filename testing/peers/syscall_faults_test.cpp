#include "testing/peers/syscall_faults.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vx::testing {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      read_end = UniqueFd(ends[0]);
      write_end = UniqueFd(ends[1]);
    }
  }
  // What is in the pipe now, without waiting.
  std::string drained() const {
    std::string text;
    char buffer[64];
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(read_end.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    return text;
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Writes its mark into a pipe as its thread ends, past the end of the work,
// as the runtime's own teardown writes.
struct WritesAsTheThreadEnds {
  int fd = -1;
  char mark = 0;
  ~WritesAsTheThreadEnds() {
    if (fd >= 0) (void)::write(fd, &mark, 1);
  }
};
thread_local WritesAsTheThreadEnds ending;

// A call the held thread makes after its work returned is let go and
// returns; so are the calls of a thread the work started that lives on
// past the work, and the holder answers once both have ended.
TEST(HeldSyscalls, CallsAfterTheWorkReturnedAreLetGo) {
  Pipe out;
  Pipe go;
  ASSERT_TRUE(out.write_end && go.write_end);
  std::optional<std::thread> started;
  int handed = 0;
  int written_during_work = -1;
  const auto held = hold_syscalls_while(
      {__NR_write},
      [&] {
        written_during_work = static_cast<int>(::write(out.write_end.get(), "w", 1));
        ending.fd = go.write_end.get();
        ending.mark = 'g';
        // Waits for the work's thread to end, then writes.
        started.emplace([&] {
          char byte = 0;
          if (::read(go.read_end.get(), &byte, 1) == 1) (void)::write(out.write_end.get(), "s", 1);
        });
      },
      [&](const HeldSyscalls& calls, const HeldSyscalls::Call& call) {
        // The sanitizers write to pipes of their own on the thread too.
        if (call.arguments[0] == static_cast<std::uint64_t>(out.write_end.get())) ++handed;
        calls.let_go(call);
      });
  ASSERT_TRUE(held.ok()) << held.error().message;
  ASSERT_TRUE(started.has_value());
  started->join();
  EXPECT_EQ(written_during_work, 1);
  EXPECT_EQ(handed, 1) << "only the work's write is the test's to answer";
  EXPECT_EQ(out.drained(), "ws") << "the started thread's write after the work went through";
}

}  // namespace
}  // namespace vx::testing
