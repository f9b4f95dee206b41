// The DNS engine's resolve (no cache, one server) against local unbound,
// beside a raw ldns exchange of the same A and AAAA questions over one UDP
// socket (the floor) and dig in batch mode (the peer); and the answer
// cache's lookup at 500 entries beside a bare unordered_map find.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "net/egress/ldns_cxx.h"
#include "net/dns/dns.h"
#include "net/dns/internal/answer_cache.h"
#include "platform/process.h"
#include "testing/peers/peers.h"

namespace {

constexpr int kDigBatch = 32;

struct DnsServers {
  std::unique_ptr<vx::testing::UnboundPeer> unbound;
  vx::testing::TempDir scratch{"vx-dns-bench"};
};

// Stopped at the program's end, before the run's scratch folder goes: a
// peer left running would outlive the run.
DnsServers* dns_servers() {
  static const std::unique_ptr<DnsServers> instance = [] {
    auto s = std::make_unique<DnsServers>();
    vx::testing::UnboundPeer::Options options;
    options.records = {"web.vx.test. A 192.0.2.10", "web.vx.test. AAAA 2001:db8::10"};
    auto unbound = vx::testing::UnboundPeer::start(options);
    if (!unbound.ok()) return std::unique_ptr<DnsServers>();
    s->unbound = std::move(unbound).value();
    return s;
  }();
  return instance.get();
}

void BM_DnsResolveWithRounds(benchmark::State& state) {
  if (!dns_servers()) return state.SkipWithError("unbound did not start");
  const std::string server = "127.0.0.1:" + std::to_string(dns_servers()->unbound->port());
  for (auto _ : state) {
    auto outcome = vx::dns::resolve_with_rounds("web.vx.test", false, 0, false, server);
    if (!outcome.ok) return state.SkipWithError(outcome.error.c_str());
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_DnsResolveWithRounds)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: build, send and read the same two questions with ldns.
void BM_DnsRawLdnsExchange(benchmark::State& state) {
  if (!dns_servers()) return state.SkipWithError("unbound did not start");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(dns_servers()->unbound->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::uint8_t> buffer(65535);
  std::uint16_t id = 1;
  for (auto _ : state) {
    for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA}) {
      ldns_pkt* query = nullptr;
      ldns_pkt_query_new_frm_str(&query, "web.vx.test", type, LDNS_RR_CLASS_IN, LDNS_RD);
      ldns_pkt_set_id(query, ++id);
      std::uint8_t* wire = nullptr;
      std::size_t size = 0;
      ldns_pkt2wire(&wire, query, &size);
      ::send(fd, wire, size, 0);
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      ldns_pkt* answer = nullptr;
      ldns_wire2pkt(&answer, buffer.data(), static_cast<std::size_t>(got));
      benchmark::DoNotOptimize(ldns_pkt_ancount(answer));
      ldns_pkt_free(answer);
      std::free(wire);
      ldns_pkt_free(query);
    }
  }
  ::close(fd);
}
BENCHMARK(BM_DnsRawLdnsExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer: dig asks the same pair kDigBatch times per run; time per pair.
void BM_DnsDigPair(benchmark::State& state) {
  if (!dns_servers()) return state.SkipWithError("unbound did not start");
  const auto batch = dns_servers()->scratch.path() / "dig-batch";
  std::string lines;
  for (int i = 0; i < kDigBatch; ++i) lines += "web.vx.test A\nweb.vx.test AAAA\n";
  (void)vx::testing::write_text_file(batch, lines);
  vx::platform::ProcessSpec spec;
  spec.program = vx::testing::find_program("dig");
  spec.capture_output = true;
  spec.arguments = {"@127.0.0.1", "-p", std::to_string(dns_servers()->unbound->port()), "+short", "+tries=1", "-f",
                    batch.string()};
  for (auto _ : state) {
    auto outcome = vx::platform::run_process(spec, std::chrono::seconds(60));
    if (!outcome.ok() || outcome->exit_code != 0) return state.SkipWithError("dig failed");
  }
  state.SetItemsProcessed(state.iterations() * kDigBatch);
}
BENCHMARK(BM_DnsDigPair)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DnsCacheLookup500(benchmark::State& state) {
  vx::dns::AnswerCache cache;
  const auto now = std::chrono::steady_clock::now();
  const vx::dns::CacheScope scope(std::uint8_t{0});
  for (int i = 0; i < 500; ++i) {
    cache.store("host" + std::to_string(i) + ".example.com", scope, {"192.0.2.1", "192.0.2.2"}, 0, now);
  }
  int i = 0;
  for (auto _ : state) {
    auto hit = cache.lookup("host" + std::to_string(i++ % 500) + ".example.com", scope, now);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_DnsCacheLookup500);

// The floor: the same keys and answers in a bare map, copied out the same way.
void BM_DnsUnorderedMapFind500(benchmark::State& state) {
  std::unordered_map<std::string, std::vector<std::string>> map;
  for (int i = 0; i < 500; ++i) map["host" + std::to_string(i) + ".example.com"] = {"192.0.2.1", "192.0.2.2"};
  int i = 0;
  for (auto _ : state) {
    auto it = map.find("host" + std::to_string(i++ % 500) + ".example.com");
    std::optional<std::vector<std::string>> hit;
    if (it != map.end()) hit = it->second;
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_DnsUnorderedMapFind500);

}  // namespace
