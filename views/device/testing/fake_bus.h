#pragma once
// A private session bus with one fake service on it (logind or the
// notification server of testdata/fake_bus_services.py), run under
// dbus-run-session in a folder of the test's own; every call the service
// took is one JSON line there.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/process.h"

namespace vx::device::testing {

class FakeBus {
 public:
  // "logind" or "notifications".
  static Result<FakeBus> start(const std::string& service, const std::filesystem::path& folder);
  FakeBus(FakeBus&& other) noexcept
      : session_(std::exchange(other.session_, std::nullopt)),
        folder_(std::move(other.folder_)),
        address_(std::move(other.address_)),
        service_pid_(std::exchange(other.service_pid_, -1)) {}
  FakeBus& operator=(FakeBus&&) = delete;
  ~FakeBus();

  const std::string& address() const { return address_; }
  // The calls taken so far, each a JSON object with "call".
  std::vector<nlohmann::json> calls() const;
  // Waits until at least `count` calls were taken.
  std::vector<nlohmann::json> wait_for_calls(std::size_t count,
                                             std::chrono::milliseconds limit = std::chrono::seconds(120)) const;
  // Makes the notification server emit ActionInvoked(id, key).
  Status invoke(std::uint32_t id, const std::string& key) const;

 private:
  FakeBus(platform::ChildProcess session, std::filesystem::path folder)
      : session_(std::move(session)), folder_(std::move(folder)) {}
  std::optional<platform::ChildProcess> session_;
  std::filesystem::path folder_;
  std::string address_;
  int service_pid_ = -1;
};

}  // namespace vx::device::testing
