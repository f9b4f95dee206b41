#include "account/internal/payment_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "account/internal/payment_http.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace vx::account {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "payment_html_server";
constexpr std::string_view kThreadName = "payment-html-server";
constexpr int kListenBacklog = 16;

struct SharedState {
  std::atomic<std::int32_t> outcome{static_cast<std::int32_t>(PageOutcome::kWaiting)};
};

struct HtmlServerEntry {
  std::shared_ptr<SharedState> state;
  Clock::time_point created;
  std::string path;
};

struct HtmlServerRegistry {
  std::mutex mutex;
  std::map<std::uint16_t, HtmlServerEntry> entries;
  PageServerTiming timing;
};

// Kept until the process ends, past static destruction: queued starts and
// detached servers may still run then.
HtmlServerRegistry& html_server_registry() {
  static HtmlServerRegistry* instance = new HtmlServerRegistry;
  return *instance;
}

std::atomic<std::size_t> g_active{0};

// One slot of the active server count, given back exactly once.
class ActiveSlot {
 public:
  static std::optional<ActiveSlot> take() {
    std::size_t active = g_active.load();
    do {
      if (active >= kActivePageServerLimit) return std::nullopt;
    } while (!g_active.compare_exchange_weak(active, active + 1));
    return ActiveSlot();
  }
  ActiveSlot(ActiveSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ActiveSlot& operator=(ActiveSlot&&) = delete;
  ~ActiveSlot() {
    if (held_) g_active.fetch_sub(1);
  }

 private:
  ActiveSlot() = default;
  bool held_ = true;
};

// The caller holds the registry's lock.
void payment_prune_html_servers(HtmlServerRegistry& r, Clock::time_point now) {
  std::erase_if(r.entries, [&](const auto& item) {
    const auto age = now > item.second.created ? now - item.second.created : Clock::duration::zero();
    return age > kPageOutcomeRetention;
  });
}

// Everything the server's thread owns; dropping it closes the listener and
// gives the slot back.
struct ServerThreadState {
  std::string html;
  UniqueFd listener;
  std::shared_ptr<SharedState> shared;
  ActiveSlot slot;
  PageSite site;
  PageServerTiming timing;
};

void move_outcome(SharedState& shared, PageOutcome from, PageOutcome to) {
  auto expected = static_cast<std::int32_t>(from);
  shared.outcome.compare_exchange_strong(expected, static_cast<std::int32_t>(to));
}

// One server: accepts on its listener until its time runs out.
class PageServer {
 public:
  explicit PageServer(ServerThreadState state)
      : state_(std::move(state)), acceptor_(io_), lifetime_(io_), accept_pause_(io_) {}

  void run() {
    boost::system::error_code error;
    acceptor_.assign(tcp::v4(), state_.listener.get(), error);
    if (error) return;
    (void)state_.listener.release();  // the acceptor owns it now
    lifetime_.expires_after(state_.timing.lifetime);
    lifetime_.async_wait([this](boost::system::error_code e) {
      if (e) return;
      auto outcome = state_.shared->outcome.load();
      while (outcome != static_cast<std::int32_t>(PageOutcome::kServed) &&
             !state_.shared->outcome.compare_exchange_weak(outcome, static_cast<std::int32_t>(PageOutcome::kExpired))) {
      }
      io_.stop();
    });
    accept();
    io_.run();
  }

