// The module host's hot path: one promise-method round trip from the bundle
// to a native module and back, beside its floor, a raw JSON line ping-pong
// with a Node.js peer over the same kind of socket pair. Also the start-up of
// a runtime up to the bundle's first native call. The queues the modules run
// on are measured beside a bare mutex-and-condition-variable hand-over.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "modules/bounded_executor.h"
#include "modules/serial_task_queue.h"
#include "platform/module_host.h"

extern "C" char** environ;

namespace {

using vx::modules::Json;

// The bridge script the build copies beside VantorixApp, one folder over.
const std::filesystem::path kBridge =
    std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "host/module_host_bridge.js";

std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / ("vx-bench-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path;
}

// Hands promises from the runtime's calls to the benchmark loop.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<vx::modules::Promise> promises;

  void put(vx::modules::Promise promise) {
    {
      std::lock_guard lock(mutex);
      promises.push_back(std::move(promise));
    }
    ready.notify_one();
  }
  vx::modules::Promise take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !promises.empty(); });
    auto promise = std::move(promises.front());
    promises.pop_front();
    return promise;
  }
};

void BM_PromiseRoundTrip(benchmark::State& state) {
  Mailbox mailbox;
  vx::modules::ModuleRegistry registry;
  registry.add_module("Bench", [&](const vx::modules::ModuleContext&) {
    return vx::modules::ModuleDefinition{
        "Bench",
        {},
        {vx::modules::Method::promise("tick", 1, [&](const vx::modules::Arguments&, vx::modules::Promise promise) {
          mailbox.put(std::move(promise));
        })}};
  });
  vx::platform::ModuleHost host(registry);
  auto bundle = write_temp("round-trip.bundle", R"JS(
    const {NativeModules} = require('react-native');
    (async () => { let n = 0; while ((await NativeModules.Bench.tick(n++)) !== 'stop') {} })();
  )JS");
  auto node = vx::platform::find_node_program();
  if (!node.ok()) return state.SkipWithError("no Node.js");
  std::thread runtime([&] {
    auto ended = host.run(vx::platform::RuntimeOptions{*node, kBridge, bundle});
    if (!ended.ok()) std::fprintf(stderr, "runtime: %s\n", ended.error().message.c_str());
  });
  for (auto _ : state) mailbox.take().resolve(Json{{"seq", 1}});
  mailbox.take().resolve("stop");
  runtime.join();
  std::filesystem::remove(bundle);
}
BENCHMARK(BM_PromiseRoundTrip)->UseRealTime();

// The floor: a Node.js peer echoing JSON lines on fd 3 of a socket pair.
void BM_PromiseRoundTripFloorJsonPingPong(benchmark::State& state) {
  auto peer = write_temp("echo.js", R"JS(
    const net = require('net');
    const socket = new net.Socket({fd: 3, readable: true, writable: true});
    let received = '';
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      received += chunk;
      let newline;
      while ((newline = received.indexOf('\n')) >= 0) {
        const message = JSON.parse(received.slice(0, newline));
        received = received.slice(newline + 1);
        socket.write(JSON.stringify({t: 'call', id: message.id + 1, m: 'Bench', f: 'tick', a: [message.id]}) + '\n');
      }
    });
    socket.on('end', () => process.exit(0));
  )JS");
  auto node = vx::platform::find_node_program();
  if (!node.ok()) return state.SkipWithError("no Node.js");
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  int child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_end, 3);
  std::string node_text = node->string();
  std::string peer_text = peer.string();
  char* argv[] = {node_text.data(), peer_text.data(), nullptr};
  pid_t pid = -1;
  ::posix_spawn(&pid, node->c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(child_end);
  ::close(pair[1]);
  std::string pending;
  char buffer[4096];
  std::uint64_t id = 0;
  for (auto _ : state) {
    auto line = Json{{"t", "settle"}, {"id", id}, {"ok", true}, {"v", Json{{"seq", 1}}}}.dump() + "\n";
    ::send(pair[0], line.data(), line.size(), MSG_NOSIGNAL);
    for (;;) {
      auto newline = pending.find('\n');
      if (newline != std::string::npos) {
        id = Json::parse(pending.substr(0, newline))["id"].get<std::uint64_t>();
        pending.erase(0, newline + 1);
        break;
      }
      ssize_t got = ::recv(pair[0], buffer, sizeof buffer, 0);
      if (got <= 0) return state.SkipWithError("peer ended");
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove(peer);
}
BENCHMARK(BM_PromiseRoundTripFloorJsonPingPong)->UseRealTime();

// From starting the runtime to the bundle's first native call.
void BM_StartUpToFirstNativeCall(benchmark::State& state) {
  auto bundle = write_temp("first-call.bundle", R"JS(
    require('react-native').NativeModules.Bench.first();
  )JS");
  auto node = vx::platform::find_node_program();
  if (!node.ok()) return state.SkipWithError("no Node.js");
  for (auto _ : state) {
    std::promise<std::chrono::steady_clock::time_point> called;
    auto first_call = called.get_future();
    vx::modules::ModuleRegistry registry;
    registry.add_module("Bench", [&](const vx::modules::ModuleContext&) {
      return vx::modules::ModuleDefinition{
          "Bench", {}, {vx::modules::Method::fire("first", 0, [&](const vx::modules::Arguments&) {
            called.set_value(std::chrono::steady_clock::now());
          })}};
    });
    vx::platform::ModuleHost host(registry);
    auto started = std::chrono::steady_clock::now();
    (void)host.run(vx::platform::RuntimeOptions{*node, kBridge, bundle});
    state.SetIterationTime(std::chrono::duration<double>(first_call.get() - started).count());
  }
  std::filesystem::remove(bundle);
}
BENCHMARK(BM_StartUpToFirstNativeCall)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_SerialTaskQueuePost(benchmark::State& state) {
  auto queue = vx::modules::SerialTaskQueue::make().value();
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    queue.post([&] { done.set_value(); });
    future.wait();
  }
}
BENCHMARK(BM_SerialTaskQueuePost)->UseRealTime();

void BM_BoundedExecutorSubmit(benchmark::State& state) {
  vx::modules::BoundedExecutor executor(1, 64);
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    executor.trySubmit([&] { done.set_value(); });
    future.wait();
  }
}
BENCHMARK(BM_BoundedExecutorSubmit)->UseRealTime();

// The floor of both queues: one thread handing a task to another through a
// mutex and a condition variable.
void BM_QueueFloorHandOver(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  });
  for (auto _ : state) {
    std::promise<void> done;
    auto future = done.get_future();
    {
      std::lock_guard lock(mutex);
      tasks.emplace_back([&] { done.set_value(); });
    }
    wake.notify_one();
    future.wait();
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_all();
  worker.join();
}
BENCHMARK(BM_QueueFloorHandOver)->UseRealTime();

}  // namespace
