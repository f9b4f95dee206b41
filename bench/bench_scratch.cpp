// The run's scratch folder. It is made before any benchmark runs and every
// temporary entry of the run lands in it: TMPDIR points there, so the
// folders of TempDir, nginx, the stand-in service and the browsers are its
// entries too. It goes when the program ends, whichever way it ends short of
// a signal: main returning, exit() from a benchmark's error path, or a fault
// that reaches std::terminate.

#include <stdlib.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench/bench_support.h"

namespace vx::bench {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    const char* outer = std::getenv("TMPDIR");
    std::string pattern = std::string(outer != nullptr && *outer != '\0' ? outer : "/tmp") + "/vx-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "vantorix_bench: cannot make a scratch folder %s: %s\n", pattern.c_str(),
                   std::strerror(errno));
      std::exit(1);
    }
    root_ = pattern;
    ::setenv("TMPDIR", root_.c_str(), 1);
    outer_terminate_ = std::set_terminate(&Scratch::on_terminate);
  }
  ~Scratch() { remove(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const fs::path& root() const { return root_; }

  void remove() {
    if (root_.empty()) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    root_.clear();
  }

 private:
  static void on_terminate();

  fs::path root_;
  std::terminate_handler outer_terminate_ = nullptr;
};

// First of the program's objects to be made, so the last to go: the peers
// that benchmarks keep in function statics are stopped before their folders
// are removed.
__attribute__((init_priority(101))) Scratch g_scratch;

void Scratch::on_terminate() {
  g_scratch.remove();
  if (g_scratch.outer_terminate_ != nullptr) g_scratch.outer_terminate_();
  std::abort();
}

}  // namespace

const fs::path& bench_scratch_root() { return g_scratch.root(); }

fs::path make_bench_folder(const std::string& prefix) {
  std::string pattern = (g_scratch.root() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  return fs::path(pattern);
}

void bench_setup_failed(const std::string& what) {
  std::fprintf(stderr, "vantorix_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace vx::bench
