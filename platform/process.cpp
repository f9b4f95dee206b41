#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace vx::platform {

ChildSpawnAttributes::ChildSpawnAttributes(const sigset_t* defaults, short flags) {
  posix_spawnattr_init(&attributes_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes_, &none);
  flags |= POSIX_SPAWN_SETSIGMASK;
  if (defaults != nullptr) {
    posix_spawnattr_setsigdefault(&attributes_, defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  posix_spawnattr_setflags(&attributes_, flags);
}

ChildSpawnAttributes::~ChildSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Error sys_error(const std::string& what) { return make_error("process_failed", what + ": " + std::strerror(errno)); }
StartFailure start_failure(const std::string& what) {
  const int code = errno;
  return StartFailure{sys_error(what), code};
}

// Reads what is available without blocking; returns false at end of stream.
bool drain(int fd, std::string& into) {
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

ProcessOutcome outcome_from_status(int status) {
  ProcessOutcome out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    in_ = std::move(other.in_);
    in_off_ = std::exchange(other.in_off_, 0);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(in_fd_);
}

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
  auto child = launch(spec);
  if (!child.ok()) return std::move(child).error().error;
  return std::move(child).value();
}

Result<ChildProcess, StartFailure> ChildProcess::launch(const ProcessSpec& spec) {
  if (!spec.program.is_absolute()) {
    return StartFailure{make_error("invalid_argument", "program path must be absolute: " + spec.program.string())};
  }
  std::vector<std::string> env_storage;
  if (!spec.clear_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos && spec.environment.count(entry.substr(0, eq)) != 0) continue;
      env_storage.push_back(std::move(entry));
    }
  }
  for (const auto& [k, v] : spec.environment) env_storage.push_back(k + "=" + v);

  std::vector<std::string> arg_storage;
  arg_storage.push_back(spec.program.string());
  arg_storage.insert(arg_storage.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (spec.stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) return start_failure("pipe");
  if (spec.capture_output && (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    auto failure = start_failure("pipe");
    close_all();
    return failure;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  const ChildSpawnAttributes attributes(&defaults);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    errno = rc;
    return start_failure("cannot start " + spec.program.string());
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = pidfd_open(pid);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spec.stdin_text) {
    child.in_fd_ = std::exchange(in_pipe[1], -1);
    child.in_ = *spec.stdin_text;
    ::fcntl(child.in_fd_, F_SETFL, O_NONBLOCK);
    // Most inputs fit the pipe and are handed over here; the rest while waiting.
    child.feed_input();
  }
  if (spec.capture_output) {
    child.out_fd_ = out_pipe[0];
    child.err_fd_ = err_pipe[0];
    ::fcntl(child.out_fd_, F_SETFL, O_NONBLOCK);
    ::fcntl(child.err_fd_, F_SETFL, O_NONBLOCK);
  }
  return child;
}

void ChildProcess::feed_input() {
  // A child that ends without reading all of its input must not take this
  // process down with SIGPIPE: block it for this thread and drop one raised.
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  bool broken = false;
  while (in_fd_ >= 0 && in_off_ < in_.size()) {
    ssize_t n = ::write(in_fd_, in_.data() + in_off_, in_.size() - in_off_);
    if (n > 0) {
      in_off_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      broken = true;  // the child closed its input
      break;
    }
  }
  if (broken && !sigismember(&previous, SIGPIPE)) {
    const timespec now{};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (broken || in_off_ >= in_.size()) {
    close_fd(in_fd_);
    in_.clear();
  }
}

Result<ProcessOutcome> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return make_error("invalid_argument", "no child process to wait for");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  for (;;) {
    std::vector<pollfd> fds;
    if (pidfd_ >= 0 && !exited) fds.push_back({pidfd_, POLLIN, 0});
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (in_fd_ >= 0) fds.push_back({in_fd_, POLLOUT, 0});
    if (exited && out_fd_ < 0 && err_fd_ < 0) break;
    // Look at least once before the deadline counts: a zero timeout asks
    // whether the child has ended by now.
    const auto left = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int wait_ms = pidfd_ >= 0 ? static_cast<int>(left) : std::min<int>(static_cast<int>(left), 20);
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) return sys_error("poll");
    if (out_fd_ >= 0 && !drain(out_fd_, out_)) close_fd(out_fd_);
    if (err_fd_ >= 0 && !drain(err_fd_, err_)) close_fd(err_fd_);
    if (in_fd_ >= 0) feed_input();
    if (!exited) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited = true;
        auto outcome = outcome_from_status(status);
        pid_ = -1;
        close_fd(pidfd_);
        close_fd(in_fd_);
        // Grandchildren may hold the pipes open: read what is there, then stop.
        if (out_fd_ >= 0) drain(out_fd_, out_);
        if (err_fd_ >= 0) drain(err_fd_, err_);
        close_fd(out_fd_);
        close_fd(err_fd_);
        outcome.standard_output = std::move(out_);
        outcome.standard_error = std::move(err_);
        return outcome;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return make_error("timeout", "process " + std::to_string(pid_) + " did not end in time");
    }
  }
  return make_error("process_failed", "child state lost");
}

Result<ProcessOutcome> run_process(const ProcessSpec& spec, std::chrono::milliseconds timeout) {
  VX_ASSIGN_OR_RETURN(auto child, ChildProcess::start(spec));
  auto outcome = child.wait_for(timeout);
  if (!outcome.ok()) child.kill();
  return outcome;
}

bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return true;
  int fd = pidfd_open(pid);
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = -1;
  do {
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0;
}

void debug_output(const std::string& line) {
  std::string text = line;
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vx::platform
