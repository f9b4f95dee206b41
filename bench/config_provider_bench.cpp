// The age-identity reader on the largest value it examines (16 MiB of
// identity and comment lines), beside a bare memchr line scan of the same
// bytes (the floor).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/model/age_identity.h"

namespace {

const std::string& identity_text() {
  static const std::string text = [] {
    using namespace vx::config::provider;
    std::string t;
    std::uint8_t fill = 0;
    while (t.size() < kAgeExaminedBytes - 200) {
      std::vector<std::uint8_t> bytes(32, fill++);
      t += bech32_encode(kAgeX25519Hrp, bytes_to_groups(bytes), Bech32Encoding::kBech32);
      t += "\r\n# created for the benchmark, one comment line per identity\n";
    }
    return t;
  }();
  return text;
}

void BM_AgeIdentities16MiB(benchmark::State& state) {
  const std::string& text = identity_text();
  for (auto _ : state) {
    auto r = vx::config::provider::read_age_identities_text(text);
    if (!r.ok()) state.SkipWithError("identities refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AgeIdentities16MiB)->Unit(benchmark::kMillisecond);

void BM_AgeIdentitiesFloorMemchrLines(benchmark::State& state) {
  const std::string& text = identity_text();
  for (auto _ : state) {
    std::size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      ++lines;
      p = nl ? static_cast<const char*>(nl) + 1 : end;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AgeIdentitiesFloorMemchrLines)->Unit(benchmark::kMillisecond);

}  // namespace
