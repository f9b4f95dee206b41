// Vantorix-installer-helper: one installation job per run, named by its first
// argument; the exit status names the step that failed.

#include <iostream>
#include <string>
#include <vector>

#include "helper/executor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vx::helper::helper_main(args, std::cout, std::cerr);
}
