/*
 * Runs real servers and small scripted ones for tests, with what they need: free ports, throwaway
 * certificates, configuration files and waits. A server peer finds its program, makes a temporary
 * folder, picks ports, launches through start_peer_process and polls until the server is ready;
 * most try again with new ports when that fails. The scripted peers are threads of this process
 * instead, which an eventfd wakes when they must end. Ports handed out are remembered process-wide
 * under a mutex, so that peers started close together do not get the same one.
 */
#include "testing/peers/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "testing/peers/waits.h"

namespace vx::testing {
namespace fs = std::filesystem;

namespace {

// In host byte order. A socket that cannot be asked gives 0, which claim_port refuses, so the port
// pickers try again instead of handing it out.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// Port 0 lets the kernel choose, and bound_port then tells which it was. A datagram socket is only
// bound, as listening is for streams. On success the caller owns the descriptor; on failure
// nothing stays open.
int listen_loopback(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 64) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The identity the test already has, so that dnsmasq can be told to keep it. The fallback is for a
// user id without an entry in the user database.
std::string current_user() {
  if (const passwd* entry = ::getpwuid(::geteuid())) return entry->pw_name;
  return "root";
}

std::string current_group() {
  if (const group* entry = ::getgrgid(::getegid())) return entry->gr_name;
  return "root";
}

// The variant for setup steps: every end but exit code 0 becomes an error with the tool's own
// complaint, so calls can be chained with VX_TRY. The overload taking `input` hands such an end
// back as an outcome instead.
Result<platform::ProcessOutcome> run_tool(const fs::path& program, std::vector<std::string> arguments,
                                          const fs::path& folder) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.working_dir = folder;
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, std::chrono::seconds(120));
  if (!outcome.ok()) return outcome;
  if (!outcome->exited || outcome->exit_code != 0) {
    return make_error("peer_setup_failed", program.filename().string() + " failed: " + outcome->standard_error);
  }
  return outcome;
}

// Unlike read_text_file, a file that cannot be opened is an error here and not an empty text.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("peer_setup_failed", "cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string subject_alt_names(const std::vector<std::string>& names) {
  std::string out = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    // Big enough for an IPv6 address; only whether the name parses is used, not the bytes.
    unsigned char scratch[16];
    const bool ip = ::inet_pton(AF_INET, names[i].c_str(), scratch) == 1 ||
                    ::inet_pton(AF_INET6, names[i].c_str(), scratch) == 1;
    out += (ip ? "IP:" : "DNS:") + names[i];
  }
  return out;
}

// Asks without blocking: a wait of zero length that succeeds counts as an exit, any other answer
// as still running.
bool child_exited(platform::ChildProcess& child) {
  auto waited = child.wait_for(std::chrono::milliseconds(0));
  return waited.ok();
}

}  // namespace

// The second cat reads what the client sends until it closes. Closing with unread input would make
// the kernel reset the connection, which can cost the client the end of the reply.
std::string socat_fixed_reply(const std::filesystem::path& reply) {
  return "SYSTEM:cat " + reply.string() + "; cat >/dev/null";
}

// A peer must not outlive its test, even one killed outright: setpriv gives
// the server a parent-death signal, which the kernel sends when the thread
// that started it ends. An owner that died before the signal was set would
// never send it, so the shell between them checks that its parent is still
// the owner before it becomes the server. A server that changes its user or
// group loses the signal: each peer below keeps the ones it was started with.
Result<platform::ChildProcess> start_peer_process(const fs::path& program, std::vector<std::string> arguments,
                                                  const fs::path& folder,
                                                  std::map<std::string, std::string> environment) {
  platform::ProcessSpec spec;
  spec.working_dir = folder;
  spec.environment = std::move(environment);
  const fs::path setpriv = find_program("setpriv");
  // Without setpriv the server is started directly and has no parent-death signal.
  if (setpriv.empty()) {
    spec.program = program;
    spec.arguments = std::move(arguments);
  } else {
    spec.program = setpriv;
    // After `sh -c` and the script, the next argument is $0 and the rest are "$@": here this
    // process's pid, then the program and its arguments. setpriv becomes the shell and the shell
    // the server, each by exec, so one pid runs through and stands for the server itself. When the
    // parent is no longer the owner, the shell ends without starting anything.
    spec.arguments = {"--pdeathsig", "KILL", "--", "/bin/sh", "-c", R"([ "$PPID" = "$0" ] && exec "$@")",
                      std::to_string(::getpid()), program.string()};
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
  }
  return platform::ChildProcess::start(spec);
}

