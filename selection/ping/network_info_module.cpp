#include "selection/ping/network_info_module.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "modules/bounded_executor.h"
#include "modules/submit_owned.h"
#include "net/egress/io_error.h"

namespace vx::ping {

using modules::Arguments;
using modules::Json;
using modules::Method;
using modules::Promise;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kQueueBusy = "NETWORK_INFO_E_QUEUE_BUSY";
constexpr std::string_view kInvalidTimeout = "NETWORK_INFO_E_INVALID_TIMEOUT: expected 1..60000 ms";
constexpr std::string_view kInvalidHost = "NETWORK_INFO_E_INVALID_HOST";
constexpr std::string_view kInvalidPort = "NETWORK_INFO_E_INVALID_PORT";
constexpr std::string_view kSocketFailed = "NETWORK_INFO_E_SOCKET";
constexpr std::string_view kNonBlockingFailed = "NETWORK_INFO_E_NONBLOCKING";
constexpr std::string_view kWaitFailed = "NETWORK_INFO_E_SELECT";
constexpr std::string_view kStatusFailed = "NETWORK_INFO_E_SOCKET_STATUS";
constexpr std::string_view kAdaptersPrefix = "NETWORK_INFO_E_ADAPTERS: ";
constexpr std::string_view kQueueFault = "NETWORK_INFO_E_INTERNAL: the query could not be queued";
constexpr std::string_view kRunFault = "NETWORK_INFO_E_INTERNAL: the query failed";

modules::BoundedExecutor& networkStateExecutor() {
  static modules::BoundedExecutor executor(1, 32);
  return executor;
}

// Raised when the connectivity queue ends with the program: a running check
// stops waiting (it answers false), so a check of up to 60 s cannot hold the
// exit while its worker is joined.
std::atomic<bool> checks_ending{false};
// How long a check waits before it looks at that flag, and its module's, again.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// A check ends with the program, or with the module that asked for it.
bool check_ended(const std::atomic<bool>* running) {
  return checks_ending.load() || (running != nullptr && !running->load());
}

struct ConnectivityQueue {
  modules::BoundedExecutor executor{2, 32};
  ~ConnectivityQueue() { checks_ending.store(true); }
};

modules::BoundedExecutor& connectivityExecutor() {
  static ConnectivityQueue queue;
  return queue.executor;
}

Error info_error(std::string_view message) { return make_error("", std::string(message)); }

// One name lookup that the check stops waiting for at its deadline. The
// lookup itself may go on (a resolver query in flight cannot be stopped);
// whichever of the waiter and glibc's completion comes last frees it.
class BoundedLookup {
 public:
  static std::shared_ptr<BoundedLookup> start(const std::string& host, const std::string& service) {
    auto lookup = std::shared_ptr<BoundedLookup>(new BoundedLookup(host, service));
    auto* completion_ref = new std::shared_ptr<BoundedLookup>(lookup);
    lookup->completion_ref_ = completion_ref;
    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_value.sival_ptr = completion_ref;
    notify.sigev_notify_function = &BoundedLookup::completed;
    gaicb* list[] = {&lookup->request_};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0) {
      delete completion_ref;
      std::lock_guard lock(lookup->mutex_);
      lookup->completion_ref_ = nullptr;
      lookup->done_ = true;
      lookup->failed_ = true;
    }
    return lookup;
  }

  ~BoundedLookup() {
    if (request_.ar_result != nullptr) ::freeaddrinfo(request_.ar_result);
  }

  // The addresses, or none when the lookup failed, or the deadline or the
  // program's end came first.
  const addrinfo* wait_until(Clock::time_point deadline, const std::atomic<bool>* running) {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto now = Clock::now();
      if (now >= deadline || check_ended(running)) {
        abandon();
        return nullptr;
      }
      done_changed_.wait_until(lock, std::min(deadline, now + kWaitSlice));
    }
    if (failed_ || ::gai_error(&request_) != 0) return nullptr;
    return request_.ar_result;
  }

 private:
  BoundedLookup(std::string host, std::string service) : host_(std::move(host)), service_(std::move(service)) {
    hints_.ai_family = AF_UNSPEC;
    hints_.ai_socktype = SOCK_STREAM;
    hints_.ai_protocol = IPPROTO_TCP;
    request_.ar_name = host_.c_str();
    request_.ar_service = service_.c_str();
    request_.ar_request = &hints_;
  }

  // Called with the lock held. A request not yet started is removed and never
  // completes, so the completion's reference is dropped here; one that runs
  // completes later and drops it then.
  void abandon() {
    if (completion_ref_ != nullptr && ::gai_cancel(&request_) == EAI_CANCELED) {
      delete completion_ref_;
      completion_ref_ = nullptr;
    }
  }

  static void completed(sigval value) {
    auto* ref = static_cast<std::shared_ptr<BoundedLookup>*>(value.sival_ptr);
    {
      std::lock_guard lock((*ref)->mutex_);
      (*ref)->done_ = true;
      (*ref)->done_changed_.notify_all();
    }
    delete ref;
  }

  std::string host_;
  std::string service_;
  addrinfo hints_{};
  gaicb request_{};
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool failed_ = false;
  std::shared_ptr<BoundedLookup>* completion_ref_ = nullptr;  // glibc's reference while it may still complete
};

