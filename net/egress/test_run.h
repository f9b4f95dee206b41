#pragma once
// Test helper: runs one coroutine of the egress client to its end.

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace vx::egress::test