namespace {

// The system may hand a port that was just closed out again at once, so two
// calls in a row can answer the same port: two servers of one peer (nginx
// takes four ports at once) would then share it, one taking the other's
// connections. A port this process handed out lately is not handed out
// again; the window is far wider than any one test's ports and far narrower
// than the system's range.
bool claim_port(std::uint16_t port) {
  constexpr std::size_t kWindow = 1024;
  static std::mutex mutex;
  static std::deque<std::uint16_t> recent;
  std::lock_guard lock(mutex);
  // 0 stands for a port that could not be read, so it is never handed out.
  if (port == 0 || std::find(recent.begin(), recent.end(), port) != recent.end()) return false;
  // The oldest claim makes room: with 1024 ports held, one more claim lets the first be handed out
  // again.
  if (recent.size() == kWindow) recent.pop_front();
  recent.push_back(port);
  return true;
}

// Holds the UDP socket while it tries TCP, so both are free at the same moment. Both are closed on
// return: the port is found free, not reserved.
bool free_for_udp_and_tcp(std::uint16_t port) {
  const int udp = listen_loopback(SOCK_DGRAM, port);
  if (udp < 0) return false;
  const int tcp = listen_loopback(SOCK_STREAM, port);
  ::close(udp);
  if (tcp < 0) return false;
  ::close(tcp);
  return true;
}

// A port the system hands out for UDP that is also free for TCP, with `next`
// more ports after it free as well.
std::uint16_t free_udp_ports(int next) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = listen_loopback(SOCK_DGRAM, 0);
    if (udp < 0) continue;
    const std::uint16_t port = bound_port(udp);
    ::close(udp);
    // Keeps the run inside the port range before the casts below: with `next` 1, port 65535 is
    // turned down because it is above 65534, where 65535 + 1 would wrap to 0.
    bool all = port <= 65535 - next;
    for (int i = 0; i <= next && all; ++i) all = free_for_udp_and_tcp(static_cast<std::uint16_t>(port + i));
    // Claimed from the last down: a port another peer of this process took
    // lately is no better for being second.
    for (int i = next; i >= 0 && all; --i) all = claim_port(static_cast<std::uint16_t>(port + i));
    // Ports claimed in a round that fails stay in the window, so they are passed over for a while;
    // the next round starts from a new port.
    if (all) return port;
  }
  return 0;
}

}  // namespace

// The socket is closed before the port is returned, as the caller's server has to bind it. Another
// process can take it in between, so a caller must be ready to try again. Gives 0 when 50 attempts
// find nothing.
std::uint16_t free_tcp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = listen_loopback(SOCK_STREAM, 0);
    if (fd < 0) continue;
    const std::uint16_t port = bound_port(fd);
    ::close(fd);
    if (claim_port(port)) return port;
  }
  return 0;
}

// Free for both UDP and TCP: servers such as dnsmasq take both.
std::uint16_t free_udp_port() { return free_udp_ports(0); }

// Returns the lower port; the one right above it was free too and is claimed along with it.
std::uint16_t free_udp_port_pair() { return free_udp_ports(1); }

// Binds without listening: while the object lives the port is taken, yet a connection to it is
// refused. If the IPv6 socket cannot be made or bound, an IPv4 wildcard takes its place. port_ is
// set only once the kernel has told the number.
ClosedTcpPort::ClosedTcpPort() {
  // A dual-stack wildcard holds the port for 127.0.0.1 and ::1 alike.
  fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0) {
    // Switched off explicitly, because the system's default can make IPv6 sockets IPv6 only.
    const int both = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      socklen_t size = sizeof any;
      if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &size) == 0) port_ = ntohs(any.sin6_port);
      return;
    }
    ::close(fd_);
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof any;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&any), &size) == 0) {
    port_ = ntohs(any.sin_port);
  }
}

ClosedTcpPort::~ClosedTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Proves the port by a real connection, which the server sees as one extra client, and any process
// that holds the port satisfies it. wait_for_child_listening has neither effect. A timeout of zero
// returns false without a try.
bool wait_for_tcp_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// The inodes of the TCP sockets listening on `port`, from the tables of the
// network namespace `pid` is in.
std::vector<std::string> listening_inodes(pid_t pid, std::uint16_t port) {
  std::vector<std::string> inodes;
  char port_hex[8];
  // The kernel's tables write ports as four uppercase hex digits: 8080 is looked for as "1F90",
  // 443 as "01BB".
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  // An IPv6 socket that also takes IPv4 is listed in tcp6 alone, so both tables count. A table
  // that cannot be opened adds nothing.
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Each pair joined by a colon, such as tx:rx, is one word here, which makes the inode the
      // tenth. A line with fewer words is skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      // 0A is the LISTEN state. The address before the last colon is not compared, so a listener
      // on any address counts: "0100007F:1F90" matches port 8080.
      if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == port_hex) {
        inodes.push_back(inode);
      }
    }
  }
  return inodes;
}

