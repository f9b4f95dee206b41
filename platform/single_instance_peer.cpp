// A second program instance for the gate's tests: claims or forwards with the
// given runtime folder, key and arguments, then prints which it became. A
// primary stays until it is killed.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::vector<std::string> arguments(argv + 3, argv + argc);
  vx::platform::LaunchUrlRuntime runtime(std::make_unique<vx::platform::SocketInstanceHost>(argv[1]));
  auto claim = runtime.become_primary(argv[2], arguments);
  if (!claim.ok()) {
    std::cout << "failed: " << claim.error().message << std::endl;
    return 1;
  }
  if (claim.value() == vx::platform::LaunchUrlRuntime::Claim::kSecondary) {
    std::cout << "secondary" << std::endl;
    return 0;
  }
  std::cout << "primary" << std::endl;
  for (;;) ::pause();
}
