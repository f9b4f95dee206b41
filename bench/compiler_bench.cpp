// The compiler's hot paths beside their floors: importing a subscription of
// 20,000 share links (5 MB of base64; 4x and 16x show the growth, 0 stands
// for a subscription of four links, where making room is most of the work) against
// decoding the same base64 alone and against the bare work of an import,
// compiling a Rizav document of 10,000 proxies end to end against python
// reading the same request as JSON and the written document as YAML, a node
// compiled with an ACL of 120,000 lines against the ACL path and one libyaml
// read of the compiled text, and a local-rules compile of 5,000 nodes and 200 smart rules with every writer
// option set against python reading the request and writing the document.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <yaml.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "common/crypto.h"
#include "config/compiler/acl.h"
#include "config/compiler/compiler.h"
#include "config/compiler/subscription.h"
#include "platform/process.h"

namespace {

// 20,000 x `scale` share links of five kinds (four links for 0), base64-encoded.
std::string links_text(int scale) {
    std::string links;
    for (int i = 0; i < (scale == 0 ? 4 : 20000 * scale); ++i) {
      std::string n = std::to_string(i);
      switch (i % 5) {
        case 0:
          links += "ss://" + vx::base64_encode("chacha20-ietf-poly1305:password-" + n) + "@ss" + n +
                   ".example.com:8388/?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dcdn.example.com#%E9%A6%99%E6%B8%AF%20" +
                   n + "\n";
          break;
        case 1:
          links += "vmess://" +
                   vx::base64_encode(R"({"v":"2","ps":"node )" + n + R"(","add":"vm)" + n +
                                     R"(.example.com","port":"443","id":"3f1c2a4e-0000-4000-8000-000000000001","aid":"0","net":"ws","path":"/ws","host":"cdn.example.com","tls":"tls","sni":"cdn.example.com"})") +
                   "\n";
          break;
        case 2:
          links += "trojan://password-" + n + "@tr" + n +
                   ".example.com:443?sni=sni.example.com&type=grpc&serviceName=svc&allowInsecure=0#Trojan%20" + n + "\n";
          break;
        case 3:
          links += "vless://3f1c2a4e-0000-4000-8000-00000000000" + std::to_string(i % 10) + "@vl" + n +
                   ".example.com:443?security=reality&pbk=publickeypublickeypublickey&sid=ab12&flow=xtls-rprx-vision&type=tcp#VLESS%20" +
                   n + "\n";
          break;
        default:
          links += "hy2://password-" + n + "@hy" + n + ".example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=o" +
                   n + "#HY2%20" + n + "\n";
          break;
      }
    }
    return vx::base64_encode(links);
}

const std::string& subscription_links_text(int scale = 1) {
  if (scale == 0) {
    static const std::string four_links = links_text(0);
    return four_links;
  }
  return vx::bench::sized_text<links_text>(scale);
}

void BM_SubscriptionImportLinks(benchmark::State& state) {
  const std::string& body = subscription_links_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto answer = vx::compiler::import_subscription(body);
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubscriptionImportLinks)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// Floor: the base64 tool decoding the same body (its process start included).
void BM_SubscriptionFloorBase64Tool(benchmark::State& state) {
  // The body goes through a file: the tool reads and writes megabytes.
  const std::string path = (vx::bench::make_bench_folder("vx-compiler-bench") / "subscription.b64").string();
  {
    std::ofstream(path, std::ios::binary) << subscription_links_text();
  }
  vx::platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.arguments = {"-c", "/usr/bin/base64 -d \"$0\" > /dev/null", path};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(60));
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outcome.ok() || outcome.value().exit_code != 0) {
      state.SkipWithError("base64 -d did not run");
      break;
    }
    state.SetIterationTime(elapsed);
  }
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subscription_links_text().size()));
}
BENCHMARK(BM_SubscriptionFloorBase64Tool)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Floor in process: OpenSSL's block decoder on the same body.
void BM_SubscriptionFloorEvpDecode(benchmark::State& state) {
  const std::string& body = subscription_links_text();
  std::string out(body.size(), '\0');
  for (auto _ : state) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubscriptionFloorEvpDecode)->Unit(benchmark::kMillisecond);

// A JSON string literal, escaped by runs.
void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
    out += escaped;
    run = i + 1;
  }
  out.append(text.substr(run));
  out += '"';
}