// `pid` and every process below it.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree{pid};
  // The list is queue and result at once: children are appended behind `next`, which walks on
  // until it has caught up. No further process is expanded once 256 are held.
  for (std::size_t next = 0; next < tree.size() && tree.size() < 256; ++next) {
    std::error_code ec;
    // The kernel lists children by the thread that started them, so the file of each thread is
    // read. A process that has ended meanwhile gives an empty range through `ec`.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[next]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t child = 0;
      while (in >> child) tree.push_back(child);
    }
  }
  return tree;
}

bool holds_socket(pid_t pid, const std::vector<std::string>& inodes) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // Files, pipes and descriptors closed since the listing are passed over.
    if (link_ec || !target.starts_with("socket:[")) continue;
    // Cuts the number out of "socket:[12345]": 8 characters stand before it, and the length of 14
    // less 9 leaves its 5 digits without the bracket.
    const std::string inode = target.substr(8, target.size() - 9);
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) return true;
  }
  return false;
}

// Joins two halves: the inodes that listen on the port, and the sockets that the child or a
// process below it holds. A port another program won is listened on but not held by the child, so
// it gives false and the peer's start can try another.
bool listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(pid, port);
  if (inodes.empty()) return false;
  for (const pid_t member : process_tree(pid)) {
    if (holds_socket(member, inodes)) return true;
  }
  return false;
}

}  // namespace

// Looks at the ports before the exit and the clock, so even a timeout of zero gets one check. A
// child that has exited ends the wait early, which lets the caller try again without sitting out
// the limit.
bool wait_for_child_listening(platform::ChildProcess& child, std::initializer_list<std::uint16_t> ports,
                              std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (std::all_of(ports.begin(), ports.end(), [&](std::uint16_t port) { return listens_on(child.pid(), port); })) {
      return true;
    }
    if (child_exited(child) || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Has no error to return: a run that could not take place comes back as a default outcome with the
// reason in standard_error. A program given without an absolute path is looked up by find_program.
platform::ProcessOutcome run_tool(const fs::path& program, std::vector<std::string> arguments,
                                  std::optional<std::string> input) {
  platform::ProcessSpec spec;
  spec.program = program.is_absolute() ? program : find_program(program.string());
  spec.arguments = std::move(arguments);
  spec.capture_output = true;
  spec.stdin_text = std::move(input);
  auto outcome = platform::run_process(spec, std::chrono::seconds(60));
  if (!outcome.ok()) {
    platform::ProcessOutcome failed;
    failed.standard_error = program.string() + ": " + outcome.error().message;
    return failed;
  }
  return std::move(outcome).value();
}

// PATH is searched first, then the system folders, because sbin can be missing from PATH and
// servers are often installed there. The first executable match wins; an empty path means none. An
// absolute `name` replaces each folder when joined, so it is tested as it stands.
fs::path find_program(std::string_view name) {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string folder; std::getline(list, folder, ':');) folders.push_back(folder);
  }
  folders.insert(folders.end(), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
  for (const auto& folder : folders) {
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Status write_text_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  // A folder that cannot be made is not reported here; opening the file then fails, and the check
  // at the end catches it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing writes out what is still buffered, so a full disk shows in the stream's state before
  // it is tested.
  out.close();
  if (!out) return make_error("peer_setup_failed", "cannot write " + path.string());
  return ok_status();
}

// A missing file reads as an empty text, which suits logs that a peer may not have created yet.
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The generator's sequence is fixed by the C++ standard, so equal size and seed give equal bytes;
// each takes the low byte of one number. The content is returned for comparison with what a
// transfer delivers. An empty string means the write failed, or `size` was 0.
std::string write_random_file(const fs::path& path, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : bytes) c = static_cast<char>(random());
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  return write_text_file(path, bytes).ok() ? bytes : std::string();
}

// `folder` must exist already, as openssl runs in it, and must stay while certificates are issued:
// issue() reads the authority's key from there. `-nodes` leaves the key without a passphrase,
// which nobody could type in a test.
Result<TestPki> TestPki::create(const fs::path& folder, std::string_view name) {
  const fs::path openssl = find_program("openssl");
  if (openssl.empty()) return make_error("peer_setup_failed", "openssl is not installed");
  TestPki pki;
  pki.folder_ = folder;
  pki.authority_.certificate = folder / "ca.pem";
  pki.authority_.key = folder / "ca.key";
  VX_TRY(run_tool(openssl,
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   pki.authority_.key.string(), "-out", pki.authority_.certificate.string(), "-days", "3", "-subj",
                   "/CN=" + std::string(name), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                   "keyUsage=critical,keyCertSign,cRLSign"},
                  folder));
  VX_ASSIGN_OR_RETURN(pki.authority_.certificate_pem, read_text(pki.authority_.certificate));
  return pki;
}

