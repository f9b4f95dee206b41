#include "runtime/nat_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/native_string.h"
#include "net/egress/route_state.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::bridge::nat {
namespace {

const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::string header(std::uint16_t type, std::uint16_t length, const TransactionId& id = kId) {
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.append("\x21\x12\xA4\x42", 4);
  out.append(reinterpret_cast<const char*>(id.data()), id.size());
  return out;
}

std::string attribute(std::uint16_t type, std::string value) {
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size()));
  out += value;
  while (out.size() % 4) out.push_back('\0');
  return out;
}

// 10.0.0.1:1000 as an attribute value.
const std::string kPlain("\x00\x01\x03\xE8\x0A\x00\x00\x01", 8);
const std::string kIpv6Value = std::string("\x00\x02\x03\xE8", 4) + std::string(16, '\x01');

std::string response(std::vector<std::string> attributes, std::uint16_t type = 0x0101, const TransactionId& id = kId) {
  std::string body;
  for (auto& a : attributes) body += a;
  return header(type, static_cast<std::uint16_t>(body.size()), id) + body;
}

TEST(StunCodecTest, Requests) {
  std::string plain = build_binding_request(kId, false, false);
  EXPECT_EQ(plain.size(), 20u);
  EXPECT_EQ(plain.substr(0, 8), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8));
  std::string both = build_binding_request(kId, true, true);
  EXPECT_EQ(both.size(), 28u);
  EXPECT_EQ(both[3], '\x08');
  EXPECT_EQ(both.substr(20), std::string("\x00\x03\x00\x04\x00\x00\x00\x06", 8));
  EXPECT_EQ(build_binding_request(kId, false, true).back(), '\x02');
  EXPECT_EQ(build_binding_request(kId, true, false).back(), '\x04');
}

TEST(StunCodecTest, Answers) {
  const Ipv4Endpoint plain{{10, 0, 0, 1}, 1000};
  // XOR-MAPPED of 10.0.0.1:1000: port ^ 0x2112, address ^ cookie.
  const std::string xored("\x00\x01\x22\xFA\x2B\x12\xA4\x43", 8);
  const Ipv4Endpoint other{{127, 0, 0, 2}, 3479};
  const std::string other_value("\x00\x01\x0D\x97\x7F\x00\x00\x02", 8);
  struct Case {
    std::string datagram;
    std::variant<StunBindingResult, ParseOutcome> expected;
  };
  StunBindingResult with_other{plain, std::nullopt, std::nullopt, other};
  const std::vector<Case> table = {
      {response({attribute(0x0001, kPlain)}), StunBindingResult{plain}},
      {response({attribute(0x0020, xored)}), StunBindingResult{plain}},
      {response({attribute(0x0001, std::string("\x00\x01\x00\x01\x01\x01\x01\x01", 8)), attribute(0x8020, xored)}),
       StunBindingResult{plain}},
      {response({attribute(0x0020, xored), attribute(0x0001, std::string("\x00\x01\x00\x01\x01\x01\x01\x01", 8))}),
       StunBindingResult{plain}},
      {response({attribute(0x0001, kPlain), attribute(0x802C, other_value)}), with_other},
      // An IPv6 OTHER-ADDRESS after an IPv4 one is not taken: the IPv4 one stays.
      {response({attribute(0x0001, kPlain), attribute(0x802C, other_value), attribute(0x802C, kIpv6Value)}),
       with_other},
      {response({attribute(0x0001, kIpv6Value)}), ParseOutcome::kNoMappedAddress},
      {response({attribute(0x0001, kPlain)}, 0x0111), ParseOutcome::kErrorResponse},
      {response({attribute(0x0001, kPlain)}, 0x0101, TransactionId{}), ParseOutcome::kOtherTransaction},
      {response({attribute(0x0001, kPlain)}, 0x0001), ParseOutcome::kNotBindingResponse},
      {response({}).substr(0, 19), ParseOutcome::kNotBindingResponse},
      // An attribute whose value passes the end stops the reading.
      {header(0x0101, 12) + std::string("\x00\x01\x00\x08", 4) + kPlain.substr(0, 4), ParseOutcome::kNoMappedAddress},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(parse_stun_binding_response(table[i].datagram, kId), table[i].expected) << "row " << i;
  }
}

