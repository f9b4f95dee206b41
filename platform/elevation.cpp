#include "platform/elevation.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "platform/command_line.h"

namespace vx::platform {

namespace {

class DirectLauncher final : public ElevatedLauncher {
 public:
  Result<ChildProcess> start(const std::filesystem::path& program, std::string_view parameters) override {
    ProcessSpec spec;
    spec.program = program;
    // The first argument of the split is the program name; the parameters follow it.
    std::vector<std::string> arguments = split_command_line("x " + std::string(parameters));
    if (!arguments.empty()) arguments.erase(arguments.begin());
    spec.arguments = std::move(arguments);
    auto child = ChildProcess::start(spec);
    if (!child.ok()) {
      int number = errno != 0 ? errno : 1;
      return make_error("elevation_failed", std::to_string(number));
    }
    return child;
  }
};

}  // namespace

std::unique_ptr<ElevatedLauncher> direct_elevated_launcher() { return std::make_unique<DirectLauncher>(); }

std::string_view native_processor_name() {
  utsname name{};
  if (uname(&name) == 0 && (std::strcmp(name.machine, "aarch64") == 0 || std::strcmp(name.machine, "arm64") == 0)) {
    return "arm64";
  }
  return "x64";
}

}  // namespace vx::platform