// Makes a key and a signing request, then has the authority sign it. `names` must not be empty,
// since its first entry becomes the common name. The files are named after `stem`, so issuing
// again under the same stem overwrites the earlier ones.
Result<CertificateFiles> TestPki::issue(std::string_view stem, const std::vector<std::string>& names) const {
  const fs::path openssl = find_program("openssl");
  CertificateFiles files;
  files.certificate = folder_ / (std::string(stem) + ".pem");
  files.key = folder_ / (std::string(stem) + ".key");
  const fs::path request = folder_ / (std::string(stem) + ".csr");
  const fs::path extensions = folder_ / (std::string(stem) + ".ext");
  // `openssl x509 -req` does not by default copy extensions from the request, so the names have to
  // reach the certificate through this file.
  VX_TRY(write_text_file(extensions, subject_alt_names(names) + "\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n"));
  VX_TRY(run_tool(openssl,
                  {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   files.key.string(), "-out", request.string(), "-subj", "/CN=" + names.front()},
                  folder_));
  VX_TRY(run_tool(openssl,
                  {"x509", "-req", "-in", request.string(), "-CA", authority_.certificate.string(), "-CAkey",
                   authority_.key.string(), "-CAcreateserial", "-out", files.certificate.string(), "-days", "2",
                   "-extfile", extensions.string()},
                  folder_));
  VX_ASSIGN_OR_RETURN(files.certificate_pem, read_text(files.certificate));
  return files;
}

// Signed by its own key, so a client that trusts only a TestPki authority must refuse it, although
// its names and dates fit. NginxPeer uses this for its port with bad TLS.
Result<CertificateFiles> TestPki::self_signed(const fs::path& folder, std::string_view stem,
                                              const std::vector<std::string>& names) {
  const fs::path openssl = find_program("openssl");
  if (openssl.empty()) return make_error("peer_setup_failed", "openssl is not installed");
  CertificateFiles files;
  files.certificate = folder / (std::string(stem) + ".pem");
  files.key = folder / (std::string(stem) + ".key");
  VX_TRY(run_tool(openssl,
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                   files.key.string(), "-out", files.certificate.string(), "-days", "2", "-subj",
                   "/CN=" + names.front(), "-addext", subject_alt_names(names)},
                  folder));
  VX_ASSIGN_OR_RETURN(files.certificate_pem, read_text(files.certificate));
  return files;
}

