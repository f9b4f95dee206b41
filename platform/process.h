#pragma once
// Starting a child process and waiting for it with a deadline.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vx::platform {

// Spawn attributes for a child that starts with no signal blocked, whatever
// the spawning thread blocks, and with the default action for each signal in
// `defaults` (exec keeps an ignored one ignored otherwise); `flags` are added.
class ChildSpawnAttributes {
 public:
  explicit ChildSpawnAttributes(const sigset_t* defaults = nullptr, short flags = 0);
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

struct ProcessSpec {
  std::filesystem::path program;       // absolute path; no PATH search
  std::vector<std::string> arguments;  // without argv[0]
  std::optional<std::filesystem::path> working_dir;
  // Variables set on top of (or, with clear_environment, instead of) ours.
  std::map<std::string, std::string> environment;
  bool clear_environment = false;
  bool capture_output = false;  // stdout and stderr into the outcome; else inherited
  std::optional<std::string> stdin_text;  // else /dev/null
};

struct ProcessOutcome {
  bool exited = false;  // false: killed by a signal
  int exit_code = -1;
  int signal = 0;
  std::string standard_output;
  std::string standard_error;
};

// Why a child could not be started: the error, and the system's error number
// when one caused it (0 otherwise).
struct StartFailure {
  Error error;
  int os_error = 0;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  static Result<ChildProcess> start(const ProcessSpec& spec);
  // `start`, keeping the system's error number of a failure.
  static Result<ChildProcess, StartFailure> launch(const ProcessSpec& spec);

  pid_t pid() const { return pid_; }
  // Waits up to `timeout`; error code "timeout" leaves the child running.
  Result<ProcessOutcome> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL and reap.
  void kill();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  // Input not yet taken by the child: written while waiting, so a child that
  // answers before reading all of it cannot stall both ends.
  int in_fd_ = -1;
  std::string in_;
  std::size_t in_off_ = 0;
  std::string out_;
  std::string err_;
  void feed_input();
};

// Runs to completion with a deadline; a child past the deadline is killed and
// the result is the error "timeout".
Result<ProcessOutcome> run_process(const ProcessSpec& spec, std::chrono::milliseconds timeout);

// Waits until the process `pid` has ended (any process, not only children).
// Returns true when it ended within the timeout or did not exist.
bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds timeout);

// The debugger output: stderr here.
void debug_output(const std::string& line);

}  // namespace vx::platform
