#pragma once
// Starting a program with administrator rights. The session already has the
// rights it needs here, so the production launcher starts the program
// directly; an elevating launcher (a consent prompt) can replace it behind
// the same interface.

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/process.h"

namespace vx::platform {

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  // `parameters` is one command-line text, split by split_command_line's
  // rules. Error codes: "elevation_declined" (the user said no) and
  // "elevation_failed" (message: the system error number).
  virtual Result<ChildProcess> start(const std::filesystem::path& program, std::string_view parameters) = 0;
};

// Starts the program itself, without a prompt.
std::unique_ptr<ElevatedLauncher> direct_elevated_launcher();

// The processor the machine runs natively: "arm64" or "x64".
std::string_view native_processor_name();

}  // namespace vx::platform
