// The engine against real peers: local unbound over UDP, TCP, TLS and
// HTTPS (kdig asks the same questions as the oracle), scripted UDP servers
// for silence and garbage, the state file on disk, the network sessions and
// every C entry's documents.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/native_string.h"
#include "net/egress/ldns_cxx.h"
#include "net/dns/dns.h"
#include "net/dns/dns_c_api.h"
#include "net/dns/internal/answer_cache.h"
#include "net/dns/internal/backoff.h"
#include "net/dns/internal/network.h"
#include "net/dns/internal/overseas.h"
#include "net/dns/internal/persisted_state.h"
#include "net/dns/internal/query.h"
#include "net/dns/internal/server_pool.h"
#include "net/dns/internal/test_support.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"
#include "rule_sets/rule_set.h"
#include "testing/peers/allocation_faults.h"
#include "testing/peers/peers.h"
#include "testing/peers/syscall_faults.h"
#include "testing/peers/waits.h"

namespace vx::dns {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using vx::testing::shell_output;

// The state file must lie in the per-user application data folders: every
// test of this program gets its own.
const fs::path& data_home() {
  // Removed when the program ends, so runs do not pile up folders.
  static const vx::testing::TempDir home = [] {
    vx::testing::TempDir made("vx-dns-home");
    ::setenv("XDG_DATA_HOME", made.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (made.path() / "config").c_str(), 1);
    return made;
  }();
  return home.path();
}

// A native string answer: checked by python's json (no repeated keys, no
// null outside the fault documents) and parsed.
json take_document(char* text, bool nulls_allowed = false) {
  EXPECT_NE(text, nullptr);
  if (!text) return nullptr;
  const std::string body(text);
  native_string_free(text);
  auto doc = json::parse(body, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << body;
  if (!nulls_allowed && !doc.is_discarded()) {
    std::function<bool(const json&)> has_null = [&](const json& v) {
      if (v.is_null()) return true;
      if (v.is_structured()) {
        for (const auto& item : v) {
          if (has_null(item)) return true;
        }
      }
      return false;
    };
    EXPECT_FALSE(has_null(doc)) << body;
  }
  return doc;
}

void python_checks_documents(const std::vector<std::string>& documents) {
  vx::testing::TempDir dir("vx-docs");
  std::ofstream out(dir.path() / "docs");
  for (const auto& d : documents) out << d << "\n";
  out.close();
  const std::string script =
      "import json,sys\n"
      "def pairs(p):\n"
      "  keys=[k for k,_ in p]\n"
      "  assert len(keys)==len(set(keys)), keys\n"
      "  return dict(p)\n"
      "for line in open(sys.argv[1]):\n"
      "  json.loads(line, object_pairs_hook=pairs)\n"
      "print('ok')\n";
  std::ofstream(dir.path() / "check.py") << script;
  EXPECT_EQ(shell_output("python3 " + (dir.path() / "check.py").string() + " " + (dir.path() / "docs").string()),
            "ok\n");
}

// ---- Scripted DNS answers ----

using Bytes = std::vector<std::uint8_t>;

std::optional<Bytes> scripted_reply(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                    const std::vector<std::string>& a_records, bool truncated = false) {
  ldns_pkt* packet = nullptr;
  if (ldns_wire2pkt(&packet, query.data(), query.size()) != LDNS_STATUS_OK) return std::nullopt;
  ldns_pkt_set_qr(packet, true);
  ldns_pkt_set_ra(packet, true);
  ldns_pkt_set_rcode(packet, rcode);
  ldns_pkt_set_tc(packet, truncated);
  const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(packet), 0);
  if (ldns_rr_get_type(question) == LDNS_RR_TYPE_A) {
    char* owner = ldns_rdf2str(ldns_rr_owner(question));
    for (const auto& address : a_records) {
      ldns_rr* rr = nullptr;
      const std::string text = std::string(owner) + " 60 IN A " + address;
      if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK) {
        ldns_pkt_push_rr(packet, LDNS_SECTION_ANSWER, rr);
      }
    }
    std::free(owner);
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_pkt2wire(&wire, packet, &size);
  ldns_pkt_free(packet);
  Bytes out(wire, wire + size);
  std::free(wire);
  return out;
}

// A response whose answer name points at itself.
std::optional<Bytes> compression_loop_reply(std::span<const std::uint8_t> query) {
  Bytes out(query.begin(), query.end());
  if (out.size() < 12) return std::nullopt;
  out[2] |= 0x80;
  out[7] = 1;  // ANCOUNT 1
  const std::size_t here = out.size();
  out.push_back(static_cast<std::uint8_t>(0xC0 | (here >> 8)));
  out.push_back(static_cast<std::uint8_t>(here & 0xff));
  for (std::uint8_t b : {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}) out.push_back(b);
  return out;
}

std::optional<Bytes> garbage_reply(std::span<const std::uint8_t> query) {
  Bytes out(query.begin(), query.begin() + std::min<std::size_t>(query.size(), 2));
  for (int i = 0; i < 20; ++i) out.push_back(0xff);
  return out;
}

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_home();
    vx::testing::UnboundPeer::Options options;
    options.records = {"a.vx.test. A 192.0.2.10",  "a.vx.test. A 198.51.100.7", "a.vx.test. AAAA 2001:db8::1",
                       "v6.vx.test. AAAA 2001:db8::2", "private.vx.test. A 10.0.0.1",
                       "private.vx.test. A 192.168.1.1", "mixed.vx.test. A 10.0.0.2",
                       "mixed.vx.test. A 203.0.113.5"};
    for (int i = 1; i <= 100; ++i) options.records.push_back("big.vx.test. A 198.51.100." + std::to_string(i));
    auto peer = vx::testing::UnboundPeer::start(options);
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    peer_ = std::move(peer).value().release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    egress::publish_direct_egress_route(std::nullopt);
    api_client_dns_reset_state();
    DnsEngineSettings settings;
    settings.default_servers = {{udp_server(), 0}};
    settings.alternate_servers = {udp_server()};
    settings.extra_trust_anchor_pem = peer_->authority_pem();
    set_dns_engine_settings(settings);
  }
  void TearDown() override {
    egress::publish_direct_egress_route(std::nullopt);
    set_engine_clock(nullptr);
    set_jitter_source(nullptr);
  }

  static std::string udp_server() { return "127.0.0.1:" + std::to_string(peer_->port()); }
  static std::string tls_server(std::string_view host = "127.0.0.1") {
    return "tls://" + std::string(host) + ":" + std::to_string(peer_->tls_port());
  }
  static std::string https_server() { return "https://127.0.0.1:" + std::to_string(peer_->https_port()) + "/dns-query"; }

  static vx::testing::UnboundPeer* peer_;
};
vx::testing::UnboundPeer* ResolverTest::peer_ = nullptr;

// ---- Direct queries against kdig ----

struct KdigAnswer {
  std::string status;
  std::set<std::string> addresses;
};

KdigAnswer kdig(const std::string& flags, const std::string& name) {
  KdigAnswer out;
  for (const char* type : {"A", "AAAA"}) {
    const std::string text = shell_output("kdig +timeout=3 +retry=0 " + flags + " " + name + " " + type + " 2>&1");
    const auto status = text.find("; status: ");
    if (status != std::string::npos && out.status.empty()) {
      out.status = text.substr(status + 10, text.find(';', status + 10) - status - 10);
    }
    std::size_t pos = 0;
    while ((pos = text.find(std::string("\tIN\t") + type + "\t", pos)) != std::string::npos) {
      pos += 5 + std::strlen(type);
      out.addresses.insert(text.substr(pos, text.find('\n', pos) - pos));
    }
  }
  return out;
}

