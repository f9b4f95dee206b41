// The direct egress client against curl's command-line tool and a bare reused
// libcurl handle (keep-alive 1 MiB GETs from local nginx), and the forwarder
// lookup against dig, all on the same local servers.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <random>

#include "bench/raw_libcurl.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/http.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace {

// Times HTTP fetches and DNS lookups against one nginx and one dnsmasq, started together on the
// first call to servers() and shared by the benchmarks here. Each benchmark first checks that
// servers() is not null, then prepares its request, command line or batch file outside the timed
// loop. Inside the loop a failed fetch or a wrong answer count ends the benchmark with an error,
// so it is not reported as a fast round. The command-line tools do kBatch units of work per
// process, and their item counts are scaled to match.
constexpr std::size_t kBodySize = 1 << 20;
constexpr int kBatch = 32;  // requests per command-line run, so keep-alive counts there too

struct Servers {
  std::unique_ptr<vx::testing::NginxPeer> nginx;
  std::unique_ptr<vx::testing::DnsmasqPeer> dns;
  // Holds the files that the tools read by path: the CA certificate and dig's batch file.
  vx::testing::TempDir scratch{"vx-egress-bench"};
  std::string ca_file;
};

// Stopped at the program's end, before the run's scratch folder goes: a
// peer left running would outlive the run.
Servers* servers() {
  // The lambda runs once per process, so a failed start is remembered as null and not tried again.
  static const std::unique_ptr<Servers> instance = [] {
    auto s = std::make_unique<Servers>();
    auto nginx = vx::testing::NginxPeer::start({"location /files/ { }"});
    // One name carries both an IPv4 and an IPv6 record, which is why BM_ForwarderLookup expects
    // exactly two answers.
    auto dns = vx::testing::DnsmasqPeer::start({{{"127.0.0.1", "web.vx.test"}, {"::1", "web.vx.test"}}, "vx.test"});
    if (!nginx.ok() || !dns.ok()) return std::unique_ptr<Servers>();
    s->nginx = std::move(nginx).value();
    s->dns = std::move(dns).value();
    std::filesystem::create_directories(s->nginx->docroot() / "files");
    std::string body(kBodySize, '\0');
    // The fixed seed gives the same body bytes on each run, so results stay comparable.
    std::mt19937 random(1);
    for (auto& c : body) c = static_cast<char>(random());
    (void)vx::testing::write_text_file(s->nginx->docroot() / "files" / "big.bin", body);
    // The CA is also written to a file because curl's --cacert takes a path, while the direct
    // client is handed the PEM text itself.
    s->ca_file = (s->scratch.path() / "ca.pem").string();
    (void)vx::testing::write_text_file(s->ca_file, s->nginx->authority_pem());
    return s;
  }();
  return instance.get();
}

// Dereferences servers() unchecked, so call it only after the null test. Version 2 selects the
// https URL and any other value the plain http one.
std::string url_for(int version) {
  return version == 2 ? servers()->nginx->https_url("/files/big.bin") : servers()->nginx->http_url("/files/big.bin");
}

// range(0): 1 plain HTTP/1.1, 2 HTTP/2 over TLS
void BM_DirectHttpGet(benchmark::State& state) {
  if (!servers()) return state.SkipWithError("local servers did not start");
  const int version = static_cast<int>(state.range(0));
  vx::egress::DirectHttpRequest request;
  request.url = url_for(version);
  request.http_version = static_cast<std::uint8_t>(version);
  request.ca_pem = servers()->nginx->authority_pem();
  std::vector<std::uint8_t> body;
  // Reserved once for the whole run; clear() keeps the capacity, so the rounds need not pay for
  // growing the buffer again.
  body.reserve(kBodySize);
  for (auto _ : state) {
    body.clear();
    auto head = vx::egress::direct_http_send_with_timeout(request, std::nullopt, body);
    // The size test rejects a truncated body, and also bytes left from an earlier round, which is
    // why the body is cleared before each call.
    if (!head.ok() || body.size() != kBodySize) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodySize));
}
// Wall time is used because waiting for the server does not show up in this thread's CPU time.
BENCHMARK(BM_DirectHttpGet)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Floor: one reused libcurl handle, nothing else.
void BM_RawLibcurlGet(benchmark::State& state) {
  if (!servers()) return state.SkipWithError("local servers did not start");
  const int version = static_cast<int>(state.range(0));
  vx::bench::run_raw_libcurl_gets(state, url_for(version),
                                  version == 2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1, servers()->ca_file,
                                  kBodySize);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodySize));
}
BENCHMARK(BM_RawLibcurlGet)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// curl's command-line tool, kBatch URLs per run on one kept connection; time per item.
void BM_CurlToolGet(benchmark::State& state) {
  if (!servers()) return state.SkipWithError("local servers did not start");
  const int version = static_cast<int>(state.range(0));
  vx::platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("curl");
  spec.arguments = {"-s", "--fail", version == 2 ? "--http2" : "--http1.1", "--cacert", servers()->ca_file};
  // curl pairs each -o with one URL, so the option is repeated for each of them; a URL without its
  // own -o would send its body to standard output. With kBatch at 32 this adds 96 arguments to the
  // five above.
  for (int i = 0; i < kBatch; ++i) {
    spec.arguments.insert(spec.arguments.end(), {"-o", "/dev/null", url_for(version)});
  }
  for (auto _ : state) {
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(60));
    if (!outcome.ok() || outcome->exit_code != 0) return state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // One iteration is a whole curl process, so it counts 32 bodies of 1 MiB, or 32 MiB.
  state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(kBodySize));
}
BENCHMARK(BM_CurlToolGet)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ForwarderLookup(benchmark::State& state) {
  if (!servers()) return state.SkipWithError("local servers did not start");
  for (auto _ : state) {
    auto answer = vx::egress::run_dns_forwarder_blocking("web.vx.test", servers()->dns->port());
    if (!answer.ok() || answer->size() != 2) return state.SkipWithError("lookup failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForwarderLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

// dig in batch mode: the same A and AAAA pair kBatch times per run; time per pair.
void BM_DigLookup(benchmark::State& state) {
  if (!servers()) return state.SkipWithError("local servers did not start");
  const auto batch = servers()->scratch.path() / "dig-batch";
  std::string lines;
  // Each pass adds two queries, so a run sends 64 queries that count as 32 items. A pair is the
  // unit because one forwarder lookup also returns both addresses.
  for (int i = 0; i < kBatch; ++i) lines += "web.vx.test A\nweb.vx.test AAAA\n";
  (void)vx::testing::write_text_file(batch, lines);
  vx::platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("dig");
  spec.capture_output = true;
  // With +tries=1 dig sends a query once, so no retry can hide inside the measured time.
  spec.arguments = {"@127.0.0.1", "-p", std::to_string(servers()->dns->port()), "+short", "+tries=1", "-f",
                    batch.string()};
  for (auto _ : state) {
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(60));
    if (!outcome.ok() || outcome->exit_code != 0) return state.SkipWithError("dig failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_DigLookup)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
