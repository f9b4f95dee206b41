// The module host's hot path: one promise-method round trip from the bundle
// to a native module and back, beside its floor, a raw JSON line ping-pong
// with a Node.js peer over the same kind of socket pair. Also the start-up of
// a runtime up to the bundle's first native call. The queues the modules run
// on are measured beside a bare mutex-and-condition-variable hand-over.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "modules/bounded_executor.h"
#include "modules/serial_task_queue.h"
#include "platform/module_host.h"

extern "C" char** environ;

namespace {

using vx::modules::Json;

// The bridge script the build copies beside this program.
const std::filesystem::path kBridge = std::filesystem::canonical("/proc/self/exe").parent_path() / "module_host_bridge.js";

std::filesystem::path write_temp(const std::string& name, const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / ("vx-bench-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path) << text;
  return path;
}

// A Node.js peer running `script` with fd 3 on one end of a socket pair: the
// floors' other side. Ending it closes our end and waits for the peer.
struct NodePeer {
  int fd = -1;
  pid_t pid = -1;
  std::filesystem::path script;

  // Writes `text` as the peer's script and starts it; started() tells.
  NodePeer(const std::string& name, const std::string& text) : script(write_temp(name, text)) {
    auto node = vx::platform::find_node_program();
    if (!node.ok()) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    int child_end = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_end, 3);
    std::string node_text = node->string();
    std::string script_text = script.string();
    char* argv[] = {node_text.data(), script_text.data(), nullptr};
    if (::posix_spawn(&pid, node->c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_end);
    ::close(pair[1]);
    fd = pair[0];
  }
  ~NodePeer() {
    if (fd >= 0) ::close(fd);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    std::filesystem::remove(script);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  bool started() const { return fd >= 0 && pid > 0; }
};

// Hands promises from the runtime's calls to the benchmark loop; empty once
// the runtime has ended (or never started) with none left.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<vx::modules::Promise> promises;
  bool ended = false;

  void put(vx::modules::Promise promise) {
    {
      std::lock_guard lock(mutex);
      promises.push_back(std::move(promise));
    }
    ready.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ready.notify_all();
  }
  std::optional<vx::modules::Promise> take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return ended || !promises.empty(); });
    if (promises.empty()) return std::nullopt;
    auto promise = std::move(promises.front());
    promises.pop_front();
    return promise;
  }
};

// Runs the bundle on its own thread; whatever way the runtime ends, the
// mailbox is told, so a benchmark whose runtime cannot start fails at once.
std::thread run_runtime(vx::platform::ModuleHost& host, const std::filesystem::path& node,
                        const std::filesystem::path& bundle, Mailbox& mailbox) {
  return std::thread([&host, node, bundle, &mailbox] {
    auto ended = host.run(vx::platform::RuntimeOptions{node, kBridge, bundle});
    if (!ended.ok()) std::fprintf(stderr, "runtime: %s\n", ended.error().message.c_str());
    mailbox.end();
  });
}

constexpr int kWarmUpRoundTrips = 200;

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
  std::thread runtime = run_runtime(host, *node, bundle, mailbox);
  bool ended = false;
  auto round_trip = [&] {
    auto promise = mailbox.take();
    if (!promise) {
      ended = true;
      return false;
    }
    promise->resolve(Json{{"seq", 1}});
    return true;
  };
  // The runtime's start and its first round trips go untimed, as the
  // floor's peer start and first round trips do.
  for (int i = 0; i < kWarmUpRoundTrips && round_trip(); ++i) {
  }
  for (auto _ : state) {
    if (!round_trip()) {
      state.SkipWithError("the runtime ended before the round trips did");
      break;
    }
  }
  if (auto last = ended ? std::nullopt : mailbox.take()) last->resolve("stop");
  runtime.join();
  std::filesystem::remove(bundle);
}
BENCHMARK(BM_PromiseRoundTrip)->UseRealTime();