TEST_F(ResolverTest, QueryIpAgreesWithKdigOverUdpTcpTlsAndHttps) {
  const std::string port = std::to_string(peer_->port());
  const std::string ca = peer_->authority_file().string();
  struct Transport {
    std::string server;
    std::string kdig_flags;
  };
  const std::vector<Transport> transports = {
      {udp_server(), "@127.0.0.1 -p " + port},
      {"udp://127.0.0.1:" + port, "@127.0.0.1 -p " + port + " +tcp"},
      {tls_server(), "@127.0.0.1 -p " + std::to_string(peer_->tls_port()) + " +tls-ca=" + ca},
      {tls_server("localhost"),
       "@127.0.0.1 -p " + std::to_string(peer_->tls_port()) + " +tls-ca=" + ca + " +tls-hostname=localhost"},
      {https_server(), "@127.0.0.1 -p " + std::to_string(peer_->https_port()) + " +https=/dns-query +tls-ca=" + ca},
  };
  std::vector<std::string> documents;
  int compared = 0;
  for (const auto& transport : transports) {
    for (const char* name : {"a.vx.test", "v6.vx.test", "big.vx.test", "nope.vx.test", "x.refused.test"}) {
      SCOPED_TRACE(transport.server + " " + name);
      const KdigAnswer expected = kdig(transport.kdig_flags, name);
      char* text = api_client_dns_query_ip_json(transport.server.c_str(), name);
      ASSERT_NE(text, nullptr);
      documents.emplace_back(text);
      auto doc = take_document(text);
      if (!expected.addresses.empty()) {
        ASSERT_TRUE(doc["ok"].get<bool>()) << doc.dump();
        std::set<std::string> ours;
        for (const auto& ip : doc["ips"]) ours.insert(ip.get<std::string>());
        EXPECT_EQ(ours, expected.addresses);
        EXPECT_FALSE(doc.contains("error"));
      } else {
        ASSERT_FALSE(doc["ok"].get<bool>()) << doc.dump();
        EXPECT_TRUE(doc["ips"].empty());
        const std::string error = doc["error"].get<std::string>();
        if (expected.status == "NOERROR") {
          EXPECT_NE(error.find("no A or AAAA records"), std::string::npos) << error;
        } else {
          EXPECT_NE(error.find(expected.status), std::string::npos) << error << " vs " << expected.status;
        }
      }
      ++compared;
    }
  }
  EXPECT_EQ(compared, 25);
  // A zone whose upstream is dead: SERVFAIL from unbound, asked twice by us.
  EXPECT_EQ(kdig(transports[0].kdig_flags, "x.dead.vxpeer").status, "SERVFAIL");
  auto servfail = take_document(api_client_dns_query_ip_json(udp_server().c_str(), "x.dead.vxpeer"));
  EXPECT_EQ(servfail["error"], "A query failed: the server answered SERVFAIL for x.dead.vxpeer");
  python_checks_documents(documents);
}

// No DNS message is longer than 65535 bytes; a longer answer over HTTPS is
// refused as it arrives rather than held.
TEST_F(ResolverTest, AnAnswerOverHttpsLongerThanAnyDnsMessageIsRefused) {
  // The POST is turned into a GET of the file, so nginx serves it whole.
  auto started = vx::testing::NginxPeer::start(
      {"    location = /dns-query { error_page 405 =200 /files/huge.bin; return 405; }\n"});
  ASSERT_TRUE(started.ok()) << started.error().message;
  auto nginx = std::move(started).value();
  std::filesystem::create_directories(nginx->docroot() / "files");
  std::ofstream(nginx->docroot() / "files" / "huge.bin", std::ios::binary) << std::string(70000, 'x');
  DnsEngineSettings settings;
  settings.default_servers = {{udp_server(), 0}};
  settings.alternate_servers = {udp_server()};
  settings.extra_trust_anchor_pem = nginx->authority_pem();
  set_dns_engine_settings(settings);

  const std::string server = nginx->https_url("/dns-query");
  auto doc = take_document(api_client_dns_query_ip_json(server.c_str(), "a.vx.test"));
  ASSERT_FALSE(doc["ok"].get<bool>()) << doc.dump();
  EXPECT_NE(doc["error"].get<std::string>().find("DNS answer over HTTPS is larger than 65535 bytes"), std::string::npos)
      << doc.dump();
}

TEST_F(ResolverTest, QueryIpRepeatsATransientErrorOnceAndAFailedTlsCheckNot) {
  // SERVFAIL is transient: asked twice.
  std::atomic<int> asked{0};
  vx::testing::ScriptedUdpPeer servfail([&](std::span<const std::uint8_t> q) {
    ++asked;
    return scripted_reply(q, LDNS_RCODE_SERVFAIL, {});
  });
  auto doc = take_document(
      api_client_dns_query_ip_json(("127.0.0.1:" + std::to_string(servfail.port())).c_str(), "x.vx.test"));
  EXPECT_EQ(doc["error"], "A query failed: the server answered SERVFAIL for x.vx.test");
  EXPECT_EQ(asked.load(), 4);  // A and AAAA, twice

  // A certificate that does not name the server is refused.
  auto wrong_name = take_document(api_client_dns_query_ip_json(
      ("tls://wrong.example:" + std::to_string(peer_->tls_port())).c_str(), "a.vx.test"));
  EXPECT_FALSE(wrong_name["ok"].get<bool>());
  // Without the extra anchor the authority is unknown.
  auto settings = dns_engine_settings();
  settings.extra_trust_anchor_pem.clear();
  set_dns_engine_settings(settings);
  for (const auto& server : {tls_server(), https_server()}) {
    auto untrusted = take_document(api_client_dns_query_ip_json(server.c_str(), "a.vx.test"));
    EXPECT_FALSE(untrusted["ok"].get<bool>()) << server;
  }
}

