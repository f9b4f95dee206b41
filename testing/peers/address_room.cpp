#include "testing/peers/address_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testing/peers/waits.h"

namespace vx::testing {

namespace {

std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string in_child_with_address_room(std::size_t room, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe to the child";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "no child";
  }
  if (child == 0) {
    ::close(out[0]);
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = mapped_bytes() + room;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    write_all(out[1], body());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n;
       (n = read_within_limit(out[0], chunk, sizeof chunk, "the output of the child with little room")) > 0;) {
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const int status = wait_child_within_limit(child, "the child with little room");
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "exited " + std::to_string(WEXITSTATUS(status));
  return text;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace vx::testing
