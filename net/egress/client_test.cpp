// The ordinary client mode against nginx: its own anchors only, redirect
// policy, address overrides, pins, the head before the body, reuse of kept
// connections and cancellation.
#include "net/egress/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>

#include "testing/peers/peers.h"

namespace vx::egress {
namespace {

using vx::testing::NginxPeer;
using vx::testing::shell_output;

constexpr const char* kLocations = R"(
    location = /ok { return 200 "ok\n"; }
    location = /conn { return 200 "$connection"; }
    location = /host { return 200 "$host:$server_port"; }
    location = /redirect/1 { return 302 /ok; }
    location = /redirect/2 { return 301 /redirect/1; }
    location = /redirect/3 { return 307 /redirect/2; }
    location = /to-ftp { return 302 ftp://127.0.0.1/file; }
    location /slow/ { limit_rate 2k; }
)";

std::string der_of(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int length = i2d_X509(certificate, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  X509_free(certificate);
  return der;
}

class OrdinaryClientWithNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = NginxPeer::start({kLocations});
    ASSERT_TRUE(started.ok()) << started.error().message;
    peer_ = std::move(started).value().release();
    std::filesystem::create_directories(peer_->docroot() / "slow");
    ASSERT_TRUE(vx::testing::write_text_file(peer_->docroot() / "slow" / "data.bin", std::string(64 * 1024, 's')).ok());
    auto trust = TrustStore::from_der({der_of(peer_->authority_pem())});
    ASSERT_TRUE(trust.ok()) << trust.error().message;
    trust_ = new std::shared_ptr<const TrustStore>(std::move(trust).value());
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete trust_;
  }

  static std::shared_ptr<HttpClient> client(HttpClientConfig config = {}) {
    if (!config.insecure && !config.trust) config.trust = *trust_;
    auto built = HttpClient::build(std::move(config));
    EXPECT_TRUE(built.ok());
    return built.ok() ? std::move(built).value() : nullptr;
  }
  struct Outcome {
    Result<DirectHttpResponseHead, HttpClientFailure> head = HttpClientFailure{};
    std::string body;
    int heads = 0;
    bool head_before_body = true;
  };
  // `raise_on_body` is set once the first piece of the body has come.
  static Outcome send(const HttpClient& client, std::string url, const std::atomic<bool>* cancelled = nullptr,
                      std::atomic<bool>* raise_on_body = nullptr) {
    Outcome out;
    HttpClientRequest request;
    request.url = std::move(url);
    request.timeout = std::chrono::seconds(10);
    HttpClientCallbacks callbacks;
    callbacks.on_head = [&](const DirectHttpResponseHead&) { ++out.heads; };
    callbacks.on_body = [&](std::span<const std::uint8_t> chunk) {
      out.head_before_body = out.head_before_body && out.heads == 1;
      out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (raise_on_body != nullptr) raise_on_body->store(true);
      return ok_status();
    };
    callbacks.cancelled = cancelled;
    out.head = client.send(request, callbacks);
    return out;
  }