TEST_F(ResolverTest, BatchReportsEachServerInCompletionOrder) {
  vx::testing::ScriptedUdpPeer garbage([](std::span<const std::uint8_t> q) { return garbage_reply(q); });
  vx::testing::ScriptedUdpPeer loop([](std::span<const std::uint8_t> q) { return compression_loop_reply(q); });
  std::atomic<int> servfail_asked{0};
  vx::testing::ScriptedUdpPeer servfail([&](std::span<const std::uint8_t> q) {
    ++servfail_asked;
    return scripted_reply(q, LDNS_RCODE_SERVFAIL, {});
  });
  const auto at = [](const vx::testing::ScriptedUdpPeer& p) { return "127.0.0.1:" + std::to_string(p.port()); };
  const json servers = {udp_server(), at(garbage), at(loop), at(servfail), "not a server"};
  const auto start = std::chrono::steady_clock::now();
  auto doc = take_document(api_client_dns_query_batch_json(servers.dump().c_str(), " mixed.vx.test ", 2));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(doc["ok"].get<bool>()) << doc.dump();
  ASSERT_EQ(doc["results"].size(), 5u);
  std::map<std::string, json> by_server;
  for (const auto& item : doc["results"]) by_server[item["server"].get<std::string>()] = item;
  EXPECT_EQ(by_server[udp_server()]["ips"], json({"203.0.113.5"}));  // the private address is filtered
  EXPECT_EQ(by_server[udp_server()]["classification"], "success");
  EXPECT_TRUE(by_server[udp_server()].contains("latencyMs"));
  for (const auto& bad : {at(garbage), at(loop)}) {
    EXPECT_EQ(by_server[bad]["classification"], "server_error") << bad;
    EXPECT_NE(by_server[bad]["error"].get<std::string>().find("malformed answer from the DNS server"),
              std::string::npos);
    EXPECT_FALSE(by_server[bad].contains("latencyMs"));
  }
  EXPECT_EQ(by_server[at(servfail)]["classification"], "server_error");
  EXPECT_EQ(servfail_asked.load(), 6);  // three attempts of A and AAAA
  EXPECT_GE(elapsed, std::chrono::milliseconds(360));  // waits of 120 and 240 ms
  EXPECT_EQ(by_server["not a server"]["classification"], "server_error");
  // Completion order, not input order: the server text that fails at once
  // comes before the retried server listed ahead of it.
  std::vector<std::string> order;
  for (const auto& item : doc["results"]) order.push_back(item["server"].get<std::string>());
  EXPECT_LT(std::find(order.begin(), order.end(), "not a server") - order.begin(),
            std::find(order.begin(), order.end(), at(servfail)) - order.begin());

  const std::pair<std::string, std::string> failures[] = {
      {"[]", "dnsServers is required"},
      {"[1]", "Invalid dnsServers json: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"[\"1.2.3.4\"] x", "Invalid dnsServers json: trailing characters at line 1 column 13"},
      {"{}", "Invalid dnsServers json: invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [servers_text, error] : failures) {
    auto failed = take_document(api_client_dns_query_batch_json(servers_text.c_str(), "a.vx.test", 0));
    EXPECT_EQ(failed, json({{"ok", false}, {"results", json::array()}, {"error", error}})) << servers_text;
  }
  auto blank = take_document(api_client_dns_query_batch_json(servers.dump().c_str(), "  ", 0));
  EXPECT_EQ(blank["error"], "domain is required");
}

TEST_F(ResolverTest, BatchFiltersPrivateAnswersAsSuspiciousAndTakesAnyAsk) {
  auto doc = take_document(api_client_dns_query_batch_json(json({udp_server()}).dump().c_str(), "private.vx.test", 1));
  EXPECT_EQ(doc["results"][0]["error"], "DNS results filtered as suspicious");
  EXPECT_EQ(doc["results"][0]["classification"], "server_error");

  // Any number of servers and retries is asked as given: an answered server
  // takes one attempt whatever its retries.
  json servers = json::array();
  for (int i = 0; i < 65; ++i) servers.push_back(udp_server());
  const struct {
    std::string servers;
    std::uint32_t retries;
    std::size_t results;
  } asks[] = {
      {servers.dump(), 17, 65},
      {json({udp_server()}).dump(), 4294967295u, 1},
  };
  for (const auto& c : asks) {
    auto answer = take_document(api_client_dns_query_batch_json(c.servers.c_str(), "a.vx.test", c.retries));
    EXPECT_EQ(answer["ok"], true) << c.retries;
    ASSERT_EQ(answer["results"].size(), c.results) << c.retries;
    for (const auto& result : answer["results"]) EXPECT_EQ(result["classification"], "success") << result;
  }
  auto nx = take_document(api_client_dns_query_batch_json(json({udp_server()}).dump().c_str(), "nope.vx.test", 5));
  EXPECT_EQ(nx["results"][0]["classification"], "domain_not_found");
}

TEST_F(ResolverTest, ASilentServerTimesOutAfterThreeSeconds) {
  std::atomic<int> asked{0};
  vx::testing::ScriptedUdpPeer silent([&](std::span<const std::uint8_t>) -> std::optional<Bytes> {
    ++asked;
    return std::nullopt;
  });
  const auto start = std::chrono::steady_clock::now();
  auto doc = take_document(api_client_dns_query_batch_json(
      json({"127.0.0.1:" + std::to_string(silent.port())}).dump().c_str(), "a.vx.test", 0));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(doc["results"][0]["error"], "A query failed: request timed out");
  EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(4500));
  EXPECT_GE(asked.load(), 6);  // sent, then resent each second
}

// ---- Memory that runs out ----

// A batch takes the room for all its results before its first query, so the
// resolver's workers that store them ask for no block of that size: every
// allocation of half that room or more fails there in turn, and none is met
// (before, the room grew as results came, and a growth that failed left the
// batch waiting for good). Where memory runs out anyway (the room itself,
// a query that cannot start) the batch settles with its error once the
// queries it started are done, and the next batch is answered.
TEST_F(ResolverTest, ABatchTakesItsRoomBeforeItsFirstQueryAndSettlesWhenMemoryRunsOut) {
  json answered = json::array();
  json unreadable = json::array();
  for (int i = 0; i < 1000; ++i) {
    answered.push_back(udp_server());
    unreadable.push_back("not a server");
  }
  const std::string answered_text = answered.dump();
  const std::string unreadable_text = unreadable.dump();
  const json out_of_memory = {
      {"ok", false}, {"results", json::array()}, {"error", "DNS batch of 1000 servers ran out of memory"}};
  std::size_t whole = 0;
  const std::size_t met = vx::testing::fail_each_allocation_of("resolver-worker", 1000 * sizeof(ServerQueryResult) / 2, [&] {
    auto doc = take_document(api_client_dns_query_batch_json(answered_text.c_str(), "a.vx.test", 0));
    if (doc["ok"] == true && doc["results"].size() == 1000u) ++whole;
  });
  EXPECT_EQ(met, 0u) << "a worker asked for a block of the room's size";
  EXPECT_EQ(whole, 1u);

  {
    vx::testing::LargeAllocationsFail no_room(1000 * sizeof(ServerQueryResult), vx::testing::LargeAllocationsFail::Kind::kNew);
    char* refused = api_client_dns_query_batch_json(unreadable_text.c_str(), "a.vx.test", 0);
    EXPECT_EQ(no_room.refused(), 1u);
    EXPECT_EQ(take_document(refused), out_of_memory) << "the room cannot be had";
  }

  // Every allocation of the calling thread failing in turn: each batch
  // answers or throws bad_alloc to its C entry, whose guard answers it.
  const std::vector<std::string> three = {udp_server(), "not a server", udp_server()};
  int refused = 0;
  for (long point = 0;; ++point) {
    bool answered_batch = false;
    vx::testing::fail_allocation_after(point);
    try {
      auto batch = query_batch(three, "a.vx.test", 0);
      answered_batch = batch.ok();
    } catch (const std::bad_alloc&) {
    }
    const bool reached = vx::testing::allocations_before_failure() < 0;
    vx::testing::fail_allocation_after(-1);
    if (!answered_batch) ++refused;
    if (!reached) break;  // the batch made fewer allocations than this: every point was tried
  }
  EXPECT_GT(refused, 3);
  auto after = take_document(api_client_dns_query_batch_json(json(three).dump().c_str(), "a.vx.test", 0));
  EXPECT_EQ(after["ok"], true);
  EXPECT_EQ(after["results"].size(), 3u);
}

// ---- Resolving ----

TEST_F(ResolverTest, ResolveUsesThePoolThenTheCache) {
  test::ScopedFakeClock clock;
  auto first = take_document(api_client_dns_resolve_json("  a.vx.test\t", 1, 0, 0, nullptr));
  ASSERT_TRUE(first["ok"].get<bool>()) << first.dump();
  EXPECT_EQ(first["result"]["ips"], json({"192.0.2.10", "198.51.100.7"}));
  EXPECT_EQ(first["result"]["fromCache"], false);
  EXPECT_EQ(first["result"]["server"], udp_server());
  EXPECT_FALSE(first["result"].contains("isOverseas"));
  auto second = take_document(api_client_dns_resolve_json("A.VX.TEST", 1, 0, 0, ""));
  EXPECT_EQ(second, json({{"ok", true}, {"result", {{"ips", {"192.0.2.10", "198.51.100.7"}}, {"fromCache", true}}}}));
  // Another scope is another entry; the cache expires after 180 s.
  EXPECT_EQ(take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 1, nullptr))["result"]["fromCache"], false);
  clock.clock().advance(std::chrono::milliseconds(180'001));
  EXPECT_EQ(take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 0, nullptr))["result"]["fromCache"], false);
  {
    auto& shared = shared_server_pool();
    std::shared_lock lock(shared.lock);
    EXPECT_EQ(shared.pool.preferred("a.vx.test")->server, udp_server());
    EXPECT_EQ(shared.pool.weight(udp_server()), 42);
  }
  // Without use_cache the cache is neither read nor filled.
  api_client_dns_reset_state();
  EXPECT_EQ(take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr))["result"]["fromCache"], false);
  EXPECT_EQ(answer_cache_size(), 0u);
  EXPECT_TRUE(clock.clock().sleeps().empty());
}

