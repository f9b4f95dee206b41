// The normalisation pass over the subscription-sized document, beside the
// bare parse of the same text (BM_ConfigFloorLibyamlEvents, libyaml's event
// parse, and BM_ConfigParseTreeOnly, our tree) in the same run; the whole
// document check of 1, 4 and 16 quarters of the document beside libyaml's
// events of the same text.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "bench/subscription_document.h"
#include "config/expr/field_table.h"
#include "config/expr/listener_checks.h"
#include "config/expr/normalize.h"
#include "config/model/config_reader.h"
#include "yaml/yaml_text.h"

namespace {

void BM_ChecksNormalizeDocument(benchmark::State& state) {
  const std::string& text = subscription_document();
  auto tree = vx::yaml::parse_yaml_text(text);
  auto read = vx::config::read_config_for_checks(tree.value());
  if (!read.config.ok()) {
    state.SkipWithError(read.config.error().message.c_str());
    return;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<std::string> paths;
    vx::expr::FieldClassMap classes;
    auto status = vx::expr::normalize_document(tree.value(), read.config.value(), read.proxy_records, paths, classes);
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
  const std::string& text = subscription_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = vx::expr::check_document_listeners(text);
    if (!result.ok()) state.SkipWithError(result.error().message.c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChecksDocumentCheck)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Floor: libyaml's event parse of the same text, building nothing.
void BM_ChecksFloorLibyamlEvents(benchmark::State& state) {
  const std::string& text = subscription_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t events = libyaml_event_count(text);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChecksFloorLibyamlEvents)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Field-table lookups of the paths a large document reports, beside a plain
// hash set of "section/field" texts answering the same question.
const std::vector<std::string>& lookup_paths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const char* fields[] = {"ws-opts.path", "frob", "plugin-opts.tls", "uuid", "client-fingerprint", "alter-id"};
    for (int i = 0; i < 1000; ++i) out.push_back("proxies[" + std::to_string(i * 10) + "]." + fields[i % 6]);
    for (const char* p : {"mode", "dns.fallback-filter.geoip", "proxy-providers.sub.override.up", "tun.stack"}) {
      out.push_back(p);
    }
    return out;
  }();
  return paths;
}

void BM_ChecksFieldTableLookup(benchmark::State& state) {
  auto tree = vx::yaml::parse_yaml_text(subscription_document());
  for (auto _ : state) {
    int known = 0;
    for (const std::string& path : lookup_paths()) known += vx::expr::field_table_lookup(tree.value(), path);
    benchmark::DoNotOptimize(known);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lookup_paths().size()));
}
BENCHMARK(BM_ChecksFieldTableLookup);

// Floor: the section key and field name already cut out, looked up in one
// std::unordered_set of "section/field" texts.
void BM_ChecksFloorFieldHashSet(benchmark::State& state) {
  std::unordered_set<std::string> table;
  for (const vx::expr::FieldSection& section : vx::expr::field_table_sections()) {
    for (std::string_view name : section.names) table.insert(std::string(section.key) + "/" + std::string(name));
  }
  std::vector<std::string> keys;
  for (const std::string& path : lookup_paths()) {
    std::size_t dot = path.rfind('.');
    keys.push_back("proxies:ss/" + path.substr(dot == std::string::npos ? 0 : dot + 1));
  }
  for (auto _ : state) {
    int known = 0;
    for (const std::string& key : keys) known += static_cast<int>(table.count(key));
    benchmark::DoNotOptimize(known);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * keys.size()));
}
BENCHMARK(BM_ChecksFloorFieldHashSet);

}  // namespace
