#pragma once
// Starts the stand-in desktop service as a real process on a socket in its own
// temporary folder, and stops it (and removes the folder) on destruction.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace vx::testing {

class StandInService {
 public:
  StandInService(StandInService&& other) noexcept;
  StandInService& operator=(StandInService&& other) noexcept;
  ~StandInService();

  // `arguments` are the program's options after --socket (faults and the like).
  static Result<StandInService> start(std::vector<std::string> arguments = {},
                                      std::map<std::string, std::string> environment = {});

  static std::filesystem::path program();
  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& folder() const { return folder_; }
  void stop();

 private:
  StandInService(std::unique_ptr<platform::ChildProcess> child, std::filesystem::path folder);
  void release();
  std::unique_ptr<platform::ChildProcess> child_;
  std::filesystem::path folder_;
  std::filesystem::path socket_path_;
};

// A fresh private folder under /tmp, short enough for socket paths.
Result<std::filesystem::path> make_temp_folder();

}  // namespace vx::testing
