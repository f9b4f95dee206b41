/*
 * Runs a Python service on a private bus and talks to it through files in one folder. start()
 * waits until the service has written its address and pid there, calls() reads back the log of
 * calls, and invoke() sends a control message to the bus address. The destructor ends the service
 * by its pid and then waits for the session.
 */
#include "views/device/testing/fake_bus.h"

#include <signal.h>

#include <thread>

#include "common/atomic_file.h"
#include "testing/peers/peers.h"

namespace vx::device::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<FakeBus> FakeBus::start(const std::string& service, const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path script = fs::path(VANTORIX_SOURCE_DIR) / "views/device/testdata/fake_bus_services.py";
  auto session = vx::testing::start_peer_process(vx::testing::find_program("dbus-run-session"),
                                                 {"--", "/usr/bin/python3", script.string(), service, folder.string()},
                                                 folder);
  if (!session.ok()) return std::move(session).error();
  FakeBus bus(std::move(session).value(), folder);
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < give_up;) {
    auto address = read_file(folder / "address");
    auto pid = read_file(folder / "pid");
    // The service counts as started only when both files can be read, since invoke() needs the
    // address and the destructor the pid.
    if (address.ok() && pid.ok()) {
      bus.address_ = *address;
      bus.service_pid_ = std::stoi(*pid);
      return bus;
    }
    std::this_thread::sleep_for(5ms);
  }
  return make_error("fake_bus", "the fake " + service + " service did not start");
}

FakeBus::~FakeBus() {
  // A moved-from bus has no session, so only the final owner ends the service.
  if (!session_) return;
  // The service's end ends the session, daemon included.
  if (service_pid_ > 0) ::kill(service_pid_, SIGTERM);
  (void)session_->wait_for(120s);
}

std::vector<nlohmann::json> FakeBus::calls() const {
  std::vector<nlohmann::json> out;
  auto text = read_file(folder_ / "calls.jsonl");
  if (!text.ok()) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    out.push_back(nlohmann::json::parse(text->substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<nlohmann::json> FakeBus::wait_for_calls(std::size_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto taken = calls();
    // When the time runs out this returns the calls seen so far, so a caller must check the count
    // itself.
    if (taken.size() >= count || std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(5ms);
  }
}

Status FakeBus::invoke(std::uint32_t id, const std::string& key) const {
  // Naming the address sends the call to this private bus, whatever bus the test's own environment
  // points to.
  auto sent = platform::run_process(
      {.program = vx::testing::find_program("dbus-send"),
       .arguments = {"--bus=" + address_, "--type=method_call", "--dest=org.freedesktop.Notifications",
                     "/org/freedesktop/Notifications", "test.Control.Invoke", "uint32:" + std::to_string(id),
                     "string:" + key},
       .capture_output = true},
      10s);
  if (!sent.ok()) return std::move(sent).error();
  if (!sent->exited || sent->exit_code != 0) return make_error("dbus_send", sent->standard_error);
  return ok_status();
}

}  // namespace vx::device::testing
