// The ping against its floors: one attempt on loopback against a bare
// connect()+close(), and a 5,000-target batch at concurrency 64 against a
// raw Asio async_connect loop of the same width, both on one listener that
// accepts and closes as fast as it can. And a line of many extra members
// read through its record reader against nlohmann::json parsing the same text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "nlohmann/json.hpp"
#include "selection/line_records.h"
#include "selection/ping/ping_entries.h"
#include "selection/ping/shared_runtime.h"
#include "selection/ping/tcp_ping.h"

namespace {

namespace asio = boost::asio;

// Accepts and closes every connection on its own thread, so the accept queue
// never fills however many connects a run makes.
class DrainingListener {
 public:
  DrainingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4096);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        for (;;) {
          const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) break;
          ::close(client);
        }
      }
    });
  }
  ~DrainingListener() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

DrainingListener& listener() {
  static DrainingListener* instance = new DrainingListener;
  return *instance;
}

constexpr int kAttemptsPerIteration = 200;

// Floor: connect() and close() on a blocking socket, nothing else.
void BM_BareConnectClose(benchmark::State& state) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(listener().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    for (int i = 0; i < kAttemptsPerIteration; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) state.SkipWithError("connect failed");
      ::close(fd);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAttemptsPerIteration);
}
BENCHMARK(BM_BareConnectClose)->Unit(benchmark::kMicrosecond);

// The same connects made asynchronously with nothing around them: one
// coroutine, one thread, async_connect and close.
void BM_RawAsioSequentialConnects(benchmark::State& state) {
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), listener().port());
  asio::io_context context;
  for (auto _ : state) {
    int connected = 0;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kAttemptsPerIteration; ++i) {
        asio::ip::tcp::socket socket(context);
        auto connecting = socket.async_connect(target, asio::use_awaitable);
        co_await std::move(connecting);
        ++connected;
      }
    }, asio::detached);
    context.restart();
    context.run();
    if (connected != kAttemptsPerIteration) state.SkipWithError("connects failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttemptsPerIteration);
}
BENCHMARK(BM_RawAsioSequentialConnects)->Unit(benchmark::kMicrosecond);

// Ours: one ping of 200 attempts on the ping runtime (timer race, route-state
// read, timing and the attempt list included).
void BM_TcpPingAttempts(benchmark::State& state) {
  auto lease = vx::ping::ping_runtime().acquire();
  if (!lease.ok()) return state.SkipWithError("no runtime");
  auto strand = asio::make_strand(lease->executor);
  for (auto _ : state) {
    auto ping = [](std::uint16_t port) -> asio::awaitable<std::uint32_t> {
      auto pinging = vx::ping::tcp_ping_host({"127.0.0.1", port, kAttemptsPerIteration, 2000});
      auto stats = co_await std::move(pinging);
      co_return stats.ok() ? stats->success_count : 0;
    };
    const std::uint32_t successes = asio::co_spawn(strand, ping(listener().port()), asio::use_future).get();
    if (successes != kAttemptsPerIteration) state.SkipWithError("attempts failed");
  }
  state.SetItemsProcessed(state.iterations() * kAttemptsPerIteration);
}
BENCHMARK(BM_TcpPingAttempts)->Unit(benchmark::kMicrosecond);

constexpr int kTargets = 5000;
constexpr int kWidth = 64;

// 64 coroutines on a two-thread io_context share 5,000 async_connects; with
// `like_a_batch` they share one strand, as a batch's steps do (its records
// are kept in order there), and each connect races a deadline timer.
void raw_asio_connects(benchmark::State& state, bool like_a_batch) {
  const asio::ip::tcp::endpoint target(asio::ip::address_v4::loopback(), listener().port());
  for (auto _ : state) {
    asio::io_context context;
    auto strand = asio::make_strand(context);
    const asio::any_io_executor executor =
        like_a_batch ? asio::any_io_executor(strand) : asio::any_io_executor(context.get_executor());
    std::atomic<int> next{0};
    std::atomic<int> connected{0};
    for (int w = 0; w < kWidth; ++w) {
      asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
        while (next.fetch_add(1) < kTargets) {
          asio::ip::tcp::socket socket(executor);
          std::optional<asio::steady_timer> limit;
          if (like_a_batch) {
            limit.emplace(executor, std::chrono::seconds(5));
            limit->async_wait([&socket](boost::system::error_code error) {
              if (!error) socket.close();
            });
          }
          auto connecting = socket.async_connect(target, asio::use_awaitable);
          co_await std::move(connecting);
          if (limit) limit->cancel();
          connected.fetch_add(1);
        }
      }, asio::detached);
    }
    std::thread helper([&] { context.run(); });
    context.run();
    helper.join();
    if (connected.load() != kTargets) state.SkipWithError("connects failed");
  }
  state.SetItemsProcessed(state.iterations() * kTargets);
}

// Peer.
void BM_RawAsioConnects(benchmark::State& state) { raw_asio_connects(state, false); }
BENCHMARK(BM_RawAsioConnects)->Unit(benchmark::kMillisecond)->UseRealTime();

// Not a floor: how much of the batch's time the strand and the timers alone take.
void BM_RawAsioConnectsOnStrandWithTimers(benchmark::State& state) { raw_asio_connects(state, true); }
BENCHMARK(BM_RawAsioConnectsOnStrandWithTimers)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BatchWait {
  std::mutex mutex;
  std::condition_variable done;
  int records = 0;
  bool freed = false;
};

// Ours: one batch of 5,000 one-attempt targets at concurrency 64 through the C
// entry, records written and handed to the callback.
void BM_BatchPing(benchmark::State& state) {
  nlohmann::json targets = nlohmann::json::array();
  for (int i = 0; i < kTargets; ++i) targets.push_back({{"host", "127.0.0.1"}, {"port", listener().port()}, {"count", 1}});
  const std::string payload = nlohmann::json{{"targets", targets}, {"options", {{"concurrency", kWidth}}}}.dump();
  for (auto _ : state) {
    BatchWait wait;
    const bool started = tcp_ping_start_batch(
        "bench", payload.c_str(),
        [](const char*, void* user) {
          auto* w = static_cast<BatchWait*>(user);
          std::lock_guard lock(w->mutex);
          ++w->records;
        },
        &wait,
        [](void* user) {
          auto* w = static_cast<BatchWait*>(user);
          std::lock_guard lock(w->mutex);
          w->freed = true;
          w->done.notify_all();
        });
    if (!started) return state.SkipWithError("batch refused");
    std::unique_lock lock(wait.mutex);
    wait.done.wait(lock, [&] { return wait.freed; });
    if (wait.records != kTargets + 1) state.SkipWithError("records missing");
  }
  state.SetItemsProcessed(state.iterations() * kTargets);
}
BENCHMARK(BM_BatchPing)->Unit(benchmark::kMillisecond)->UseRealTime();

// The line's extra members stay linear in their number: compare the two
// sizes' times per member with the floor's.
std::string line_with_members(std::int64_t members) {
  std::string text = R"({"id":1,"name":"n","ip":"h","port":1)";
  for (std::int64_t i = 0; i < members; ++i) text += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  return text + "}";
}

void BM_RouteLineManyMembers(benchmark::State& state) {
  const std::string text = line_with_members(state.range(0));
  for (auto _ : state) {
    vx::json::JsonReader reader(text);
    vx::selection::RouteLineItem line;
    if (!vx::selection::read_route_line_item(reader, line)) state.SkipWithError("not read");
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RouteLineManyMembers)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RouteLineManyMembersFloor(benchmark::State& state) {
  const std::string text = line_with_members(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RouteLineManyMembersFloor)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
