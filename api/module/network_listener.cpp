#include "api/module/network_listener.h"

#include "common/ffi.h"
#include "net/dns/dns_c_api.h"
#include "platform/network_monitor.h"

namespace vx::dnsclient {

namespace {

class RtnetlinkNetworkMonitor final : public PlatformNetworkMonitor {
 public:
  explicit RtnetlinkNetworkMonitor(std::unique_ptr<platform::NetworkMonitor> monitor) : monitor_(std::move(monitor)) {}

 private:
  std::unique_ptr<platform::NetworkMonitor> monitor_;
};

void* session_pointer(std::uint64_t handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }

}  // namespace

Result<std::unique_ptr<PlatformNetworkMonitor>> start_platform_network_monitor(NetworkSnapshotCallback callback) {
  auto guarded = [callback = std::move(callback)](const std::string& type, bool connected, const std::string& id) {
    try {
      callback(type, connected, id);
    } catch (...) {
      // A failed snapshot is dropped; the next notification tries again.
    }
  };
  auto monitor = platform::NetworkMonitor::start(std::move(guarded));
  if (!monitor.ok()) return monitor.error();
  return std::unique_ptr<PlatformNetworkMonitor>(new RtnetlinkNetworkMonitor(std::move(monitor.value())));
}

void forwardNetworkChange(std::uint64_t handle, const NetworkSubscription::Emit& emit, const std::string& type,
                          bool is_connected, const std::string& network_id) {
  OwnedNativeString report(
      api_client_network_changed(session_pointer(handle), type.c_str(), is_connected ? 1 : 0, network_id.c_str()));
  if (!report.has_value()) return;
  try {
    emit(report.str());
  } catch (...) {
    // The report is still released.
  }
}

Result<std::unique_ptr<NetworkSubscription>> NetworkSubscription::start(Emit emit) {
  void* session = api_client_network_session_begin();
  if (session == nullptr) return make_error("network_listener_unavailable", "the DNS engine refused a network session");
  std::unique_ptr<NetworkSubscription> subscription(new NetworkSubscription());
  subscription->handle_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(session));
  const std::uint64_t handle = subscription->handle_;
  auto monitor = start_platform_network_monitor(
      [handle, emit = std::move(emit)](const std::string& type, bool connected, const std::string& id) {
        forwardNetworkChange(handle, emit, type, connected, id);
      });
  if (!monitor.ok()) {
    api_client_network_session_end(session);
    subscription->handle_ = 0;
    return make_error("network_listener_unavailable", monitor.error().message);
  }
  subscription->monitor_ = std::move(monitor.value());
  return subscription;
}

NetworkSubscription::~NetworkSubscription() {
  if (handle_ != 0) api_client_network_session_end(session_pointer(handle_));
  monitor_.reset();
}

}  // namespace vx::dnsclient
