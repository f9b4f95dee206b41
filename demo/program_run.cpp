#include "demo/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "common/atomic_file.h"
#include "platform/process.h"

extern char** environ;

namespace vx::demo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes of one output stream cut into lines.
class Lines {
 public:
  explicit Lines(std::function<void(const std::string&)> sink) : sink_(std::move(sink)) {}
  void add(std::string_view bytes) {
    pending_.append(bytes);
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      emit(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }
  void finish() {
    if (!pending_.empty()) emit(std::exchange(pending_, {}));
  }

 private:
  void emit(const std::string& line) {
    if (sink_) sink_(line);
  }
  std::function<void(const std::string&)> sink_;
  std::string pending_;
};

// A process that has gone, or a file that cannot be read, is an empty text.
std::string read_small_file(const fs::path& path) {
  auto text = read_file(path);
  return text.ok() ? std::move(text).value() : std::string();
}

// The children of a process, from the children lists of its threads; a
// kernel without those lists is read the long way, every process's parent.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  bool listed = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
    auto list = read_file(task.path() / "children");
    if (!list.ok()) continue;
    listed = true;
    std::istringstream in(std::move(list).value());
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  if (listed || error) return children;
  for (const pid_t pid : all_processes()) {
    const auto ids = process_ids(pid);
    if (ids && ids->parent == parent) children.push_back(pid);
  }
  return children;
}

std::optional<std::uint64_t> resident_peak(pid_t pid) {
  std::istringstream status(read_small_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream value(line.substr(6));
    std::uint64_t kib = 0;
    if (value >> kib) return kib * 1024;
  }
  return std::nullopt;
}

std::string process_name(pid_t pid) {
  std::string name = read_small_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

// The peaks of the program and of its descendants, as often as it is asked;
// a peak only grows, so the last sample of a process is its peak to within
// the sampling interval.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t root) : root_(root) {}
  void sample() {
    std::vector<pid_t> pending{root_};
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (auto peak = resident_peak(pid)) {
        // A child seen between its fork and its exec still bears the
        // program's name and peak; an exec starts a new program, and its
        // peak starts again with it.
        auto& entry = peaks_[pid];
        std::string name = process_name(pid);
        if (entry.name != name) entry = ProcessPeak{pid, std::move(name), 0};
        entry.bytes = std::max(entry.bytes, *peak);
      }
      for (const pid_t child : children_of(pid)) pending.push_back(child);
    }
  }
  void settle_root(std::uint64_t bytes) {
    auto& entry = peaks_[root_];
    if (entry.name.empty()) entry = ProcessPeak{root_, "VantorixApp", 0};
    entry.bytes = std::max(entry.bytes, bytes);
  }
  std::vector<ProcessPeak> peaks() const {
    std::vector<ProcessPeak> out;
    if (auto root = peaks_.find(root_); root != peaks_.end()) out.push_back(root->second);
    for (const auto& [pid, peak] : peaks_) {
      if (pid != root_) out.push_back(peak);
    }
    return out;
  }

 private:
  pid_t root_;
  std::map<pid_t, ProcessPeak> peaks_;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

Result<pid_t> spawn(const fs::path& program, Pipe& out, Pipe& err) {
  for (Pipe* pipe : {&out, &err}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return make_error("demo_setup_failed", std::string("pipe: ") + std::strerror(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
    ::fcntl(pipe->read, F_SETFL, O_NONBLOCK);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  // A group of its own: what the program starts can be ended with it.
  const platform::ChildSpawnAttributes attributes(&defaults, POSIX_SPAWN_SETPGROUP);
  std::string program_text = program.string();
  std::array<char*, 2> argv{program_text.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_text.c_str(), &actions, attributes.get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(std::exchange(out.write, -1));
  ::close(std::exchange(err.write, -1));
  if (rc != 0) return make_error("demo_setup_failed", "cannot start " + program_text + ": " + std::strerror(rc));
  return pid;
}

// Reads what is there; false once the writers are gone.
bool drain(int fd, Lines& lines) {
  std::array<char, 8192> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      lines.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

std::optional<ProcessIds> process_ids(pid_t pid) {
  // The name stands in parentheses and may hold any character: the fields
  // are read after the last closing one.
  const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  ProcessIds ids;
  if (!(fields >> state >> ids.parent >> ids.group >> ids.session)) return std::nullopt;
  return ids;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto read = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (read.ec == std::errc() && read.ptr == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

std::uint64_t total_peak(const std::vector<ProcessPeak>& peaks) {
  std::uint64_t total = 0;
  for (const auto& peak : peaks) total += peak.bytes;
  return total;
}

Result<ProgramOutcome> run_program(const ProgramRunOptions& options) {
  Pipe out, err;
  const auto began = Clock::now();
  VX_ASSIGN_OR_RETURN(const pid_t pid, spawn(options.program, out, err));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return make_error("demo_setup_failed", std::string("pidfd_open: ") + std::strerror(errno));
  }

  ProgramOutcome outcome;
  Lines out_lines(options.on_output), err_lines(options.on_error);
  PeakSampler sampler(pid);
  bool out_open = true, err_open = true, ended = false;
  constexpr Clock::time_point kNever = Clock::time_point::max();
  Clock::time_point kill_at = kNever;     // an interrupted program that takes too long
  Clock::time_point drained_by = kNever;  // output held open by what outlived the program
  while (out_open || err_open || !ended) {
    std::array<pollfd, 4> fds{{{out_open ? out.read : -1, POLLIN, 0},
                               {err_open ? err.read : -1, POLLIN, 0},
                               {options.signal_fd, POLLIN, 0},
                               {ended ? -1 : pidfd, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 20) < 0 && errno != EINTR) break;
    if (!ended) sampler.sample();
    if (out_open && fds[0].revents != 0) out_open = drain(out.read, out_lines);
    if (err_open && fds[1].revents != 0) err_open = drain(err.read, err_lines);
    if (options.signal_fd >= 0 && (fds[2].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(options.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) && !ended &&
          outcome.interrupted_by == 0) {
        outcome.interrupted_by = static_cast<int>(info.ssi_signo);
        // The program takes this as the end of the session: it closes and stops the runtime.
        ::kill(pid, SIGTERM);
        kill_at = Clock::now() + options.close_limit;
      }
    }
    if (!ended && (fds[3].revents & POLLIN) != 0) {
      // Until it is reaped the program's number names its group, and nothing
      // of that group may outlive the demo.
      ::kill(-pid, SIGKILL);
      int status = 0;
      rusage usage{};
      if (::wait4(pid, &status, 0, &usage) == pid) {
        ended = true;
        outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
        outcome.exited = WIFEXITED(status);
        outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : -1;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        sampler.settle_root(static_cast<std::uint64_t>(usage.ru_maxrss) * 1024);
        drained_by = Clock::now() + std::chrono::seconds(2);
      }
    }
    const auto now = Clock::now();
    if (!ended && now >= kill_at) {
      ::kill(-pid, SIGKILL);
      kill_at = kNever;
    }
    // Output still held open by something that left the group is not waited for.
    if (now >= drained_by) break;
  }
  ::close(pidfd);
  out_lines.finish();
  err_lines.finish();
  outcome.peaks = sampler.peaks();
  return outcome;
}

}  // namespace vx::demo
