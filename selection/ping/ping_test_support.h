#pragma once
// Test helpers for the ping package: listening sockets that complete
// handshakes without accepting, and running a coroutine to its end on a
// runtime holder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process.h"
#include "selection/ping/shared_runtime.h"

namespace vx::ping::test {

// Runs this test program again, for the one test `test_name` names, with
// `variable` set: for a case that changes the process for good (a filter on
// its system calls, its end).
inline Result<platform::ProcessOutcome> run_case_alone(const std::string& test_name, const std::string& variable,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  platform::ProcessSpec spec{std::filesystem::read_symlink("/proc/self/exe"), {"--gtest_filter=" + test_name}};
  spec.environment = {{variable, "1"}};
  spec.capture_output = true;
  return platform::run_process(spec, timeout);
}

// A TCP listener on `address` (IPv4 or IPv6 text) and a free or given port.
// The kernel completes handshakes by itself; accepted() counts and drains
// the connections that arrived.
class Listener {
 public:
  explicit Listener(const std::string& address = "127.0.0.1", std::uint16_t port = 0, int backlog = 4096) {
    const bool v6 = address.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
      size = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
      size = sizeof(sockaddr_in);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  int accepted() {
    int count = 0;
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return count;
      ::close(client);
      ++count;
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port that answers no SYN: a listener with a backlog of 0 whose
// one queue place is taken by a connection never accepted, so later
// connects hang until their time limit.
class SilentPort {
 public:
  SilentPort() : listener_("127.0.0.1", 0, 0) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener_.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~SilentPort() { ::close(filler_); }
  std::uint16_t port() const { return listener_.port(); }
  // How many sockets of this network namespace are trying to connect to the
  // port (SYN_SENT in /proc/net/tcp): a connect under way that never ends.
  std::size_t connecting() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t count = 0;
    char remote[16];
    for (std::string slot, local, remote_address, state; table >> slot >> local >> remote_address >> state;) {
      std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(port()));
      if (state == "02" && remote_address.ends_with(remote)) ++count;
      std::getline(table, line);
    }
    return count;
  }

 private:
  Listener listener_;
  int filler_ = -1;
};

// Runs `task` on a strand of `runtime` and waits for its result.
template <typename T>
T run_on(SharedRuntime& runtime, boost::asio::awaitable<T> task) {
  auto lease = runtime.acquire();
  if (!lease.ok()) throw std::runtime_error(lease.error().message);
  auto strand = boost::asio::make_strand(lease->executor);
  // Results need not be default-constructible: the future carries an optional.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return *boost::asio::co_spawn(strand, wrapped(std::move(task)), boost::asio::use_future).get();
}

// A private runtime holder per test program, so tests never share the
// process-wide ones' idle state.
inline SharedRuntime& test_runtime() {
  static SharedRuntime* runtime = new SharedRuntime({"ping-test", "ping-test-work", std::chrono::seconds(30), 2, {}});
  return *runtime;
}

}  // namespace vx::ping::test
