// The device modules' hot paths beside their floors: rendering a version-40
// QR symbol at 1024x1024 against the bare libqrencode encode plus a fill of
// a buffer of that size; adding to a full clipboard history against writing,
// syncing and renaming the same bytes by hand.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "common/ffi.h"
#include "views/device/clipboard/clipboard_history.h"
#include "views/device/qrcode/qrcode_encoder.h"

namespace {

// 2900 bytes take version 40 at level L.
const std::string kVersion40Text(2900, 'x');
constexpr std::uint32_t kSide = 1024;

void BM_QrcodeRender(benchmark::State& state) {
  for (auto _ : state) {
    QrRenderResult result = qrcode_render(kVersion40Text.c_str(), 0, kSide, kSide, 0xFF000000, 0xFFFFFFFF);
    if (result.pixels == nullptr) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(result.pixels);
    qrcode_render_free(&result);
  }
}
BENCHMARK(BM_QrcodeRender)->Unit(benchmark::kMicrosecond);

void BM_QrcodeRenderFloor(benchmark::State& state) {
  for (auto _ : state) {
    QRcode* code = QRcode_encodeString(kVersion40Text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr || code->width != 177) state.SkipWithError("encode failed");
    auto* pixels = static_cast<std::uint32_t*>(std::malloc(std::size_t{kSide} * kSide * 4));
    std::fill(pixels, pixels + std::size_t{kSide} * kSide, 0xFF000000u);
    benchmark::DoNotOptimize(pixels);
    std::free(pixels);
    QRcode_free(code);
  }
}
BENCHMARK(BM_QrcodeRenderFloor)->Unit(benchmark::kMicrosecond);

struct HistoryFolder {
  std::filesystem::path path;
  HistoryFolder() {
    path = vx::bench::make_bench_folder("vx-bench-clipboard");
  }
  ~HistoryFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string entry_text(std::int64_t n) { return "clipboard entry " + std::to_string(n) + std::string(200, 'c'); }

void BM_ClipboardHistoryAdd(benchmark::State& state) {
  HistoryFolder folder;
  vx::device::reset_clipboard_history_for_testing();
  std::int64_t clock = 1'700'000'000'000;
  vx::device::set_clipboard_history_clock_for_testing([&clock] { return clock; });
  vx::OwnedNativeString init(clipboard_history_init(folder.path.c_str()));
  std::int64_t n = 0;
  for (; n < static_cast<std::int64_t>(vx::device::kClipboardHistoryLimit); ++n) {
    vx::OwnedNativeString added(clipboard_history_add(entry_text(n).c_str()));
  }
  for (auto _ : state) {
    clock += 10'000;
    vx::OwnedNativeString added(clipboard_history_add(entry_text(++n).c_str()));
    benchmark::DoNotOptimize(added.view());
  }
  vx::device::reset_clipboard_history_for_testing();
  vx::device::set_clipboard_history_clock_for_testing(nullptr);
}
BENCHMARK(BM_ClipboardHistoryAdd)->Unit(benchmark::kMicrosecond);

void BM_ClipboardHistoryAddFloor(benchmark::State& state) {
  HistoryFolder folder;
  std::vector<vx::device::ClipboardItem> items;
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(vx::device::kClipboardHistoryLimit); ++n) {
    items.push_back({std::to_string(n), entry_text(n), 1'700'000'000'000 + n});
  }
  const std::string bytes = vx::device::write_clipboard_history(items);
  const auto file = folder.path / "history.json";
  const auto temp = folder.path / "history.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
    }
    ::close(fd);
    if (std::rename(temp.c_str(), file.c_str()) != 0) state.SkipWithError("rename failed");
  }
}
BENCHMARK(BM_ClipboardHistoryAddFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
