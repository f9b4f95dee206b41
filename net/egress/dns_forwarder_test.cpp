#include "net/egress/dns_forwarder.h"

#include <gtest/gtest.h>

#include "net/egress/io_error.h"
#include "testing/peers/peers.h"

namespace vx::egress {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using vx::testing::DnsmasqPeer;
using vx::testing::ScriptedUdpPeer;

std::vector<std::string> texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

// The end of the question section of a query we sent (one question).
std::size_t question_end(std::span<const std::uint8_t> query) {
  std::size_t at = 12;
  while (at < query.size() && query[at] != 0) at += query[at] + 1u;
  return at + 5;
}

struct Record {
  std::uint16_t type;
  std::vector<std::uint8_t> data;
};

// A hand-made answer to `query`: header flags, the question copied, records
// owned by the question name (a compression pointer).
std::vector<std::uint8_t> make_answer(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                      const std::vector<Record>& records, int id_delta = 0) {
  std::vector<std::uint8_t> out(query.begin(), query.begin() + question_end(query));
  const std::uint16_t id = static_cast<std::uint16_t>(((query[0] << 8) | query[1]) + id_delta);
  out[0] = static_cast<std::uint8_t>(id >> 8);
  out[1] = static_cast<std::uint8_t>(id);
  out[2] = 0x81;
  out[3] = static_cast<std::uint8_t>(0x80 | rcode);
  out[6] = 0;
  out[7] = static_cast<std::uint8_t>(records.size());
  out[8] = out[9] = out[10] = out[11] = 0;
  for (const auto& r : records) {
    const std::uint8_t fixed[] = {0xc0, 0x0c, static_cast<std::uint8_t>(r.type >> 8), static_cast<std::uint8_t>(r.type),
                                  0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(r.data.size())};
    out.insert(out.end(), std::begin(fixed), std::end(fixed));
    out.insert(out.end(), r.data.begin(), r.data.end());
  }
  return out;
}

std::uint16_t qtype_of(std::span<const std::uint8_t> query) {
  const std::size_t at = question_end(query) - 4;
  return static_cast<std::uint16_t>((query[at] << 8) | query[at + 1]);
}

class ForwarderWithDnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = DnsmasqPeer::start({{{"127.0.0.1", "web.vx.test"},
                                        {"10.1.2.3", "dual.vx.test"},
                                        {"10.1.2.4", "dual.vx.test"},
                                        {"fd00::7", "dual.vx.test"},
                                        {"fd00::8", "six.vx.test"}},
                                       "vx.test"});
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer_ = std::move(started).value().release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  static DnsmasqPeer* peer_;
};
DnsmasqPeer* ForwarderWithDnsmasq::peer_ = nullptr;

TEST_F(ForwarderWithDnsmasq, AnswersComeIPv4FirstInTheForwardersOrder) {
  struct Case {
    const char* host;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"web.vx.test", {"127.0.0.1"}},
      {"WEB.vx.test.", {"127.0.0.1"}},
      {"six.vx.test", {"fd00::8"}},
      {"missing.vx.test", {}},
  };
  for (const auto& c : cases) {
    auto answer = dns_forwarder_query(peer_->port(), c.host, steady_clock::now() + std::chrono::seconds(120));
    ASSERT_TRUE(answer.ok()) << c.host << ": " << answer.error().message;
    EXPECT_EQ(texts(*answer), c.expected) << c.host;
  }
  auto dual = run_dns_forwarder_blocking("dual.vx.test", peer_->port());
  ASSERT_TRUE(dual.ok()) << dual.error().message;
  ASSERT_EQ(dual->size(), 3u);
  EXPECT_TRUE((*dual)[0].is_v4() && (*dual)[1].is_v4());
  EXPECT_EQ((*dual)[2].to_string(), "fd00::7");
}

TEST_F(ForwarderWithDnsmasq, RefusedNameIsAnError) {
  auto answer = run_dns_forwarder_blocking("example.com", peer_->port());
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message, "direct egress DNS forwarder answered REFUSED for example.com");
}