TEST_F(ResolverTest, NameErrorsEndEarlyOnlyWithAnOverrideOrTwoServers) {
  test::ScopedFakeClock clock;  // jitter 0.5: waits of exactly 300 and 600 ms
  auto single = take_document(api_client_dns_resolve_json(" nope.vx.test ", 0, 0, 0, nullptr));
  EXPECT_EQ(single, json({{"ok", false},
                          {"error", "DNS resolution failed: unable to resolve nope.vx.test (Round 2 failed for "
                                    "nope.vx.test)"},
                          {"errorType", "resolution_failed"}}));
  EXPECT_EQ(clock.clock().sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300),
                                                                           std::chrono::milliseconds(600)}));
  api_client_dns_reset_state();
  auto with_override = take_document(api_client_dns_resolve_json("Nope.vx.test", 0, 0, 0, udp_server().c_str()));
  EXPECT_EQ(with_override["error"], "Domain not found: Nope.vx.test");
  EXPECT_EQ(with_override["errorType"], "domain_not_found");
  EXPECT_EQ(clock.clock().sleeps().size(), 2u);  // no further round

  api_client_dns_reset_state();
  auto settings = dns_engine_settings();
  settings.default_servers = {{udp_server(), 1}, {"udp://" + udp_server(), 0}};
  set_dns_engine_settings(settings);
  auto two = take_document(api_client_dns_resolve_json("nope.vx.test", 0, 0, 0, nullptr));
  EXPECT_EQ(two["errorType"], "domain_not_found");
  auto blank = take_document(api_client_dns_resolve_json(" \u3000", 0, 0, 0, nullptr));
  EXPECT_EQ(blank, json({{"ok", false}, {"error", "domain is empty"}, {"errorType", "resolution_failed"}}));
}

TEST_F(ResolverTest, EveryCandidateRefusedByTheSystemEndsAsBlocked) {
  test::ScopedFakeClock clock;
  // A broadcast address without SO_BROADCAST: connect() fails with EACCES and
  // nothing is sent.
  auto settings = dns_engine_settings();
  settings.default_servers = {{"255.255.255.255", 0}};
  set_dns_engine_settings(settings);
  auto doc = take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  EXPECT_EQ(doc, json({{"ok", false},
                       {"error", "DNS resolution blocked by system for a.vx.test"},
                       {"errorType", "system_blocked"}}));
  auto& shared = shared_server_pool();
  std::shared_lock lock(shared.lock);
  EXPECT_EQ(shared.pool.find_stats("255.255.255.255")->cooldown_until, clock.clock().wall_ms() + 300'000);
}

class EpochMovingClock final : public EngineClock {
 public:
  std::uint64_t wall_ms() override {
    if (!moved_.exchange(true)) api_client_dns_reset_state();  // a network change before round 0 picks
    return inner_.wall_ms();
  }
  std::chrono::steady_clock::time_point steady_now() override { return inner_.steady_now(); }
  void sleep_for(std::chrono::milliseconds d) override { inner_.sleep_for(d); }
  test::FakeClock inner_;
  std::atomic<bool> moved_{false};
};

TEST_F(ResolverTest, AnEpochChangeBeforeTheFirstRoundQueriesNoServer) {
  std::atomic<int> asked{0};
  vx::testing::ScriptedUdpPeer server([&](std::span<const std::uint8_t> q) {
    ++asked;
    return scripted_reply(q, 0, {"192.0.2.1"});
  });
  EpochMovingClock clock;
  set_engine_clock(&clock);
  set_jitter_source([] { return 0.0; });
  auto doc = take_document(
      api_client_dns_resolve_json("a.vx.test", 1, 0, 0, ("127.0.0.1:" + std::to_string(server.port())).c_str()));
  EXPECT_EQ(doc["errorType"], "resolution_failed");
  EXPECT_EQ(doc["error"], "DNS resolution failed: unable to resolve a.vx.test (Round 2 failed for a.vx.test)");
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(clock.inner_.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(240),
                                                                          std::chrono::milliseconds(480)}));
}

TEST_F(ResolverTest, ARouteSendsLookupsToTheForwarderAndHidesFakeAddresses) {
  test::ScopedFakeClock clock;
  vx::testing::ScriptedUdpPeer forwarder(
      [](std::span<const std::uint8_t> q) { return scripted_reply(q, 0, {"192.0.2.77"}); });
  egress::publish_direct_egress_route(egress::DirectEgressRoute{forwarder.port(), 1, 1});
  auto doc = take_document(api_client_dns_resolve_json("fwd.example", 1, 0, 0, nullptr));
  EXPECT_EQ(doc, json({{"ok", true},
                       {"result", {{"ips", {"192.0.2.77"}}, {"fromCache", false},
                                   {"server", "127.0.0.1:" + std::to_string(forwarder.port())}}}}));
  EXPECT_EQ(answer_cache_size(), 0u);

  // With an override the pool path runs; a cached fake address is passed over.
  const std::string override_server = udp_server();
  store_cached_answer("a.vx.test", CacheScope(override_server), {"192.0.2.1", "198.19.0.7"}, 0);
  auto fresh = take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 0, override_server.c_str()));
  EXPECT_EQ(fresh["result"]["fromCache"], false);
  EXPECT_EQ(fresh["result"]["ips"], json({"192.0.2.10", "198.51.100.7"}));
  store_cached_answer("b.vx.test", CacheScope(override_server), {"198.20.0.1", "2001:db8::5"}, 0);
  EXPECT_EQ(take_document(api_client_dns_resolve_json("b.vx.test", 1, 0, 0, override_server.c_str()))["result"],
            json({{"ips", {"198.20.0.1", "2001:db8::5"}}, {"fromCache", true}}));

  // Without a route a cached fake address is served.
  egress::publish_direct_egress_route(std::nullopt);
  store_cached_answer("c.vx.test", CacheScope(std::uint8_t{0}), {"198.18.0.1"}, 0);
  EXPECT_EQ(take_document(api_client_dns_resolve_json("c.vx.test", 1, 0, 0, nullptr))["result"]["fromCache"], true);

  // A forwarder that does not answer in time: its message, unchanged.
  vx::testing::ScriptedUdpPeer refusing(
      [](std::span<const std::uint8_t> q) { return scripted_reply(q, LDNS_RCODE_REFUSED, {}); });
  egress::publish_direct_egress_route(egress::DirectEgressRoute{refusing.port(), 1, 2});
  auto failed = take_document(api_client_dns_resolve_json("x.example", 1, 0, 0, nullptr));
  EXPECT_EQ(failed["errorType"], "resolution_failed");
  EXPECT_EQ(failed["error"], "direct egress DNS forwarder answered REFUSED for x.example");
}

