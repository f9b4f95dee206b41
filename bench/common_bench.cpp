// The result envelope writer against the JSON library's own compact dump (the
// floor); a native string result against a copy of the same text (allocation
// and memcpy), over sizes 1x, 4x and 16x so growth shows as linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/crypto.h"
#include "common/ffi.h"

namespace {

nlohmann::ordered_json sample_value() {
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (int i = 0; i < 1000; ++i) value.push_back({{"id", i}, {"name", "node-" + std::to_string(i)}, {"ok", true}});
  return value;
}

void BM_EnvelopeOk(benchmark::State& state) {
  auto value = sample_value();
  for (auto _ : state) {
    vx::OwnedNativeString s(vx::json_envelope_ok(value));
    benchmark::DoNotOptimize(s.view().data());
  }
}
BENCHMARK(BM_EnvelopeOk);

void BM_EnvelopeFloorDump(benchmark::State& state) {
  auto value = sample_value();
  for (auto _ : state) {
    nlohmann::ordered_json envelope = {{"ok", true}, {"value", value}};
    auto text = envelope.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_EnvelopeFloorDump);

// The text both copy, on a page of its own: where a heap block of it would
// fall decides the distance between source and destination pages, and glibc's
// copy on some processors is twenty times slower at a few of them; the floor
// would then measure the heap's layout of the run, not the copy.
class PageText {
 public:
  explicit PageText(std::size_t size) : bytes_(static_cast<char*>(std::aligned_alloc(kPage, round_up(size)))), size_(size) {
    if (bytes_ == nullptr) std::abort();
    std::memset(bytes_, 'y', size);
  }
  ~PageText() { std::free(bytes_); }
  PageText(const PageText&) = delete;
  PageText& operator=(const PageText&) = delete;
  std::string_view view() const { return {bytes_, size_}; }

 private:
  static constexpr std::size_t kPage = 4096;
  static std::size_t round_up(std::size_t size) { return (size + kPage - 1) / kPage * kPage; }
  char* bytes_;
  std::size_t size_;
};

void BM_IntoCString(benchmark::State& state) {
  PageText text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    char* s = vx::ffi_into_c_string(text.view());
    benchmark::DoNotOptimize(s);
    native_string_free(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IntoCString)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

// The floor: the same block (a cache line aligned one, as the native string's)
// and one memcpy of the text into it.
void BM_IntoCStringFloorMemcpy(benchmark::State& state) {
  PageText text(static_cast<std::size_t>(state.range(0)));
  const auto source = text.view();
  for (auto _ : state) {
    void* block = nullptr;
    if (::posix_memalign(&block, 64, source.size() + 1) != 0) std::abort();
    std::memcpy(block, source.data(), source.size());
    static_cast<char*>(block)[source.size()] = '\0';
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IntoCStringFloorMemcpy)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