TEST(DnsForwarder, BadInputFailsBeforeSending) {
  struct Case {
    std::uint16_t port;
    std::string host;
    std::string message;
  };
  const Case cases[] = {
      {0, "a.vx.test", "direct egress DNS forwarder port is not set"},
      {53, "", "invalid DNS name: "},
      {53, std::string(64, 'a') + ".vx.test", "invalid DNS name: " + std::string(64, 'a') + ".vx.test"},
      {53, std::string(300, 'a'), "invalid DNS name: " + std::string(300, 'a')},
  };
  for (const auto& c : cases) {
    auto answer = dns_forwarder_query(c.port, c.host, steady_clock::now() + milliseconds(100));
    ASSERT_FALSE(answer.ok()) << c.host;
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().code, "invalid_input");
  }
}

TEST(DnsForwarder, MisbehavingForwardersEndByTheDeadline) {
  struct Case {
    const char* name;
    ScriptedUdpPeer::Script script;
    std::string code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"silent", [](auto) { return std::nullopt; }, "timed_out", "direct egress DNS forwarder timed out"},
      {"garbage", [](auto) { return std::vector<std::uint8_t>{1, 2, 3}; }, "invalid_data",
       "malformed answer from the direct egress DNS forwarder: "},
      {"echoes the query", [](std::span<const std::uint8_t> q) { return std::vector<std::uint8_t>(q.begin(), q.end()); },
       "invalid_data", "malformed answer from the direct egress DNS forwarder: not a response"},
      {"answers other ids only",
       [](std::span<const std::uint8_t> q) { return make_answer(q, 0, {{1, {1, 2, 3, 4}}}, 7); }, "timed_out",
       "direct egress DNS forwarder timed out"},
      {"short A record",
       [](std::span<const std::uint8_t> q) { return make_answer(q, 0, {{qtype_of(q), {1, 2, 3}}}); }, "invalid_data",
       "malformed answer from the direct egress DNS forwarder: "},
      {"SERVFAIL", [](std::span<const std::uint8_t> q) { return make_answer(q, 2, {}); }, "other",
       "direct egress DNS forwarder answered SERVFAIL for a.vx.test"},
  };
  for (const auto& c : cases) {
    ScriptedUdpPeer peer(c.script);
    const auto start = steady_clock::now();
    auto answer = dns_forwarder_query(peer.port(), "a.vx.test", start + milliseconds(400));
    const auto took = steady_clock::now() - start;
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    EXPECT_EQ(answer.error().message.rfind(c.message_prefix, 0), 0u) << c.name << ": " << answer.error().message;
    EXPECT_LT(took, milliseconds(900)) << c.name;
  }
}

TEST(DnsForwarder, ScriptedAnswersAreRead) {
  ScriptedUdpPeer peer([](std::span<const std::uint8_t> q) {
    if (qtype_of(q) == kDnsTypeA) return make_answer(q, 0, {{1, {192, 0, 2, 1}}, {5, {0}}, {1, {192, 0, 2, 2}}});
    return make_answer(q, 0, {});
  });
  auto answer = dns_forwarder_query(peer.port(), "a.vx.test", steady_clock::now() + milliseconds(1000));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(texts(*answer), (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

TEST(DnsForwarder, ClosedPortFailsAtOnce) {
  const std::uint16_t port = vx::testing::free_udp_port();
  const auto start = steady_clock::now();
  auto answer = dns_forwarder_query(port, "a.vx.test", start + std::chrono::seconds(3));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().code, "connection_refused") << answer.error().message;
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(DnsForwarder, AnswerReaderChecksTheQuestion) {
  auto query = build_forwarder_query(0x1234, "a.vx.test", kDnsTypeA);
  ASSERT_TRUE(query.ok());
  const auto answer = make_answer(*query, 0, {{1, {10, 0, 0, 1}}});
  EXPECT_TRUE(read_forwarder_answer(answer, 0x1234, "a.vx.test", kDnsTypeA).ok());
  auto other_name = read_forwarder_answer(answer, 0x1234, "b.vx.test", kDnsTypeA);
  ASSERT_FALSE(other_name.ok());
  EXPECT_EQ(other_name.error().message,
            "malformed answer from the direct egress DNS forwarder: the answer is for another question");
  EXPECT_FALSE(read_forwarder_answer(answer, 0x1234, "a.vx.test", kDnsTypeAaaa).ok());
  EXPECT_EQ(read_forwarder_answer(answer, 0x1235, "a.vx.test", kDnsTypeA).error().code, "other_id");
}

}  // namespace
}  // namespace vx::egress