TEST_F(ResolverTest, FailedDomainsBackOffPerNetwork) {
  test::ScopedFakeClock clock(0.0);
  std::atomic<int> asked{0};
  vx::testing::ScriptedUdpPeer server([&](std::span<const std::uint8_t> q) {
    ++asked;
    return scripted_reply(q, LDNS_RCODE_SERVFAIL, {});
  });
  auto settings = dns_engine_settings();
  settings.default_servers = {{"127.0.0.1:" + std::to_string(server.port()), 0}};
  set_dns_engine_settings(settings);

  auto failed = take_document(api_client_dns_resolve_with_cache_json(" Flaky.vx.test ", 180'000));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["ips"], json({"Flaky.vx.test"}));
  EXPECT_EQ(failed["fallback"], true);
  EXPECT_NE(failed["error"].get<std::string>().find("unable to resolve Flaky.vx.test"), std::string::npos);
  auto entry = find_domain_backoff("flaky.vx.test");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->blocked_until - clock.clock().wall_ms(), 5'000u);  // 4,000 raised to 5,000

  const int asked_before = asked.load();
  auto blocked = take_document(api_client_dns_resolve_with_cache_json("flaky.vx.test", 0));
  EXPECT_EQ(blocked, json({{"ok", true}, {"ips", {"flaky.vx.test"}}, {"fallback", true}}));
  EXPECT_EQ(asked.load(), asked_before);  // no DNS traffic while blocked

  clock.clock().advance(std::chrono::milliseconds(5'000));
  take_document(api_client_dns_resolve_with_cache_json("flaky.vx.test", 0));
  EXPECT_GT(asked.load(), asked_before);
  EXPECT_EQ(find_domain_backoff("flaky.vx.test")->failures, 2u);

  // A new network: resolved again at once; the old entry leaves at the check.
  api_client_dns_clear_all();
  set_dns_engine_settings(settings);
  record_domain_failure("flaky.vx.test", 0, false, clock.clock().wall_ms());  // an entry of an older epoch
  const int asked_now = asked.load();
  take_document(api_client_dns_resolve_with_cache_json("flaky.vx.test", 0));
  EXPECT_GT(asked.load(), asked_now);
  EXPECT_EQ(find_domain_backoff("flaky.vx.test")->failures, 1u);

  // A name that does not exist: 30 minutes flat; a success clears the entry.
  settings.default_servers = {{udp_server(), 0}, {"udp://" + udp_server(), 0}};
  set_dns_engine_settings(settings);
  take_document(api_client_dns_resolve_with_cache_json("nope.vx.test", 0));
  EXPECT_EQ(find_domain_backoff("nope.vx.test")->blocked_until - clock.clock().wall_ms(), 1'800'000u);
  record_domain_failure("a.vx.test", current_network_version(), false, 0);
  auto ok = take_document(api_client_dns_resolve_with_cache_json("a.vx.test", 0));
  EXPECT_EQ(ok, json({{"ok", true}, {"ips", {"192.0.2.10", "198.51.100.7"}}, {"fallback", false}}));
  EXPECT_FALSE(find_domain_backoff("a.vx.test").has_value());

  auto blank = take_document(api_client_dns_resolve_with_cache_json(" ", 0));
  EXPECT_EQ(blank, json({{"ok", false}, {"ips", {""}}, {"fallback", true}, {"error", "domain is empty"}}));
}

// ---- The state file ----

class StateFileTest : public ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    folder_ = data_home() / ("state-" + std::to_string(++counter_));
    fs::create_directories(folder_);
    path_ = folder_ / "dns-state.json";
  }
  void configure(const fs::path& path) { api_client_dns_configure_state_path(path.c_str()); }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path folder_, path_;
  static inline int counter_ = 0;
};

TEST_F(StateFileTest, ResolvesWriteTheFileOnceAndANewPathLoadsIt) {
  test::ScopedFakeClock clock;
  configure(path_);
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  const std::string text = read(path_);
  EXPECT_EQ(text, "{\"version\":1,\"updatedAt\":" + std::to_string(clock.clock().wall_ms()) +
                      ",\"preferredByDomain\":[[\"a.vx.test\",\"" + udp_server() + "\"]],\"weightByServer\":[[\"" +
                      udp_server() + "\",14]]}");
  python_checks_documents({text});
  EXPECT_FALSE(fs::exists(temporary_state_path(path_)));
  // Nothing changed: not written again.
  const auto written = fs::last_write_time(path_);
  fs::last_write_time(path_, written - std::chrono::hours(1));
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  // The second success raises the weight, so it is written once more...
  EXPECT_NE(fs::last_write_time(path_), written - std::chrono::hours(1));
  fs::last_write_time(path_, written - std::chrono::hours(1));
  // ...but a resolve that changes nothing (a cache hit) does not write.
  take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 0, nullptr));  // fills the cache
  fs::last_write_time(path_, written - std::chrono::hours(1));
  take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 0, nullptr));
  take_document(api_client_dns_resolve_json("a.vx.test", 1, 0, 0, nullptr));
  EXPECT_EQ(fs::last_write_time(path_), written - std::chrono::hours(1));

  // A later process start: the first resolve loads the file.
  clear_server_pool();
  rearm_state_load_for_tests();
  take_document(api_client_dns_resolve_json("b.vx.test", 1, 0, 0, "not a server"));
  {
    auto& shared = shared_server_pool();
    std::shared_lock lock(shared.lock);
    EXPECT_EQ(shared.pool.preferred("a.vx.test")->server, udp_server());
  }
  EXPECT_TRUE(state_loaded_flag());

  // After a network change a path change deletes the file instead.
  api_client_dns_clear_all();
  EXPECT_FALSE(fs::exists(path_));
  { std::ofstream(folder_ / "other.json") << text; }
  configure(folder_ / "other.json");
  EXPECT_FALSE(fs::exists(folder_ / "other.json"));
}

TEST_F(StateFileTest, LoadTable) {
  test::ScopedFakeClock clock;
  const std::uint64_t now = clock.clock().wall_ms();
  struct Case {
    std::string name;
    std::string text;
    bool applied;
    bool kept;
  };
  const auto file = [](std::uint64_t version, std::uint64_t updated) {
    return "{\"version\":" + std::to_string(version) + ",\"updatedAt\":" + std::to_string(updated) +
           ",\"preferredByDomain\":[[\"Loaded.Test\",\"192.0.2.53\"]],\"weightByServer\":[[\"192.0.2.53\",500]]}";
  };
  vx::testing::TempDir outside("vx-outside");
  const fs::path target = outside.path() / "linked.json";
  const std::vector<Case> cases = {
      {"exactly 24 hours old", file(1, now - 86'400'000), true, true},
      {"one millisecond older", file(1, now - 86'400'001), false, false},
      {"from the future", file(1, now + 5'000), true, true},
      {"array form", "[1," + std::to_string(now) + ",[[\"loaded.test\",\"192.0.2.53\"]],[]]", true, true},
      {"version 2", file(2, now), false, true},
      {"missing key", "{\"version\":1,\"updatedAt\":1,\"preferredByDomain\":[]}", false, true},
      {"trailing text", file(1, now) + " x", false, true},
      {"duplicate key", "{\"version\":1," + file(1, now).substr(1), false, true},
      // The program's own file is read whole, however long.
      {"five MiB of white space after it", file(1, now) + std::string(5u << 20, ' '), true, true},
      {"read through a link", file(1, now), true, true},
      // No state file, and not waited on.
      {"a FIFO", "", false, true},
  };
  configure(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_server_pool();
    fs::remove(path_);
    if (c.name == "a FIFO") {
      ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    } else if (c.name == "read through a link") {
      { std::ofstream(target) << c.text; }
      fs::create_symlink(target, path_);
    } else {
      std::ofstream(path_) << c.text;
    }
    rearm_state_load_for_tests();
    {
      auto lock = lock_network_monitor();
      load_persisted_state();
    }
    EXPECT_TRUE(state_loaded_flag());
    auto& shared = shared_server_pool();
    std::shared_lock lock(shared.lock);
    EXPECT_EQ(shared.pool.preferred("loaded.test").has_value(), c.applied);
    if (c.applied && c.name != "array form") {
      EXPECT_EQ(shared.pool.weight("192.0.2.53"), 120);
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path_)), c.kept);
  }
  // A bad file is read once per path: the flag stays set.
  fs::remove(path_);
  { std::ofstream(path_) << file(1, now); }
  clear_server_pool();
  {
    auto lock = lock_network_monitor();
    load_persisted_state();
  }
  auto& shared = shared_server_pool();
  std::shared_lock lock(shared.lock);
  EXPECT_FALSE(shared.pool.preferred("loaded.test").has_value());
}

