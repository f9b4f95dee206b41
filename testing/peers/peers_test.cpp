/*
 * Starts helper servers as separate processes and checks what tests rest on: they come up, they
 * end with the process that started them, and they count as ready only through a listener of their
 * own. Further cases cover the port helpers (distinct free ports, a port kept closed) and a trap
 * that records packets leaving a network namespace. Start calls yield a result that is checked
 * before its value is touched. The cases share no state of their own, so none depends on another
 * having run.
 */
#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "testing/peers/backend_stub.h"
#include "testing/peers/netns.h"
#include "testing/peers/waits.h"

namespace vx::testing {
namespace {

TEST(TestPeers, NginxServesItsDocroot) {
  auto peer = NginxPeer::start({"location / { }"});
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  EXPECT_TRUE(wait_for_tcp_port((*peer)->http_port(), kPeerStartLimit));
  EXPECT_FALSE((*peer)->authority_pem().empty());
}

TEST(TestPeers, DnsmasqListens) {
  auto peer = DnsmasqPeer::start({{{"127.0.0.1", "a.vx.test"}}, "vx.test"});
  ASSERT_TRUE(peer.ok()) << peer.error().message;
  EXPECT_NE((*peer)->port(), 0);
}

// Starts a peer and keeps it for the rest of the process's life.
template <typename Peer>
Status kept(Result<std::unique_ptr<Peer>> started) {
  if (!started.ok()) return std::move(started).error();
  (void)std::move(started).value().release();
  // The release above gave up ownership without running the peer's destructor, so no orderly stop
  // takes place: only the end of this process is left to end the peer.
  return ok_status();
}

// A peer ends with the process that started it, also one killed outright
// (as the test runner kills a test past its time, or an interrupted
// benchmark run ends): a child process starts the peer in a folder of the
// test's, keeps it, and is killed; every process working in that folder
// then ends.
TEST(TestPeers, APeerEndsWithItsOwnerKilled) {
  // Wrapping each start in a function that returns a plain Status lets peers of different types
  // share one table and one loop.
  const struct {
    const char* name;
    std::function<Status()> start;
  } peers[] = {
      {"nginx", [] { return kept(NginxPeer::start({"location / { }"})); }},
      {"dnsmasq", [] { return kept(DnsmasqPeer::start({{{"127.0.0.1", "a.vx.test"}}, "vx.test"})); }},
      {"unbound", [] { return kept(UnboundPeer::start({})); }},
      {"tinyproxy", [] { return kept(TinyproxyPeer::start()); }},
      {"coturn", [] { return kept(StunPeer::start("127.0.0.1")); }},
      {"the backend stub", [] { return kept(BackendStub::start({})); }},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    TempDir room("vx-owned");
    // Carries the child's outcome to the test. O_CLOEXEC keeps the write end out of programs the
    // child executes, so a server that outlives its owner cannot hold the pipe open.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t owner = ::fork();
    ASSERT_GE(owner, 0);
    // The child is the owner. TMPDIR changes in the child alone, and before the start, so
    // temporary folders made from it land in this row's room.
    if (owner == 0) {
      ::setenv("TMPDIR", room.path().c_str(), 1);
      const Status started = peer.start();
      const std::string told = started.ok() ? "started" : started.error().message;
      (void)::write(report[1], told.data(), told.size());
      // The child must never fall through into the parent's checks. pause() returns after a
      // handled signal, hence the loop; a failed start waits here for the SIGKILL too.
      for (;;) ::pause();
    }
    ::close(report[1]);
    // The parent closed its own write end first, so a child that dies without reporting gives end
    // of file here.
    UniqueFd told_fd(report[0]);
    char told[512] = {};
    const ssize_t got = read_within_limit(told_fd.get(), told, sizeof told - 1, std::string(peer.name) + "'s start");
    std::vector<std::pair<UniqueFd, std::string>> watched;
    if (got > 0 && std::string_view(told, static_cast<std::size_t>(got)) == "started") {
      // The list is taken while the owner still lives, since afterwards there would be no telling
      // a peer that ended from one never seen.
      for (const auto& user : processes_using(room.path())) {
        if (user.pid == owner) continue;
        // A pidfd stays tied to this very process, even if its number is reused once it has ended.
        watched.emplace_back(UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, user.pid, 0))), user.command_line);
      }
      // With an empty list the loop over the watched processes would pass without checking
      // anything.
      EXPECT_FALSE(watched.empty()) << "no process works in the peer's folder";
    } else {
      ADD_FAILURE() << "did not start: " << std::string_view(told, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    ::kill(owner, SIGKILL);
    wait_child_within_limit(owner, std::string(peer.name) + "'s owner");
    for (const auto& [process, command_line] : watched) {
      // The peers are not this process's own children, so waitpid cannot wait for them; a pidfd
      // turns readable when its process ends. poll gives 1 then, and 0 when the limit passes.
      pollfd ended{process.get(), POLLIN, 0};
      const bool gone =
          ::poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) == 1;
      EXPECT_TRUE(gone) << "outlived its owner: " << command_line;
      if (!gone) ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    }
  }
}