struct SocketCloser {
  int fd = -1;
  ~SocketCloser() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

enum class ConnectOutcome { kConnected, kNext, kDeadline };

Result<ConnectOutcome> try_address(const addrinfo& address, Clock::time_point deadline,
                                   const std::atomic<bool>* running) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() < 1) return ConnectOutcome::kDeadline;
  SocketCloser socket{::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol)};
  if (socket.fd < 0) return info_error(kSocketFailed);
  const int flags = ::fcntl(socket.fd, F_GETFL);
  if (flags < 0 || ::fcntl(socket.fd, F_SETFL, flags | O_NONBLOCK) != 0) return info_error(kNonBlockingFailed);
  if (::connect(socket.fd, address.ai_addr, address.ai_addrlen) == 0) return ConnectOutcome::kConnected;
  if (errno != EINPROGRESS) return ConnectOutcome::kNext;
  for (;;) {
    if (check_ended(running)) return ConnectOutcome::kDeadline;
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (remaining.count() < 1) return ConnectOutcome::kNext;
    const auto slice = std::min<std::chrono::microseconds>(remaining, kWaitSlice);
    timespec wait{static_cast<time_t>(slice.count() / 1000000), static_cast<long>(slice.count() % 1000000) * 1000};
    pollfd entry{socket.fd, POLLOUT, 0};
    const int ready = ::ppoll(&entry, 1, &wait, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return info_error(kWaitFailed);
    if (ready == 0) continue;
    break;
  }
  int pending = 0;
  socklen_t size = sizeof pending;
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &pending, &size) != 0) return info_error(kStatusFailed);
  return pending == 0 ? ConnectOutcome::kConnected : ConnectOutcome::kNext;
}

Json state_json(const NetworkState& state) {
  return Json{{"type", state.type}, {"isConnected", state.is_connected}, {"supportsIPv6", state.supports_ipv6}};
}

std::vector<std::string> strings_at(const Arguments& arguments, std::size_t index) {
  std::vector<std::string> out;
  const Json& value = arguments.at(index);
  if (!value.is_array()) return out;
  // An element that is not a text reads as an empty host.
  for (const auto& element : value) out.push_back(element.is_string() ? element.get<std::string>() : std::string());
  return out;
}

