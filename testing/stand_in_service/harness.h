#pragma once
// Starts the stand-in desktop service as a real process on a socket in its own
// temporary folder, and stops it (and removes the folder) on destruction.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace vx::testing {

class StandInService {
 public:
  StandInService(StandInService&& other) noexcept = default;
  StandInService& operator=(StandInService&&) = delete;
  ~StandInService();

  // `arguments` are the program's options after --socket (faults and the like).
  static Result<StandInService> start(std::vector<std::string> arguments = {},
                                      std::map<std::string, std::string> environment = {});

  static std::filesystem::path program();
  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  void stop();
  // Waits until the service holds a request of `operation` under a stall
  // fault; false when none came within `limit`.
  bool wait_for_stall(std::string_view operation, std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

 private:
  StandInService(std::unique_ptr<platform::ChildProcess> child, TempDir folder);
  std::unique_ptr<platform::ChildProcess> child_;
  TempDir folder_;  // the destructor stops the service before the folder goes
  std::filesystem::path socket_path_;
};

}  // namespace vx::testing
