// "FileManagerCxx".readTextFile from a bundle in Node.js through the module
// host beside its floor, readFile of the same file (the same read, the bytes
// crossing as an ArrayBuffer), at 1, 4 and 16 MiB so growth shows as linear.
// The file is text as configurations and logs are: ASCII lines with some
// two- and three-byte characters among them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "bench/bench_support.h"
#include "files/file_manager_module.h"
#include "testing/peers/bundle.h"

namespace {

namespace fs = std::filesystem;

// Timed reads of a run, at least 32 MiB of them.
int reads_of(int mebibytes) { return std::max(8, 32 / mebibytes); }
// Untimed first: the runtime's first runs of the code, and its first 128 MiB
// of results (strings and ArrayBuffers alike are held in memory outside its
// heap), which pile up on pages never touched before until it first collects
// them. From then on the runtime reuses that memory, as a long-running bundle
// does.
int warm_up_reads_of(int mebibytes) { return std::max(2, 128 / mebibytes); }

std::string text_of(int mebibytes) {
  const std::size_t size = static_cast<std::size_t>(mebibytes) << 20;
  std::string text;
  text.reserve(size + 64);
  for (std::size_t line = 0; text.size() < size; ++line) {
    text += "line " + std::to_string(line) + ": proxy-group \xc3\xa9t\xc3\xa9 rule DOMAIN-SUFFIX,example.com";
    text += line % 16 == 0 ? " \xe2\x86\x92 direct\n" : " -> direct\n";
  }
  text.resize(size);
  while ((static_cast<unsigned char>(text.back()) & 0xc0) == 0x80 || static_cast<unsigned char>(text.back()) >= 0xc0) {
    text.back() = '\n';  // no character cut in two at the end
  }
  return text;
}

// Removed at exit: its files are tens of MiB, and every run makes its own.
const fs::path& folder() {
  static const struct Made {
    fs::path path = vx::bench::make_bench_folder("vx-file-read-bench");
    ~Made() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } made;
  return made.path;
}

// The bundle times its own loop, so Node's start is not counted; its first
// reads go untimed (warm_up_reads_of).
const char* kBundle = R"JS('use strict';
const {NativeModules} = require('react-native');
const fm = NativeModules.FileManagerCxx;
(async () => {
  const count = Number(process.env.VX_COUNT);
  const read = process.env.VX_METHOD === 'text'
      ? async () => (await fm.readTextFile(process.env.VX_PATH, null)).length
      : async () => (await fm.readFile(process.env.VX_PATH, null)).byteLength;
  for (let i = 0; i < Number(process.env.VX_WARM_UP); ++i) await read();
  let units = 0;
  const started = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) units += await read();
  NativeModules.Report.done({seconds: Number(process.hrtime.bigint() - started) / 1e9, units});
})();
)JS";

void read_through_module_host(benchmark::State& state, const char* method) {
  const int mebibytes = static_cast<int>(state.range(0));
  const fs::path file = folder() / ("text-" + std::to_string(mebibytes) + ".txt");
  if (!fs::exists(file)) std::ofstream(file, std::ios::binary) << text_of(mebibytes);
  const fs::path bundle = folder() / "read.js";
  if (!fs::exists(bundle)) std::ofstream(bundle) << kBundle;
  for (auto _ : state) {
    auto run = vx::testing::run_bundle({vx::files::file_manager_package_provider()}, bundle,
                                       {{"VX_PATH", file.string()},
                                        {"VX_METHOD", method},
                                        {"VX_COUNT", std::to_string(reads_of(mebibytes))},
                                        {"VX_WARM_UP", std::to_string(warm_up_reads_of(mebibytes))}},
                                       std::chrono::seconds(300));
    if (run.reports.size() != 1 || !run.reports[0]["units"].is_number() || run.reports[0]["units"] == 0) {
      return state.SkipWithError("the bundle's reads failed");
    }
    state.SetIterationTime(run.reports[0]["seconds"].get<double>() / reads_of(mebibytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{mebibytes} << 20));
}

void BM_ReadTextFileThroughModuleHost(benchmark::State& state) { read_through_module_host(state, "text"); }
BENCHMARK(BM_ReadTextFileThroughModuleHost)
    ->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Floor: readFile of the same file.
void BM_ReadTextFileFloorReadFile(benchmark::State& state) { read_through_module_host(state, "bytes"); }
BENCHMARK(BM_ReadTextFileFloorReadFile)
    ->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
