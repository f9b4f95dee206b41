#pragma once
// What several benchmarks need around the code they time: a scratch folder
// of their own for the run, and an outside program run to its end.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vx::bench {

// The run's scratch folder, which TMPDIR names while the program runs; it
// and all it holds go when the program ends (bench_scratch.cpp).
const std::filesystem::path& bench_scratch_root();

// A fresh folder "<prefix>-XXXXXX" inside the scratch folder.
std::filesystem::path make_bench_folder(const std::string& prefix);

// Ends the program for a set-up a benchmark cannot run without; the exit
// removes the scratch folder, which abort() would leave.
[[noreturn]] void bench_setup_failed(const std::string& what);

// The text `Make` builds at `scale` 1, 4 or 16 times its base size, each
// size made on first use (a run filtered to one size builds no other).
template <std::string (*Make)(int)>
const std::string& sized_text(int scale) {
  if (scale == 16) {
    static const std::string sixteen = Make(16);
    return sixteen;
  }
  if (scale == 4) {
    static const std::string four = Make(4);
    return four;
  }
  static const std::string one = Make(1);
  return one;
}

// Runs `program` with its output captured; anything but exit code 0 throws.
inline void run_bench_tool(const std::string& program, const std::vector<std::string>& arguments) {
  vx::platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = arguments;
  spec.capture_output = true;
  auto outcome = vx::platform::run_process(spec, std::chrono::minutes(5));
  if (!outcome.ok() || outcome.value().exit_code != 0) throw std::runtime_error(program + " failed");
}

}  // namespace vx::bench
