#pragma once
// The subscription-sized document the configuration benchmarks share: 10,000
// proxies of eight kinds, 1,000 groups and 100,000 rules, and libyaml's bare
// event parse of a text, the floor of every reading of it. The document is
// also made in quarters of that size (1, 4 or 16 quarters): the reader
// refuses a text over 64 MiB, so the largest is four times the shared one
// and the smallest a quarter of it.

#include <yaml.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "bench/bench_support.h"

namespace {

std::string make_subscription_document(int quarters) {
  const int proxies = 2500 * quarters;
  const int groups = 250 * quarters;
  const int rules = 25000 * quarters;
  std::string t = "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n"
                  "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [223.5.5.5, 'https://dns.example/dns-query']\n"
                  "proxies:\n";
  const char* kinds[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "socks5", "http"};
  for (int i = 0; i < proxies; ++i) {
    std::string n = std::to_string(i);
    const char* kind = kinds[i % 8];
    const std::string uuid =
        "3f1c2a4e-0000-4000-8000-" + std::string(12 - std::min<std::size_t>(12, n.size()), '0') + n;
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
      case 3: t += "    uuid: " + uuid + "\n    flow: xtls-rprx-vision\n    reality-opts: {public-key: k, short-id: ab}\n"; break;
      case 4: t += "    password: h" + n + "\n    up: '100 Mbps'\n    down: '500 Mbps'\n    alpn: [h3]\n"; break;
      case 5: t += "    uuid: " + uuid + "\n    password: p\n    congestion-controller: bbr\n"; break;
      default: t += "    username: user\n    password: pass\n"; break;
    }
  }
  t += "proxy-groups:\n";
  for (int g = 0; g < groups; ++g) {
    t += "  - name: group-" + std::to_string(g) + "\n    type: " + (g % 2 ? "select" : "url-test") +
         "\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
    for (int k = 0; k < 10; ++k) t += "      - node-" + std::to_string((g * 10 + k) % proxies) + "\n";
  }
  t += "rules:\n";
  for (int r = 0; r < rules; ++r) {
    t += "  - DOMAIN-SUFFIX,site" + std::to_string(r) + ".example.com," + (r % 3 ? "group-1" : "DIRECT") + "\n";
  }
  t += "  - MATCH,group-0\n";
  return t;
}

const std::string& subscription_document(int quarters = 4) {
  return vx::bench::sized_text<make_subscription_document>(quarters);
}

// libyaml's event parse of `text`, building nothing: the number of events.
std::size_t libyaml_event_count(std::string_view text) {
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
  return events;
}

}  // namespace
