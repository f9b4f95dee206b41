// Reading a subscription-sized document into Config, beside libyaml's bare
// event parse of the same text (the floor) and PyYAML's C loader (a peer).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <chrono>
#include <string>

#include "bench/subscription_document.h"
#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"
#include "platform/process.h"

namespace {

void BM_ConfigReadDocument(benchmark::State& state) {
  const std::string& text = subscription_document();
  for (auto _ : state) {
    auto config = vx::config::read_config_text(text);
    if (!config.ok()) state.SkipWithError(config.error().message.c_str());
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigReadDocument)->Unit(benchmark::kMillisecond);

// The listener checks' reading against the plain reading of the same parsed
// tree (neither moves entries out of it): the cost of the reading context.
const vx::yaml::YamlValue& subscription_tree() {
  static const vx::yaml::YamlValue tree = vx::yaml::parse_yaml_text(subscription_document()).value();
  return tree;
}

void BM_ConfigReadTreePlain(benchmark::State& state) {
  const vx::yaml::YamlValue& tree = subscription_tree();
  for (auto _ : state) {
    auto config = vx::config::read_config_document(tree);
    if (!config.ok()) state.SkipWithError(config.error().message.c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigReadTreePlain)->Unit(benchmark::kMillisecond);

void BM_ConfigReadTreeForChecks(benchmark::State& state) {
  const vx::yaml::YamlValue& tree = subscription_tree();
  for (auto _ : state) {
    auto read = vx::config::read_config_for_checks(tree);
    if (!read.config.ok()) state.SkipWithError(read.config.error().message.c_str());
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ConfigReadTreeForChecks)->Unit(benchmark::kMillisecond);

void BM_ConfigParseTreeOnly(benchmark::State& state) {
  const std::string& text = subscription_document();
  for (auto _ : state) {
    auto tree = vx::yaml::parse_yaml_text(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigParseTreeOnly)->Unit(benchmark::kMillisecond);

// Floor: libyaml's event parse of the same text, building nothing.
void BM_ConfigFloorLibyamlEvents(benchmark::State& state) {
  const std::string& text = subscription_document();
  for (auto _ : state) {
    std::size_t events = libyaml_event_count(text);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigFloorLibyamlEvents)->Unit(benchmark::kMillisecond);

// Peer: PyYAML's C loader on the same text; the time of one load is measured
// inside the Python process, so start-up is not counted.
void BM_ConfigPeerPyYamlCLoader(benchmark::State& state) {
  const std::string& text = subscription_document();
  vx::platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c",
                    "import sys, time, yaml\n"
                    "t = sys.stdin.read()\n"
                    "s = time.perf_counter(); yaml.load(t, Loader=yaml.CSafeLoader); print(time.perf_counter() - s)\n"};
  spec.capture_output = true;
  spec.stdin_text = text;
  for (auto _ : state) {
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(120));
    if (!outcome.ok() || outcome.value().exit_code != 0) {
      state.SkipWithError("python3-yaml peer did not run");
      break;
    }
    state.SetIterationTime(std::stod(outcome.value().standard_output));
  }
}
BENCHMARK(BM_ConfigPeerPyYamlCLoader)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