// The bundle names the file: any path is taken and stored as given, and only
// an argument that is no readable text leaves the previous one in place.
// Writes create no folder.
TEST_F(StateFileTest, AnyPathIsTakenAsGiven) {
  configure(path_);
  ASSERT_EQ(configured_state_path(), path_);
  vx::testing::TempDir outside("vx-outside");
  const std::string taken[] = {
      (outside.path() / "state.json").string(),
      (folder_ / ".." / "state.json").string(),
      "relative/state.json",
      "",
  };
  for (const auto& path : taken) {
    configure(path);
    EXPECT_EQ(configured_state_path(), fs::path(path)) << path;
  }
  configure(path_);
  api_client_dns_configure_state_path(nullptr);
  api_client_dns_configure_state_path("\xff");
  EXPECT_EQ(configured_state_path(), path_) << "an unreadable argument changes nothing";

  // A folder that is not there is not made: the save fails quietly.
  configure(outside.path() / "missing" / "state.json");
  api_client_dns_clear_all();  // a weight to save again
  configure(outside.path() / "missing" / "state.json");
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  EXPECT_FALSE(fs::exists(outside.path() / "missing"));
}

// A save renames over whatever stands at the path and a clear unlinks it: a
// link there is replaced or removed as a name, its target never written or
// removed, and a damaged state file is replaced by the next save.
TEST_F(StateFileTest, SavesReplaceAndClearsUnlinkWhateverStandsAtThePath) {
  vx::testing::TempDir outside("vx-outside");
  const fs::path victim = outside.path() / "victim";
  { std::ofstream(victim) << "keep"; }
  configure(path_);
  fs::create_symlink(victim, path_);
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  EXPECT_FALSE(fs::is_symlink(path_)) << "the save replaced the link";
  EXPECT_TRUE(read_persisted_payload(read(path_)).ok()) << read(path_);
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::exists(temporary_state_path(path_)));

  fs::remove(path_);
  fs::create_symlink(victim, path_);
  api_client_dns_clear_all();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the clear unlinked the link";
  EXPECT_EQ(read(victim), "keep");

  configure(path_);
  { std::ofstream(path_) << "not a state file\n"; }
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  EXPECT_TRUE(read_persisted_payload(read(path_)).ok()) << "the damaged file is replaced: " << read(path_);
  api_client_dns_clear_all();
  EXPECT_FALSE(fs::exists(path_));
  { std::ofstream(path_) << "a user's document\n"; }
  api_client_dns_clear_all();
  EXPECT_FALSE(fs::exists(path_)) << "a clear removes any file at the path";

  // A FIFO another program opens by its name keeps it: neither a save nor a
  // clear takes it away.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  configure(path_);
  api_client_dns_clear_all();
  configure(path_);
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  EXPECT_TRUE(fs::is_fifo(path_));
  EXPECT_FALSE(fs::exists(temporary_state_path(path_)));
  fs::remove(path_);
}

// A clock whose next reading, when armed, clears the engine's state: the
// save that reads it for "updatedAt" has then begun before the clear.
class ClearingClock final : public EngineClock {
 public:
  std::uint64_t wall_ms() override {
    if (armed_.exchange(false)) {
      if (on_another_thread_) {
        clearer_ = std::thread([] { clear_persisted_state(); });
      } else {
        clear_persisted_state();
      }
    }
    return inner_.wall_ms();
  }
  std::chrono::steady_clock::time_point steady_now() override { return inner_.steady_now(); }
  void sleep_for(std::chrono::milliseconds d) override { inner_.sleep_for(d); }
  void arm(bool on_another_thread) {
    on_another_thread_ = on_another_thread;
    armed_ = true;
  }
  void join() {
    if (clearer_.joinable()) vx::testing::join_within_limit(clearer_, "the clearing thread");
  }

 private:
  test::FakeClock inner_;
  std::atomic<bool> armed_{false};
  bool on_another_thread_ = false;
  std::thread clearer_;
};

TEST_F(StateFileTest, ASaveThatBeganBeforeAClearLeavesNoFile) {
  for (const bool racing : {false, true}) {
    ClearingClock clock;
    set_engine_clock(&clock);
    const fs::path path = folder_ / (racing ? "racing.json" : "inside.json");
    configure(path);
    take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
    ASSERT_TRUE(fs::exists(path)) << "the resolve saved the state";
    // A change to save, then the save, with the clear coming while it runs
    // (inside it, or on another thread while it writes).
    {
      auto& shared = shared_server_pool();
      std::unique_lock lock(shared.lock);
      shared.pool.apply_persisted_state({{"b.vx.test", udp_server()}}, {});
    }
    clock.arm(racing);
    save_persisted_state(current_network_version());
    clock.join();
    set_engine_clock(nullptr);
    EXPECT_FALSE(fs::exists(path)) << (racing ? "racing" : "inside") << ": the clear deleted it, the save kept off";
    EXPECT_FALSE(fs::exists(temporary_state_path(path))) << (racing ? "racing" : "inside");
  }
}

