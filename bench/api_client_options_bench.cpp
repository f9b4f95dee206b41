// The JSON-RPC request document read twice per call (admission, execution):
// parse_jsonrpc_request_options on 1 KiB and 64 KiB documents, against the
// JSON library's parser reading the same text into a value (the floor).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "api/client/options.h"

namespace {

// A request document whose params grow until the text reaches `size` bytes.
std::string request_document(std::size_t size) {
  nlohmann::ordered_json doc = {
      {"requestId", "r-6f1c"},
      {"url", "https://api.example.test/json-rpc"},
      {"method", "GetUserInfo"},
      {"timeoutMs", 15000},
      {"headers", {{{"name", "X-Trace"}, {"value", "abc"}}}},
      {"retry", {{"count", 3}, {"strategy", "exponential"}, {"delayMs", 500}, {"maxDelayMs", 4000},
                 {"adaptiveTimeout", true}}},
      {"useCommonParams", true},
      {"requestClass", "interactive"},
      {"transport", "encrypted"},
      {"dnsCandidates", {"203.0.113.7", "2001:db8::7"}},
      {"networkVersion", 12},
      {"params", nlohmann::ordered_json::object()},
  };
  for (int i = 0; doc.dump().size() < size; ++i) {
    doc["params"]["key" + std::to_string(i)] = {{"id", i}, {"name", "item \xc3\xa9 " + std::to_string(i)},
                                               {"on", i % 2 == 0}, {"w", i * 0.25}};
  }
  return doc.dump();
}

const std::string& document(std::size_t size) {
  static const std::string small = request_document(1024);
  static const std::string large = request_document(64 * 1024);
  return size <= 1024 ? small : large;
}

void BM_ParseJsonRpcRequestOptions(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto read = vx::api::client::parse_jsonrpc_request_options(text);
    if (!read.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonRpcRequestOptions)->Arg(1024)->Arg(64 * 1024);

void BM_ParseJsonRpcRequestOptionsFloor_NlohmannParse(benchmark::State& state) {
  const std::string& text = document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseJsonRpcRequestOptionsFloor_NlohmannParse)->Arg(1024)->Arg(64 * 1024);

}  // namespace
