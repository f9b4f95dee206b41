#pragma once
// One run of VantorixApp for the demo: started in a process group of its own,
// its output handed on line by line as it comes, the peak memory of the
// program and of every process it starts (the bundle's runtime) sampled while
// it runs, and a session-end signal passed to it when the demo is interrupted.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vx::demo {

// The highest resident memory one process reached (VmHWM), by its name.
struct ProcessPeak {
  pid_t pid = 0;
  std::string name;
  std::uint64_t bytes = 0;
};

struct ProgramOutcome {
  bool exited = false;  // false: ended by a signal
  int exit_code = -1;
  int signal = 0;
  std::chrono::milliseconds elapsed{0};  // from the start to the end of the program
  std::vector<ProcessPeak> peaks;        // the program first, then what it started
  int interrupted_by = 0;                // the signal that interrupted the demo, or 0
};

struct ProgramRunOptions {
  std::filesystem::path program;
  // Blocked signals whose arrival ends the run: a signalfd the caller owns.
  int signal_fd = -1;
  // Each line of the program's standard output and error, without its line feed.
  std::function<void(const std::string&)> on_output;
  std::function<void(const std::string&)> on_error;
  // How long an interrupted program gets to close before its group is killed.
  std::chrono::milliseconds close_limit{15000};
};

Result<ProgramOutcome> run_program(const ProgramRunOptions& options);

// The sum of the peaks.
std::uint64_t total_peak(const std::vector<ProcessPeak>& peaks);

// The parent, group and session of a process (from /proc/<pid>/stat), and
// every process there is.
struct ProcessIds {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};
std::optional<ProcessIds> process_ids(pid_t pid);
std::vector<pid_t> all_processes();

}  // namespace vx::demo
