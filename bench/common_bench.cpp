// The result envelope writer against the JSON library's own compact dump (the
// floor); a native string result against a copy of the same text (allocation
// and memcpy), over sizes 1x, 4x and 16x so growth shows as linear.
#include <benchmark/benchmark.h>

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

void BM_IntoCString(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'y');
  for (auto _ : state) {
    char* s = vx::ffi_into_c_string(text);
    benchmark::DoNotOptimize(s);
    native_string_free(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IntoCString)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

void BM_IntoCStringFloorMemcpy(benchmark::State& state) {
  std::string text(static_cast<std::size_t>(state.range(0)), 'y');
  for (auto _ : state) {
    std::string copy(text);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_IntoCStringFloorMemcpy)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20);

}  // namespace