TEST(StunCodecTest, RelayFraming) {
  EXPECT_EQ(*socks5_udp_header("stun.test", 3478), std::string("\x00\x00\x00\x03\x09stun.test\x0D\x96", 16));
  EXPECT_FALSE(socks5_udp_header(std::string(256, 'a'), 1));
  struct Case {
    std::string datagram;
    std::optional<std::string> payload;
  };
  const std::vector<Case> table = {
      {std::string("\x00\x00\x00\x01\x7F\x00\x00\x01\x00\x35", 10) + "abc", "abc"},
      {std::string("\x00\x00\x00\x04", 4) + std::string(18, '\0') + "x", "x"},
      {std::string("\x00\x00\x00\x03\x09stun.test\x00\x35", 16) + "yz", "yz"},
      {std::string("\x00\x00\x00\x03", 4), std::nullopt},
      {std::string("\x00\x00\x00", 3), std::nullopt},
      {std::string("\x00\x00\x00\x05zzzzzzzzzz", 14), std::nullopt},
      {std::string("\x00\x00\x00\x01\x7F", 5), std::nullopt},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto payload = socks5_udp_payload(table[i].datagram);
    EXPECT_EQ(payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt, table[i].payload) << "row " << i;
  }
}

// The relay's sockets: bound to the any address of their family, on a port
// of the system's choosing.
TEST(NatSocketsTest, AnySocketsBindTheAnyAddressOfTheirFamily) {
  struct Case {
    Result<egress::OwnedSocket> (*bind)();
    int family;
    const char* address;
  };
  const Case cases[] = {{&bind_any_udp_socket, AF_INET, "0.0.0.0"}, {&bind_any_udp6_socket, AF_INET6, "::"}};
  for (const auto& c : cases) {
    auto socket = c.bind();
    ASSERT_TRUE(socket.ok()) << c.address << ": " << socket.error().message;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    ASSERT_EQ(bound.ss_family, c.family) << c.address;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = c.family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_addr)
                                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr);
    ASSERT_NE(::inet_ntop(c.family, raw, text, sizeof text), nullptr);
    EXPECT_STREQ(text, c.address);
    const std::uint16_t port = c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port;
    EXPECT_NE(port, 0) << c.address;
  }
}

TEST(StunCodecTest, HostPortTexts) {
  EXPECT_EQ(parse_host_port("stun.test", 3478)->port, 3478);
  EXPECT_EQ(parse_host_port("socks5://127.0.0.1:1080", 1)->host, "127.0.0.1");
  EXPECT_EQ(parse_host_port("[::1]:9", 1)->host, "::1");
  EXPECT_EQ(parse_host_port("::1", 7)->port, 7);
  for (const char* bad : {"", "a:", "a:0", "a:65536", "a:1x", "[::1", "[::1]x"}) {
    EXPECT_FALSE(parse_host_port(bad, 1)) << bad;
  }
}

