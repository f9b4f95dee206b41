// The rule-set pipeline beside its floors: download, check and publish of a
// 64 MiB rule set from local nginx against curl -o of the same URL; SHA-256
// of the content against sha256sum of the published file; a batch of 100
// inspections against a peer with a fixed 20 ms answer time, beside the
// ideal of ceil(100/6) rounds of that time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>

#include "common/crypto.h"
#include "rules/resources/batch.h"
#include "rules/resources/cancel.h"
#include "rules/resources/dispatch.h"
#include "rules/resources/download.h"
#include "rules/resources/files.h"
#include "testing/peers/peers.h"

namespace {

// This is 67,108,864 bytes, a multiple of the 64-byte line (63 letters and a newline), so the set
// holds 1,048,576 whole lines and no cut-off last one.
constexpr std::size_t kSetSize = 64u << 20;
// The scripted peer and the sleeping floor both wait by this value; give them different ones and
// the batch can no longer be compared with its floor.
constexpr std::chrono::milliseconds kPeerLatency{20};
constexpr int kBatchSize = 100;

// A domain list of exactly 64 MiB: lines of 63 letters.
std::string big_rule_set() {
  std::string text(kSetSize, 'a');
  // Newlines land at 63, 127 and so on up to 67,108,863, the last byte, so the text ends with a
  // finished line.
  for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
  return text;
}

struct Bench {
  std::unique_ptr<vx::testing::NginxPeer> nginx;
  vx::testing::TempDir data{"vx-rules-bench"};
  std::string content = big_rule_set();
};

// Stopped at the program's end, before the run's scratch folder goes: a
// peer left running would outlive the run.
Bench* bench() {
  // The first caller builds the peer and the file, and later callers share them. A failed start is
  // kept as null, so each benchmark that asks for it skips instead of trying nginx again.
  static const std::unique_ptr<Bench> instance = [] {
    auto b = std::make_unique<Bench>();
    auto nginx = vx::testing::NginxPeer::start({"location /sets/ { }"});
    if (!nginx.ok()) return std::unique_ptr<Bench>();
    b->nginx = std::move(nginx).value();
    // The folder is made before the file is written into it; its name must match both the location
    // block and the /sets/ path in the URLs.
    std::filesystem::create_directories(b->nginx->docroot() / "sets");
    (void)vx::testing::write_text_file(b->nginx->docroot() / "sets" / "big.txt", b->content);
    return b;
  }();
  // The static keeps ownership, so callers borrow the pointer and must not delete it.
  return instance.get();
}

void BM_RuleSetDownloadAndPublish64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  vx::rules::set_program_path_provider([] { return vx::Result<std::string, int>(std::string("/bench/vantorix")); });
  // The command is kept as text and parsed inside the loop, so each timed pass includes reading
  // the JSON as well as the work it asks for.
  const std::string command = vx::rules::Json{{"op", "inspectRuleSet"},
                                              {"url", b->nginx->http_url("/sets/big.txt")},
                                              {"dataDir", b->data.path().string()}}
                                  .dump();
  for (auto _ : state) {
    // What an earlier pass left in this folder is removed with the clock stopped, so each pass
    // starts without it and the deletion is not counted.
    state.PauseTiming();
    std::filesystem::remove_all(b->data.path() / "smart-rule-resources");
    state.ResumeTiming();
    auto reply = vx::rules::rule_resources_dispatch(vx::rules::Json::parse(command), {});
    // The reply is a variant: another alternative gives a null pointer, which must be ruled out
    // before the "ok" member is looked up.
    const auto* json = std::get_if<vx::rules::Json>(&reply);
    if (json == nullptr || (*json)["ok"] != true) return state.SkipWithError("inspect failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
  vx::rules::set_program_path_provider({});
}
// Real time is what counts here and in the curl and sha256sum floors: work done in another process
// or thread does not show in this thread's CPU time. Five fixed passes keep the run short.
BENCHMARK(BM_RuleSetDownloadAndPublish64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Floor_CurlDownload64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  const std::string out = (b->data.path() / "curl.out").string();
  // The quotes keep the shell from splitting the path or reading the URL's characters. The same
  // output file is written over on each pass.
  const std::string command = "curl -s -o '" + out + "' '" + b->nginx->http_url("/sets/big.txt") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
}
BENCHMARK(BM_Floor_CurlDownload64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RuleSetDigest64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  // The content is already in memory, so this times hashing alone, while the sha256sum floor also
  // pays for a shell, a process start and reading the file.
  for (auto _ : state) benchmark::DoNotOptimize(vx::sha256_hex(b->content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
}
BENCHMARK(BM_RuleSetDigest64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Floor_Sha256sum64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  const std::string command =
      "sha256sum '" + (b->nginx->docroot() / "sets" / "big.txt").string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
}
BENCHMARK(BM_Floor_Sha256sum64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RuleSetParse64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    // The summary is built and destroyed within each pass, so the time includes freeing it.
    auto summary = vx::rules::parse_downloaded_rule_set(b->content);
    if (!summary.ok()) return state.SkipWithError("the set did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
}
BENCHMARK(BM_RuleSetParse64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Finding the same lines with memchr, with no look at what they hold.
void BM_Floor_LineScan64MiB(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = b->content.data();
    const char* end = p + b->content.size();
    // Each hit moves p just past its newline. After the last one p equals end, memchr gets a
    // length of 0 and returns null, and the loop stops with 1,048,576 lines counted.
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSetSize));
}
BENCHMARK(BM_Floor_LineScan64MiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_BatchOf100Inspections(benchmark::State& state) {
  const std::string body = "DOMAIN,a.test\n";
  // The handler holds body by reference, so body is declared before the peer and outlives it.
  vx::testing::ScriptedTcpPeer peer([&](int fd, const std::string&) {
    std::this_thread::sleep_for(kPeerLatency);
    // The length comes from body itself, 14 bytes here, and Connection: close tells the client not
    // to reuse the connection for another inspection.
    vx::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
  });
  vx::testing::TempDir data("vx-rules-batch-bench");
  vx::rules::set_program_path_provider([] { return vx::Result<std::string, int>(std::string("/bench/vantorix")); });
  vx::rules::Json operations = vx::rules::Json::array();
  // Each operation has its own id and path, /0 to /99, so no two ask for the same URL.
  for (int i = 0; i < kBatchSize; ++i) {
    operations.push_back({{"id", std::to_string(i)}, {"op", "inspect"},
                          {"url", "http://127.0.0.1:" + std::to_string(peer.port()) + "/" + std::to_string(i)}});
  }
  const vx::rules::Json command = {{"dataDir", data.path().string()}, {"timeoutMs", 60000}, {"operations", operations}};
  vx::rules::BatchRunStats stats;
  vx::rules::CancelToken token;
  for (auto _ : state) {
    // The start time is read anew for each batch, so time spent on earlier passes is not charged
    // to a later one. Nothing here cancels the token.
    auto result = vx::rules::run_rule_set_batch(command, std::chrono::steady_clock::now(), "", token,
                                                vx::rules::kOperationBudget, &stats);
    if (!result.ok()) return state.SkipWithError("batch failed");
  }
  // This shows how many operations really overlapped, to be read against the width of six that the
  // floor assumes.
  state.counters["max_in_flight"] = static_cast<double>(stats.max_in_flight);
  vx::rules::set_program_path_provider({});
}
BENCHMARK(BM_BatchOf100Inspections)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The ideal six-wide schedule: ceil(100/6) rounds of the peer's answer time.
void BM_Floor_SixWideRounds(benchmark::State& state) {
  // Adding 5 before the integer division rounds up: (100 + 5) / 6 = 17 rounds, and 17 sleeps of 20
  // ms make at least 340 ms.
  const int rounds = (kBatchSize + 5) / 6;
  for (auto _ : state) {
    for (int i = 0; i < rounds; ++i) std::this_thread::sleep_for(kPeerLatency);
  }
}
BENCHMARK(BM_Floor_SixWideRounds)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