// One run of a bundle that times its own loop of `calls` calls to the
// "Bench" module's `method` and hands {seconds, ...} to Bench.done; that
// report, or the reason there is none.
vx::Result<Json> run_self_timed(const std::filesystem::path& node, const std::filesystem::path& bundle,
                                vx::modules::Method method, int calls) {
  Json report;
  vx::modules::ModuleRegistry registry;
  registry.add_module("Bench", [&](const vx::modules::ModuleContext&) {
    return vx::modules::ModuleDefinition{
        "Bench",
        {},
        {method, vx::modules::Method::fire("done", 1, [&](const vx::modules::Arguments& a) { report = a.at(0); })}};
  });
  vx::platform::ModuleHost host(registry);
  auto ended = host.run(vx::platform::RuntimeOptions{node, kBridge, bundle, {{"VX_COUNT", std::to_string(calls)}}});
  if (!ended.ok()) return ended.error();
  if (!report.is_object() || !report["seconds"].is_number()) return vx::make_error("bench", "the bundle's calls failed");
  return report;
}

// The same round trip as a module usually answers it: resolved on the
// module's own queue, the bundle timing its own loop.
void BM_PromiseRoundTripResolvedOnItsQueue(benchmark::State& state) {
  auto bundle = write_temp("queue-round-trip.bundle", R"JS(
    const {NativeModules} = require('react-native');
    (async () => {
      const count = Number(process.env.VX_COUNT);
      for (let n = 0; n < 1000; ++n) await NativeModules.Bench.tick(n);
      const started = process.hrtime.bigint();
      for (let n = 0; n < count; ++n) await NativeModules.Bench.tick(n);
      NativeModules.Bench.done({seconds: Number(process.hrtime.bigint() - started) / 1e9});
    })();
  )JS");
  auto node = vx::platform::find_node_program();
  if (!node.ok()) return state.SkipWithError("no Node.js");
  constexpr int kCalls = 20000;
  const auto tick = vx::modules::Method::promise("tick", 1, [](const vx::modules::Arguments&, vx::modules::Promise promise) {
    promise.resolve(Json{{"seq", 1}});
  });
  for (auto _ : state) {
    auto report = run_self_timed(*node, bundle, tick, kCalls);
    if (!report.ok()) {
      state.SkipWithError(report.error().message.c_str());
      break;
    }
    state.SetIterationTime((*report)["seconds"].get<double>() / kCalls);
  }
  std::filesystem::remove(bundle);
}
BENCHMARK(BM_PromiseRoundTripResolvedOnItsQueue)->UseManualTime()->Iterations(3);

