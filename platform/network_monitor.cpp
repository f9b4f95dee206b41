/*
 * Describes the network as the link carrying the default route plus a string id built from the
 * active links, and reports it again whenever the kernel announces a change. Netlink messages
 * serve only as a wake-up: their contents are dropped, and routes and interfaces are read afresh
 * each time. A monitor publishes once on the thread that starts it, then from a thread of its own
 * that polls the netlink socket and an eventfd. Destruction signals the eventfd and joins that
 * thread.
 */
#include "platform/network_monitor.h"

#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "common/crypto.h"

namespace vx::platform {
namespace {

struct SocketFree {
  void operator()(nl_sock* sock) const { nl_socket_free(sock); }
};
using SocketPtr = std::unique_ptr<nl_sock, SocketFree>;

struct CacheFree {
  void operator()(nl_cache* cache) const { nl_cache_free(cache); }
};

// Returning NL_OK lets libnl carry on with the next message, so the whole batch is consumed.
int ignore_message(nl_msg*, void*) { return NL_OK; }

// The best route found so far; an empty index means none has qualified yet.
struct DefaultRoute {
  int family = 0;
  std::uint32_t priority = std::numeric_limits<std::uint32_t>::max();
  std::optional<unsigned> index;
};

// Called for each route in the cache. Only unicast routes of the main table with a zero-length
// destination prefix count, and of a multipath route only the first next hop is used.
void consider_route(nl_object* object, void* arg) {
  auto* best = static_cast<DefaultRoute*>(arg);
  auto* route = reinterpret_cast<rtnl_route*>(object);
  if (rtnl_route_get_table(route) != RT_TABLE_MAIN || rtnl_route_get_type(route) != RTN_UNICAST) return;
  nl_addr* dst = rtnl_route_get_dst(route);
  // A default route may come without a destination or with one of prefix length 0; both pass.
  if (dst && nl_addr_get_prefixlen(dst) != 0) return;
  if (rtnl_route_get_nnexthops(route) < 1) return;
  const int ifindex = rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
  if (ifindex <= 0) return;
  const int family = rtnl_route_get_family(route);
  const std::uint32_t priority = rtnl_route_get_priority(route);
  // IPv4 before IPv6, then the lowest metric.
  const bool better = !best->index || (family == AF_INET && best->family != AF_INET) ||
                      (family == best->family && priority < best->priority);
  if (better) {
    best->family = family;
    best->priority = priority;
    best->index = static_cast<unsigned>(ifindex);
  }
}

}  // namespace

// Formats the first 16 digest bytes in GUID form. Links with the same MAC get the same id; without
// a MAC the name is hashed instead.
std::string adapter_id(const NetworkInterface& link) {
  const std::string digest = sha256(link.mac.empty() ? link.name : link.mac);
  // Read as unsigned, because a negative char would be sign-extended and printed as eight digits
  // by %02x.
  const auto* b = reinterpret_cast<const unsigned char*>(digest.data());
  // 32 hex digits, 4 dashes, 2 braces and the terminating null.
  char text[39];
  std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Works on its arguments alone. With no route, or a route whose index is not in the list, the
// result is "none".
NetworkDescription describe_network(const std::vector<NetworkInterface>& interfaces,
                                    std::optional<unsigned> default_route_index) {
  const NetworkInterface* connection = nullptr;
  for (const auto& link : interfaces) {
    if (default_route_index && link.index == *default_route_index) connection = &link;
  }
  if (!connection) return NetworkDescription{"none", false, ""};
  NetworkDescription out;
  out.is_connected = connection->up && connection->running;
  if (!out.is_connected) return NetworkDescription{"none", false, ""};
  out.type = std::string(interface_kind_name(connection->kind));
  out.network_id = connection->name + ":" + adapter_id(*connection);
  std::vector<std::string> entries;
  for (const auto& link : interfaces) {
    if (link.loopback || !link.up || !link.running) continue;
    const std::string id = adapter_id(link);
    entries.push_back(id + ":" + link.name);
    for (const auto& address : link.addresses) entries.push_back(id + ":" + address.address);
  }
  // Sorted so that the id depends on the set of links and addresses, not on the order in which
  // they were listed.
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) out.network_id += ":" + entry;
  return out;
}

// An empty optional is a success meaning there is no default route; an error means netlink itself
// failed.
Result<std::optional<unsigned>> default_route_interface() {
  SocketPtr sock(nl_socket_alloc());
  if (!sock) return make_error("netlink_unavailable", "cannot allocate a netlink socket");
  if (const int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
    return make_error("netlink_unavailable", std::string("cannot open rtnetlink: ") + nl_geterror(rc));
  }
  nl_cache* raw = nullptr;
  // AF_UNSPEC loads the routes of both families, so consider_route can choose between them.
  if (const int rc = rtnl_route_alloc_cache(sock.get(), AF_UNSPEC, 0, &raw); rc < 0) {
    return make_error("netlink_unavailable", std::string("cannot read routes: ") + nl_geterror(rc));
  }
  std::unique_ptr<nl_cache, CacheFree> cache(raw);
  DefaultRoute best;
  nl_cache_foreach(cache.get(), &consider_route, &best);
  return best.index;
}

// Routes and interfaces are two separate reads. If the link disappears in between, its index
// matches nothing and the result is "none".
Result<NetworkDescription> read_network_description(const std::filesystem::path& sysfs_root) {
  VX_ASSIGN_OR_RETURN(auto route, default_route_interface());
  VX_ASSIGN_OR_RETURN(auto interfaces, read_network_interfaces(sysfs_root));
  return describe_network(interfaces, route);
}

// Lives on the heap at a fixed address, since the thread holds a plain pointer to it while
// ownership moves into the monitor.
struct NetworkMonitor::State {
  NetworkChangeCallback callback;
  std::filesystem::path sysfs_root;
  SocketPtr sock;
  int wake = -1;
  std::mutex publishing;  // one description at a time
  std::thread thread;

