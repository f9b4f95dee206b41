// The diagnostic archive sources' hot paths beside their floor or peer, in one run:
// - the privacy filter on session log records (read, filtered, written as a
//   line) against nlohmann's parse and dump of the same lines;
// - the record pipeline reading a session log of 1, 4 and 16 MiB through a
//   planned handle into a spool file against nlohmann's parse and dump of
//   the same JSON lines, without and with a write(2) of each line as it is
//   made (the fair floor: a spool write answers once its bytes are in the
//   file), and `wc -l` of the same file;
// - `validate_bundle_manifest` of a 40 MiB archive (three openings, every
//   entry re-read against its digest) against `7z t` of it; both derive the
//   archive key once per run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/crypto.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/uuid.h"
#include "diagnostics/bundle/archive.h"
#include "diagnostics/bundle/folders.h"
#include "diagnostics/bundle/manifest.h"
#include "diagnostics/sources/collection_model.h"
#include "diagnostics/sources/policies.h"
#include "diagnostics/sources/privacy_filter.h"
#include "diagnostics/sources/readback.h"
#include "diagnostics/sources/record_pipeline.h"
#include "diagnostics/sources/source_files.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace bundle = vx::diagnostics::bundle;
using namespace vx::diagnostics::sources;

const fs::path& bench_folder() {
  static const fs::path folder = vx::bench::make_bench_folder("vx-sources-bench");
  return folder;
}

// Session log lines as the structured writers produce them (deterministic).
std::string log_line(std::uint64_t i) {
  static const char* kComponents[] = {"api", "vpn", "network", "diagnostics"};
  static const char* kEvents[] = {"request", "request_summary", "connect", "state_changed"};
  static const char* kLevels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
  const std::uint64_t s = i * 0x9E3779B97F4A7C15ull;
  return std::string("{\"ts\":\"2024-06-11T10:") + std::to_string(10 + s % 50) + ":" + std::to_string(10 + (s >> 8) % 50) +
         "." + std::to_string(100 + (s >> 16) % 900) + "Z\",\"level\":\"" + kLevels[(s >> 20) % 4] +
         "\",\"msg\":\"request finished\",\"ctx\":{\"component\":\"" + kComponents[(s >> 24) % 4] + "\",\"event\":\"" +
         kEvents[(s >> 28) % 4] + "\",\"sourceLayer\":\"native\",\"durationMs\":" + std::to_string((s >> 32) % 5000) +
         ",\"statusCode\":200,\"domain\":\"api" + std::to_string((s >> 40) % 16) +
         ".example.com\",\"operationId\":\"0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e\",\"attempt\":" +
         std::to_string((s >> 44) % 4) + ",\"password\":\"p\"}}\n";
}

const std::vector<std::string>& log_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < 20000; ++i) out.push_back(log_line(i));
    return out;
  }();
  return lines;
}

std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t n = 0;
  for (const auto& line : lines) n += static_cast<std::int64_t>(line.size());
  return n;
}

void BM_PrivacyFilterLogLines(benchmark::State& state) {
  const auto& lines = log_lines();
  const FilterSalt salt{};
  const FieldPolicy& policy = *log_record_policy();
  for (auto _ : state) {
    for (const auto& line : lines) {
      vx::json::JsonReader reader(line);
      Json record;
      if (!reader.read_value(record) || !reader.finish()) throw std::runtime_error("bad line");
      auto filtered = privacy_filter_record(salt, std::move(record), policy);
      benchmark::DoNotOptimize(vx::json::compact_json(filtered.value));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_PrivacyFilterLogLines)->Unit(benchmark::kMillisecond);

void BM_PrivacyFilterLogLinesFloorNlohmannParseDump(benchmark::State& state) {
  const auto& lines = log_lines();
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(Json::parse(line).dump());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * total_bytes(lines));
}
BENCHMARK(BM_PrivacyFilterLogLinesFloorNlohmannParseDump)->Unit(benchmark::kMillisecond);

// A session log of `mib` MiB: segment header, legacy lines and structured
// lines. The record pipeline runs at 1, 4 and 16 MiB so its growth shows;
// its records of 32 MiB would pass the spool's 48 MiB budget.
const fs::path& session_log(std::int64_t mib) {
  static std::map<std::int64_t, fs::path> made;
  auto found = made.find(mib);
  if (found != made.end()) return found->second;
  const fs::path file = bench_folder() / ("logs-" + std::to_string(mib)) / "app.log";
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::uint64_t written = 0, i = 0;
  out << "FILE_LOG_SEGMENT 0c1d6a3e-5b1f-4c2a-9d8e-7f6a5b4c3d2e 1718100000000\n";
  while (written < (static_cast<std::uint64_t>(mib) << 20)) {
    std::string line = i % 3 == 0 ? "2024-06-11T10:20:30.123Z INFO pid=42 attempt=" + std::to_string(i % 7) +
                                        " component=vpn token: abc" + std::to_string(i) + " rest of the line\n"
                                  : log_line(i);
    written += line.size();
    out << line;
    ++i;
  }
  return made.emplace(mib, file).first->second;
}

void session_log_sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
}

