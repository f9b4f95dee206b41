#pragma once
// The module's network listener: a DNS engine network session fed by the
// platform monitor. Every description the monitor reports goes to the
// engine, and the change report the engine answers (none when nothing
// changed) goes to the emit function.
//
// Threads: the initial description is reported on the constructing thread's
// behalf before the constructor returns; later ones on the monitor's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"

namespace vx::dnsclient {

// A running platform monitor; constructing one starts the watching,
// destroying it stops it.
class PlatformNetworkMonitor {
 public:
  virtual ~PlatformNetworkMonitor() = default;
};

using NetworkSnapshotCallback = std::function<void(const std::string& type, bool is_connected, const std::string& network_id)>;

// The monitor of this platform: rtnetlink through platform::NetworkMonitor.
Result<std::unique_ptr<PlatformNetworkMonitor>> start_platform_network_monitor(NetworkSnapshotCallback callback);

class NetworkSubscription {
 public:
  using Emit = std::function<void(std::string)>;
  // "network_listener_unavailable" when the engine refuses a session or the
  // monitor cannot start (the session is then ended).
  static Result<std::unique_ptr<NetworkSubscription>> start(Emit emit);
  // Ends the engine session first (later reports are dropped), then the monitor.
  ~NetworkSubscription();
  NetworkSubscription(const NetworkSubscription&) = delete;
  NetworkSubscription& operator=(const NetworkSubscription&) = delete;

  std::uint64_t handle() const { return handle_; }

 private:
  NetworkSubscription() = default;
  std::uint64_t handle_ = 0;
  std::unique_ptr<PlatformNetworkMonitor> monitor_;
};

// The snapshot handed to the engine and, when it reports a change, the report
// handed to `emit` (errors from emit are swallowed).
void forwardNetworkChange(std::uint64_t handle, const NetworkSubscription::Emit& emit, const std::string& type,
                          bool is_connected, const std::string& network_id);

}  // namespace vx::dnsclient