// Without a value the variable is unset for the scope. The earlier value is copied first, because
// setenv may invalidate what getenv returned.
ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* earlier = std::getenv(name_.c_str())) earlier_ = earlier;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// earlier_ is empty only if the variable did not exist, so one that was set to an empty text comes
// back as such. Scopes on one name must end in reverse order, and no other thread may use the
// environment while it changes.
ScopedEnvironment::~ScopedEnvironment() {
  if (earlier_) {
    ::setenv(name_.c_str(), earlier_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// ---- tinyproxy ------------------------------------------------------------

Result<std::unique_ptr<TinyproxyPeer>> TinyproxyPeer::start(std::uint16_t port) {
  const fs::path tinyproxy = find_program("tinyproxy");
  if (tinyproxy.empty()) return make_error("peer_setup_failed", "tinyproxy is not installed");
  std::unique_ptr<TinyproxyPeer> peer(new TinyproxyPeer());
  peer->dir_.emplace("vx-tinyproxy");
  const fs::path dir = peer->dir_->path();
  // A port picked here can be taken by another process before tinyproxy binds
  // it: a fresh one is tried then (a port the caller named is tried once).
  for (int attempt = 0; attempt < (port != 0 ? 1 : 3); ++attempt) {
    // A port the caller named is used as it is and does not enter the window of claim_port.
    peer->port_ = port != 0 ? port : free_tcp_port();
    std::ostringstream conf;
    // The log level must let request lines through, as requests() reads them from this file.
    conf << "Port " << peer->port_ << "\nListen 127.0.0.1\nTimeout 15\nMaxClients 64\nAllow 127.0.0.1\n"
         << "DisableViaHeader Yes\nLogLevel Info\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n";
    VX_TRY(write_text_file(dir / "tinyproxy.conf", conf.str()));
    // `-d` keeps tinyproxy in the foreground, so that the started process is the one that listens.
    VX_ASSIGN_OR_RETURN(auto child, start_peer_process(tinyproxy, {"-d", "-c", (dir / "tinyproxy.conf").string()}, dir));
    peer->process_.emplace(std::move(child));
    if (wait_for_child_listening(*peer->process_, {peer->port_}, kPeerStartLimit)) return peer;
    // Ends this attempt before the next one writes the same configuration file again.
    peer->process_.reset();
  }
  return make_error("peer_setup_failed", "tinyproxy did not start listening: " + peer->log());
}

TinyproxyPeer::~TinyproxyPeer() { stop(); }

// Can be called again, as the destructor does: process_ is empty then. The folder stays, so log()
// and requests() still work after a stop.
void TinyproxyPeer::stop() {
  if (process_) process_->kill();
  process_.reset();
}

std::string TinyproxyPeer::log() const {
  std::ifstream in(dir_->path() / "tinyproxy.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> TinyproxyPeer::requests() const {
  std::vector<std::string> lines;
  std::istringstream text(log());
  std::string line;
  constexpr std::string_view kMarker = "): ";
  while (std::getline(text, line)) {
    if (line.find("Request (file descriptor") == std::string::npos) continue;
    auto at = line.find(kMarker);
    if (at != std::string::npos) lines.push_back(line.substr(at + kMarker.size()));
  }
  return lines;
}

// ---- coturn (STUN only) ---------------------------------------------------

Result<std::unique_ptr<StunPeer>> StunPeer::start(const std::string& address) {
  const fs::path turnserver = find_program("turnserver");
  if (turnserver.empty()) return make_error("peer_setup_failed", "coturn is not installed");
  std::unique_ptr<StunPeer> peer(new StunPeer());
  peer->dir_.emplace("vx-stun");
  const fs::path dir = peer->dir_->path();
  peer->port_ = free_udp_port();
  // `-S` limits the server to STUN, and `-n` keeps it from reading a configuration file of the
  // machine. Both the readiness check below and binding_requests() read the log named here.
  VX_ASSIGN_OR_RETURN(auto child,
                      start_peer_process(turnserver,
                                         {"-n", "-S", "-L", address, "-p", std::to_string(peer->port_), "--no-cli",
                                          "--no-tls", "--no-dtls", "-V", "--simple-log", "--no-stdout-log", "--log-file",
                                          (dir / "turn.log").string(), "--pidfile", (dir / "turn.pid").string()},
                                         dir));
  peer->process_.emplace(std::move(child));
  // Ready once it logs its listener.
  for (int i = 0; i < 100; ++i) {
    // Opened anew in each round, because the log may not exist in the first ones. 100 rounds with
    // 50 ms between them allow about five seconds.
    std::ifstream in(dir / "turn.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("IPv4. UDP listener opened on") != std::string::npos ||
        text.find("UDP listener opened on") != std::string::npos) {
      return peer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return make_error("peer_setup_failed", "coturn did not open its listener");
}

StunPeer::~StunPeer() {
  if (process_) process_->kill();
}

// Counts from the log, so it covers everything since the start. Both texts must stand on one line,
// which leaves out the handler's other lines.
std::size_t StunPeer::binding_requests() const {
  std::ifstream in(dir_->path() / "turn.log");
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line)) {
    if (line.find("handle_turn_binding") != std::string::npos && line.find(":start") != std::string::npos) ++count;
  }
  return count;
}

// ---- nginx --------------------------------------------------------------

Result<std::unique_ptr<NginxPeer>> NginxPeer::start(Options options) {
  const fs::path nginx = find_program("nginx");
  if (nginx.empty()) return make_error("peer_setup_failed", "nginx is not installed");
  std::unique_ptr<NginxPeer> peer(new NginxPeer());
  peer->http_address_ = options.http_address;
  peer->dir_.emplace("vx-nginx");
  const fs::path dir = peer->dir_->path();
  peer->docroot_ = dir / "www";
  fs::create_directories(peer->docroot_);
  fs::create_directories(dir / "tmp");
  VX_ASSIGN_OR_RETURN(TestPki pki, TestPki::create(dir));
  // Names both the host name and the address, so clients can verify the server by either.
  VX_ASSIGN_OR_RETURN(CertificateFiles good, pki.issue("server", {"localhost", "127.0.0.1"}));
  VX_ASSIGN_OR_RETURN(CertificateFiles bad, TestPki::self_signed(dir, "untrusted", {"localhost", "127.0.0.1"}));
  peer->authority_pem_ = pki.authority().certificate_pem;
  peer->server_certificate_ = good.certificate;
  peer->authority_certificate_ = pki.authority().certificate;

  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The four calls get four different ports only because claim_port remembers the latest ones;
    // each socket is closed before the next call.
    peer->http_port_ = free_tcp_port();
    peer->https_port_ = free_tcp_port();
    peer->bad_tls_port_ = free_tcp_port();
    peer->h2c_port_ = free_tcp_port();
    const std::string t = (dir / "tmp").string();
    std::ostringstream conf;
    // nginx started as root would otherwise use its default unprivileged account for its workers
    // and temporary folders.
    if (::geteuid() == 0) conf << "user root;\n";
    // One process in the foreground: a worker made by fork would not inherit the parent-death
    // signal and could outlive the test.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (dir / "nginx.pid").string() << ";\n"
         << "error_log " << (dir / "error.log").string() << " warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
         << "  client_body_temp_path " << t << "/body;\n  proxy_temp_path " << t << "/proxy;\n"
         << "  fastcgi_temp_path " << t << "/fastcgi;\n  uwsgi_temp_path " << t << "/uwsgi;\n"
         << "  scgi_temp_path " << t << "/scgi;\n"
         << "  root " << peer->docroot_.string() << ";\n";
    auto server = [&](std::uint16_t port, const std::string& listen_flags, const CertificateFiles* cert) {
      conf << "  server {\n    listen 127.0.0.1:" << port << listen_flags << ";\n    server_name localhost;\n";
      if (cert == nullptr && listen_flags.empty() && options.http_address != "127.0.0.1") {
        conf << "    listen " << options.http_address << ":" << port << ";\n";
      }
      if (cert) {
        conf << "    ssl_certificate " << cert->certificate.string() << ";\n"
             << "    ssl_certificate_key " << cert->key.string() << ";\n";
      }
      conf << options.locations << "\n  }\n";
    };
    server(peer->http_port_, "", nullptr);
    server(peer->https_port_, " ssl http2", &good);
    server(peer->bad_tls_port_, " ssl", &bad);
    // HTTP/2 without TLS: the client has to speak it from its first byte, as there is no handshake
    // to agree on it.
    server(peer->h2c_port_, " http2", nullptr);
    conf << "}\n";
    VX_TRY(write_text_file(dir / "nginx.conf", conf.str()));

    VX_ASSIGN_OR_RETURN(auto child, start_peer_process(nginx,
                                               {"-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                                (dir / "error.log").string()},
                                               dir));
    peer->process_.emplace(std::move(child));
    if (wait_for_child_listening(*peer->process_,
                                 {peer->http_port_, peer->https_port_, peer->bad_tls_port_, peer->h2c_port_},
                                 kPeerStartLimit)) {
      return peer;
    }
    peer->process_.reset();
    // Kept for the final error, so the caller sees why the last attempt failed.
    last_error = read_text(dir / "error.log").value_or("nginx did not start");
  }
  return make_error("peer_setup_failed", "nginx did not start: " + last_error);
}

// Ended in the body, so the server is gone before any member is destroyed, whatever their order.
NginxPeer::~NginxPeer() { process_.reset(); }

std::string NginxPeer::http_url(std::string_view path) const {
  return "http://" + http_address_ + ":" + std::to_string(http_port_) + std::string(path);
}

std::string NginxPeer::https_url(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}

// ---- dnsmasq ------------------------------------------------------------

Result<std::unique_ptr<DnsmasqPeer>> DnsmasqPeer::start(Options options) {
  const fs::path dnsmasq = find_program("dnsmasq");
  if (dnsmasq.empty()) return make_error("peer_setup_failed", "dnsmasq is not installed");
  std::unique_ptr<DnsmasqPeer> peer(new DnsmasqPeer());
  peer->dir_.emplace("vx-dnsmasq");
  const fs::path dir = peer->dir_->path();
  std::string hosts;
  for (const auto& [address, name] : options.hosts) hosts += address + " " + name + "\n";
  VX_TRY(write_text_file(dir / "hosts", hosts));
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->port_ = free_udp_port();
    // Cut off from the machine: no configuration file, no resolv.conf and no /etc/hosts, so its
    // records come from the file written above. A cache size of 0 turns caching off.
    std::vector<std::string> arguments = {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--addn-hosts=" + (dir / "hosts").string(), "--listen-address=127.0.0.1",
                      "--bind-interfaces", "--port=" + std::to_string(peer->port_),
                      "--pid-file=" + (dir / "dnsmasq.pid").string(), "--user=" + current_user(),
                      // Else it takes a group of its own, and with it loses its parent-death signal.
                      "--group=" + current_group(),
                      "--log-facility=" + (dir / "dnsmasq.log").string(), "--cache-size=0"};
    // Names under this domain are answered from local data only and never forwarded, so an unknown
    // one is reported as not existing.
    if (!options.local_domain.empty()) arguments.push_back("--local=/" + options.local_domain + "/");
    VX_ASSIGN_OR_RETURN(auto child, start_peer_process(dnsmasq, std::move(arguments), dir));
    peer->process_.emplace(std::move(child));
    // Only the TCP tables are read, so the TCP listener stands for the UDP one as well; dnsmasq
    // serves both on this port.
    if (wait_for_child_listening(*peer->process_, {peer->port_}, kPeerStartLimit)) return peer;
    peer->process_.reset();
  }
  return make_error("peer_setup_failed", "dnsmasq did not start");
}

DnsmasqPeer::~DnsmasqPeer() { process_.reset(); }

// Serves one set of records in three ways, as plain DNS, over TLS and over HTTPS, each on its own
// loopback port. The test verifies the last two with the authority that is made here and kept in
// the peer.
Result<std::unique_ptr<UnboundPeer>> UnboundPeer::start(Options options) {
  const fs::path unbound = find_program("unbound");
  if (unbound.empty()) return make_error("peer_setup_failed", "unbound is not installed");
  std::unique_ptr<UnboundPeer> peer(new UnboundPeer());
  peer->dir_.emplace("vx-unbound");
  const fs::path dir = peer->dir_->path();
  fs::create_directories(dir / "pki");
  VX_ASSIGN_OR_RETURN(auto pki, TestPki::create(dir / "pki"));
  VX_ASSIGN_OR_RETURN(auto server, pki.issue("server", {"localhost", "127.0.0.1"}));
  peer->authority_pem_ = pki.authority().certificate_pem;
  peer->authority_file_ = pki.authority().certificate;
  for (int attempt = 0; attempt < 3; ++attempt) {
    peer->port_ = free_tcp_port();
    peer->tls_port_ = free_tcp_port();
    peer->https_port_ = free_tcp_port();
    // Nothing is started on this port; queries below dead.vxpeer. are forwarded there to find no
    // server. Being claimed, it is not soon given to another peer of this process.
    const std::uint16_t dead_port = free_udp_port();
    std::string conf = "server:\n";
    for (auto port : {peer->port_, peer->tls_port_, peer->https_port_}) {
      conf += "  interface: 127.0.0.1@" + std::to_string(port) + "\n";
    }
    // unbound picks the protocol of an interface by its port number, so these lines must repeat
    // the numbers used above.
    conf += "  port: " + std::to_string(peer->port_) + "\n";
    conf += "  tls-port: " + std::to_string(peer->tls_port_) + "\n";
    conf += "  https-port: " + std::to_string(peer->https_port_) + "\n";
    conf += "  tls-service-key: \"" + server.key.string() + "\"\n";
    conf += "  tls-service-pem: \"" + server.certificate.string() + "\"\n";
    conf += "  http-endpoint: \"/dns-query\"\n";
    // The empty username keeps unbound from changing its user, which would clear the parent-death
    // signal. The empty chroot leaves the absolute paths in this file valid.
    conf += "  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  use-syslog: no\n  verbosity: 1\n";
    conf += "  directory: \"" + dir.string() + "\"\n  pidfile: \"" + (dir / "unbound.pid").string() + "\"\n";
    conf += "  logfile: \"" + (dir / "unbound.log").string() + "\"\n";
    conf += "  access-control: 127.0.0.0/8 allow\n  do-not-query-localhost: no\n  module-config: \"iterator\"\n";
    // A single retry and a low minimum timeout let the dead zone fail soon; without rotation,
    // answers keep the order of their records.
    conf += "  outbound-msg-retry: 1\n  infra-cache-min-rtt: 10\n  rrset-roundrobin: no\n";
    // `static` answers from the records below alone: a name of the zone without one does not
    // exist, and nothing is forwarded.
    conf += "  local-zone: \"" + options.local_zone + "\" static\n";
    // Each record is put between double quotes, so it must contain none itself.
    for (const auto& record : options.records) conf += "  local-data: \"" + record + "\"\n";
    conf += "  local-zone: \"refused.test.\" always_refuse\n";
    conf += "forward-zone:\n  name: \"dead.vxpeer.\"\n  forward-addr: 127.0.0.1@" + std::to_string(dead_port) + "\n";
    VX_TRY(write_text_file(dir / "unbound.conf", conf));
    VX_ASSIGN_OR_RETURN(auto child, start_peer_process(unbound, {"-d", "-c", (dir / "unbound.conf").string()}, dir));
    peer->process_.emplace(std::move(child));
    if (wait_for_child_listening(*peer->process_, {peer->port_, peer->tls_port_, peer->https_port_},
                                 kPeerStartLimit)) {
      return peer;
    }
    peer->process_.reset();
  }
  return make_error("peer_setup_failed", "unbound did not start");
}

UnboundPeer::~UnboundPeer() { process_.reset(); }

// Collects standard output only. The exit status is dropped, so a command that failed and one that
// printed nothing look alike.
std::string shell_output(const std::string& command_line) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// unshare moves only the calling thread, so a thread of its own does it and the rest of the
// process keeps its network. Threads and processes that `body` starts inherit the new namespace,
// where even loopback is down at first. On refusal `body` does not run and the reason is returned;
// `refused` is read only after the join, so it needs no lock.
std::string in_fresh_namespace(const std::function<void()>& body) {
  std::string refused;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    body();
  });
  join_within_limit(worker, "the thread in a fresh namespace");
  return refused;
}

// ---- scripted peers -----------------------------------------------------

void send_all(int fd, std::string_view text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // May take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has already
    // closed into an error, which ends the sending quietly, where SIGPIPE would end the whole test
    // program.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

namespace {

// Reads up to the blank line that ends an HTTP head; bytes of the body that arrived with it are
// included. A close, an error, 5 seconds of silence or 1 MiB end it too, and what came so far is
// returned, possibly nothing. A client that waits for the server to speak first therefore gets its
// script after those 5 seconds.
std::string read_head(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

}  // namespace

// A forked child serves the socket as user and group 65534 and reports through a pipe: one byte
// means it listens, an end without a byte that it gave up.
Result<std::unique_ptr<ForeignUserSocket>> ForeignUserSocket::start(const std::filesystem::path& path) {
  if (::geteuid() != 0) return make_error("needs_root", "serving a socket as another user needs root");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal length is refused as well, to leave room for the closing zero that the cleared
  // `address` supplies: a 108-byte field takes paths of up to 107.
  if (path.native().size() >= sizeof address.sun_path) return make_error("path_too_long", path.string());
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return make_error("pipe_failed", std::strerror(errno));
  // Taken before the fork, so the child can tell whether its parent had already died before the
  // signal was set.
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return make_error("fork_failed", std::strerror(errno));
  }
  if (child == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound while still root, so the folder need not be writable for the other user.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(1);
    // The identity a client sees is the one the socket had when it began listening.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 16) != 0) ::_exit(1);
    // Set after the change of user, which clears it: gone with the test, however it ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
    // Sent only after listen, so a client can connect as soon as the parent has the byte.
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end first; otherwise a child that exits would not end the
  // pipe, and this read would wait for its limit.
  const ssize_t got = read_within_limit(ready[0], &byte, 1, "the socket of another user to listen");
  ::close(ready[0]);
  // Takes over the child before the result is judged, so a failed start kills and reaps it too.
  std::unique_ptr<ForeignUserSocket> socket(new ForeignUserSocket(child));
  if (got != 1) return make_error("serve_failed", "the serving process could not listen on " + path.string());
  return socket;
}

// Waiting after the kill reaps the child, which would otherwise stay as a zombie until the test
// program ends. An interrupted wait is repeated.
ForeignUserSocket::~ForeignUserSocket() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The socket listens before the thread starts, so clients can connect as soon as the constructor
// returns. Without a listener the program is aborted.
ScriptedTcpPeer::ScriptedTcpPeer(Script script) : script_(std::move(script)) {
  listener_ = listen_loopback(SOCK_STREAM, 0);
  if (listener_ < 0) std::abort();
  port_ = bound_port(listener_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { run(); });
}

// Runs on the acceptor thread, which alone touches workers_ and the list of descriptors. It takes
// connections until the eventfd is readable, then shuts them all down and joins their workers.
void ScriptedTcpPeer::run() {
  std::vector<int> mine;
  for (;;) {
    // The eventfd stands beside the listener because the poll has no time limit: only a write to
    // it ends the wait when no client comes.
    pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listener, so connections still queued at the end are not taken.
    if (entries[1].revents) break;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    mine.push_back(fd);
    // Each connection has its own thread, so a script may hold its client for long without keeping
    // others waiting. Scripts can overlap, and state they share needs its own lock.
    workers_.emplace_back([this, fd] {
      const std::string head = read_head(fd);
      script_(fd, head);
      ::shutdown(fd, SHUT_RDWR);
    });
  }
  // Wake scripts that wait on their connection, then let them end.
  for (const int fd : mine) ::shutdown(fd, SHUT_RDWR);
  for (auto& worker : workers_) join_within_limit(worker, "the scripted TCP peer's connections");
  // Closed only after the workers are joined: a number freed earlier could be given to another
  // socket, which a late shutdown would then hit.
  for (const int fd : mine) ::close(fd);
}

ScriptedTcpPeer::~ScriptedTcpPeer() {
  // An eventfd takes an 8-byte integer, and a value above zero makes it readable.
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  // The acceptor still polls both descriptors until it ends, so they are closed only after this.
  join_within_limit(acceptor_, "the scripted TCP peer's acceptor");
  ::close(listener_);
  ::close(wake_);
}

ScriptedUdpPeer::ScriptedUdpPeer(Script script) : script_(std::move(script)) {
  socket_ = listen_loopback(SOCK_DGRAM, 0);
  if (socket_ < 0) std::abort();
  port_ = bound_port(socket_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// One thread answers the datagrams in turn, so the script never overlaps itself, and a slow one
// delays the answers behind it.
void ScriptedUdpPeer::run() {
  // No UDP datagram is longer than this, so none is cut off.
  std::vector<std::uint8_t> buffer(65535);
  for (;;) {
    pollfd entries[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (entries[1].revents) break;
    sockaddr_storage from{};
    // recvfrom takes the room and returns the length used, so it is set anew each round; the reply
    // needs that length.
    socklen_t size = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) continue;
    ++datagrams_;
    // A script that returns no reply leaves the client without an answer, as if the datagram had
    // been lost.
    if (auto reply = script_(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) {
      ::sendto(socket_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), size);
    }
  }
}

// The eventfd only ends the poll: a script that is running has to return by itself before the
// thread can be joined.
ScriptedUdpPeer::~ScriptedUdpPeer() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  join_within_limit(thread_, "the scripted UDP peer's thread");
  ::close(socket_);
  ::close(wake_);
}

}  // namespace vx::testing
