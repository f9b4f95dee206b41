// A stand-in for the desktop service in tests: its diagnostics preparation run
// ends as DUMMY_PREPARE_EXIT says, or by the signal DUMMY_PREPARE_SIGNAL
// names (after DUMMY_PREPARE_SLEEP_MS), and a normal run writes its
// arguments, one per line, to DUMMY_ARGS_FILE and then waits until it is
// killed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--prepare-diagnostics") == 0) {
    if (const char* sleep_ms = std::getenv("DUMMY_PREPARE_SLEEP_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep_ms)));
    }
    if (const char* signal = std::getenv("DUMMY_PREPARE_SIGNAL")) {
      std::fprintf(stderr, "  ended by a signal  \n");
      std::fflush(stderr);
      ::raise(std::atoi(signal));
    }
    const char* code = std::getenv("DUMMY_PREPARE_EXIT");
    if (code != nullptr && std::atoi(code) != 0) {
      std::fprintf(stderr, "  preparation refused  \n");
      return std::atoi(code);
    }
    return 0;
  }
  if (const char* file = std::getenv("DUMMY_ARGS_FILE")) {
    std::ofstream out(file, std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  for (;;) ::pause();
}
