#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/decimal_text.h"
#include "common/log.h"
#include "common/utf8.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace vx::platform {

namespace {

constexpr std::string_view kLogTarget = "single_instance";
constexpr std::string_view kWaitPrefix = "--wait-for-process-exit=";
constexpr int kForwardAttempts = 50;
constexpr auto kForwardRetryPause = std::chrono::milliseconds(40);
constexpr auto kForwardReplyTimeout = std::chrono::milliseconds(5000);

bool read_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, out, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_exact(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::uint32_t read_le32(const char* bytes) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
}

void append_le32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto& text = path.native();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::string_view strip_surrounding_quotes(std::string_view argument) {
  if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"') {
    return argument.substr(1, argument.size() - 2);
  }
  return argument;
}

bool check_launch_url_scheme(std::string_view argument) {
  auto text = strip_surrounding_quotes(argument);
  if (text.size() < 3) return false;
  auto separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return false;
  auto scheme = text.substr(0, separator);
  for (char c : scheme) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
    if (!allowed) return false;
  }
  // Schemes are case-insensitive: "HTTP://..." is a web address too.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::string_view web : {"http", "https", "file", "ws", "wss"}) {
    if (std::equal(scheme.begin(), scheme.end(), web.begin(), web.end(),
                   [&](char a, char b) { return lower(a) == b; })) {
      return false;
    }
  }
  char first = scheme.front();
  return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

std::string pick_launch_url(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    auto unquoted = strip_surrounding_quotes(argument);
    if (check_launch_url_scheme(unquoted)) return std::string(unquoted);
  }
  return {};
}

std::optional<pid_t> wait_argument(const std::vector<std::string>& arguments, pid_t self) {
  for (const auto& argument : arguments) {
    if (argument.size() < kWaitPrefix.size() || argument.compare(0, kWaitPrefix.size(), kWaitPrefix) != 0) continue;
    std::string_view digits = std::string_view(argument).substr(kWaitPrefix.size());
    const auto value = parse_decimal<std::uint64_t>(digits);
    if (!value || *value == 0 || *value == static_cast<std::uint64_t>(self) || *value > 0x7fffffff) return std::nullopt;
    return static_cast<pid_t>(*value);
  }
  return std::nullopt;
}

std::string instance_key_from_executable() {
  auto path = program_path();
  if (!path.ok() || path->filename().empty()) return "App";
  auto name = path->filename().string();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name.empty() ? "App" : name;
}

std::string encode_hand_over(std::string_view url_utf8) {
  auto units = utf8_to_utf16_lenient(url_utf8);
  units.push_back(u'\0');
  std::string frame;
  append_le32(frame, kHandOverMarker);
  append_le32(frame, static_cast<std::uint32_t>(units.size() * 2));
  for (char16_t unit : units) {
    frame.push_back(static_cast<char>(unit & 0xff));
    frame.push_back(static_cast<char>(unit >> 8));
  }
  return frame;
}

std::optional<std::string> decode_hand_over_payload(std::uint32_t marker, std::string_view payload) {
  if (marker != kHandOverMarker || payload.size() < 2 || payload.size() % 2 != 0 || payload.size() > kHandOverLimit) {
    return std::nullopt;
  }
  std::u16string units;
  units.reserve(payload.size() / 2);
  for (std::size_t i = 0; i < payload.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(payload[i]) |
                                          static_cast<unsigned char>(payload[i + 1]) << 8));
  }
  if (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8_lenient(units);
}

// ---- LaunchUrlRuntime ----

Result<LaunchUrlRuntime::Claim, GateFailure> LaunchUrlRuntime::become_primary(const std::string& key,
                                                                             const std::vector<std::string>& arguments) {
  auto candidate = pick_launch_url(arguments);
  auto claimed = host_->claim_primary(key);
  if (!claimed.ok()) return std::move(claimed).error();
  if (claimed.value()) {
    {
      std::lock_guard lock(mutex_);
      launch_url_ = candidate;
    }
    host_->start_listening(key, [this](std::string url) { on_url_received(url); });
    return Claim::kPrimary;
  }
  (void)host_->forward_url(key, candidate);
  return Claim::kSecondary;
}

std::string LaunchUrlRuntime::launch_url() const {
  std::lock_guard lock(mutex_);
  return launch_url_;
}

void LaunchUrlRuntime::on_url_received(const std::string& url) {
  host_->activate();
  if (url.empty()) return;
  // Any process of this user can reach the socket: hold forwarded texts to
  // the same rule as our own command line.
  if (!check_launch_url_scheme(url)) {
    log::warn(kLogTarget, "forwarded text is not a launch URL; dropped");
    return;
  }
  std::unique_lock lock(mutex_);
  if (listener_) {
    auto id = listener_id_;
    auto listener = listener_;
    lock.unlock();
    deliver(url, id, std::move(listener));
  } else {
    pending_.push_back(url);
  }
}

void LaunchUrlRuntime::deliver(const std::string& url, std::uint64_t id, Listener listener) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (listener && listener(url)) return;
    std::lock_guard lock(mutex_);
    if (listener_id_ == 0 || listener_id_ == id || attempt == 7) {
      pending_.push_back(url);
      return;
    }
    id = listener_id_;
    listener = listener_;
  }
}

