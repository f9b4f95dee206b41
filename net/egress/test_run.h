#pragma once
// Test helpers of the egress client: one coroutine run to its end, and a
// loopback listener that never takes a connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/egress/sockets.h"

namespace vx::egress::test {

// Sockets that a task answers belong to this context, so it outlives them.
inline boost::asio::io_context& test_context() {
  static boost::asio::io_context context;
  return context;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context& context = test_context();
  context.restart();
  std::optional<T> out;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  context.run();
  return std::move(*out);
}

// A loopback listener whose accept queue is full, so it drops further SYNs:
// a connect to `port` hangs until its own time limit.
struct FullListener {
  OwnedSocket listener;
  std::vector<OwnedSocket> fillers;
  std::uint16_t port = 0;

  // Fatal test failures when the listener cannot be made.
  void open() {
    listener = OwnedSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      OwnedSocket filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers.push_back(std::move(filler));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

}  // namespace vx::egress::test
