// Reading a ~5 MB document into ordered_json with the strict reader, against
// the JSON library's own parser building the same value (the floor).
#include <benchmark/benchmark.h>

#include <string>

#include "common/json_reader.h"

namespace {

// Times three passes over one generated JSON text: building a value with the reader, skipping over
// it with the reader, and building the same value type with the library's parser. They share the
// text through a static, which the first caller fills before its timed loop starts. Each pass
// reports its bytes from that text's size, so the rates compare directly.
const std::string& document() {
  static const std::string text = [] {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    // Dumping the whole array to learn its size is costly, so the check runs once per thousand
    // records. It measures the compact form, while the text returned is indented and so longer.
    for (int i = 0; items.dump().size() < 5'000'000 && i < 1'000'000; i += 1) {
      for (int j = 0; j < 1000; ++j, ++i) {
        // For i = 20 this gives enabled false, a last tag of "3" and the region "eu-0".
        items.push_back({{"id", i},
                         {"name", "node-" + std::to_string(i) + " \xc3\xa9t\xc3\xa9 \\ \"q\""},
                         {"enabled", i % 3 == 0},
                         {"weight", i * 0.37},
                         {"delta", -i},
                         {"tags", {"alpha", "beta", std::to_string(i % 17)}},
                         {"meta", {{"region", "eu-" + std::to_string(i % 5)}, {"note", nullptr}}}});
      }
    }
    return items.dump(1);
  }();
  return text;
}

void BM_JsonReaderReadValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    vx::json::JsonReader reader(text);
    nlohmann::ordered_json value;
    if (!reader.read_value(value) || !reader.finish()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReaderReadValue)->Unit(benchmark::kMillisecond);

void BM_JsonReaderSkipValue(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    vx::json::JsonReader reader(text);
    if (!reader.skip_value() || !reader.finish()) state.SkipWithError("skip failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReaderSkipValue)->Unit(benchmark::kMillisecond);

void BM_JsonFloorOrderedParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // parse() throws on malformed text instead of returning a status, so there is no result to
    // test.
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonFloorOrderedParse)->Unit(benchmark::kMillisecond);

}  // namespace
