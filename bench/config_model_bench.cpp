// Reading a subscription-sized document into Config, beside libyaml's bare
// event parse of the same text (the floor) and PyYAML's C loader (a peer).
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <chrono>
#include <string>

#include "config/model/config_reader.h"
#include "config/model/yaml_text.h"
#include "platform/process.h"

namespace {

const std::string& subscription_document() {
  static const std::string text = [] {
    std::string t = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
                    "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5, 'https://dns.example/dns-query']\n"
                    "proxies:\n";
    const char* kinds[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "socks5", "http"};
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      const char* kind = kinds[i % 8];
      t += "  - name: \"node-" + n + " \xe9\xa6\x99\xe6\xb8\xaf\"\n    type: " + kind + "\n    server: s" + n +
           ".example.com\n    port: " + std::to_string(10000 + i % 50000) + "\n    udp: true\n";
      switch (i % 8) {
        case 0: t += "    cipher: aes-128-gcm\n    password: \"p" + n + "\"\n"; break;
        case 1:
          t += "    uuid: 3f1c2a4e-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n +
               "\n    alterId: 0\n    cipher: auto\n    network: ws\n    ws-opts:\n      path: /ws\n      headers:\n"
               "        Host: cdn.example.com\n";
          break;
        case 2: t += "    password: t" + n + "\n    sni: sni.example.com\n    skip-cert-verify: false\n"; break;
        case 3: t += "    uuid: u" + n + "\n    flow: xtls-rprx-vision\n    reality-opts: {public-key: k, short-id: ab}\n"; break;
        case 4: t += "    password: h" + n + "\n    up: '100 Mbps'\n    down: '500 Mbps'\n    alpn: [h3]\n"; break;
        case 5: t += "    uuid: u" + n + "\n    password: p\n    congestion-controller: bbr\n"; break;
        default: t += "    username: user\n    password: pass\n"; break;
      }
    }
    t += "proxy-groups:\n";
    for (int g = 0; g < 1000; ++g) {
      t += "  - name: group-" + std::to_string(g) + "\n    type: " + (g % 2 ? "select" : "url-test") +
           "\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
      for (int k = 0; k < 10; ++k) t += "      - node-" + std::to_string((g * 10 + k) % 10000) + "\n";
    }
    t += "rules:\n";
    for (int r = 0; r < 100000; ++r) {
      t += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example.com," + (r % 3 ? "group-1" : "DIRECT") + "\n";
    }
    t += "  - MATCH,group-0\n";
    return t;
  }();
  return text;
}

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
const vx::config::YamlValue& subscription_tree() {
  static const vx::config::YamlValue tree = vx::config::parse_yaml_text(subscription_document()).value();
  return tree;
}

void BM_ConfigReadTreePlain(benchmark::State& state) {
  const vx::config::YamlValue& tree = subscription_tree();
  for (auto _ : state) {
    auto config = vx::config::read_config_document(tree);
    if (!config.ok()) state.SkipWithError(config.error().message.c_str());
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_ConfigReadTreePlain)->Unit(benchmark::kMillisecond);

void BM_ConfigReadTreeForChecks(benchmark::State& state) {
  const vx::config::YamlValue& tree = subscription_tree();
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
    auto tree = vx::config::parse_yaml_text(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ConfigParseTreeOnly)->Unit(benchmark::kMillisecond);

// Floor: libyaml's event parse of the same text, building nothing.
void BM_ConfigFloorLibyamlEvents(benchmark::State& state) {
  const std::string& text = subscription_document();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
      if (end) break;
    }
    yaml_parser_delete(&parser);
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