// The floor: a Node.js peer echoing JSON lines on fd 3 of a socket pair.
void BM_PromiseRoundTripFloorJsonPingPong(benchmark::State& state) {
  NodePeer peer("echo.js", R"JS(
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
  if (!peer.started()) return state.SkipWithError("the Node.js peer did not start");
  std::string pending;
  char buffer[4096];
  std::uint64_t id = 0;
  auto round_trip = [&] {
    auto line = Json{{"t", "settle"}, {"id", id}, {"ok", true}, {"v", Json{{"seq", 1}}}}.dump() + "\n";
    ::send(peer.fd, line.data(), line.size(), MSG_NOSIGNAL);
    for (;;) {
      auto newline = pending.find('\n');
      if (newline != std::string::npos) {
        id = Json::parse(pending.substr(0, newline))["id"].get<std::uint64_t>();
        pending.erase(0, newline + 1);
        return true;
      }
      ssize_t got = ::recv(peer.fd, buffer, sizeof buffer, 0);
      if (got <= 0) return false;
      pending.append(buffer, static_cast<std::size_t>(got));
    }
  };
  for (int i = 0; i < kWarmUpRoundTrips; ++i) {
    if (!round_trip()) return state.SkipWithError("peer ended");
  }
  for (auto _ : state) {
    if (!round_trip()) return state.SkipWithError("peer ended");
  }
}
BENCHMARK(BM_PromiseRoundTripFloorJsonPingPong)->UseRealTime();

constexpr std::size_t kMiB = 1 << 20;
constexpr int kMiBCalls = 64;

// A promise resolved with a 1 MiB ArrayBuffer, from the bundle's side: the
// bytes cross the channel and become an ArrayBuffer. The bundle times its
// own loop, so Node's start is not counted, and makes 128 calls first: the
// runtime lets its first 64 MiB of ArrayBuffers pile up on pages never
// touched before until it first collects them, and reuses that memory after,
// as the floor's peer does over its hundreds of iterations.
void BM_ArrayBufferMiBThroughModuleHost(benchmark::State& state) {
  auto bundle = write_temp("mib.bundle", R"JS(
    const {NativeModules} = require('react-native');
    (async () => {
      const count = Number(process.env.VX_COUNT);
      for (let i = 0; i < 128; ++i) await NativeModules.Bench.mib();
      let bytes = 0;
      const started = process.hrtime.bigint();
      for (let i = 0; i < count; ++i) bytes += (await NativeModules.Bench.mib()).byteLength;
      NativeModules.Bench.done({seconds: Number(process.hrtime.bigint() - started) / 1e9, bytes});
    })();
  )JS");
  auto node = vx::platform::find_node_program();
  if (!node.ok()) return state.SkipWithError("no Node.js");
  const std::vector<std::uint8_t> source(kMiB, 0x5a);
  const auto mib = vx::modules::Method::promise("mib", 0, [&](const vx::modules::Arguments&, vx::modules::Promise promise) {
    promise.resolve(vx::modules::array_buffer(source));
  });
  for (auto _ : state) {
    auto report = run_self_timed(*node, bundle, mib, kMiBCalls);
    if (report.ok() && (*report)["bytes"] != kMiB * kMiBCalls) report = vx::make_error("bench", "bytes went missing");
    if (!report.ok()) {
      state.SkipWithError(report.error().message.c_str());
      break;
    }
    state.SetIterationTime((*report)["seconds"].get<double>() / kMiBCalls);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
  std::filesystem::remove(bundle);
}
BENCHMARK(BM_ArrayBufferMiBThroughModuleHost)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The floor: 1 MiB with a length before it, written to a Node.js peer on a
// socket pair, which gathers it into an ArrayBuffer and answers one byte.
void BM_ArrayBufferMiBFloorRawSocket(benchmark::State& state) {
  NodePeer peer("mib-peer.js", R"JS(
    const net = require('net');
    const socket = new net.Socket({fd: 3, readable: true, writable: true});
    const header = Buffer.alloc(4);
    let headerFill = 0;
    let target = null;
    let filled = 0;
    socket.on('data', (chunk) => {
      let offset = 0;
      while (offset < chunk.length) {
        if (target === null) {
          const take = Math.min(4 - headerFill, chunk.length - offset);
          chunk.copy(header, headerFill, offset, offset + take);
          headerFill += take;
          offset += take;
          if (headerFill < 4) return;
          headerFill = 0;
          target = new Uint8Array(new ArrayBuffer(header.readUInt32LE(0)));
          filled = 0;
        }
        const take = Math.min(target.length - filled, chunk.length - offset);
        target.set(chunk.subarray(offset, offset + take), filled);
        filled += take;
        offset += take;
        if (filled === target.length) {
          target = null;
          socket.write('k');
        }
      }
    });
    socket.on('end', () => process.exit(0));
  )JS");
  if (!peer.started()) return state.SkipWithError("the Node.js peer did not start");
  const std::vector<std::uint8_t> source(kMiB, 0x5a);
  std::uint32_t length = kMiB;
  for (auto _ : state) {
    iovec pieces[2] = {{&length, sizeof length}, {const_cast<std::uint8_t*>(source.data()), source.size()}};
    std::size_t sent = 0;
    while (sent < sizeof length + source.size()) {
      msghdr message{};
      std::size_t skip = sent;
      iovec rest[2];
      int count = 0;
      for (auto& piece : pieces) {
        if (skip >= piece.iov_len) {
          skip -= piece.iov_len;
          continue;
        }
        rest[count++] = {static_cast<char*>(piece.iov_base) + skip, piece.iov_len - skip};
        skip = 0;
      }
      message.msg_iov = rest;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t written = ::sendmsg(peer.fd, &message, MSG_NOSIGNAL);
      if (written <= 0) return state.SkipWithError("peer ended");
      sent += static_cast<std::size_t>(written);
    }
    char answer = 0;
    if (::recv(peer.fd, &answer, 1, 0) != 1) return state.SkipWithError("peer ended");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ArrayBufferMiBFloorRawSocket)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    auto ended = host.run(vx::platform::RuntimeOptions{*node, kBridge, bundle});
    // run() returns once the runtime has ended: a call it never made never comes.
    if (!ended.ok() || first_call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      state.SkipWithError(ended.ok() ? "the bundle made no native call" : ended.error().message.c_str());
      break;
    }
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
