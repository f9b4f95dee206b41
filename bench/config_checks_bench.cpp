// The normalisation pass over the subscription-sized document, beside the
// bare parse of the same text (BM_ConfigFloorLibyamlEvents, libyaml's event
// parse, and BM_ConfigParseTreeOnly, our tree) in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/subscription_document.h"
#include "config/expr/listener_checks.h"
#include "config/expr/normalize.h"
#include "config/model/config_reader.h"
#include "config/model/yaml_text.h"

namespace {

void BM_ChecksNormalizeDocument(benchmark::State& state) {
  const std::string& text = subscription_document();
  auto tree = vx::config::parse_yaml_text(text);
  auto config = vx::config::read_document_for_checks(tree.value());
  if (!config.ok()) {
    state.SkipWithError(config.error().message.c_str());
    return;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> paths;
    vx::expr::FieldClassMap classes;
    auto status = vx::expr::normalize_document(tree.value(), config.value(), paths, classes);
    if (!status.ok()) state.SkipWithError(status.error().message.c_str());
    found = paths.size();
    benchmark::DoNotOptimize(paths);
  }
  state.counters["paths"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChecksNormalizeDocument)->Unit(benchmark::kMillisecond);

// The whole document check from text: parse, merge keys, typed read, checks, pass.
void BM_ChecksDocumentCheck(benchmark::State& state) {
  const std::string& text = subscription_document();
  for (auto _ : state) {
    auto result = vx::expr::check_document_listeners(text);
    if (!result.ok()) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChecksDocumentCheck)->Unit(benchmark::kMillisecond);

}  // namespace