// Fair floor: what an import must do at least, done bare. OpenSSL decodes the
// body, memchr cuts it into links, and the answer's text is built from each
// link's pieces: the link cut at "://", "@", "?" and "#", each piece written
// as an escaped JSON member, the name once more into each of the two groups.
void BM_SubscriptionFloorDecodeSplitWrite(benchmark::State& state) {
  const std::string& body = subscription_links_text(static_cast<int>(state.range(0)));
  std::string decoded(body.size(), '\0');
  for (auto _ : state) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                            reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()));
    std::string_view links(decoded.data(), n < 0 ? 0 : static_cast<std::size_t>(n));
    std::string out = "{\"document\":{\"proxies\":[";
    out.reserve(links.size() * 2);
    std::vector<std::string_view> names;
    const char* p = links.data();
    const char* end = p + links.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      std::string_view line(p, static_cast<std::size_t>((nl == nullptr ? end : nl) - p));
      p = nl == nullptr ? end : nl + 1;
      std::size_t scheme_end = line.find("://");
      if (scheme_end == std::string_view::npos) continue;
      std::string_view rest = line.substr(scheme_end + 3);
      std::size_t hash = rest.find('#');
      std::string_view name = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
      rest = rest.substr(0, hash);
      std::size_t at = rest.find('@');
      std::size_t query = rest.find('?');
      if (names.size() != 0) out += ',';
      out += "{\"name\":";
      append_json_text(out, name);
      out += ",\"type\":";
      append_json_text(out, line.substr(0, scheme_end));
      out += ",\"user\":";
      append_json_text(out, rest.substr(0, at == std::string_view::npos ? 0 : at));
      out += ",\"server\":";
      append_json_text(out, rest.substr(at == std::string_view::npos ? 0 : at + 1, query));
      out += ",\"query\":";
      append_json_text(out, query == std::string_view::npos ? std::string_view() : rest.substr(query + 1));
      out += '}';
      names.push_back(name);
    }
    for (int group = 0; group < 2; ++group) {
      out += "],\"proxies\":[";
      for (std::string_view name : names) {
        append_json_text(out, name);
        out += ',';
      }
    }
    out += "]}}";
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubscriptionFloorDecodeSplitWrite)->Arg(0)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

const std::string& rizav_document_request() {
  static const std::string text = [] {
    nlohmann::ordered_json proxies = nlohmann::ordered_json::array();
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (int i = 0; i < 10000; ++i) {
      std::string n = std::to_string(i);
      nlohmann::ordered_json proxy = {{"name", "node-" + n + " \xe9\xa6\x99\xe6\xb8\xaf"},
                                      {"type", i % 2 ? "trojan" : "ss"},
                                      {"server", "s" + n + ".example.com"},
                                      {"port", 10000 + i % 50000},
                                      {"udp", true}};
      if (i % 2) {
        proxy["password"] = "t" + n;
        proxy["sni"] = "sni.example.com";
      } else {
        proxy["cipher"] = "aes-128-gcm";
        proxy["password"] = "p" + n;
      }
      names.push_back(proxy["name"]);
      proxies.push_back(std::move(proxy));
    }
    nlohmann::ordered_json document = {
        {"ipv6", false},
        {"dns", {{"nameserver", {"223.5.5.5", "https://dns.example/dns-query"}}, {"enhancedMode", "fake-ip"}}},
        {"ruleProviders", {{"ads", {{"type", "http"}, {"url", "https://rules.example/ads.yaml"}, {"interval", 86400},
                                    {"behavior", "domain"}, {"format", "yaml"}}}}},
        {"proxies", proxies},
        {"proxyGroups", {{{"name", "PROXY"}, {"type", "select"}, {"proxies", names}}}},
        {"rules", {"RULE-SET,ads,REJECT", "DOMAIN-SUFFIX,example.cn,DIRECT", "MATCH,PROXY"}}};
    return nlohmann::ordered_json{{"rizavDocument", document}}.dump();
  }();
  return text;
}