 private:
  struct Connection {
    explicit Connection(tcp::socket s, const PageSite& site, asio::io_context& io)
        : socket(std::move(s)), deadline(io), reader(site) {}
    tcp::socket socket;
    asio::steady_timer deadline;
    PageRequestReader reader;
    std::array<char, 4096> buffer{};
    std::string response;
    bool answering = false;
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors or memory: try again shortly rather than spin.
        accept_pause_.expires_after(std::chrono::milliseconds(50));
        accept_pause_.async_wait([this](boost::system::error_code e) {
          if (!e) accept();
        });
        return;
      }
      if (open_ >= kPageConnectionLimit) {
        socket.close();
      } else {
        start(std::make_shared<Connection>(std::move(socket), state_.site, io_));
      }
      accept();
    });
  }

  void start(const ConnectionPtr& connection) {
    ++open_;
    connection->deadline.expires_after(state_.timing.read_deadline);
    connection->deadline.async_wait([this, connection](boost::system::error_code error) {
      if (error) return;
      if (connection->answering) {
        connection->socket.close();  // the answer was not taken in time
      } else {
        answer(connection, PageVerdict::kRequestTimeout);
      }
    });
    read(connection);
  }

  void read(const ConnectionPtr& connection) {
    connection->socket.async_read_some(
        asio::buffer(connection->buffer), [this, connection](boost::system::error_code error, std::size_t size) {
          if (connection->answering) return;
          if (error) {
            if (error == asio::error::eof && connection->reader.started()) {
              answer(connection, connection->reader.end_of_input());
            } else {
              finish(connection);
            }
            return;
          }
          const PageVerdict verdict = connection->reader.feed(std::string_view(connection->buffer.data(), size));
          if (connection->reader.page_named()) {
            move_outcome(*state_.shared, PageOutcome::kWaiting, PageOutcome::kConnected);
          }
          if (verdict == PageVerdict::kNeedMore) return read(connection);
          answer(connection, verdict);
        });
  }

  void answer(const ConnectionPtr& connection, PageVerdict verdict) {
    connection->answering = true;
    connection->response = page_response(verdict, state_.html);
    connection->deadline.expires_after(state_.timing.write_deadline);
    connection->deadline.async_wait([connection](boost::system::error_code error) {
      if (!error) connection->socket.close();
    });
    asio::async_write(connection->socket, asio::buffer(connection->response),
                      [this, connection, verdict](boost::system::error_code error, std::size_t) {
                        if (!error && verdict == PageVerdict::kPage) served();
                        finish(connection);
                      });
  }

  void finish(const ConnectionPtr& connection) {
    if (!connection->socket.is_open()) {
      connection->deadline.cancel();
      --open_;
      return;
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection->socket.close(ignored);
    connection->deadline.cancel();
    --open_;
  }

  void served() {
    const auto before = state_.shared->outcome.exchange(static_cast<std::int32_t>(PageOutcome::kServed));
    if (before == static_cast<std::int32_t>(PageOutcome::kServed)) return;
    // Reloads still find the page for a while; then the server ends.
    lifetime_.expires_after(state_.timing.served_grace);
    lifetime_.async_wait([this](boost::system::error_code e) {
      if (!e) io_.stop();
    });
  }

  ServerThreadState state_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer lifetime_;
  asio::steady_timer accept_pause_;
  std::size_t open_ = 0;
};

void serve(ServerThreadState state) {
  // Linux keeps 15 bytes of a thread's name: the name is cut on purpose, and
  // a refused name does not stop the server.
  const std::string name(kThreadName.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), name.c_str());
  try {
    PageServer server(std::move(state));
    server.run();
  } catch (const std::exception& e) {
    log::error(kLogTarget, "payment page server failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, "payment page server failed");
  }
}

// Cut to at most 255 bytes at a character boundary.
std::string fitted(std::string message) {
  if (message.size() <= 255) return message;
  std::size_t end = 255;
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  message.resize(end);
  return message;
}

PageStart failure(std::int32_t code, std::string message) { return PageStart{code, 0, fitted(std::move(message))}; }

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

void set_page_server_timing(const PageServerTiming& timing) {
  std::lock_guard lock(html_server_registry().mutex);
  html_server_registry().timing = timing;
}

PageServerTiming page_server_timing() {
  std::lock_guard lock(html_server_registry().mutex);
  return html_server_registry().timing;
}