TEST_F(StateFileTest, AKilledSaveLeavesTheOldOrTheNewFile) {
  configure(path_);
  take_document(api_client_dns_resolve_json("a.vx.test", 0, 0, 0, nullptr));
  ASSERT_TRUE(fs::exists(path_));
  for (int round = 0; round < 5; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "a failed fork's -1 must not reach kill()";
    if (child == 0) {
      // Saves as fast as the pool changes, until killed.
      for (std::uint64_t i = 0;; ++i) {
        {
          auto& shared = shared_server_pool();
          std::unique_lock lock(shared.lock);
          shared.pool.set_preferred_server("d" + std::to_string(i % 300), "s" + std::to_string(i));
        }
        save_persisted_state(current_network_version());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 7 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto payload = read_persisted_payload(read(path_));
    ASSERT_TRUE(payload.ok()) << round;
    EXPECT_LE(payload->preferred_by_domain.size(), 200u);
  }
}

// ---- Network sessions ----

TEST_F(ResolverTest, NetworkReportsMoveTheEpochOnlyOnRealChanges) {
  auto change = [](void* session, const char* type, bool connected, const char* id) {
    return api_client_network_changed(session, type, connected ? 1 : 0, id);
  };
  api_client_dns_clear_all();
  const std::uint64_t base = api_client_network_version();
  void* session = api_client_network_session_begin();
  ASSERT_NE(session, nullptr);
  // The first report of a fresh engine only sets the baseline; in this
  // process earlier tests may have reported already, so start from a known
  // snapshot.
  char* first = change(session, "wifi", true, "A");
  std::uint64_t epoch = api_client_network_version();
  if (first) {
    auto doc = take_document(first);
    EXPECT_EQ(doc["reconnected"], false);
  }
  EXPECT_EQ(change(session, "wifi", true, "A"), nullptr);  // repeated
  store_cached_answer("x", CacheScope(std::uint8_t{0}), {"192.0.2.1"}, 0);
  auto moved = take_document(change(session, "wifi", true, "B"));
  EXPECT_EQ(moved, json({{"type", "wifi"}, {"isConnected", true}, {"networkId", "B"},
                         {"networkVersion", epoch + 1}, {"reconnected", true}}));
  EXPECT_EQ(answer_cache_size(), 0u);
  EXPECT_EQ(query_client_count(), 0u);
  auto down = take_document(change(session, "none", false, ""));
  EXPECT_EQ(down["reconnected"], false);
  EXPECT_EQ(down["networkVersion"], epoch + 2);

  void* second = api_client_network_session_begin();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, session);
  auto same = take_document(change(second, "none", false, ""));
  EXPECT_EQ(same["networkVersion"], epoch + 2);  // equal to the last applied: no move
  EXPECT_EQ(same["reconnected"], false);

  api_client_network_session_end(session);
  EXPECT_EQ(change(session, "wifi", true, "C"), nullptr);
  EXPECT_EQ(change(second, nullptr, true, "C"), nullptr);
  EXPECT_EQ(change(second, "wifi", true, "\xc3"), nullptr);
  EXPECT_EQ(change(reinterpret_cast<void*>(std::uintptr_t{0}), "wifi", true, "C"), nullptr);
  api_client_network_session_end(second);
  api_client_network_session_end(reinterpret_cast<void*>(std::uintptr_t{999999}));

  api_client_dns_clear_all();
  api_client_dns_clear_all();
  EXPECT_EQ(api_client_network_version(), epoch + 4);
  EXPECT_GE(epoch, base);
}

// ---- Faults and bad input ----

TEST_F(ResolverTest, BadTextArgumentsGetEachEntrysFailureShape) {
  const char* invalid = "\xc3\x28";
  std::vector<std::string> documents;
  auto keep = [&](char* text) {
    documents.emplace_back(text ? text : "null");
    return take_document(text);
  };
  EXPECT_EQ(keep(api_client_dns_resolve_json(nullptr, 1, 0, 0, nullptr)),
            json({{"ok", false}, {"error", "null pointer"}, {"errorType", "resolution_failed"}}));
  EXPECT_EQ(keep(api_client_dns_resolve_json(invalid, 1, 0, 0, nullptr))["error"], "invalid utf8");
  EXPECT_EQ(keep(api_client_dns_resolve_with_cache_json(nullptr, 0)),
            json({{"ok", false}, {"ips", json::array()}, {"fallback", true}, {"error", "null pointer"}}));
  EXPECT_EQ(keep(api_client_dns_query_ip_json(nullptr, "a")),
            json({{"ok", false}, {"ips", json::array()}, {"error", "null pointer"}}));
  EXPECT_EQ(keep(api_client_dns_query_ip_json("1.2.3.4", invalid))["error"], "invalid utf8");
  EXPECT_EQ(keep(api_client_dns_query_batch_json(invalid, "a", 0)),
            json({{"ok", false}, {"results", json::array()}, {"error", "invalid utf8"}}));
  EXPECT_EQ(keep(api_client_dns_query_batch_json("[]", nullptr, 0))["error"], "null pointer");
  EXPECT_EQ(keep(api_client_dns_configure_overseas_route_json(nullptr, "[]"))["error"],
            "geosite rule set path is empty");
  auto overseas = keep(api_client_dns_is_overseas_domain_json(nullptr));
  EXPECT_TRUE(overseas.contains("ready"));
  // A huge domain is a failed lookup, not a fault.
  const std::string huge(1 << 20, 'a');
  auto big = keep(api_client_dns_query_ip_json(udp_server().c_str(), huge.c_str()));
  EXPECT_EQ(big["ok"], false);
  EXPECT_NE(big["error"].get<std::string>().find("invalid DNS name"), std::string::npos);
  python_checks_documents(documents);

  // Three words, as a caller that knows only the C form passes them; a block
  // left unfreed would be a leak under the sanitizers.
  api_client_bytes_free(nullptr, 5, 5);
  api_client_bytes_free(reinterpret_cast<std::uint8_t*>(0x1), 5, 0);  // capacity 0: untouched
  api_client_bytes_free(static_cast<std::uint8_t*>(std::malloc(8)), 3, 8);
  using CFree = void (*)(std::uint8_t*, std::size_t, std::size_t);
  const CFree through_pointer = &api_client_bytes_free;
  through_pointer(static_cast<std::uint8_t*>(std::malloc(16)), 0, 16);
}

TEST_F(ResolverTest, BlockingEntriesOnAResolverWorkerAnswerWithTheFaultDocument) {
  auto context = resolver_runtime();
  ASSERT_TRUE(context.ok());
  std::promise<std::vector<std::string>> answers;
  boost::asio::post(**context, [&] {
    std::vector<std::string> out;
    for (char* text : {api_client_dns_resolve_json("a.vx.test", 1, 0, 0, nullptr),
                       api_client_dns_resolve_with_cache_json("a.vx.test", 0),
                       api_client_dns_query_ip_json("127.0.0.1", "a.vx.test"),
                       api_client_dns_query_batch_json("[\"127.0.0.1\"]", "a.vx.test", 0)}) {
      out.emplace_back(text ? text : "null");
      native_string_free(text);
    }
    answers.set_value(out);
  });
  const auto docs = vx::testing::get_within_limit(answers.get_future(), "the answers on the resolver worker");
  EXPECT_EQ(docs[0], R"({"ok":false,"result":null,"errorType":"resolution_failed","error":"DNS engine internal error"})");
  EXPECT_EQ(docs[1], R"({"ok":false,"ips":[],"fallback":true,"error":"DNS engine internal error"})");
  EXPECT_EQ(docs[2], R"({"ok":false,"ips":[],"error":"DNS engine internal error"})");
  EXPECT_EQ(docs[3], R"({"ok":false,"results":[],"error":"DNS engine internal error"})");
}

TEST_F(ResolverTest, TheRuntimeIsBuiltOnceWithTwoNamedWorkers) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { take_document(api_client_dns_query_ip_json(udp_server().c_str(), "a.vx.test")); });
  }
  for (auto& t : callers) vx::testing::join_within_limit(t, "the calling threads");
  EXPECT_EQ(resolver_runtime_builds(), 1u);
  const auto count_named = [] {
    int named = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named += name == "resolver-worker";
    }
    return named;
  };
  // Threads started from a worker (libcurl's resolver) inherit its name
  // while they live, so at least the two workers carry it. A worker names
  // itself once it runs, which may be after the first answers came back.
  vx::testing::wait_until_within_limit([&] { return count_named() >= 2; }, "`count_named() >= 2`");
  EXPECT_GE(query_client_count(), 1u);
  api_client_dns_clear_all();
  EXPECT_EQ(query_client_count(), 0u);
}

// A runtime that cannot be made whole (its epoll instance refused, its second
// worker unable to start) is the holder's failure: query-IP and the batch
// answer it as their error, and the next call builds the runtime again. Run in
// a process of its own, where no earlier test has built the runtime.
[[noreturn]] void run_without_a_whole_runtime() {
  constexpr std::string_view kNotStarted = "resolver runtime could not start: ";
  int failed = 0;
  const auto refused = [&](const json& doc, const char* list) {
    if (doc.value("ok", true) || !doc.contains(list) || !doc[list].empty() ||
        !doc.value("error", std::string()).starts_with(kNotStarted)) {
      std::fprintf(stderr, "not the holder's failure: %s\n", doc.dump().c_str());
      ++failed;
    }
  };
  int clones = 0;
  const auto held = vx::testing::hold_syscalls_while(
      {__NR_clone3, __NR_clone},
      [&] { refused(take_document(api_client_dns_query_batch_json("[]", "a.vx.test", 0)), "results"); },
      [&](const vx::testing::HeldSyscalls& calls, const vx::testing::HeldSyscalls::Call& call) {
        if (++clones == 2) {
          calls.fail(call, EAGAIN);
        } else {
          calls.let_go(call);
        }
      });
  if (!held.ok()) _exit(3);
  if (clones < 2) ++failed;
  std::thread without_epoll([&] {
    if (!vx::testing::fail_syscalls_on_this_thread({__NR_epoll_create1, __NR_epoll_create}, EAGAIN).ok()) _exit(3);
    refused(take_document(api_client_dns_query_ip_json("127.0.0.1", "a.vx.test")), "ips");
    refused(take_document(api_client_dns_query_batch_json("[\"127.0.0.1\"]", "a.vx.test", 0)), "results");
  });
  without_epoll.join();
  const json rebuilt = take_document(api_client_dns_query_batch_json("[]", "a.vx.test", 0));
  if (rebuilt.value("error", std::string()) != "dnsServers is required") {
    std::fprintf(stderr, "not rebuilt: %s\n", rebuilt.dump().c_str());
    ++failed;
  }
  if (resolver_runtime_builds() != 1) ++failed;
  std::fflush(stderr);
  _exit(failed == 0 ? 0 : 1);
}

