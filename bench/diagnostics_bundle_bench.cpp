// The diagnostic archive's hot paths beside their floor and peer, in one run:
// - one 7z key derivation (2^19 SHA-256 rounds) against the same 2^19 updates
//   of the same bytes through raw OpenSSL;
// - writing 48 MiB of log-like text in 2 MiB entries through the writer
//   against `7z a -m0=Deflate -mx=6 -mhe=on -p` on the same files;
// - reading that archive back (open and verify every entry) against `7z t`.
// Each derivation is part of the measured work, as it is for 7z.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/crypto.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/folders.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vx::diagnostics::bundle;

constexpr std::size_t kEntryBytes = 2u << 20;
constexpr std::size_t kEntries = 24;  // 48 MiB

const fs::path& bench_folder() {
  static const fs::path folder = vx::bench::make_bench_folder("vx-bundle-bench");
  return folder;
}

// JSON-lines records much like the session logs (deterministic).
std::string log_entry(std::size_t index) {
  std::string out;
  out.reserve(kEntryBytes + 256);
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
  static const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  static const char* kTargets[] = {"rizav_service_client", "direct_egress", "api_request", "diagnostics_bundle"};
  while (out.size() < kEntryBytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out += "{\"ts\":\"2024-06-11T10:" + std::to_string(10 + state % 50) + ":" + std::to_string(10 + (state >> 6) % 50) +
           "." + std::to_string(state % 1000) + "Z\",\"level\":\"" + kLevels[(state >> 12) % 4] + "\",\"target\":\"" +
           kTargets[(state >> 20) % 4] + "\",\"message\":\"request " + std::to_string((state >> 28) % 100000) +
           " finished\",\"elapsedMs\":" + std::to_string((state >> 40) % 5000) + "}\n";
  }
  out.resize(kEntryBytes);
  return out;
}

const std::vector<fs::path>& log_files() {
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    fs::create_directories(bench_folder() / "logs");
    for (std::size_t i = 0; i < kEntries; ++i) {
      out.push_back(bench_folder() / "logs" / ("app-" + std::to_string(100 + i) + ".jsonl"));
      std::ofstream(out.back(), std::ios::binary) << log_entry(i);
    }
    return out;
  }();
  return files;
}

std::string password_text() { return std::string(ArchivePassword::built_in()->text()); }

class FileStream final : public ByteStream {
 public:
  explicit FileStream(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  BundleResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n < 0) return os_error(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  vx::UniqueFd fd_;
};

void run_7z(const std::vector<std::string>& arguments) { vx::bench::run_bench_tool("/usr/bin/7z", arguments); }

void BM_ArchiveKeyDerivation(benchmark::State& state) {
  const std::string text = password_text();
  ArchivePassword::Salt salt{};
  for (auto _ : state) {
    salt[0] = static_cast<std::uint8_t>(salt[0] + 1);
    auto password = ArchivePassword::from_text(text);  // nothing cached
    benchmark::DoNotOptimize(password->key(salt, 19));
  }
}
BENCHMARK(BM_ArchiveKeyDerivation)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ArchiveKeyDerivationFloorRawSha256(benchmark::State& state) {
  const auto password = ArchivePassword::from_text(password_text());
  std::string round(16, '\x01');
  round += password->utf16le();
  round += std::string(8, '\0');
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << 19); ++i) {
      std::memcpy(round.data() + round.size() - 8, &i, 8);
      EVP_DigestUpdate(ctx, round.data(), round.size());
    }
    unsigned char key[32];
    EVP_DigestFinal_ex(ctx, key, nullptr);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ArchiveKeyDerivationFloorRawSha256)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Writes the 48 MiB archive with the production writer; returns its path.
fs::path write_archive_once(const std::shared_ptr<const BundleRoot>& root) {
  auto context = prepare_job_context(*root, kBundleArchiveLimits, vx::random_uuid_v4().value(),
                                     ArchivePassword::from_text(password_text()), {})
                     .value();
  auto clock = JobClock::make(system_monotonic_clock(), make_cancel_flag()).value();
  const ArchiveCheck check = [&] { return archive_writer_abort_check(*clock); };
  auto writer = open_archive_writer(create_candidate_file(context).value(), kBundleArchiveLimits,
                                    context->archive_password());
  for (const auto& file : log_files()) {
    if (!writer.add_entry_stream("logs/" + file.filename().string(), "app.file-log",
                                 std::make_unique<FileStream>(file), check)
             .ok()) {
      throw std::runtime_error("writing the archive failed");
    }
  }
  auto finished = finish_archive(std::move(writer), *clock);
  if (!finished.ok()) throw std::runtime_error("finishing the archive failed");
  const fs::path kept = bench_folder() / "ours.7z";
  fs::copy_file(context->work_folder() / "candidate.part", kept, fs::copy_options::overwrite_existing);
  return kept;
}

void BM_ArchiveWrite48MiB(benchmark::State& state) {
  log_files();
  auto root = BundleRoot::prepare(bench_folder() / "root").value();
  for (auto _ : state) benchmark::DoNotOptimize(write_archive_once(root));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries * kEntryBytes));
}
BENCHMARK(BM_ArchiveWrite48MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ArchiveWrite48MiBPeer7z(benchmark::State& state) {
  std::vector<std::string> arguments = {"a", "-bd", "-m0=Deflate", "-mx=6", "-mhe=on", "-ms=off", "-p" + password_text(),
                                        (bench_folder() / "peer.7z").string()};
  for (const auto& file : log_files()) arguments.push_back(file.string());
  for (auto _ : state) {
    fs::remove(bench_folder() / "peer.7z");
    run_7z(arguments);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries * kEntryBytes));
}
BENCHMARK(BM_ArchiveWrite48MiBPeer7z)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const fs::path& our_archive() {
  static const fs::path path = write_archive_once(BundleRoot::prepare(bench_folder() / "root").value());
  return path;
}

void BM_ArchiveReadBack48MiB(benchmark::State& state) {
  const fs::path& path = our_archive();
  // The digests the writer recorded: the SHA-256 of each log file.
  std::vector<EntryDigest> expected;
  for (const auto& file : log_files()) {
    expected.push_back(EntryDigest{"logs/" + file.filename().string(), "app.file-log", kEntryBytes,
                                   vx::sha256_file_hex(file).value()});
  }
  for (auto _ : state) {
    vx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto clock = JobClock::make(system_monotonic_clock(), make_cancel_flag()).value();
    const ArchiveCheck check = [&] { return job_time_remaining(*clock, 60).ok() ? BundleStatus{} : BundleStatus(bundle_error(ErrorCategory::kTimedOut, "deadline_exceeded")); };
    auto archive = open_bounded_archive(fd.get(), kBundleArchiveLimits, ArchivePassword::from_text(password_text()), check);
    if (!archive.ok() || !verify_archive_entries(archive.value(), expected, kBundleArchiveLimits, check).ok()) {
      throw std::runtime_error("read-back failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries * kEntryBytes));
}
BENCHMARK(BM_ArchiveReadBack48MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ArchiveReadBack48MiBPeer7zTest(benchmark::State& state) {
  const fs::path& path = our_archive();
  for (auto _ : state) run_7z({"t", "-bd", "-p" + password_text(), path.string()});
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntries * kEntryBytes));
}
BENCHMARK(BM_ArchiveReadBack48MiBPeer7zTest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