// One pass of the record pipeline over the log, ready to start: the spool
// file made afresh, as each collection makes its own.
struct PipelinePass {
  explicit PipelinePass(std::int64_t mib) : path(session_log(mib)) {
    size = static_cast<std::uint64_t>(fs::file_size(path));
    job = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
    if (!registry
             .insert_file_source("app.file-log", FileRegistration{path.parent_path().string(), {{2097152, "app.log"}}})
             .ok()) {
      throw std::runtime_error("registry");
    }
    plan.emplace(plan_source_files(registry, *job).value());
    plan->opened.at(0).byte_limit = size;  // the whole file, not the collection's 2 MiB window
    fs::create_directories(spool);
  }

  void prepare() {
    fs::remove(spool / "source-0.part");
    vx::UniqueFd folder(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto area = SpoolArea::open(folder.get()).value();
    context = RecordContext{};
    context.kind = SourcePolicyKind::kLegacyText;
    context.spool = reserve_spool_file(area, 50331648, 50331648).value();
    run_clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
  }

  // The records written.
  std::uint64_t run() {
    auto read = read_source_file(
        plan->opened.at(0), [this](std::string_view line) { return record_pipeline_write(context, line); },
        *run_clock);
    // Every line must reach the spool: a run cut short by the output limit times less work.
    if (!read.ok() || context.records_written == 0 || context.output_limit) throw std::runtime_error("pipeline failed");
    return context.records_written;
  }

  const fs::path& path;
  std::uint64_t size = 0;
  std::shared_ptr<const bundle::JobClock> job;
  SourceRegistry registry;
  std::optional<SourcePlan> plan;
  const fs::path spool = bench_folder() / "spool";
  RecordContext context;
  std::shared_ptr<const bundle::JobClock> run_clock;
};

void BM_RecordPipelineSessionLog(benchmark::State& state) {
  PipelinePass pass(state.range(0));
  // One untimed pass first, as the floor makes one: the heap has grown to
  // what a pass takes and the code is warm before the three that count.
  pass.prepare();
  std::uint64_t records = pass.run();
  for (auto _ : state) {
    state.PauseTiming();
    pass.prepare();
    state.ResumeTiming();
    records = pass.run();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pass.size));
}
BENCHMARK(BM_RecordPipelineSessionLog)->Apply(session_log_sizes);

// The floor that does what any pipeline of this log must: read the file,
// split it into lines with memchr and parse each JSON line (nlohmann, into
// the same ordered values the records are), writing it back out compactly.
// The other lines are only split. With `out`, each line written is also put
// into that file with write(2) before the next is made, as a spool file
// takes each record before it answers.
std::uint64_t floor_pass(const fs::path& path, std::uint64_t size, int out = -1) {
  vx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd.get(), text.data() + done, std::min<std::size_t>(size - done, 32768));
    if (n <= 0) throw std::runtime_error("read failed");
    done += static_cast<std::size_t>(n);
  }
  std::uint64_t records = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (nl == nullptr) nl = end;
    if (*p == '{') {
      Json value = Json::parse(p, nl, nullptr, false);
      if (value.is_discarded()) throw std::runtime_error("bad line");
      std::string line = value.dump();
      if (out >= 0) {
        line.push_back('\n');
        if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          throw std::runtime_error("write failed");
        }
      }
      benchmark::DoNotOptimize(line);
    } else if (out >= 0) {
      // Every line is a record of the pipeline's: written too, as it is.
      const auto length = static_cast<std::size_t>(nl - p) + (nl < end ? 1 : 0);
      if (::write(out, p, length) != static_cast<ssize_t>(length)) throw std::runtime_error("write failed");
    }
    ++records;
    p = nl + 1;
  }
  return records;
}

void BM_RecordPipelineSessionLogFloorNlohmannParse(benchmark::State& state) {
  const fs::path& path = session_log(state.range(0));
  const auto size = static_cast<std::uint64_t>(fs::file_size(path));
  std::uint64_t records = floor_pass(path, size);  // untimed, as the pipeline's first pass
  for (auto _ : state) records = floor_pass(path, size);
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RecordPipelineSessionLogFloorNlohmannParse)->Apply(session_log_sizes);

// The same floor with each line written as it is made (one write(2) a line,
// into a fresh file beside the pipeline's spool file): the pipeline's spool
// writes answer only once their bytes are in the file.
void BM_RecordPipelineSessionLogFloorNlohmannParseWrite(benchmark::State& state) {
  const fs::path& path = session_log(state.range(0));
  const auto size = static_cast<std::uint64_t>(fs::file_size(path));
  const fs::path written = bench_folder() / "floor-written.part";
  auto pass = [&] {
    vx::UniqueFd out(::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return floor_pass(path, size, out.get());
  };
  std::uint64_t records = pass();  // untimed, as the pipeline's first pass
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(written);
    state.ResumeTiming();
    records = pass();
  }
  state.counters["records"] = static_cast<double>(records);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_RecordPipelineSessionLogFloorNlohmannParseWrite)->Apply(session_log_sizes);

