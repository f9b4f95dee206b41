// The compiler's check of an imported 10,000-entry "proxies" list (parse,
// then every entry read by its kind's reader and dropped) and the document
// reader's typed reading of the same list, beside the bare YAML parse of the
// same text (the floor).
#include <benchmark/benchmark.h>

#include <string>

#include "config/model/compiler_outbounds.h"
#include "config/model/outbounds.h"
#include "yaml/yaml_text.h"

namespace {

const std::string& proxies_text() {
  static const std::string text = [] {
    const char* kinds[] = {
        "{type: ss, name: ss-%, server: 198.51.100.7, port: 8388, cipher: aes-128-gcm, password: pw%, udp: true, "
        "plugin: obfs, plugin-opts: {mode: tls, host: example.com}}",
        "{type: vmess, name: vm-%, server: vm.example.com, port: 443, uuid: 0b5e6b8e-4b0d-4a1e-9a3c-1a2b3c4d5e6f, "
        "alterId: 0, cipher: auto, tls: true, network: ws, ws-opts: {path: /ws, headers: {Host: vm.example.com}}}",
        "{type: trojan, name: tj-%, server: tj.example.com, port: 443, password: pw%, sni: tj.example.com, "
        "alpn: [h2, http/1.1], skip-cert-verify: false, udp: true}",
        "{type: vless, name: vl-%, server: vl.example.com, port: 443, uuid: 0b5e6b8e-4b0d-4a1e-9a3c-1a2b3c4d5e6f, "
        "tls: true, servername: vl.example.com, flow: xtls-rprx-vision, client-fingerprint: chrome, "
        "reality-opts: {public-key: Zm9vYmFy, short-id: abcd}}",
        "{type: hysteria2, name: hy-%, server: hy.example.com, port: 443, password: pw%, up: 100 Mbps, "
        "down: 500 Mbps, obfs: salamander, obfs-password: x, alpn: [h3]}",
        "{type: tuic, name: tu-%, server: tu.example.com, port: 443, uuid: 0b5e6b8e-4b0d-4a1e-9a3c-1a2b3c4d5e6f, "
        "password: pw%, alpn: [h3], congestion-controller: bbr, udp-relay-mode: native}",
        "{type: socks5, name: s5-%, server: 192.0.2.9, port: 1080, username: u, password: pw%}",
        "{type: shadowquic, name: sq-%, server: sq.example.com, port: 443, password: pw%, username: u, "
        "server-name: sq.example.com, congestion-control: {brutal: {bandwidth: 100M}}}",
    };
    std::string t = "proxies:\n";
    for (int i = 0; i < 10000; ++i) {
      std::string entry = kinds[i % 8];
      for (std::size_t at = entry.find('%'); at != std::string::npos; at = entry.find('%', at)) {
        entry.replace(at, 1, std::to_string(i));
      }
      t += "- " + entry + "\n";
    }
    return t;
  }();
  return text;
}

const vx::yaml::YamlValue& proxies_of(const vx::yaml::YamlValue& document) { return document.pairs().front().second; }

void BM_OutboundCompilerCheck10k(benchmark::State& state) {
  const std::string& text = proxies_text();
  for (auto _ : state) {
    auto tree = vx::yaml::parse_yaml_text(text);
    auto failure = vx::config::outbound::check_compiler_proxies(proxies_of(tree.value()));
    if (failure) state.SkipWithError(failure->message.c_str());
    benchmark::DoNotOptimize(failure);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutboundCompilerCheck10k)->Unit(benchmark::kMillisecond);

void BM_OutboundTypedRead10k(benchmark::State& state) {
  const std::string& text = proxies_text();
  for (auto _ : state) {
    auto tree = vx::yaml::parse_yaml_text(text);
    std::size_t read = 0;
    for (const auto& entry : proxies_of(tree.value()).items()) {
      auto r = vx::config::outbound::read_outbound_proxy_entry(entry);
      if (!r.ok()) state.SkipWithError(r.error().message.c_str());
      read += r.ok();
    }
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutboundTypedRead10k)->Unit(benchmark::kMillisecond);

void BM_OutboundFloorYamlParse10k(benchmark::State& state) {
  const std::string& text = proxies_text();
  for (auto _ : state) {
    auto tree = vx::yaml::parse_yaml_text(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OutboundFloorYamlParse10k)->Unit(benchmark::kMillisecond);

}  // namespace
