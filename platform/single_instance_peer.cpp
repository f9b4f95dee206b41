// A second program instance for the gate's tests: claims or forwards with the
// given runtime folder, key and arguments, then prints which it became. A
// primary stays until it is killed. With "--key" alone it prints the instance
// key of its own executable.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--key") {
    std::cout << vx::platform::instance_key_from_executable() << std::endl;
    return 0;
  }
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