void BM_RecordPipelineSessionLogFloorWcL(benchmark::State& state) {
  const fs::path& path = session_log(state.range(0));
  for (auto _ : state) vx::bench::run_bench_tool("/usr/bin/wc", {"-l", path.string()});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_RecordPipelineSessionLogFloorWcL)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void must(const bundle::BundleStatus& status) {
  if (!status.ok()) throw std::runtime_error(status.error().code);
}

// A published bundle of about 40 MiB: nineteen 2 MiB entries of random bytes
// (Deflate keeps them as large) with the collector's own entries.
std::string password_text() { return std::string(bundle::ArchivePassword::built_in()->text()); }

const fs::path& published_root() {
  static const fs::path root = [] {
    const fs::path root = bench_folder() / "bundle";
    auto prepared = bundle::BundleRoot::prepare(root).value();
    auto context = bundle::prepare_job_context(*prepared, bundle::kBundleArchiveLimits, vx::random_uuid_v4().value(),
                                               bundle::ArchivePassword::from_text(password_text()), {})
                       .value();
    auto clock = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
    const bundle::ArchiveCheck check = [] { return bundle::BundleStatus{}; };
    auto writer = bundle::open_archive_writer(bundle::create_candidate_file(context).value(),
                                              bundle::kBundleArchiveLimits, context->archive_password());
    std::mt19937_64 random(7);
    std::vector<SourceStatus> sources = {{"app.file-log", SourceState::kOk, 0, std::nullopt}};
    std::vector<DataEntryMetadata> metadata;
    for (int i = 0; i < 19; ++i) {
      std::string bytes(2u << 20, '\0');
      for (auto& c : bytes) c = static_cast<char>(random());
      const std::string path = "unassigned/data-" + std::to_string(i) + ".bin";
      must(writer.add_entry_bytes(path, bytes, check));
      sources[0].bytes += bytes.size();
      DataEntryMetadata item;
      item.path = path;
      item.source_ids = {"app.file-log"};
      metadata.push_back(item);
    }
    // The data entries were written as the collector's own: claim them for the source.
    std::vector<bundle::EntryDigest> digests = writer.digests();
    for (auto& digest : digests) digest.source_id = "app.file-log";
    const auto prepared_result = bundle::prepare_archive_result(vx::format_uuid(vx::random_uuid_v4().value()),
                                                                vx::format_uuid(context->bundle_id()),
                                                                {}, sources, 1718100000000);
    const std::string status = bundle::write_sources_json(sources);
    const std::string summary = bundle::build_summary_json(prepared_result, std::nullopt);
    must(writer.add_entry_bytes("collection/status.json", status, check));
    must(writer.add_entry_bytes("summary.json", summary, check));
    digests.push_back({"collection/status.json", "collector", status.size(), vx::sha256_hex(status)});
    digests.push_back({"summary.json", "collector", summary.size(), vx::sha256_hex(summary)});
    bundle::Manifest manifest;
    manifest.bundle_id = prepared_result.bundle_id;
    manifest.job_id = prepared_result.job_id;
    manifest.identity = {"app", "brand", "1.0.0", "100", "stable", "linux", "x64"};
    manifest.collected_at = 1718100000000;
    manifest.sources = sources;
    manifest.entries = digests;
    manifest.entry_metadata = metadata;
    must(writer.add_entry_bytes("manifest.json", bundle::write_manifest_json(manifest), check));
    auto finished = bundle::finish_archive(std::move(writer), *clock);
    if (!finished.ok()) throw std::runtime_error("finishing the archive failed");
    fs::copy_file(context->work_folder() / "candidate.part", root / "exports" / "diagnostics-latest.7z",
                  fs::copy_options::overwrite_existing);
    return root;
  }();
  return root;
}

void BM_ValidateBundleManifest40MiB(benchmark::State& state) {
  const fs::path& root = published_root();
  for (auto _ : state) {
    auto job = bundle::JobClock::make(bundle::system_monotonic_clock(), bundle::make_cancel_flag()).value();
    auto checked = validate_bundle_manifest(root, bundle::ArchivePassword::from_text(password_text()),
                                            bundle::kBundleArchiveLimits, *job);
    if (!checked.ok() || !checked->has_value()) throw std::runtime_error("read-back refused the archive");
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(root / "exports" / "diagnostics-latest.7z")));
}
BENCHMARK(BM_ValidateBundleManifest40MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ValidateBundleManifest40MiBPeer7zTest(benchmark::State& state) {
  const fs::path archive = published_root() / "exports" / "diagnostics-latest.7z";
  for (auto _ : state) vx::bench::run_bench_tool("/usr/bin/7z", {"t", "-bd", "-p" + password_text(), archive.string()});
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(archive)));
}
BENCHMARK(BM_ValidateBundleManifest40MiBPeer7zTest)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