TEST(ResolverRuntimeDeathTest, ARuntimeThatCannotBeMadeWholeIsTheHoldersFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_without_a_whole_runtime(), ::testing::ExitedWithCode(0), "");
}

// ---- Overseas classification ----

class OverseasRouteTest : public ResolverTest {
 protected:
  void SetUp() override {
    ResolverTest::SetUp();
    unload_overseas_route_for_tests();
    rules::MrsDomainSet set;
    set.patterns = {"+.cn.example", "exact.test", "*.star.test"};
    { std::ofstream(dir_.path() / "geosite.mrs", std::ios::binary) << rules::encode_mrs(set); }
    rules::MrsIpRangeSet ranges;
    ranges.ranges.push_back(rules::IpRange{4, std::string("\x01\x02\x03\x04", 4), std::string("\x01\x02\x03\x05", 4)});
    { std::ofstream(dir_.path() / "ip.mrs", std::ios::binary) << rules::encode_mrs(ranges); }
  }
  void TearDown() override {
    unload_overseas_route_for_tests();
    ResolverTest::TearDown();
  }
  json configure(const std::string& path, const std::string& rules) {
    return take_document(api_client_dns_configure_overseas_route_json(path.c_str(), rules.c_str()));
  }
  json classify(const char* domain) { return take_document(api_client_dns_is_overseas_domain_json(domain)); }
  std::string geosite() const { return (dir_.path() / "geosite.mrs").string(); }
  vx::testing::TempDir dir_{"vx-geosite"};
};

TEST_F(OverseasRouteTest, ConfigureReloadsOnlyOnChangedInputs) {
  EXPECT_EQ(classify("www.cn.example"), json({{"ready", false}}));
  const std::string rules = R"(["DOMAIN-KEYWORD,baidu,DIRECT","DOMAIN-REGEX,^ab[0-9]+\\.net$,DIRECT"])";
  EXPECT_EQ(configure(geosite(), rules), json({{"ok", true}, {"ready", true}, {"reloaded", true}}));
  EXPECT_EQ(configure(geosite(), rules), json({{"ok", true}, {"ready", true}, {"reloaded", false}}));
  EXPECT_EQ(configure(geosite(), rules + " ")["reloaded"], true);

  struct Case {
    const char* domain;
    bool overseas;
  };
  const Case cases[] = {
      {"WWW.CN.Example", false}, {"cn.example", false}, {"exact.test", false}, {"a.exact.test", true},
      {"x.star.test", false},    {"x.y.star.test", true}, {"mybaidu.org", false}, {"myBAIDU.org", true},
      {"ab12.net", false},       {"xab12.net", true},    {"google.com", true},   {"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.domain), json({{"ready", true}, {"isOverseas", c.overseas}})) << c.domain;
  }
  // The resolver asks with its lower-cased name and reports the answer.
  auto resolved = take_document(api_client_dns_resolve_json("A.VX.TEST", 0, 0, 0, nullptr));
  EXPECT_EQ(resolved["result"]["isOverseas"], true);
  auto cached = take_document(api_client_dns_resolve_with_cache_json("MyBaidu.vx.test", 0));
  EXPECT_EQ(cached["isOverseas"], false);
}

TEST_F(OverseasRouteTest, FailuresKeepThePreviousRuleSet) {
  EXPECT_EQ(configure("  ", "[]"), json({{"ok", false}, {"ready", false}, {"error", "geosite rule set path is empty"}}));
  ASSERT_EQ(configure(geosite(), "[]")["ok"], true);
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(dir_.path() / "junk.mrs") << "not a rule set"; }
  // Read whole at any size: past 64 MiB it is the decoder that answers.
  { std::ofstream(dir_.path() / "large.mrs") << "x"; }
  fs::resize_file(dir_.path() / "large.mrs", (64u << 20) + 1);
  struct Case {
    std::string path;
    std::string rules;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      // The system's text alone.
      {(dir_.path() / "missing").string(), "[]", "read geosite rule set failed: No such file or directory"},
      {fifo.string(), "[]", "read geosite rule set failed: not a regular file"},
      {dir_.path().string(), "[]", "read geosite rule set failed: Is a directory"},
      {geosite(), "[1]", "invalid residual rules json: "},
      {geosite(), "[] x", "invalid residual rules json: "},
      {(dir_.path() / "junk.mrs").string(), "[]", "decode geosite rule set failed: "},
      {(dir_.path() / "large.mrs").string(), "[]", "decode geosite rule set failed: "},
      {(dir_.path() / "ip.mrs").string(), "[]", "geosite rule set is not a domain rule set"},
      {geosite(), R"(["DOMAIN-REGEX,(unclosed,DIRECT"])", "invalid residual regex: "},
  };
  for (const auto& c : cases) {
    auto doc = configure(c.path, c.rules);
    EXPECT_EQ(doc["ok"], false) << c.path;
    EXPECT_EQ(doc["ready"], true) << c.path;
    EXPECT_FALSE(doc.contains("reloaded"));
    EXPECT_EQ(doc["error"].get<std::string>().rfind(c.error_prefix, 0), 0u) << doc["error"];
    if (c.error_prefix.starts_with("read ")) {
      EXPECT_EQ(doc["error"], c.error_prefix);
    }
  }
  EXPECT_EQ(classify("www.cn.example")["isOverseas"], false);
}

// ---- The connectivity probe ----

TEST(NetworkProbeTest, ConnectedOnlyWithARouteOfEitherFamily) {
  if (vx::testing::find_program("ip").empty()) GTEST_SKIP() << "no ip program; skipped";
  std::vector<json> answers;
  bool links_made = true;
  const auto refused = vx::testing::in_fresh_namespace([&] {
    // A UDP connect only chooses a route: nothing is sent on the veth link.
    const std::vector<std::string> steps = {
        "",
        "ip link set lo up && ip link add vxp type veth peer name vxq && ip link set vxp up && "
        "ip link set vxq up && "
        "ip addr add 10.66.0.1/24 dev vxp && ip route add default dev vxp",
        "ip route del default && ip -6 addr add 2001:db8:66::1/64 dev vxp nodad && ip -6 route add default dev vxp",
    };
    for (const auto& step : steps) {
      if (!step.empty() && std::system((step + " 2>/dev/null").c_str()) != 0) {
        links_made = false;
        return;
      }
      answers.push_back(take_document(api_client_network_probe()));
    }
  });
  if (!refused.empty()) GTEST_SKIP() << "network namespaces are refused here (" << refused << "); skipped";
  if (!links_made) GTEST_SKIP() << "veth links cannot be made here; skipped";
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json({{"type", "none"}, {"isConnected", false}}));
  EXPECT_EQ(answers[1], json({{"type", "unknown"}, {"isConnected", true}}));
  EXPECT_EQ(answers[2], json({{"type", "unknown"}, {"isConnected", true}}));
}

TEST(NetworkProbeTest, UdpConnectToTakesLiteralsAndReportsNames) {
  egress::OwnedSocket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(udp_connect_to(socket.get(), "127.0.0.1:53").ok());
  EXPECT_TRUE(udp_connect_to(socket.get(), "localhost:53").ok());
  EXPECT_EQ(udp_connect_to(socket.get(), "no-such-host.invalid:53").error().message,
            "could not resolve to any addresses");
  EXPECT_FALSE(udp_connect_to(socket.get(), "127.0.0.1").ok());
  egress::OwnedSocket v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(udp_connect_to(v6.get(), "[::1]:53").ok());
}

}  // namespace
}  // namespace vx::dns
