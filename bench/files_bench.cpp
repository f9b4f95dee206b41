// A 1 GiB download task from local nginx (HTTP/1.1, and HTTP/2 over TLS)
// beside curl -o of the same URL (peer) and a plain write of the same count
// of bytes to a file (floor); the task's progress report rate is a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "files/download_tasks.h"
#include "files/download_transfer.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kDownloadSize = 1ull << 30;

struct DownloadServers {
  std::unique_ptr<vx::testing::NginxPeer> nginx;
  vx::testing::TempDir scratch{"vx-files-bench"};
  std::string ca_file;
};

// Stopped at the program's end, before the run's scratch folder goes: a
// peer left running would outlive the run.
DownloadServers* download_servers() {
  static const std::unique_ptr<DownloadServers> instance = [] {
    auto s = std::make_unique<DownloadServers>();
    auto nginx = vx::testing::NginxPeer::start({"location /files/ { }"});
    if (!nginx.ok()) return std::unique_ptr<DownloadServers>();
    s->nginx = std::move(nginx).value();
    const fs::path files = s->nginx->docroot() / "files";
    fs::create_directories(files);
    // Sparse: nginx serves it from the page cache without a GiB on disk.
    { std::ofstream(files / "huge.bin"); }
    fs::resize_file(files / "huge.bin", kDownloadSize);
    s->ca_file = (s->scratch.path() / "ca.pem").string();
    (void)vx::testing::write_text_file(s->ca_file, s->nginx->authority_pem());
    vx::files::set_download_trust_anchors(s->nginx->authority_pem());
    return s;
  }();
  return instance.get();
}

std::string huge_url(int version) {
  return version == 2 ? download_servers()->nginx->https_url("/files/huge.bin")
                      : download_servers()->nginx->http_url("/files/huge.bin");
}

fs::path destination() { return fs::canonical(download_servers()->scratch.path()) / "huge.bin"; }

// Each round starts without the file, untimed: a replaced download holds its
// staging copy beside the old one, which a shared disk may not have room for.
void clear_destination(benchmark::State& state) {
  state.PauseTiming();
  fs::remove(destination());
  state.ResumeTiming();
}

// range(0): 1 HTTP/1.1, 2 HTTP/2 over TLS (the regular path).
void BM_FilesTaskDownload1GiB(benchmark::State& state) {
  if (!download_servers()) return state.SkipWithError("nginx did not start");
  const int version = static_cast<int>(state.range(0));
  std::atomic<std::uint64_t> reports{0};
  for (auto _ : state) {
    clear_destination(state);
    auto task = vx::files::prepare_download_task(huge_url(version), destination().string(), std::nullopt);
    if (!task.ok()) return state.SkipWithError(task.error().message.c_str());
    auto outcome = vx::files::run_download_task(*task, [&](std::uint64_t, std::uint64_t) { ++reports; });
    if (!outcome.ok() || outcome->kind != vx::files::DownloadOutcome::Kind::kCompleted ||
        outcome->result.size != static_cast<double>(kDownloadSize)) {
      return state.SkipWithError("download failed");
    }
  }
  fs::remove(destination());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDownloadSize));
  state.counters["progress_events"] = benchmark::Counter(static_cast<double>(reports.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilesTaskDownload1GiB)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Peer: curl -o of the same URL to the same place.
void BM_FilesCurlToolDownload1GiB(benchmark::State& state) {
  if (!download_servers()) return state.SkipWithError("nginx did not start");
  const int version = static_cast<int>(state.range(0));
  vx::platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("curl");
  spec.arguments = {"-s",      "--fail", version == 2 ? "--http2" : "--http1.1", "--cacert", download_servers()->ca_file,
                    "-o",      destination().string(), huge_url(version)};
  for (auto _ : state) {
    clear_destination(state);
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(120));
    if (!outcome.ok() || outcome->exit_code != 0) return state.SkipWithError("curl failed");
  }
  fs::remove(destination());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDownloadSize));
}
BENCHMARK(BM_FilesCurlToolDownload1GiB)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Floor: the same bytes written to a new file in 64 KiB pieces, then fsynced
// (a completed download is fsynced before its rename).
void BM_FilesPlainWrite1GiB(benchmark::State& state) {
  if (!download_servers()) return state.SkipWithError("nginx did not start");
  const std::vector<char> chunk(64 << 10, '\0');
  for (auto _ : state) {
    clear_destination(state);
    const int fd = ::open(destination().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return state.SkipWithError("open failed");
    for (std::uint64_t written = 0; written < kDownloadSize; written += chunk.size()) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
        ::close(fd);
        return state.SkipWithError("write failed");
      }
    }
    ::fsync(fd);
    ::close(fd);
  }
  fs::remove(destination());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDownloadSize));
}
BENCHMARK(BM_FilesPlainWrite1GiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