std::uint64_t LaunchUrlRuntime::set_listener(Listener listener) {
  std::vector<std::string> taken;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_listener_id_++;
    listener_id_ = id;
    listener_ = listener;
    taken.swap(pending_);
  }
  for (const auto& url : taken) deliver(url, id, listener);
  return id;
}

void LaunchUrlRuntime::clear_listener(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (listener_id_ == id) {
    listener_id_ = 0;
    listener_ = nullptr;
  }
}

// ---- SocketInstanceHost ----

SocketInstanceHost::SocketInstanceHost(std::filesystem::path runtime_folder, std::function<void()> activate)
    : folder_(std::move(runtime_folder)), activate_(std::move(activate)) {}

SocketInstanceHost::~SocketInstanceHost() {
  if (server_.joinable()) {
    char stop = 1;
    (void)!::write(stop_pipe_[1], &stop, 1);
    server_.join();
  }
  for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1], lock_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

Result<bool, GateFailure> SocketInstanceHost::claim_primary(const std::string& key) {
  auto failure = [](std::string what, int code) {
    return GateFailure{std::move(what) + ": " + std::strerror(code), code};
  };
  auto lock_path = folder_ / ("AppOpen." + key + ".lock");
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return failure("cannot open " + lock_path.string(), errno);
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (code == EWOULDBLOCK) return false;  // a running primary holds it
    return failure("cannot lock " + lock_path.string(), code);
  }
  // The lock is ours, so a socket file left there belongs to a dead primary.
  auto socket_path = folder_ / ("AppOpen.Msg." + key);
  auto address = socket_address(socket_path);
  if (!address) return failure("cannot listen on " + socket_path.string(), ENAMETOOLONG);
  ::unlink(socket_path.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return failure("cannot listen on " + socket_path.string(), errno);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    const int code = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return failure("cannot listen on " + socket_path.string(), code);
  }
  ::chmod(socket_path.c_str(), 0600);
  return true;
}

bool SocketInstanceHost::forward_url(const std::string& key, const std::string& url) {
  auto address = socket_address(folder_ / ("AppOpen.Msg." + key));
  if (!address) return false;
  for (int attempt = 0; attempt < kForwardAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(kForwardRetryPause);
      continue;
    }
    timeval timeout{static_cast<time_t>(kForwardReplyTimeout.count() / 1000), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    char reply = 0;
    bool accepted = write_exact(fd, encode_hand_over(url)) && read_exact(fd, &reply, 1) && reply == 1;
    ::close(fd);
    return accepted;
  }
  return false;
}

void SocketInstanceHost::start_listening(const std::string&, std::function<void(std::string)> on_url) {
  {
    std::lock_guard lock(mutex_);
    on_url_ = std::move(on_url);
  }
  if (server_.joinable() || listen_fd_ < 0) return;
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  server_ = std::thread([this] { serve(); });
}

void SocketInstanceHost::activate() {
  std::function<void()> activate;
  {
    std::lock_guard lock(mutex_);
    activate = activate_;
  }
  if (activate) activate();
}

void SocketInstanceHost::set_activate(std::function<void()> activate) {
  std::lock_guard lock(mutex_);
  activate_ = std::move(activate);
}

void SocketInstanceHost::serve() {
  for (;;) {
    pollfd watch[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = ::poll(watch, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (watch[1].revents & POLLIN) != 0) return;
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    timeval timeout{5, 0};  // a stalled peer must not hold the primary
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    char reply = serve_one(connection) ? 1 : 0;
    (void)write_exact(connection, std::string_view(&reply, 1));
    ::close(connection);
  }
}

bool SocketInstanceHost::serve_one(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
    log::warn(kLogTarget, "refused a hand-over from another user");
    return false;
  }
  char header[8];
  if (!read_exact(connection, header, sizeof header)) return false;
  auto marker = read_le32(header);
  auto count = read_le32(header + 4);
  if (marker != kHandOverMarker) return false;
  if (count > kHandOverLimit) {
    log::warn(kLogTarget, "refused a hand-over longer than the limit",
              {{"bytes", std::to_string(count)}, {"limit", std::to_string(kHandOverLimit)}});
    return false;
  }
  std::string payload(count, '\0');
  if (!read_exact(connection, payload.data(), payload.size())) return false;
  auto url = decode_hand_over_payload(marker, payload);
  if (!url) return false;
  std::function<void(std::string)> on_url;
  {
    std::lock_guard lock(mutex_);
    on_url = on_url_;
  }
  if (on_url) {
    on_url(std::move(*url));
  } else {
    activate();
  }
  return true;
}

Result<bool, GateFailure> run_single_instance_gate(LaunchUrlRuntime& runtime, const std::vector<std::string>& arguments) {
  if (auto previous = wait_argument(arguments, ::getpid())) {
    (void)wait_for_process_exit(*previous, std::chrono::seconds(30));
  }
  auto claim = runtime.become_primary(instance_key_from_executable(), arguments);
  if (!claim.ok()) return std::move(claim).error();
  return claim.value() == LaunchUrlRuntime::Claim::kPrimary;
}

}  // namespace vx::platform