std::vector<double> numbers_at(const Arguments& arguments, std::size_t index) {
  std::vector<double> out;
  const Json& value = arguments.at(index);
  if (!value.is_array()) return out;
  // An element that is not a number (NaN and infinities arrive as null) is not finite.
  for (const auto& element : value) {
    out.push_back(element.is_number() ? element.get<double>() : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

struct NetworkInfoModule {
  modules::AliveFlag alive = modules::make_alive_flag();
  // Running checks see the flag within a wait slice and end: a check of up
  // to 60 s does not hold its worker, or the program's exit, past the module.
  ~NetworkInfoModule() { alive->store(false); }

  // A rejection happens only while the module is alive.
  static std::function<void(const std::string&)> rejecter(const modules::AliveFlag& alive, const Promise& promise) {
    return [alive, promise](const std::string& message) {
      if (alive->load()) promise.reject("", message);
    };
  }

  void network_state(Promise promise) {
    auto job = [alive = alive, promise] {
      auto state = readNetworkState();
      if (!alive->load()) return;
      if (state.ok()) {
        promise.resolve(state_json(*state));
      } else {
        promise.reject("", state.error().message);
      }
    };
    modules::submitOwned(&networkStateExecutor, alive, std::move(job), rejecter(alive, promise),
                         {kQueueBusy, kQueueFault, kRunFault});
  }

  void connectivity(const Arguments& arguments, Promise promise) {
    const double timeout = arguments.size() == 0 ? 0.0
                           : arguments.at(0).is_number() ? arguments.at(0).get<double>()
                                                         : std::numeric_limits<double>::quiet_NaN();
    auto job = [alive = alive, promise, timeout, hosts = strings_at(arguments, 1), ports = numbers_at(arguments, 2)] {
      auto connected = probeTcpConnectivity(timeout, hosts, ports, alive.get());
      if (!alive->load()) return;
      if (connected.ok()) {
        promise.resolve(*connected);
      } else {
        promise.reject("", connected.error().message);
      }
    };
    modules::submitOwned(&connectivityExecutor, alive, std::move(job), rejecter(alive, promise),
                         {kQueueBusy, kQueueFault, kRunFault});
  }
};

}  // namespace

NetworkState network_state_of(const std::vector<platform::NetworkInterface>& interfaces) {
  NetworkState state;
  for (const auto& link : interfaces) {
    if (!link.running) continue;
    if (link.kind == platform::InterfaceKind::wifi) {
      state.type = "wifi";
    } else if (link.kind == platform::InterfaceKind::ethernet && state.type != "wifi") {
      state.type = "ethernet";
    }
    for (const auto& address : link.addresses) state.supports_ipv6 = state.supports_ipv6 || address.ipv6;
    state.is_connected = true;
  }
  return state;
}

Result<NetworkState> readNetworkState(const std::filesystem::path& sysfs_root) {
  auto interfaces = platform::read_network_interfaces(sysfs_root);
  if (!interfaces.ok()) {
    const int number = egress::os_error_code_of(interfaces.error()).value_or(0);
    return info_error(std::string(kAdaptersPrefix) + std::to_string(static_cast<unsigned>(number)));
  }
  return network_state_of(*interfaces);
}

Result<bool> probeTcpConnectivity(double timeout_ms, const std::vector<std::string>& hosts,
                                  const std::vector<double>& ports, const std::atomic<bool>* running) {
  if (hosts.empty() || ports.empty()) return false;
  if (!std::isfinite(timeout_ms) || timeout_ms < 1 || timeout_ms > 60000) return info_error(kInvalidTimeout);
  for (const auto& host : hosts) {
    if (host.empty() || host.find('\0') != std::string::npos) return info_error(kInvalidHost);
  }
  for (double port : ports) {
    if (!std::isfinite(port) || port < 1 || port > 65535 || std::floor(port) != port) return info_error(kInvalidPort);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  for (const auto& host : hosts) {
    for (double port : ports) {
      if (Clock::now() >= deadline || check_ended(running)) return false;
      // The lookup is bounded by the same deadline as the connects.
      auto lookup = BoundedLookup::start(host, std::to_string(static_cast<int>(port)));
      const addrinfo* addresses = lookup->wait_until(deadline, running);
      for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        VX_ASSIGN_OR_RETURN(ConnectOutcome outcome, try_address(*address, deadline, running));
        if (outcome == ConnectOutcome::kConnected) return true;
        if (outcome == ConnectOutcome::kDeadline) return false;
      }
    }
  }
  return false;
}

modules::ModuleDefinition make_network_info_module(const modules::ModuleContext&) {
  auto module = std::make_shared<NetworkInfoModule>();
  modules::ModuleDefinition definition;
  definition.name = std::string(kNetworkInfoModuleName);
  definition.methods = {
      Method::promise("getCarrier", std::nullopt, [](const Arguments&, Promise promise) { promise.resolve(""); }),
      Method::promise("getNetworkState", std::nullopt,
                      [module](const Arguments&, Promise promise) { module->network_state(std::move(promise)); }),
      Method::promise("checkTcpConnectivity", std::nullopt,
                      [module](const Arguments& arguments, Promise promise) {
                        module->connectivity(arguments, std::move(promise));
                      }),
      Method::fire("addListener", std::nullopt, [](const Arguments&) {}),
      Method::fire("removeListeners", std::nullopt, [](const Arguments&) {}),
  };
  return definition;
}

modules::PackageProvider network_info_package_provider() {
  return [](modules::PackageBuilder& builder) {
    builder.add_module(std::string(kNetworkInfoModuleName), &make_network_info_module);
  };
}

}  // namespace vx::ping
