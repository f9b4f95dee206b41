#include "testing/peers/syscall_faults.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <iterator>
#include <thread>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "testing/peers/waits.h"

namespace vx::testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Allows everything but `numbers`, which get `action`; calls of another
// architecture's numbering pass untouched.
std::vector<sock_filter> filter_for(const std::vector<long>& numbers, std::uint32_t action) {
  std::vector<sock_filter> filter{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long number : numbers) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return filter;
}

// The filter's listener (with SECCOMP_FILTER_FLAG_NEW_LISTENER), else 0; -1 on failure.
int install(std::vector<sock_filter> filter, unsigned flags) {
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

Error filter_error(int err) { return make_error("seccomp_failed", std::string("cannot install the filter: ") + std::strerror(err)); }

}  // namespace

Status fail_syscalls_on_this_thread(const std::vector<long>& numbers, int error_number) {
  const auto action = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error_number) & SECCOMP_RET_DATA);
  if (install(filter_for(numbers, action), 0) < 0) return filter_error(errno);
  return ok_status();
}

Result<HeldSyscalls> HeldSyscalls::install_on_this_thread(const std::vector<long>& numbers) {
  const int listener = install(filter_for(numbers, SECCOMP_RET_USER_NOTIF), SECCOMP_FILTER_FLAG_NEW_LISTENER);
  if (listener < 0) return filter_error(errno);
  return HeldSyscalls(UniqueFd(listener));
}

std::optional<HeldSyscalls::Call> HeldSyscalls::next(std::chrono::milliseconds within) const {
  pollfd ready{listener_.get(), POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(within.count())) <= 0 || (ready.revents & POLLIN) == 0) return std::nullopt;
  seccomp_notif notice;
  std::memset(&notice, 0, sizeof notice);
  if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) return std::nullopt;
  Call call{notice.id, notice.data.nr, {}};
  std::copy(std::begin(notice.data.args), std::end(notice.data.args), call.arguments.begin());
  return call;
}

// The kernel hangs the listener up once no task uses the filter: the last
// thread or process that carried it has ended (been released, past every
// call it could make).
bool HeldSyscalls::ended() const {
  pollfd ready{listener_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLHUP) != 0;
}

void HeldSyscalls::let_go(const Call& call) const {
  seccomp_notif_resp answer;
  std::memset(&answer, 0, sizeof answer);
  answer.id = call.id;
  answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

void HeldSyscalls::fail(const Call& call, int error_number) const {
  seccomp_notif_resp answer;
  std::memset(&answer, 0, sizeof answer);
  answer.id = call.id;
  answer.error = -error_number;
  (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

void HeldSyscalls::answer(const Call& call, long value) const {
  seccomp_notif_resp answer;
  std::memset(&answer, 0, sizeof answer);
  answer.id = call.id;
  answer.val = value;
  (void)::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &answer);
}

Status fail_syscalls_while(const std::vector<long>& numbers, int error_number, const std::function<void()>& work) {
  Status installed = ok_status();
  std::thread run([&] {
    installed = fail_syscalls_on_this_thread(numbers, error_number);
    if (installed.ok()) work();
  });
  join_within_limit(run, "the work on a thread whose system calls fail");
  return installed;
}

Status hold_syscalls_while(const std::vector<long>& numbers, const std::function<void()>& work,
                           const std::function<void(const HeldSyscalls&, const HeldSyscalls::Call&)>& on_call) {
  std::promise<Result<HeldSyscalls>> held;
  std::atomic<bool> returned{false};
  std::thread run([&] {
    auto installed = HeldSyscalls::install_on_this_thread(numbers);
    const bool ok = installed.ok();
    held.set_value(std::move(installed));
    if (ok) work();
    returned = true;
  });
  auto calls = held.get_future().get();
  if (!calls.ok()) {
    run.join();
    return calls.error();
  }
  // Calls are answered until the kernel says no task carries the filter any
  // more: the work's thread has ended, and every thread or process the work
  // started with it. A join, or a tryjoin, sees the work's thread alone; a
  // thread the work started would keep the filter with nobody to answer it,
  // and once the listener closes each of its held calls fails (ENOSYS).
  // A call made once the work returned is the thread's own ending (a
  // sanitizer's probe of memory writes to a pipe) or a started thread's
  // later life: it goes on.
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!calls->ended()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      end_hung_program(returned ? "the threads and processes the held work started to end"
                                : "the work on a thread whose system calls are held to return");
    }
    auto call = calls->next(std::chrono::seconds(1));
    if (!call) continue;
    if (returned) {
      calls->let_go(*call);
    } else {
      on_call(*calls, *call);
    }
  }
  run.join();
  return ok_status();
}

std::string held_descriptor_file_name(const HeldSyscalls::Call& call) {
  std::error_code unnamed;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(call.arguments[0]), unnamed);
  return unnamed ? std::string() : target.filename().string();
}

}  // namespace vx::testing
