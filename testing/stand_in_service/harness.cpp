#include "testing/stand_in_service/harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testing/peers/peers.h"

namespace vx::testing {
namespace {

// A socket file appears at bind, before the program listens, so only a real connect shows it is
// ready. The service sees this probe as a connection that closes without a frame and drops it.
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

std::filesystem::path StandInService::program() { return VANTORIX_STAND_IN_SERVICE_PATH; }

// The socket path is built from folder_, not from the parameter, which has been moved from by
// then; this relies on folder_ being declared before socket_path_.
StandInService::StandInService(std::unique_ptr<platform::ChildProcess> child, TempDir folder)
    : child_(std::move(child)), folder_(std::move(folder)), socket_path_(folder_.path() / "service.sock") {}

Result<StandInService> StandInService::start(std::vector<std::string> arguments,
                                             std::map<std::string, std::string> environment) {
  TempDir folder("vx-pipe");
  arguments.insert(arguments.begin(), {"--socket", (folder.path() / "service.sock").string()});
  auto child = start_peer_process(program(), std::move(arguments), folder.path(), std::move(environment));
  if (!child.ok()) return std::move(child).error();
  // From here `service` owns both process and folder, so each early return below kills the one and
  // removes the other.
  StandInService service(std::make_unique<platform::ChildProcess>(std::move(child).value()), std::move(folder));
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!connectable(service.socket_path_)) {
    if (std::chrono::steady_clock::now() > give_up) return make_error("timeout", "stand-in service did not start");
    // One that ended will never listen: no need to wait out the bound.
    if (service.child_->wait_for(std::chrono::milliseconds(0)).ok()) {
      return make_error("peer_setup_failed", "stand-in service ended before it listened");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return service;
}

void StandInService::stop() {
  // A second call finds child_ empty and does nothing, so the destructor may follow an explicit
  // stop(); a moved-from object is covered the same way.
  if (child_) child_->kill();
  child_.reset();
}

bool StandInService::wait_for_stall(std::string_view operation, std::chrono::milliseconds limit) const {
  // The name must match the one the service writes when it stalls: for `start` it is
  // service.sock.stalling.start in the same folder.
  const std::filesystem::path marker = socket_path_.string() + ".stalling." + std::string(operation);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(marker)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

StandInService::~StandInService() { stop(); }

}  // namespace vx::testing