// A server whose port another process took first is not taken for ready,
// though a connect to the port succeeds; one that listens itself is.
TEST(TestPeers, AChildIsReadyOnlyOnItsOwnListener) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t busy = ntohs(address.sin_port);
  const std::uint16_t free = free_tcp_port();
  // On the busy port the bind raises and the script exits; on the free one the sleep keeps the
  // listener open while the test looks.
  const std::string server =
      "import socket, sys, time\n"
      "s = socket.socket()\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen(4)\n"
      "time.sleep(30)\n";
  TempDir dir;
  for (const auto& [port, ready] : {std::pair{busy, false}, std::pair{free, true}}) {
    auto child = start_peer_process(find_program("python3"), {"-c", server, std::to_string(port)}, dir.path());
    ASSERT_TRUE(child.ok()) << child.error().message;
    // Holds in both rows: on the busy port the kernel completes the connection from the backlog of
    // `taken`, without any accept. Only the next check tells whose listener answered.
    EXPECT_TRUE(wait_for_tcp_port(port, kPeerStartLimit));
    EXPECT_EQ(wait_for_child_listening(*child, {port}, kPeerStartLimit), ready) << "port " << port;
  }
  ::close(taken);
}

// The system hands a just-closed port out again now and then (about once in
// a few thousand pairs): a thousand calls in a row all but surely meet that.
TEST(TestPeers, FreePortsInARowDiffer) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 1000; ++i) {
    // Even calls ask for TCP and odd ones for UDP, 500 each, into one set: a number given once for
    // each protocol counts as a repeat too.
    const std::uint16_t port = i % 2 == 0 ? free_tcp_port() : free_udp_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice, call " << i;
  }
}

// While held, the port refuses connections on both loopbacks and no server
// can take it, whether it asks to reuse addresses or not.
TEST(TestPeers, AClosedPortRefusesAndCannotBeTaken) {
  ClosedTcpPort closed;
  ASSERT_NE(closed.port(), 0);
  // Gives 0 on success, else the errno, from a fresh socket each time so that no attempt inherits
  // state from the one before.
  auto attempt = [&](int family, bool connect_to, bool reuse) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // An ASSERT would not compile here, as it returns void from a lambda that returns an int.
    EXPECT_GE(fd, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_port = htons(closed.port());
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *address;
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_port = htons(closed.port());
      address->sin6_addr = in6addr_loopback;
      size = sizeof *address;
    }
    const auto* address = reinterpret_cast<const sockaddr*>(&storage);
    const int result = connect_to ? ::connect(fd, address, size) : ::bind(fd, address, size);
    // Read before the close, which may overwrite errno.
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
  };
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    EXPECT_EQ(attempt(family, true, false), ECONNREFUSED);
    EXPECT_EQ(attempt(family, false, false), EADDRINUSE);
    // On Linux, SO_REUSEADDR on both sockets lets them share a port while neither listens, so the
    // refused plain bind does not prove this one.
    EXPECT_EQ(attempt(family, false, true), EADDRINUSE);
  }
}

// What leaves loopback in the namespace reaches the trap, over both
// families, and is listed; loopback traffic is not.
TEST(TestPeers, TheOutboundTrapListsWhatLeavesLoopback) {
  if (auto refused = network_namespaces_refused(); !refused.empty()) GTEST_SKIP() << refused;
  auto space = TestNamespace::create("vxtrap");
  ASSERT_TRUE(space.ok()) << space.error().message;
  // The trap runs before the sender does, so the first datagram is already caught.
  auto trap = OutboundTrap::start(**space);
  ASSERT_TRUE(trap.ok()) << trap.error().message;
  // The outside destinations lie in ranges reserved for documentation. The TCP connect may fail,
  // as only its opening packet matters; a failing sendto ends the script with a nonzero code.
  const std::string sender =
      "import socket\n"
      "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('198.51.100.53', 53))\n"
      "socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b'x', ('2001:db8::53', 5353))\n"
      "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'x', ('127.0.0.1', 9))\n"
      "tcp = socket.socket()\n"
      "tcp.settimeout(0.5)\n"
      "try:\n"
      "    tcp.connect(('192.0.2.1', 443))\n"
      "except OSError:\n"
      "    pass\n";
  auto sent = (*space)->run(find_program("python3"), {"-c", sender});
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_EQ(sent->exit_code, 0) << sent->standard_error;
  const std::vector<std::string> expected = {"udp 10.255.0.2 -> 198.51.100.53 port 53",
                                             "udp fd00:255::2 -> 2001:db8::53 port 5353",
                                             "tcp 10.255.0.2 -> 192.0.2.1 port 443"};
  std::vector<std::string> caught;
  for (;;) {
    caught = (*trap)->packets();
    // Order and extra lines do not matter here; the extras are judged once the wait is over.
    if (std::all_of(expected.begin(), expected.end(), [&](const std::string& line) {
          return std::find(caught.begin(), caught.end(), line) != caught.end();
        })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& line : expected) {
    EXPECT_NE(std::find(caught.begin(), caught.end(), line), caught.end()) << line;
  }
  for (const auto& line : caught) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    // Membership is tested, not the count, so a packet sent again passes as long as its line is an
    // expected one.
    const bool known = std::find(expected.begin(), expected.end(), line) != expected.end();
    EXPECT_TRUE(known) << "unexpected: " << line;
  }
}

}  // namespace
}  // namespace vx::testing
