#include "testing/stand_in_service/harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace vx::testing {
namespace {

bool connectable(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

Result<std::filesystem::path> make_temp_folder() {
  char pattern[] = "/tmp/vx-pipe-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return make_error("io", std::string("mkdtemp failed: ") + std::strerror(errno));
  return std::filesystem::path(pattern);
}

std::filesystem::path StandInService::program() { return VANTORIX_STAND_IN_SERVICE_PATH; }

StandInService::StandInService(std::unique_ptr<platform::ChildProcess> child, std::filesystem::path folder)
    : child_(std::move(child)), folder_(std::move(folder)), socket_path_(folder_ / "service.sock") {}

Result<StandInService> StandInService::start(std::vector<std::string> arguments,
                                             std::map<std::string, std::string> environment) {
  VX_ASSIGN_OR_RETURN(auto folder, make_temp_folder());
  platform::ProcessSpec spec;
  spec.program = program();
  spec.arguments = {"--socket", (folder / "service.sock").string()};
  spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  spec.environment = std::move(environment);
  spec.capture_output = false;
  auto child = platform::ChildProcess::start(spec);
  if (!child.ok()) {
    std::filesystem::remove_all(folder);
    return std::move(child).error();
  }
  StandInService service(std::make_unique<platform::ChildProcess>(std::move(child).value()), folder);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!connectable(service.socket_path_)) {
    if (std::chrono::steady_clock::now() > give_up) return make_error("timeout", "stand-in service did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return service;
}

// The moved-from service must forget the folder, or its destructor removes it.
StandInService::StandInService(StandInService&& other) noexcept
    : child_(std::move(other.child_)),
      folder_(std::exchange(other.folder_, {})),
      socket_path_(std::exchange(other.socket_path_, {})) {}

StandInService& StandInService::operator=(StandInService&& other) noexcept {
  if (this != &other) {
    release();
    child_ = std::move(other.child_);
    folder_ = std::exchange(other.folder_, {});
    socket_path_ = std::exchange(other.socket_path_, {});
  }
  return *this;
}

void StandInService::stop() {
  if (child_) child_->kill();
  child_.reset();
}

void StandInService::release() {
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

StandInService::~StandInService() { release(); }

}  // namespace vx::testing
