#pragma once
// Peers for tests, started on loopback on free ports with their files in a
// temporary folder, stopped when the object goes away. Server processes also
// die with the thread that started them, so start them from a thread that
// lives as long as the peer (the test's main thread).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace vx::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view stem = "vx-test");
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port the system hands out as free right now (bind port 0, then close).
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout);
// A program by name from PATH, /usr/sbin or /sbin; empty when absent.
std::filesystem::path find_program(std::string_view name);
Status write_text_file(const std::filesystem::path& path, std::string_view text);
// Starts a server program that is killed when the starting thread ends.
Result<platform::ChildProcess> start_peer_process(const std::filesystem::path& program,
                                                  std::vector<std::string> arguments,
                                                  const std::filesystem::path& folder);

// A test certificate authority and certificates it issues, made with the
// openssl command (EC P-256 keys).
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::string certificate_pem;
};

class TestPki {
 public:
  static Result<TestPki> create(const std::filesystem::path& folder, std::string_view name = "vx-test-ca");
  // A server certificate for the DNS names and IP addresses in `names`.
  Result<CertificateFiles> issue(std::string_view stem, const std::vector<std::string>& names) const;
  // A self-signed certificate that no authority vouches for.
  static Result<CertificateFiles> self_signed(const std::filesystem::path& folder, std::string_view stem,
                                              const std::vector<std::string>& names);
  const CertificateFiles& authority() const { return authority_; }

 private:
  std::filesystem::path folder_;
  CertificateFiles authority_;
};

// nginx with three servers on 127.0.0.1: plain HTTP/1.1, TLS with HTTP/2 and
// HTTP/1.1 (a certificate for localhost and 127.0.0.1 issued by the peer's
// authority), and TLS with a self-signed certificate; plus cleartext HTTP/2
// with prior knowledge. `locations` goes into every server block.
class NginxPeer {
 public:
  struct Options {
    std::string locations;
  };
  static Result<std::unique_ptr<NginxPeer>> start(Options options);
  ~NginxPeer();

  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  std::uint16_t bad_tls_port() const { return bad_tls_port_; }
  std::uint16_t h2c_port() const { return h2c_port_; }
  // Files served from the document root.
  const std::filesystem::path& docroot() const { return docroot_; }
  const std::string& authority_pem() const { return authority_pem_; }
  std::string http_url(std::string_view path) const;
  std::string https_url(std::string_view path) const;

 private:
  NginxPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::filesystem::path docroot_;
  std::string authority_pem_;
  std::uint16_t http_port_ = 0, https_port_ = 0, bad_tls_port_ = 0, h2c_port_ = 0;
};

// dnsmasq answering on 127.0.0.1 from a hosts file, authoritative for
// `local_domain` (names there that the file lacks do not exist) and refusing
// everything else (no upstream servers).
class DnsmasqPeer {
 public:
  struct Options {
    std::vector<std::pair<std::string, std::string>> hosts;  // address, name
    std::string local_domain = "vx.test";
  };
  static Result<std::unique_ptr<DnsmasqPeer>> start(Options options);
  ~DnsmasqPeer();
  std::uint16_t port() const { return port_; }

 private:
  DnsmasqPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// A TCP server on 127.0.0.1 that hands every accepted connection, with the
// request head it read (up to the blank line), to a script on its own thread.
class ScriptedTcpPeer {
 public:
  using Script = std::function<void(int fd, const std::string& request_head)>;
  explicit ScriptedTcpPeer(Script script);
  ~ScriptedTcpPeer();
  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run();
  Script script_;
  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A UDP server on 127.0.0.1 whose script answers each datagram with bytes, or
// stays silent with nullopt.
class ScriptedUdpPeer {
 public:
  using Script = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
  explicit ScriptedUdpPeer(Script script);
  ~ScriptedUdpPeer();
  std::uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_.load(); }

 private:
  void run();
  Script script_;
  int socket_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

// Writes all of `text` to a socket, ignoring a peer that went away.
void send_all(int fd, std::string_view text);

}  // namespace vx::testing