void BM_CompileRizavDocument(benchmark::State& state) {
  const std::string& request = rizav_document_request();
  for (auto _ : state) {
    auto answer = vx::compiler::compile_vpn_configuration(request);
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_CompileRizavDocument)->Unit(benchmark::kMillisecond);

// A node compiled with an ACL of the size real ACL files have: 100,000
// domain lines and 20,000 network lines.
std::string large_acl_text() {
  std::string text = "[proxy_all]\n[bypass_list]\n";
  for (int i = 0; i < 100000; ++i) text.append("d").append(std::to_string(i)).append(".example.cn\n");
  for (int i = 0; i < 20000; ++i) {
    text.append("10.").append(std::to_string(i / 256)).append(".").append(std::to_string(i % 256)).append(".0/24\n");
  }
  return text;
}

const std::string& large_acl() {
  static const std::string text = large_acl_text();
  return text;
}

const std::string& large_acl_request() {
  static const std::string text =
      nlohmann::ordered_json{{"node", {{"name", "n"}, {"type", "ss"}, {"server", "s.example.com"}, {"port", 8388},
                                       {"cipher", "aes-128-gcm"}, {"password", "p"}}},
                             {"aclContent", large_acl()}}
          .dump();
  return text;
}

void BM_CompileLargeAcl(benchmark::State& state) {
  const std::string& request = large_acl_request();
  for (auto _ : state) {
    auto answer = vx::compiler::compile_vpn_configuration(request);
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_CompileLargeAcl)->Unit(benchmark::kMillisecond);

// Floor: the ACL path alone (sanitised and compiled into rules) and one
// libyaml event parse of the document the compile writes, which the compile
// must at least read back to check its references.
void BM_CompileLargeAclFloor(benchmark::State& state) {
  const std::string& acl = large_acl();
  auto answer = vx::compiler::compile_vpn_configuration(large_acl_request());
  if (!answer.ok()) {
    state.SkipWithError(answer.error().message.c_str());
    return;
  }
  const std::string yaml = nlohmann::ordered_json::parse(answer.value())["yaml"].get<std::string>();
  for (auto _ : state) {
    auto rules = vx::compiler::sanitize_and_compile_acl_text(acl);
    benchmark::DoNotOptimize(rules);
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
    std::size_t events = 0;
    for (bool end = false; !end;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * large_acl_request().size()));
}
BENCHMARK(BM_CompileLargeAclFloor)->Unit(benchmark::kMillisecond);

// Runs a python3 peer over the request text and the document of its compile;
// the script prints the seconds its own timed part took.
void run_python_peer(benchmark::State& state, const std::string& request, const std::string& script) {
  auto answer = vx::compiler::compile_vpn_configuration(request);
  if (!answer.ok()) {
    state.SkipWithError(answer.error().message.c_str());
    return;
  }
  const auto folder = vx::bench::make_bench_folder("vx-compiler-bench");
  const std::string request_path = (folder / "request.json").string();
  const std::string yaml_path = (folder / "document.yaml").string();
  std::ofstream(request_path, std::ios::binary) << request;
  std::ofstream(yaml_path, std::ios::binary) << nlohmann::ordered_json::parse(answer.value())["yaml"].get<std::string>();
  vx::platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  spec.arguments = {"-c", script, request_path, yaml_path};
  spec.capture_output = true;
  for (auto _ : state) {
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(120));
    if (!outcome.ok() || outcome.value().exit_code != 0) {
      state.SkipWithError("python3 peer did not run");
      break;
    }
    state.SetIterationTime(std::stod(outcome.value().standard_output));
  }
  std::remove(request_path.c_str());
  std::remove(yaml_path.c_str());
}

// Peer: python reading the request with json.loads and the compiled document
// with yaml.safe_load (its C loader when present); start-up is not counted.
void BM_CompilePeerPythonJsonAndYaml(benchmark::State& state) {
  run_python_peer(state, rizav_document_request(),
                  "import json, sys, time, yaml\n"
                  "r = open(sys.argv[1]).read(); y = open(sys.argv[2]).read()\n"
                  "L = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)\n"
                  "s = time.perf_counter(); json.loads(r); yaml.load(y, Loader=L); print(time.perf_counter() - s)\n");
}
BENCHMARK(BM_CompilePeerPythonJsonAndYaml)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The local catalogue of the connect road at its largest: 5,000 nodes in
// five regions, 200 smart rules, every option of the writer set.
const std::string& local_rules_request(int nodes, int rules) {
  static std::map<std::pair<int, int>, std::string> cache;
  auto [it, added] = cache.try_emplace({nodes, rules});
  if (!added) return it->second;
  static const char* kRegions[] = {"hk", "tw", "jp", "kr", "us"};
  static const char* kOutbounds[] = {"HK", "TW", "JP", "KR", "US", "reject", "direct", "default"};
  nlohmann::ordered_json catalogue = nlohmann::ordered_json::array();
  for (int i = 0; i < nodes; ++i) {
    std::string n = std::to_string(i);
    nlohmann::ordered_json node = {{"id", i + 1}, {"flag", kRegions[i % 5]}, {"server", "n" + n + ".example.com"},
                                   {"port", 10000 + i % 50000}};
    if (i % 2) {
      node["type"] = "trojan";
      node["password"] = "t" + n;
      node["sni"] = "sni.example.com";
    } else {
      node["type"] = "ss";
      node["cipher"] = "aes-128-gcm";
      node["password"] = "p" + n;
    }
    catalogue.push_back(std::move(node));
  }
  nlohmann::ordered_json smart = nlohmann::ordered_json::array();
  for (int i = 0; i < rules; ++i) {
    std::string id = "rule-" + std::to_string(i);
    bool ip = i % 3 == 0;
    smart.push_back({{"id", id},
                     {"outbound", kOutbounds[i % 8]},
                     {"resource",
                      {{"url", "https://rules.example.com/" + id + ".mrs"},
                       {"format", "mrs"},
                       {"behavior", ip ? "ipcidr" : "domain"},
                       {"ruleCount", 1000},
                       {"sha256", vx::sha256_hex(id)},
                       {"path", "/var/lib/vantorix/rules/" + id + ".mrs"},
                       {"updatedAt", 1700000000000}}}});
  }
  nlohmann::ordered_json request = {
      {"localRules", {{"nodes", catalogue}, {"selection", {{"kind", "auto"}}}, {"rules", smart}}},
      {"proxyMode", "smart"},
      {"smartModeFallback", "proxy"},
      {"smartRoutingPolicy", "returnToChina"},
      {"blockQuic", true},
      {"blockDot", true},
      {"blockBt", true},
      {"directDomains", {"corp.example.com", "https://intranet.example.com/"}},
      {"blockedPorts", {25, 6881}},
      {"aclContent", "[proxy_all]\n[bypass_list]\nexample.cn\n10.8.0.0/16\n[reject_list]\n||ads.example.com\n"},
      {"flowLogPath", "/var/log/vantorix/flow.log"},
      {"flowLogExpiresAtUnixMs", 1700000000000},
      {"tcpPreOptimization", true},
      {"tunFd", 12},
      {"fakeIp", true},
      {"geositeRuleSetPath", "/var/lib/vantorix/geosite-cn.mrs"},
      {"geositeResidualRules", {"DOMAIN-SUFFIX,cn.example.com,DIRECT"}},
      {"systemProxy", true},
      {"systemProxyType", "mixed"},
      {"desktopProxyPorts", {{"http", 7890}, {"socks5", 7891}, {"directHttp", 7892}}},
      {"persistFakeIp", true}};
  it->second = request.dump();
  return it->second;
}

void BM_CompileLocalRules(benchmark::State& state) {
  const std::string& request = local_rules_request(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    auto answer = vx::compiler::compile_vpn_configuration(request);
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
// The smaller sizes show the growth: twice the nodes (or rules) should cost
// about twice the time.
BENCHMARK(BM_CompileLocalRules)->Args({1250, 200})->Args({2500, 200})->Args({5000, 200})->Args({5000, 800})
    ->Unit(benchmark::kMillisecond);

// Peer: python reading the same request with json.loads and writing the
// compiled document with yaml.safe_dump (its C dumper when present); the
// document is loaded before the clock starts, start-up is not counted.
void BM_LocalRulesPeerPythonJsonAndYamlDump(benchmark::State& state) {
  run_python_peer(state, local_rules_request(5000, 200),
                  "import json, sys, time, yaml\n"
                  "r = open(sys.argv[1]).read()\n"
                  "L = getattr(yaml, 'CSafeLoader', yaml.SafeLoader); D = getattr(yaml, 'CSafeDumper', yaml.SafeDumper)\n"
                  "d = yaml.load(open(sys.argv[2]).read(), Loader=L)\n"
                  "s = time.perf_counter(); json.loads(r); yaml.dump(d, Dumper=D); print(time.perf_counter() - s)\n");
}
BENCHMARK(BM_LocalRulesPeerPythonJsonAndYamlDump)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
