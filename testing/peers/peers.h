#pragma once
// Peers for tests, started on loopback on free ports with their files in a
// temporary folder, stopped when the object goes away. Server processes also
// die with the thread that started them, so start them from a thread that
// lives as long as the peer (the test's main thread).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"
#include "testing/peers/temp_dir.h"

namespace vx::testing {

// Sets an environment variable (or unsets it, for nullopt) and restores the
// earlier value when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, std::optional<std::string> value);
  // A null text unsets the variable.
  ScopedEnvironment(std::string name, const char* value)
      : ScopedEnvironment(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

// A port the system hands out as free right now (bind port 0, then close),
// never one this process handed out lately: the ports of one peer differ.
std::uint16_t free_tcp_port();
std::uint16_t free_udp_port();
// A port P with P and P + 1 both free for UDP and TCP, for a server that takes
// a second port next to its first.
std::uint16_t free_udp_port_pair();
// How long a peer's start may take before it counts as failed: far above
// what a start takes on a machine busy with another build. A peer that ends
// is seen at once, so only a hung start waits this out.
inline constexpr std::chrono::milliseconds kPeerStartLimit = std::chrono::seconds(120);
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout);
// Waits until `child` itself (or a process it started) listens on each TCP
// port. Another test's server may take a free port before the child binds it;
// a connect would then reach that server while the child, its bind refused,
// ends a moment later. False when the child ended or time ran out.
bool wait_for_child_listening(platform::ChildProcess& child, std::initializer_list<std::uint16_t> ports,
                              std::chrono::milliseconds timeout);

// A TCP port that refuses connections on every local address for as long as
// this lives. A port from free_tcp_port can be taken meanwhile by a server of
// another test running in parallel; this one is held by a socket bound to it
// that never listens, so nobody else can bind it.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};
// A program by name from PATH, /usr/sbin or /sbin; empty when absent.
std::filesystem::path find_program(std::string_view name);
// Writes (replacing) a file, creating missing parent folders.
Status write_text_file(const std::filesystem::path& path, std::string_view text);
// The whole file; empty when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);
// Runs an outside checker (found by name like find_program, or a path) to its
// end, at most 60 s, with its output captured; a program that could not run
// gives exit code -1 and the reason on standard error.
platform::ProcessOutcome run_tool(const std::filesystem::path& program, std::vector<std::string> arguments,
                                  std::optional<std::string> input = std::nullopt);
// Writes `size` bytes of a fixed pseudo-random sequence (by `seed`), making
// the folders on the way; answers the bytes (empty when the write failed).
std::string write_random_file(const std::filesystem::path& path, std::size_t size, unsigned seed);
// socat's address for a server that answers each connection with the bytes
// of `reply`. The request is drained as well: a reader gone before the request
// arrives makes socat drop the connection, answer unsent.
std::string socat_fixed_reply(const std::filesystem::path& reply);
// Starts a server program, with `environment` set on top of ours, that is
// killed when the starting thread ends, or the process, however it ends.
Result<platform::ChildProcess> start_peer_process(const std::filesystem::path& program,
                                                  std::vector<std::string> arguments,
                                                  const std::filesystem::path& folder,
                                                  std::map<std::string, std::string> environment = {});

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
    // The plain HTTP server also listens here (an address of a namespace the
    // test made); http_url names it.
    std::string http_address = "127.0.0.1";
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
  // The certificate of the https port (for pins and outside checkers).
  const std::filesystem::path& server_certificate() const { return server_certificate_; }
  const std::filesystem::path& authority_certificate() const { return authority_certificate_; }
  std::string http_url(std::string_view path) const;
  std::string https_url(std::string_view path) const;

 private:
  NginxPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::filesystem::path docroot_;
  std::string authority_pem_;
  std::filesystem::path server_certificate_;
  std::filesystem::path authority_certificate_;
  std::uint16_t http_port_ = 0, https_port_ = 0, bad_tls_port_ = 0, h2c_port_ = 0;
  std::string http_address_ = "127.0.0.1";
};

// tinyproxy as a plain HTTP proxy on 127.0.0.1; its log names every request
// it carries ("Request (file descriptor N): GET http://... HTTP/1.1").
class TinyproxyPeer {
 public:
  static Result<std::unique_ptr<TinyproxyPeer>> start(std::uint16_t port = 0);
  ~TinyproxyPeer();
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;
  // The request lines of the log ("GET http://..."), in order.
  std::vector<std::string> requests() const;
  void stop();

 private:
  TinyproxyPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// coturn as a STUN server only, on `address` (UDP); counts the binding
// requests it answered.
class StunPeer {
 public:
  static Result<std::unique_ptr<StunPeer>> start(const std::string& address);
  ~StunPeer();
  std::uint16_t port() const { return port_; }
  std::size_t binding_requests() const;

 private:
  StunPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::uint16_t port_ = 0;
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

// A Unix socket served by another user (uid and gid 65534), for clients that
// must refuse a peer they cannot trust. Serving as someone else needs root:
// without it start() fails with the code "needs_root".
class ForeignUserSocket {
 public:
  static Result<std::unique_ptr<ForeignUserSocket>> start(const std::filesystem::path& path);
  ~ForeignUserSocket();  // ends and reaps the serving process

 private:
  explicit ForeignUserSocket(pid_t child) : child_(child) {}
  pid_t child_ = -1;
};

// unbound on 127.0.0.1 answering over UDP and TCP, DNS over TLS and DNS over
// HTTPS ("/dns-query", HTTP/2) with a certificate for 127.0.0.1 and localhost
// from its own authority. Zones: `local_zone` answers from `records` and
// has no other names (NXDOMAIN); "refused.test." is refused; "dead.vxpeer."
// is forwarded to a closed port (SERVFAIL).
class UnboundPeer {
 public:
  struct Options {
    std::vector<std::string> records;  // "name. A 192.0.2.10", "name. AAAA 2001:db8::1"
    std::string local_zone = "vx.test.";
  };
  static Result<std::unique_ptr<UnboundPeer>> start(Options options);
  ~UnboundPeer();
  std::uint16_t port() const { return port_; }        // UDP and TCP
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t https_port() const { return https_port_; }
  const std::string& authority_pem() const { return authority_pem_; }
  const std::filesystem::path& authority_file() const { return authority_file_; }

 private:
  UnboundPeer() = default;
  std::optional<TempDir> dir_;
  std::optional<platform::ChildProcess> process_;
  std::string authority_pem_;
  std::filesystem::path authority_file_;
  std::uint16_t port_ = 0, tls_port_ = 0, https_port_ = 0;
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

// Runs a shell command line and answers what it printed on standard output
// (empty when it cannot start). For outside checkers: openssl, python3, node.
std::string shell_output(const std::string& command_line);

// Runs `body` on a thread of its own in a new network namespace (the
// namespace is per thread, and children the thread starts inherit it).
// Answers the reason when the machine refuses namespaces, else empty.
std::string in_fresh_namespace(const std::function<void()>& body);

// Writes all of `text` to a socket, ignoring a peer that went away.
void send_all(int fd, std::string_view text);

}  // namespace vx::testing