  void publish() {
    std::lock_guard lock(publishing);
    auto description = read_network_description(sysfs_root);
    // A failed read is skipped without a report; the next kernel message tries again.
    if (!description.ok()) return;
    // An exception leaving the monitor's thread would end the process.
    try {
      callback(description->type, description->is_connected, description->network_id);
    } catch (...) {
      // A failing callback ends this report only.
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "net-monitor");
    const int fd = nl_socket_get_fd(sock.get());
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the socket, so a stop request wins over pending messages.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      // Drain the whole batch, then describe the network once.
      while (nl_recvmsgs_default(sock.get()) >= 0) {
      }
      publish();
    }
  }
};

Result<std::unique_ptr<NetworkMonitor>> NetworkMonitor::start(NetworkChangeCallback callback,
                                                              std::filesystem::path sysfs_root) {
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  state->sysfs_root = std::move(sysfs_root);
  state->sock.reset(nl_socket_alloc());
  if (!state->sock) return make_error("netlink_unavailable", "cannot allocate a netlink socket");
  // Notifications are not replies to requests of this socket, so their sequence numbers would fail
  // libnl's check.
  nl_socket_disable_seq_check(state->sock.get());
  nl_socket_modify_cb(state->sock.get(), NL_CB_VALID, NL_CB_CUSTOM, &ignore_message, nullptr);
  if (const int rc = nl_connect(state->sock.get(), NETLINK_ROUTE); rc < 0) {
    return make_error("netlink_unavailable", std::string("cannot open rtnetlink: ") + nl_geterror(rc));
  }
  // Needs the connected socket from above; the final 0 ends the argument list.
  if (const int rc = nl_socket_add_memberships(state->sock.get(), RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                               RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
      rc < 0) {
    return make_error("netlink_unavailable", std::string("cannot join rtnetlink groups: ") + nl_geterror(rc));
  }
  // The drain loop in run() ends when a receive would block. On a blocking socket it would wait
  // there and never see the stop event.
  nl_socket_set_nonblocking(state->sock.get());
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return make_error("netlink_unavailable", "cannot create the stop event");
  // Joined before the first description, so no change between the two is lost.
  state->publish();
  State* raw = state.get();
  // Started after the first publish, so the initial report comes before those of the thread.
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<NetworkMonitor>(new NetworkMonitor(std::move(state)));
}

NetworkMonitor::NetworkMonitor(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: the write wakes poll, the join waits for a callback still running, and only
// then may the descriptor be closed and the state freed.
NetworkMonitor::~NetworkMonitor() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->wake, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->wake);
}

}  // namespace vx::platform