  static NginxPeer* peer_;
  static std::shared_ptr<const TrustStore>* trust_;
};
NginxPeer* OrdinaryClientWithNginx::peer_ = nullptr;
std::shared_ptr<const TrustStore>* OrdinaryClientWithNginx::trust_ = nullptr;

TEST_F(OrdinaryClientWithNginx, TrustsItsOwnAnchorsAndNothingElse) {
  // An outside bundle that names the peer's authority must change nothing:
  // the client never reads the system's store.
  const vx::testing::TempDir dir("vx-system-bundle");
  const auto bundle = dir.path() / "vx-system-bundle.pem";
  ASSERT_TRUE(vx::testing::write_text_file(bundle, peer_->authority_pem()).ok());
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
  auto other = TrustStore::from_der({});
  ASSERT_TRUE(other.ok());
  HttpClientConfig without;
  without.trust = *other;
  auto refused = send(*client(without), peer_->https_url("/ok"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
  ASSERT_FALSE(refused.head.ok());
  EXPECT_EQ(refused.heads, 0);

  auto trusted = send(*client(), peer_->https_url("/ok"));
  ASSERT_TRUE(trusted.head.ok()) << trusted.head.error().error.message;
  EXPECT_EQ(trusted.head->status, 200);
  EXPECT_EQ(trusted.body, "ok\n");

  auto self_signed = send(*client(), "https://127.0.0.1:" + std::to_string(peer_->bad_tls_port()) + "/ok");
  EXPECT_FALSE(self_signed.head.ok());
  HttpClientConfig insecure;
  insecure.insecure = true;
  auto accepted = send(*client(insecure), "https://127.0.0.1:" + std::to_string(peer_->bad_tls_port()) + "/ok");
  ASSERT_TRUE(accepted.head.ok());
  EXPECT_EQ(accepted.body, "ok\n");
}

TEST_F(OrdinaryClientWithNginx, RedirectPolicyFollowsStopsOrFails) {
  struct Case {
    std::string name;
    bool follow;
    std::uint64_t limit;
    int status;  // 0: failure
    std::string failure_code;
  };
  const Case cases[] = {
      {"three within ten", true, 10, 200, ""},
      {"three within three", true, 3, 200, ""},
      {"three over two", true, 2, 0, std::string(kTooManyRedirects)},
      {"none followed", false, 5, 307, ""},
  };
  for (const auto& c : cases) {
    HttpClientConfig config;
    config.follow_redirects = c.follow;
    config.max_redirects = c.limit;
    auto out = send(*client(config), peer_->http_url("/redirect/3"));
    if (c.status == 0) {
      ASSERT_FALSE(out.head.ok()) << c.name;
      EXPECT_EQ(out.head.error().error.code, c.failure_code) << c.name;
      EXPECT_EQ(out.heads, 0) << c.name << ": a redirect that is not followed to the end is nobody's head";
      continue;
    }
    ASSERT_TRUE(out.head.ok()) << c.name;
    EXPECT_EQ(out.head->status, c.status) << c.name;
    EXPECT_EQ(out.heads, 1) << c.name;
    EXPECT_TRUE(out.head_before_body) << c.name;
    EXPECT_EQ(out.head->final_url, peer_->http_url(c.status == 200 ? "/ok" : "/redirect/3")) << c.name;
  }
  auto ftp = send(*client(), peer_->http_url("/to-ftp"));
  ASSERT_FALSE(ftp.head.ok());
  EXPECT_EQ(ftp.head.error().error.code, kBadRedirect);
}

TEST_F(OrdinaryClientWithNginx, OverridesSendANameToAnAddress) {
  const auto port = peer_->http_port();
  HttpClientConfig resolve;
  resolve.resolve.push_back({"api.vx.invalid", port, boost::asio::ip::make_address("127.0.0.1")});
  auto resolved = send(*client(resolve), "http://api.vx.invalid:" + std::to_string(port) + "/host");
  ASSERT_TRUE(resolved.head.ok()) << resolved.head.error().error.message;
  EXPECT_EQ(resolved.body, "api.vx.invalid:" + std::to_string(port));

  HttpClientConfig connect;
  connect.connect_to.push_back({"api.vx.invalid", boost::asio::ip::make_address("127.0.0.1"), port});
  auto connected = send(*client(connect), "http://api.vx.invalid/host");
  ASSERT_TRUE(connected.head.ok()) << connected.head.error().error.message;
  EXPECT_EQ(connected.body, "api.vx.invalid:" + std::to_string(port)) << "the Host header keeps the URL's name";

  auto unresolved = send(*client(), "http://api.vx.invalid/host");
  ASSERT_FALSE(unresolved.head.ok());
  EXPECT_EQ(unresolved.head.error().url, "http://api.vx.invalid/host");
}

TEST_F(OrdinaryClientWithNginx, PinsFailClosed) {
  const std::string pin = "sha256//" + shell_output("openssl x509 -in " + peer_->server_certificate().string() +
                                                    " -pubkey -noout | openssl pkey -pubin -outform der | "
                                                    "openssl dgst -sha256 -binary | base64 -w0");
  ASSERT_GT(pin.size(), 40u);
  HttpClientConfig good;
  good.pinned_public_keys = {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", pin};
  EXPECT_TRUE(send(*client(good), peer_->https_url("/ok")).head.ok());
  HttpClientConfig wrong;
  wrong.pinned_public_keys = {"sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  auto mismatch = send(*client(wrong), peer_->https_url("/ok"));
  ASSERT_FALSE(mismatch.head.ok());
  EXPECT_EQ(mismatch.heads, 0);
  auto plain = send(*client(good), peer_->http_url("/ok"));
  ASSERT_FALSE(plain.head.ok()) << "a pin cannot hold over plain HTTP";
  EXPECT_EQ(plain.head.error().error.code, "invalid_input");
  HttpClientConfig malformed;
  malformed.pinned_public_keys = {"abc"};
  malformed.trust = *trust_;
  EXPECT_FALSE(HttpClient::build(malformed).ok());
}

TEST_F(OrdinaryClientWithNginx, KeptConnectionsCarryTheNextRequests) {
  auto shared = client();
  auto first = send(*shared, peer_->https_url("/conn"));
  auto second = send(*shared, peer_->https_url("/conn"));
  ASSERT_TRUE(first.head.ok());
  ASSERT_TRUE(second.head.ok());
  EXPECT_EQ(first.body, second.body) << "the second request rides the first one's connection";
  auto other = send(*client(), peer_->https_url("/conn"));
  ASSERT_TRUE(other.head.ok());
  EXPECT_NE(other.body, first.body) << "clients never share connections";
}

// The flag rises inside the body (the peer sends it at 2 KiB/s, far longer
// than the request may take): the exchange ends as cancelled, not timed out.
TEST_F(OrdinaryClientWithNginx, RaisedFlagEndsTheBodyEarly) {
  std::atomic<bool> cancelled{false};
  auto out = send(*client(), peer_->http_url("/slow/data.bin"), &cancelled, &cancelled);
  ASSERT_FALSE(out.head.ok());
  EXPECT_TRUE(out.head.error().after_head);
  EXPECT_EQ(out.head.error().error.message, "request cancelled");
  EXPECT_EQ(out.heads, 1);
  EXPECT_LT(out.body.size(), 64u * 1024);
}

}  // namespace
}  // namespace vx::egress
