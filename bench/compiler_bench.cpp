// The compiler's hot paths beside their floors: importing a subscription of
// 20,000 share links (5 MB of base64) against decoding the same base64 alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/crypto.h"
#include "config/compiler/subscription.h"
#include "platform/process.h"

namespace {

const std::string& subscription_links_text() {
  static const std::string text = [] {
    std::string links;
    for (int i = 0; i < 20000; ++i) {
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
  }();
  return text;
}

void BM_SubscriptionImportLinks(benchmark::State& state) {
  const std::string& body = subscription_links_text();
  for (auto _ : state) {
    auto answer = vx::compiler::import_subscription(body);
    if (!answer.ok()) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SubscriptionImportLinks)->Unit(benchmark::kMillisecond);

// Floor: the base64 tool decoding the same body (its process start included).
void BM_SubscriptionFloorBase64Tool(benchmark::State& state) {
  // The body goes through a file: the tool reads and writes megabytes.
  const std::string path = "/tmp/vantorix-compiler-bench-subscription.b64";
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

}  // namespace
