// The system snapshot against the raw reads it is made of, the crash
// record's formatting against snprintf of the same text, and 512 lines
// appended through the "DiagnosticKitCxx" module against the direct C call.
#include <ifaddrs.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "diagnostics/file_log/file_log_c.h"
#include "diagnostics/kit/crash_handler.h"
#include "diagnostics/kit/kit_module.h"
#include "diagnostics/kit/system_snapshot.h"

namespace {

void BM_SystemSnapshotProvider(benchmark::State& state) {
  std::string buffer(vx::diagnostics::kit::kSnapshotByteLimit, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(system_snapshot_provider(buffer.data(), buffer.size()));
  }
}
BENCHMARK(BM_SystemSnapshotProvider);

// Floor: the same system reads, without classification or the document.
void BM_SystemSnapshotRawReads(benchmark::State& state) {
  for (auto _ : state) {
    utsname names{};
    uname(&names);
    for (const char* file : {"/proc/meminfo", "/proc/self/status", "/proc/self/stat", "/etc/resolv.conf"}) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      benchmark::DoNotOptimize(text.str());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    struct statvfs volume {};
    statvfs("/tmp", &volume);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) freeifaddrs(list);
    benchmark::DoNotOptimize(names);
  }
}
BENCHMARK(BM_SystemSnapshotRawReads);

void BM_CrashRecordFormat(benchmark::State& state) {
  const std::string device = vx::diagnostics::kit::crash_device_info();
  char buffer[8192];
  const vx::diagnostics::kit::CrashStamp stamp{1700000000123, 4242, 4343};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vx::diagnostics::kit::format_crash_record(buffer, sizeof buffer, stamp, 0xC0000005u, 0x7ff6a0001234ull, device));
  }
}
BENCHMARK(BM_CrashRecordFormat);

// Peer: snprintf of the same record.
void BM_CrashRecordSnprintf(benchmark::State& state) {
  const std::string device = vx::diagnostics::kit::crash_device_info();
  char buffer[8192];
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(
        buffer, sizeof buffer,
        "{\"id\":\"%llu-%llu-%llu\",\"timestamp\":%llu,\"crashType\":\"native\",\"message\":\"Unhandled Windows "
        "exception 0x%X\",\"stackTrace\":[{\"index\":0,\"address\":\"0x%llX\",\"symbol\":null,\"file\":null,"
        "\"line\":null,\"column\":null,\"library\":null}],\"platform\":\"windows\",\"deviceInfo\":%s,\"status\":"
        "\"pending\",\"filePath\":null}",
        1700000000123ull, 4242ull, 4343ull, 1700000000123ull, 0xC0000005u, 0x7ff6a0001234ull, device.c_str()));
  }
}
BENCHMARK(BM_CrashRecordSnprintf);

// A plain file log in a fresh local data folder (the file log takes folders
// inside it only), with lines of a typical bundle record's size.
struct AppendFixture {
  AppendFixture() {
    folder = vx::bench::make_bench_folder("vx-kit-bench");
    ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
    logs = (folder / "logs").string();
    for (int i = 0; i < 512; ++i) lines.push_back("2026-12-18T07:00:00.000Z INFO bundle record " + std::to_string(i) +
                                                  " with a few fields and a message of ordinary length");
  }
  ~AppendFixture() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  std::string logs;
  std::vector<std::string> lines;
};

// Peer: the direct C call with the same 512 lines.
void BM_FileLogAppendDirect(benchmark::State& state) {
  AppendFixture fixture;
  FileLogHandleObject* handle = file_log_open(fixture.logs.c_str(), "direct.log", 0, 0);
  std::vector<const char*> pointers;
  for (const auto& line : fixture.lines) pointers.push_back(line.c_str());
  for (auto _ : state) {
    benchmark::DoNotOptimize(file_log_append_lines(handle, pointers.data(), pointers.size()));
  }
  file_log_release(handle);
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_FileLogAppendDirect)->UseRealTime();

// "appendFileLogLines" of 512 lines: argument conversion, the queue, the
// worker's call and the promise, waited for each time.
void BM_FileLogAppendThroughModule(benchmark::State& state) {
  AppendFixture fixture;
  auto definition = vx::diagnostics::kit::make_diagnostic_kit_module({});
  auto call = [&definition](std::string_view method, vx::modules::Json arguments) {
    std::promise<void> settled;
    vx::modules::Promise promise([&settled](vx::Result<vx::modules::Json>) { settled.set_value(); });
    std::get<vx::modules::PromiseHandler>(definition.find(method)->handler)(
        vx::modules::Arguments(std::move(arguments), {}), promise);
    settled.get_future().wait();
  };
  call("configureFileLog", vx::modules::Json::array({{{"directory", fixture.logs}, {"fileName", "module.log"}}}));
  const vx::modules::Json lines(fixture.lines);
  for (auto _ : state) call("appendFileLogLines", vx::modules::Json::array({lines}));
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_FileLogAppendThroughModule)->UseRealTime();

}  // namespace
