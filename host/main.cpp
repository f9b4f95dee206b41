// Entry of VantorixApp.
#include <string>
#include <vector>

#include "host/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  return vx::host::run_program(arguments);
}
