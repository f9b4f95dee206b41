// The installer diagnostics export of three 2 MiB installer files (receipt
// and both timelines, every record through its rules, the archive written,
// read back, published and delivered) against `7z a` with AES and encrypted
// headers on the same three files, in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "diagnostics/bundle/archive_password.h"
#include "helper/diagnostics_export.h"
#include "helper/receipt.h"

namespace {

namespace fs = std::filesystem;

// Measures the diagnostics export and 7z on the same generated installer files. installer_files()
// writes them once, into the folder that receipt_folder() derives from the data directory. The
// export is given only that data directory, while 7z receives the three paths as arguments, so
// both must keep using the same layout. This size is the upper limit of each file and also the
// figure used for throughput.
constexpr std::size_t kFileBytes = 2u << 20;
constexpr const char* kSession = "0b7c3a2e-1111-4222-8333-444455556666";

const fs::path& export_folder() {
  static const fs::path folder = vx::bench::make_bench_folder("vx-helper-export-bench");
  return folder;
}

// Timeline-like records of one session (deterministic).
std::string installer_file(std::size_t index) {
  static const char* kStages[] = {"helper_copy", "permissions", "service_register", "service_start"};
  std::string out;
  // The state must not start at zero, because the shifts and XORs below would then keep it at zero
  // and every record would be the same. The indexes passed in are 1 to 3, which give three
  // different nonzero seeds.
  std::uint64_t state = 0x9E3779B97F4A7C15ull * (index + 1);
  while (out.size() < kFileBytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out += std::string("{\"schemaVersion\":1,\"component\":\"rizav_service_installer\",\"installSessionId\":\"") +
           kSession + "\",\"version\":\"1.2.3\",\"stage\":\"" + kStages[state % 4] +
           "\",\"phase\":\"end\",\"outcome\":\"succeeded\",\"exitCode\":0,\"durationMs\":" +
           std::to_string((state >> 8) % 5000) + ",\"observedAtMs\":" + std::to_string(1700000000000 + (state >> 20) % 1000000) +
           "}\n";
  }
  // The loop stops only after reaching the limit, so the last record usually runs past it. The
  // search starts at the last allowed byte and goes back to the nearest newline, leaving a file of
  // at most 2 MiB that is short by less than one record.
  out.resize(out.rfind('\n', kFileBytes - 1) + 1);  // whole lines only
  return out;
}

const std::vector<fs::path>& installer_files() {
  static const std::vector<fs::path> files = [] {
    const fs::path common = vx::helper::receipt_folder((export_folder() / "data" / "vxsvc").string());
    fs::create_directories(common);
    // Created here because the export benchmark passes this folder as its temp_dir.
    fs::create_directories(export_folder() / "tmp");
    std::vector<fs::path> out;
    for (const char* name : {"installer.log", "timeline.log", "timeline.log.1"}) {
      out.push_back(common / name);
      // The path is already in the list, so out.size() is 1, 2 and 3 in turn and each file gets
      // its own seed. The temporary stream closes at the end of the statement, so the content is
      // flushed before anything reads it.
      std::ofstream(out.back(), std::ios::binary) << installer_file(out.size());
    }
    return out;
  }();
  return files;
}

void BM_InstallDiagnosticsExport6MiB(benchmark::State& state) {
  // Called only for its effect: the files must exist before the loop, and generating them must not
  // be timed.
  installer_files();
  vx::helper::ExportDiagnosticsCommand command;
  command.data_dir = (export_folder() / "data" / "vxsvc").string();
  command.output = (export_folder() / "export.7z").string();
  command.app_id = "app";
  command.brand = "Vantorix";
  command.version = "1.2.3";
  command.session_id = kSession;
  vx::helper::ExportHooks hooks;
  hooks.temp_dir = export_folder() / "tmp";
  const vx::platform::RegistryStore registry(export_folder() / "HKCU", export_folder() / "HKLM");
  for (auto _ : state) {
    auto status = vx::helper::export_install_diagnostics(registry, command, std::nullopt, hooks);
    if (!status.ok()) {
      state.SkipWithError(status.error().message.c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
  }
  // Counts the nominal 6 MiB per round, slightly more than the trimmed files hold; the peer uses
  // the same figure, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kFileBytes));
}
BENCHMARK(BM_InstallDiagnosticsExport6MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_InstallDiagnosticsExport6MiBPeer7z(benchmark::State& state) {
  const fs::path archive = export_folder() / "peer.7z";
  // The password is the built-in one of the diagnostics bundle. -mhe=on encrypts the headers too,
  // and -ms=off turns off solid mode, so the files are not compressed as one block.
  std::vector<std::string> arguments = {
      "a", "-bd", "-m0=Deflate", "-mx=6", "-mhe=on", "-ms=off",
      "-p" + std::string(vx::diagnostics::bundle::ArchivePassword::built_in()->text()), archive.string()};
  for (const auto& file : installer_files()) arguments.push_back(file.string());
  for (auto _ : state) {
    // 7z's a command updates an archive that already exists, so the old one is removed to make
    // each round build it from nothing. On the first round there may be no file, which fs::remove
    // accepts.
    fs::remove(archive);
    vx::bench::run_bench_tool("/usr/bin/7z", arguments);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kFileBytes));
}
BENCHMARK(BM_InstallDiagnosticsExport6MiBPeer7z)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