// coturn on 127.0.0.1 and 127.0.0.2, answering change requests from the
// second address (RFC 5780) on the port after its own. A server that cannot
// bind its ports keeps retrying, so a start that gets no answer is made again
// on other ports; `log` keeps what the last one wrote.
class CoturnPeer {
 public:
  static std::unique_ptr<CoturnPeer> start(const std::filesystem::path& folder, std::string& log) {
    const auto log_file = folder / "turnserver.log";
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto peer = std::make_unique<CoturnPeer>();
      peer->port_ = testing::free_udp_port_pair();
      std::filesystem::remove(log_file);
      platform::ProcessSpec spec;
      spec.program = "/usr/bin/turnserver";
      spec.arguments = {"-n", "--listening-ip=127.0.0.1", "--listening-ip=127.0.0.2",
                        "--listening-port=" + std::to_string(peer->port_),
                        "--alt-listening-port=" + std::to_string(peer->port_ + 1), "--no-tls", "--no-dtls",
                        "--stun-only", "--no-cli", "--simple-log", "--no-stdout-log",
                        "--log-file=" + log_file.string(), "--pidfile=" + (folder / "turnserver.pid").string()};
      auto child = platform::ChildProcess::start(spec);
      if (!child.ok()) {
        log = child.error().message;
        return nullptr;
      }
      peer->child_ = std::make_unique<platform::ChildProcess>(std::move(child).value());
      // Ready once a binding answer comes back.
      for (int i = 0; i < 40; ++i) {
        auto checked = detect_nat_type("127.0.0.1:" + std::to_string(peer->port_), std::nullopt, 0.2);
        if (checked.ok() && checked->find("udp_blocked") == std::string::npos) return peer;
        if (peer->child_->wait_for(std::chrono::milliseconds(50)).ok()) break;  // it ended
      }
      std::ifstream in(log_file);
      log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (log.size() > 2000) log.erase(0, log.size() - 2000);
    }
    return nullptr;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

class DantePeer {
 public:
  static std::unique_ptr<DantePeer> start(const std::filesystem::path& folder) {
    auto peer = std::make_unique<DantePeer>();
    peer->port_ = testing::free_tcp_port();
    const auto config = folder / "danted.conf";
    std::ofstream(config) << "logoutput: stderr\n"
                          << "internal: 127.0.0.1 port = " << peer->port_ << "\n"
                          << "external: 127.0.0.1\n"
                          << "socksmethod: none\nclientmethod: none\n"
                          << "user.privileged: root\nuser.unprivileged: nobody\n"
                          << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                          << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n";
    platform::ProcessSpec spec;
    spec.program = "/usr/sbin/danted";
    spec.arguments = {"-f", config.string(), "-p", (folder / "danted.pid").string(), "-N", "1"};
    spec.capture_output = true;
    auto child = platform::ChildProcess::start(spec);
    if (!child.ok()) return nullptr;
    peer->child_ = std::make_unique<platform::ChildProcess>(std::move(child).value());
    if (!testing::wait_for_child_listening(*peer->child_, {peer->port_}, testing::kPeerStartLimit)) return nullptr;
    return peer;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

// The peers listen on loopback: the checks run with no direct-egress route,
// whatever an earlier case of the process published.
class NatCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { egress::publish_direct_egress_route(std::nullopt); }
};

TEST_F(NatCheckTest, DirectAndRelayedChecksAgainstRealPeers) {
  testing::TempDir folder("vx-nat");
  std::string coturn_log;
  auto coturn = CoturnPeer::start(folder.path(), coturn_log);
  ASSERT_TRUE(coturn) << "coturn did not start: " << coturn_log;
  const std::string server = "127.0.0.1:" + std::to_string(coturn->port());

  char* result = nullptr;
  std::uint32_t status = 99;
  char* error = vezeruv_detect_nat_type(server.data(), server.size(), nullptr, 0, 2.0, &result, &status);
  ASSERT_EQ(error, nullptr) << error;
  ASSERT_NE(result, nullptr);
  auto direct = nlohmann::json::parse(result);
  native_string_free(result);
  EXPECT_EQ(status, 0u);
  // Loopback is not translated and the second address answers.
  EXPECT_EQ(direct["natType"], "open_internet") << direct.dump();
  EXPECT_EQ(direct["otherAddress"], "127.0.0.2:" + std::to_string(coturn->port() + 1));
  EXPECT_EQ(direct["viaProxy"], false);

  auto dante = DantePeer::start(folder.path());
  ASSERT_TRUE(dante) << "danted did not start";
  const std::string proxy = "127.0.0.1:" + std::to_string(dante->port());
  error = vezeruv_detect_nat_type(server.data(), server.size(), proxy.data(), proxy.size(), 2.0, &result, &status);
  ASSERT_EQ(error, nullptr) << error;
  auto relayed = nlohmann::json::parse(result);
  native_string_free(result);
  EXPECT_EQ(relayed["viaProxy"], true);
  EXPECT_TRUE(relayed.contains("mappedAddress")) << relayed.dump();
  EXPECT_NE(relayed["natType"], "udp_blocked") << relayed.dump();
}

// A SOCKS5 control connection on loopback: the first connection accepted is
// handed to `script` on a thread of its own.
class SocksControlPeer {
 public:
  explicit SocksControlPeer(std::function<void(int fd)> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~SocksControlPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    vx::testing::join_within_limit(thread_, "the SOCKS control peer's thread");
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  static bool read_exact(int fd, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The associate lasts while the check holds the connection.
  static void hold(int fd) {
    char rest = 0;
    while (::recv(fd, &rest, 1, 0) > 0) {
    }
  }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A SOCKS5 proxy that grants one UDP associate (no authentication) on a
// relay of its own. The relay answers each STUN request with the 10-byte
// relay header and a Binding success of `datagram_bytes` in all, whose last
// attribute, XOR-MAPPED-ADDRESS 10.0.0.1:1000, ends the datagram.
class LongAnswerRelay {
 public:
  explicit LongAnswerRelay(std::size_t datagram_bytes)
      : relay_([datagram_bytes](std::span<const std::uint8_t> in) -> std::optional<std::vector<std::uint8_t>> {
          // RSV RSV FRAG ATYP(3) LEN name PORT, then the request.
          if (in.size() < 5) return std::nullopt;
          const std::size_t request = 7 + in[4];
          if (in.size() < request + 20) return std::nullopt;
          TransactionId id{};
          std::memcpy(id.data(), in.data() + request + 8, id.size());
          const std::string mapped("\x00\x01\x22\xFA\x2B\x12\xA4\x43", 8);  // 10.0.0.1:1000, xored
          const std::size_t filler = datagram_bytes - 10 - 20 - 4 - (4 + mapped.size());
          std::string answer = std::string("\x00\x00\x00\x01\x7F\x00\x00\x01\x00\x00", 10) +
                               response({attribute(0x8888, std::string(filler, 'f')), attribute(0x0020, mapped)},
                                        0x0101, id);
          return std::vector<std::uint8_t>(answer.begin(), answer.end());
        }),
        control_([this](int fd) {
          std::string granted("\x05\x00\x00\x01\x7F\x00\x00\x01", 8);
          granted.push_back(static_cast<char>(relay_.port() >> 8));
          granted.push_back(static_cast<char>(relay_.port() & 0xff));
          if (SocksControlPeer::read_exact(fd, 3)) testing::send_all(fd, std::string("\x05\x00", 2));
          if (SocksControlPeer::read_exact(fd, 10)) testing::send_all(fd, granted);
          SocksControlPeer::hold(fd);
        }) {}
  std::uint16_t port() const { return control_.port(); }

 private:
  testing::ScriptedUdpPeer relay_;
  SocksControlPeer control_;
};

// A relayed answer is one datagram of at most 2048 bytes, its relay header
// included: an attribute that ends past that is not read.
TEST_F(NatCheckTest, ARelayedDatagramIsReadUpTo2048Bytes) {
  struct Case {
    std::size_t datagram_bytes;
    bool mapped;
  };
  for (const Case c : {Case{2046, true}, Case{2050, false}}) {
    SCOPED_TRACE(c.datagram_bytes);
    LongAnswerRelay relay(c.datagram_bytes);
    auto checked = detect_nat_type("stun.vx.test:3478", "127.0.0.1:" + std::to_string(relay.port()), 1.0);
    if (c.mapped) {
      ASSERT_TRUE(checked.ok()) << checked.error().message;
      EXPECT_EQ(nlohmann::json::parse(*checked)["mappedAddress"], "10.0.0.1:1000") << *checked;
    } else {
      ASSERT_FALSE(checked.ok()) << *checked;
      EXPECT_EQ(checked.error().code, RizavErrorCode::kNatCheckFailed);
      EXPECT_EQ(checked.error().message, nat_check_error_text(NatCheckError::kInvalidResponse));
    }
  }
}

// The proxy's reply is read whole: a connection closed before it is
// "failed to fill whole buffer", a read that fails is that failure (here the
// control connection's receive time-out), not a closed connection.
TEST_F(NatCheckTest, AProxyThatClosesIsToldApartFromOneThatFails) {
  struct Case {
    bool closes;
    std::string message;
  };
  for (const Case& c : {Case{true, "failed to fill whole buffer"},
                        Case{false, "Resource temporarily unavailable (os error 11)"}}) {
    SCOPED_TRACE(c.message);
    // It takes the greeting and then closes the connection, or holds it without a word.
    SocksControlPeer proxy([closes = c.closes](int fd) {
      if (SocksControlPeer::read_exact(fd, 3) && !closes) SocksControlPeer::hold(fd);
    });
    auto checked = detect_nat_type("stun.vx.test:3478", "127.0.0.1:" + std::to_string(proxy.port()), 1.0);
    ASSERT_FALSE(checked.ok()) << *checked;
    EXPECT_EQ(checked.error().code, RizavErrorCode::kNatCheckFailed);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// The resolver is given the whole host: a name with a NUL in it is no name
// to resolve, never the text before the NUL.
TEST_F(NatCheckTest, AServerNameHoldingANulIsNotResolvedAsItsStart) {
  const std::uint16_t silent = testing::free_udp_port();
  const std::string server = std::string("127.0.0.1\0x:", 12) + std::to_string(silent);
  char* result = nullptr;
  std::uint32_t status = 99;
  char* error = vezeruv_detect_nat_type(server.data(), server.size(), nullptr, 0, 0.3, &result, &status);
  EXPECT_EQ(result, nullptr) << result;
  EXPECT_EQ(status, 20u);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "cannot resolve the STUN server: the host name holds a NUL byte");
  native_string_free(error);
  native_string_free(result);
}

TEST_F(NatCheckTest, SilenceAndBadInput) {
  // Nobody answers on this port: the first test times out.
  const std::string silent = "127.0.0.1:" + std::to_string(testing::free_udp_port());
  auto blocked = detect_nat_type(silent, std::nullopt, 0.3);
  ASSERT_TRUE(blocked.ok()) << blocked.error().message;
  EXPECT_EQ(blocked.value(), R"({"natType":"udp_blocked","viaProxy":false})");

  char* result = reinterpret_cast<char*>(1);
  std::uint32_t status = 99;
  char* error = vezeruv_detect_nat_type("x:0", 3, nullptr, 0, 1.0, &result, &status);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(status, 1u);
  native_string_free(error);
  error = vezeruv_detect_nat_type(silent.data(), silent.size(), nullptr, 0, -1.0, &result, &status);
  EXPECT_EQ(status, 1u);
  native_string_free(error);
  testing::ClosedTcpPort closed;
  const std::string closed_proxy = "127.0.0.1:" + std::to_string(closed.port());
  error = vezeruv_detect_nat_type(silent.data(), silent.size(), closed_proxy.data(), closed_proxy.size(), 0.5, &result,
                                  &status);
  EXPECT_EQ(status, 20u);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error).rfind("cannot reach the SOCKS5 proxy: ", 0), 0u) << error;
  native_string_free(error);
  error = vezeruv_detect_nat_type(nullptr, 4, nullptr, 0, 1.0, &result, &status);
  EXPECT_EQ(status, 1u);
  native_string_free(error);

  // Only what cannot be a time-out is refused; any other is used, one past
  // what the clock holds as the longest it holds (the closed proxy ends each
  // check at once).
  const struct {
    double seconds;
    std::uint32_t status;
  } timeouts[] = {
      {std::nan(""), 1}, {0.0, 1}, {-1.0, 1}, {-INFINITY, 1}, {1e300, 20},
      {INFINITY, 20},    {61.0, 20}, {1e9, 20}, {1e-12, 20}, {9.3e9, 20},
  };
  for (const auto& c : timeouts) {
    error = vezeruv_detect_nat_type(silent.data(), silent.size(), closed_proxy.data(), closed_proxy.size(), c.seconds,
                                    &result, &status);
    EXPECT_EQ(status, c.status) << c.seconds;
    ASSERT_NE(error, nullptr) << c.seconds;
    if (c.status == 1) {
      EXPECT_STREQ(error, "time-out must be more than 0 seconds") << c.seconds;
    }
    native_string_free(error);
  }
}

}  // namespace
}  // namespace vx::bridge::nat