PageStart start_page_server(const char* html) {
  if (html == nullptr) return failure(-2, "html_content is missing");
  const std::string_view text(html);
  if (!is_valid_utf8(text)) return failure(-3, "html_content is not valid UTF-8");
  auto slot = ActiveSlot::take();
  if (!slot) return failure(-4, "Too many active html servers, please retry");

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* candidates = nullptr;
  if (::getaddrinfo("127.0.0.1", "0", &hints, &candidates) != 0 || candidates == nullptr) {
    return failure(-5, "no loopback bind candidates configured");
  }
  UniqueFd listener;
  int bind_error = 0;
  for (addrinfo* candidate = candidates; candidate != nullptr && !listener; candidate = candidate->ai_next) {
    UniqueFd fd(::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, candidate->ai_protocol));
    if (!fd || ::bind(fd.get(), candidate->ai_addr, candidate->ai_addrlen) != 0 ||
        ::listen(fd.get(), kListenBacklog) != 0) {
      bind_error = errno;
      continue;
    }
    listener = std::move(fd);
  }
  ::freeaddrinfo(candidates);
  if (!listener) return failure(-6, "Failed to bind loopback listener: " + system_text(bind_error));
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return failure(-7, "Failed to configure listener: " + system_text(errno));
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return failure(-8, "Failed to get port: " + system_text(errno));
  }
  const std::uint16_t port = ntohs(local.sin_port);
  auto token = random_bytes(16);
  if (!token.ok()) return failure(-9, "Failed to make the page path: " + token.error().message);

  auto shared = std::make_shared<SharedState>();
  ServerThreadState state{std::string(text), std::move(listener), shared, std::move(*slot),
                          PageSite{port, "/" + hex_encode(*token)}, {}};
  {
    HtmlServerRegistry& r = html_server_registry();
    std::lock_guard lock(r.mutex);
    payment_prune_html_servers(r, Clock::now());
    r.entries.insert_or_assign(port, HtmlServerEntry{shared, Clock::now(), state.site.path});
    state.timing = r.timing;
  }
  try {
    std::thread(serve, std::move(state)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(html_server_registry().mutex);
    html_server_registry().entries.erase(port);
    return failure(-9, std::string("Failed to start payment-html-server thread: ") + e.what());
  }
  return PageStart{0, port, {}};
}

const char* page_start_code_text(std::int32_t code) {
  switch (code) {
    case 0: return "payment server started without a port";
    case -1: return "payment server result record is missing";
    case -2: return "payment page HTML is missing";
    case -3: return "payment page HTML is not valid UTF-8";
    case -4: return "too many active payment servers";
    case -5: return "no loopback address to bind";
    case -6: return "loopback listener could not be bound";
    case -7: return "loopback listener could not be configured";
    case -8: return "loopback listener port could not be read";
    case -9: return "payment server thread could not be started";
    default: return "unknown payment server error";
  }
}

std::int32_t page_server_outcome(std::int32_t port) {
  HtmlServerRegistry& r = html_server_registry();
  std::lock_guard lock(r.mutex);
  payment_prune_html_servers(r, Clock::now());
  if (port < 0 || port > 65535) return kNoPageServer;
  const auto found = r.entries.find(static_cast<std::uint16_t>(port));
  return found == r.entries.end() ? kNoPageServer : found->second.state->outcome.load();
}

std::optional<std::string> page_server_path(std::int32_t port) {
  HtmlServerRegistry& r = html_server_registry();
  std::lock_guard lock(r.mutex);
  if (port < 0 || port > 65535) return std::nullopt;
  const auto found = r.entries.find(static_cast<std::uint16_t>(port));
  if (found == r.entries.end()) return std::nullopt;
  return found->second.path;
}

std::size_t active_page_servers() { return g_active.load(); }

void payment_prune_html_servers(Clock::time_point now) {
  std::lock_guard lock(html_server_registry().mutex);
  payment_prune_html_servers(html_server_registry(), now);
}

std::optional<Clock::time_point> page_server_created_at(std::int32_t port) {
  std::lock_guard lock(html_server_registry().mutex);
  if (port < 0 || port > 65535) return std::nullopt;
  const auto found = html_server_registry().entries.find(static_cast<std::uint16_t>(port));
  if (found == html_server_registry().entries.end()) return std::nullopt;
  return found->second.created;
}

}  // namespace vx::account
