/*
 * Runs HTTP exchanges on libcurl in two modes: direct egress requests, whose sockets are tied to
 * the held route's interface, and an ordinary client's requests with that client's settings. Both
 * modes fill an ExchangeInput and an Exchange and enter run_exchange, which checks the input and
 * follows redirects itself, with one run_hop for each URL. run_hop leases a handle pair from a
 * pool, sets its options afresh and lets perform drive it; the curl callbacks share state with it
 * through the Exchange. Direct requests share one process-wide pool, while each ordinary client
 * has its own.
 */
#include "net/egress/http.h"

#include "common/saturating_time.h"
#include "net/egress/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "common/atomic_file.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/internal/connect_helpers.h"
#include "net/egress/internal/run_on_thread.h"
#include "net/egress/io_error.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"

namespace vx::egress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdleHandles = 16;
// The longest wait between two looks at the caller's cancel and abandon checks.
constexpr std::chrono::milliseconds kPollInterval{25};

// ---- handles ------------------------------------------------------------

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ListPtr = std::unique_ptr<curl_slist, ListFree>;

void global_init() {
  static const CURLcode status = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)status;
}

// Idle handles keep their connections alive between requests: each easy
// handle runs in a multi handle of its own, whose connection cache stays with
// the pair. A pair belongs to one route (connections tied to an old interface
// are never reused) and to one version preference (a request for HTTP/2 only
// must not land on a kept HTTP/1.1 connection).
struct PoolKey {
  std::optional<DirectEgressRoute> route;
  std::uint8_t http_version = 0;
  bool operator==(const PoolKey&) const = default;
};

// Owns nothing by itself: whoever holds a pair must give it back to a pool or pass it to cleanup.
// Null pointers stand for no pair.
struct HandlePair {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

// Takes half-built pairs too, as each pointer is tested. The easy handle must be out of the multi
// handle by now; perform removes it before it returns.
void cleanup(HandlePair pair) {
  if (pair.multi) curl_multi_cleanup(pair.multi);
  if (pair.easy) curl_easy_cleanup(pair.easy);
}

class HandlePool {
 public:
  HandlePool() = default;
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;
  ~HandlePool() {
    for (auto& entry : idle_) cleanup(entry.second);
  }
  // Matches route and version together and removes the pair from the list, so no second lease can
  // get it. An empty pair tells EasyLease to make a new one.
  HandlePair take(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->first == key) {
        HandlePair pair = it->second;
        idle_.erase(it);
        return pair;
      }
    }
    return {};
  }
  // Takes ownership of a pair coming back. Pairs whose route differs from the returning one are
  // dropped first, then the oldest if the list is still full: with 16 idle pairs of the same
  // route, the front goes and the count stays at 16.
  void give(const PoolKey& key, HandlePair pair) {
    std::vector<HandlePair> stale;
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->first.route != key.route) {
          stale.push_back(it->second);
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
      if (idle_.size() >= kIdleHandles) {
        stale.push_back(idle_.front().second);
        idle_.erase(idle_.begin());
      }
      idle_.emplace_back(key, pair);
    }
    // Closing a pair ends its kept connections, which can take network work, so it happens after
    // the lock is released.
    for (HandlePair old : stale) cleanup(old);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<PoolKey, HandlePair>> idle_;
};

HandlePool& handle_pool() {
  static auto* pool = new HandlePool();  // outlives every thread that may return a handle
  return *pool;
}

// Holds one pair for the length of a hop. The destructor sends it back to the pool when both
// handles exist and nothing called spoil, and closes it otherwise. The pool must outlive the
// lease.
class EasyLease {
 public:
  EasyLease(HandlePool& pool, PoolKey key) : pool_(pool), key_(std::move(key)) {
    pair_ = pool_.take(key_);
    if (pair_.easy) {
      // A reset clears the last request's options, among them pointers into an Exchange that is
      // gone, but keeps the connections, which live in the multi handle.
      curl_easy_reset(pair_.easy);
    } else {
      pair_.easy = curl_easy_init();
      pair_.multi = curl_multi_init();
    }
  }
  ~EasyLease() {
    if (reusable_ && pair_.easy && pair_.multi) {
      pool_.give(key_, pair_);
    } else {
      cleanup(pair_);
    }
  }
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
  CURL* get() const { return pair_.multi ? pair_.easy : nullptr; }
  CURLM* multi() const { return pair_.multi; }
  void spoil() { reusable_ = false; }

 private:
  HandlePool& pool_;
  PoolKey key_;
  HandlePair pair_;
  bool reusable_ = true;
};

// ---- text helpers -------------------------------------------------------

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A CR or LF would start a new header line in the request, and a NUL would cut the C string given
// to curl. Other bytes pass, and so does an empty value.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// A text of blanks alone gives an empty string; on_header relies on this to recognise the line
// that closes a head.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Copies the text and frees curl's own. A missing part and a failed call both give an empty
// string, which parse_url treats as no host or an unsupported scheme.
std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

std::string address_text(const IpAddress& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- URL checks ---------------------------------------------------------

Result<UrlPtr> parse_url(const std::string& text, CURLU* base) {
  // With a base, the text is resolved against a copy: "/next" on a page at "/a/b" gives "/next" on
  // the same host, and the base is unchanged. CURLU_NON_SUPPORT_SCHEME lets unfamiliar schemes
  // through the parser, so that the check below answers them with its own message.
  UrlPtr url(base ? curl_url_dup(base) : curl_url());
  if (!url) return io_error(IoErrorKind::other, "out of memory");
  // The parser refuses control characters; a NUL, which it would take for
  // the end of the text, is refused as it refuses the others.
  const CURLUcode status = text.find('\0') != std::string::npos
                               ? CURLUE_MALFORMED_INPUT
                               : curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (status == CURLUE_NO_HOST) return io_error(IoErrorKind::invalid_input, "url has no host");
  if (status != CURLUE_OK) {
    return io_error(IoErrorKind::invalid_input, std::string("invalid URL: ") + curl_url_strerror(status));
  }
  const std::string scheme = lower(url_part(url.get(), CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return io_error(IoErrorKind::invalid_input, "unsupported HTTP URL scheme");
  }
  if (url_part(url.get(), CURLUPART_HOST).empty()) return io_error(IoErrorKind::invalid_input, "url has no host");
  return url;
}

// ---- one exchange -------------------------------------------------------

struct Hop {
  std::string url_text;
  std::string scheme;
  std::string host;  // as in the URL (IPv6 in brackets)
  std::uint16_t port;
};

// What one exchange sends, in either mode: the direct egress client's
// request, or an ordinary client's request with that client's settings.
struct ExchangeInput {
  // Texts and pointers here are borrowed: run_direct_exchange and HttpClient::send keep their
  // targets alive until run_exchange returns.
  std::string_view method;
  std::string_view url;
  const HttpHeaders* headers = nullptr;
  const std::vector<std::uint8_t>* body = nullptr;
  std::chrono::nanoseconds timeout{0};
  std::uint8_t http_version = 0;
  // Exactly one of `direct` and `ordinary` is set. Code below tests one and then uses the other
  // without a test, so an input with neither would dereference null.
  const DirectHttpRequest* direct = nullptr;   // direct mode
  const HttpClientConfig* ordinary = nullptr;  // ordinary mode
  X509_STORE* trust_store = nullptr;              // ordinary mode, verifying
  HandlePool* pool = nullptr;
  const std::function<void(const DirectHttpResponseHead&)>* on_head = nullptr;
};

// The state of one exchange, given to the curl callbacks as their user pointer. They run inside
// perform on the same thread, so the fields need no lock; `cancelled` is atomic because it may be
// set from another thread. Both callers initialise the first six members by position, so their
// order matters.
struct Exchange {
  const ExchangeInput& input;
  const BodySink& sink;
  const DirectHttpOptions& options;
  const std::atomic<bool>* cancelled;
  Clock::time_point deadline;
  std::optional<DirectEgressRoute> route;
  std::string pins;  // "sha256//a;sha256//b"

  // per hop, besides the head and body state below
  std::string hop_url;
  long current_status = 0;
  bool head_complete = false;   // the blank line after the current response's head
  bool head_delivered = false;  // the final head went to the caller
  std::optional<std::string> failure_cause;

  // per hop
  HttpHeaders response_headers;
  bool discard_body = false;
  bool body_decided = false;
  CURL* handle = nullptr;
  // Runs down over the whole exchange: run_exchange lowers it, and run_hop leaves it alone when it
  // clears the fields around it.
  std::uint64_t redirects_left = 0;
  std::uint64_t received = 0;
  std::uint64_t announced = 0;
  bool first_chunk_seen = false;
  // A curl callback can answer with no more than a code, so the real errors of the sink and the
  // socket wait here for run_hop.
  std::optional<Error> sink_error;
  std::optional<Error> socket_error;
  bool h2_refused = false;
  bool abandoned = false;  // the caller's abandon check ended the exchange
  Clock::time_point hop_started;
  std::uint32_t candidate_index = 0;

  // The event is a copy, so the route fields can be stamped on here and the places that report a
  // stage need not fill them in.
  void emit(EgressEvent event) const {
    if (!options.observer) return;
    if (route) {
      event.interface_index = route->interface_index;
      event.route_generation = route->generation;
      event.resolver_port = route->resolver_port;
    }
    options.observer(event);
  }
};

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status of a status line ("HTTP/1.1 200 OK", "HTTP/2 200"), 0 when none.
long status_of_line(std::string_view line) {
  // In "HTTP/2 200" the space is at 6 and the line is 10 long, just the 6 + 4 that three digits
  // need. Anything shorter, or a non-digit among the three, gives 0.
  const auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// An ordinary client answers by its setting alone, even with no redirects left, so that
// run_exchange can report too many of them. A direct request with none left stops following, and
// the redirect response itself becomes the result.
bool follows(const Exchange& ex) {
  return ex.input.ordinary ? ex.input.ordinary->follow_redirects : ex.redirects_left > 0;
}

// curl calls this once per header line, the closing blank line included. A status line starts the
// collection over, fields are added to it, and the blank line decides what happens to the body. It
// must return the full length, as curl takes any other number for a failure and ends the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (an interim 1xx, or the next response).
    ex.response_headers.clear();
    ex.current_status = status_of_line(line);
    ex.head_complete = false;
    return length;
  }
  if (ex.head_complete) return length;  // trailers
  const std::string text = trim(line);
  if (text.empty()) {
    // An interim head such as 100 leaves head_complete unset, so the status line that follows
    // starts the real head.
    if (ex.current_status >= 100 && ex.current_status < 200) return length;
    ex.head_complete = true;
    // Only a response that ends the exchange is the caller's: a redirect
    // that is followed (or that exceeds an ordinary client's limit) is not.
    ex.body_decided = true;
    // A redirect needs a Location as well as the status: a 302 without one is a final response and
    // its body goes to the sink.
    ex.discard_body = is_redirect(ex.current_status) && header_value(ex.response_headers, "location").has_value() &&
                      follows(ex);
    if (!ex.discard_body && ex.input.on_head && *ex.input.on_head) {
      DirectHttpResponseHead head;
      head.status = static_cast<std::uint16_t>(ex.current_status);
      head.final_url = ex.hop_url;
      head.headers = ex.response_headers;
      ex.head_delivered = true;
      (*ex.input.on_head)(head);
    }
    return length;
  }
  const auto colon = text.find(':');
  if (colon == std::string::npos) return length;
  ex.response_headers.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
  return length;
}

// A return of the full length means the chunk was taken. CURL_WRITEFUNC_ERROR ends the transfer,
// and run_hop then returns sink_error in place of curl's own error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!ex.body_decided) {
    // A head without its blank line seen (cannot happen with curl): decide now.
    ex.body_decided = true;
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    ex.discard_body = is_redirect(status) && header_value(ex.response_headers, "location").has_value() && follows(ex);
  }
  if (ex.discard_body) return length;
  if (!ex.first_chunk_seen) {
    ex.first_chunk_seen = true;
    EgressEvent event;
    event.stage = EgressStage::first_body_chunk;
    event.result = EgressStageResult::succeeded;
    event.received_bytes = length;
    event.duration_ms = ms_since(ex.hop_started);
    ex.emit(event);
  }
  if (ex.sink) {
    auto status = ex.sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), length));
    if (!status.ok()) {
      ex.sink_error = std::move(status).error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  ex.received += length;
  if (ex.options.progress) {
    curl_off_t total = -1;
    if (curl_easy_getinfo(ex.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total > 0) {
      ex.announced = static_cast<std::uint64_t>(total);
    }
    ex.options.progress(ex.received, ex.announced);
  }
  return length;
}

// A non-zero answer makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK. That code does not
// say why, so run_hop looks at the clock and the flag again to choose the error.
int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (total > 0) ex.announced = static_cast<std::uint64_t>(total);
  if (ex.cancelled && ex.cancelled->load()) return 1;
  if (Clock::now() >= ex.deadline) return 1;
  return 0;
}

// curl calls this for each address it tries. CURL_SOCKET_BAD gives up that address and curl goes
// on to the next, so one refused candidate need not end the hop; socket_error keeps the latest
// reason in case none connects.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  boost::asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address->addr, std::min<std::size_t>(address->addrlen, sizeof(sockaddr_in6)));
  EgressEvent event;
  event.stage = EgressStage::tcp_connect;
  event.result = EgressStageResult::begun;
  event.candidate = endpoint.address();
  event.candidate_index = ex.candidate_index++;
  ex.emit(event);
  if (is_fake_ip_destination(endpoint.address())) {
    ex.socket_error = io_error(IoErrorKind::permission_denied, "refusing fake-ip destination");
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    ex.socket_error = os_io_error(errno);
    return CURL_SOCKET_BAD;
  }
  if (ex.route) {
    // The binding must come before curl connects, as the connect picks the path. On failure the
    // descriptor is still ours and is closed here; once returned, it is curl's to close.
    auto bound = bind_socket_to_interface(fd, ex.route->interface_index);
    if (!bound.ok()) {
      ::close(fd);
      ex.socket_error = std::move(bound).error();
      return CURL_SOCKET_BAD;
    }
  }
  return fd;
}

struct PrereqContext {
  Exchange* exchange;
  CURL* handle;
};

// Runs when the connection is ready but the request has not been sent, so an abort here leaves it
// unsent. It is needed because the HTTP/2 setting over TLS still lets the server pick HTTP/1.1.
int on_prereq_h2(void* user, char*, char*, int, int) {
  auto& context = *static_cast<PrereqContext*>(user);
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(context.handle, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
      info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
    if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) return CURL_PREREQFUNC_OK;
  }
  // Also reached when the TLS session cannot be read: without proof of h2 the request is not sent.
  context.exchange->h2_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

// The system's errno gives the kind for connect, send and receive failures; without one, a refused
// connection or a reset is assumed.
IoErrorKind kind_of_curl(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return IoErrorKind::unsupported;
    case CURLE_URL_MALFORMAT: return IoErrorKind::invalid_input;
    case CURLE_COULDNT_RESOLVE_HOST: return IoErrorKind::not_found;
    case CURLE_COULDNT_CONNECT:
      return os_errno ? io_error_kind_from_errno(static_cast<int>(os_errno)) : IoErrorKind::connection_refused;
    case CURLE_OPERATION_TIMEDOUT: return IoErrorKind::timed_out;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return IoErrorKind::invalid_data;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return IoErrorKind::unexpected_eof;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return os_errno ? io_error_kind_from_errno(static_cast<int>(os_errno)) : IoErrorKind::connection_reset;
    default: return IoErrorKind::other;
  }
}

// Some codes name their stage. For the rest the timers tell how far the transfer came, since a
// timer at 0 marks a point not reached. A time-out over TLS with connect at 20000 and appconnect
// at 0, for example, fell in the handshake.
EgressStage failed_stage(CURL* handle, CURLcode code, bool tls) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return EgressStage::dns_lookup;
    case CURLE_COULDNT_CONNECT: return EgressStage::tcp_connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return EgressStage::tls_handshake;
    default: break;
  }
  curl_off_t connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
  if (connect == 0) return EgressStage::tcp_connect;
  if (tls && appconnect == 0) return EgressStage::tls_handshake;
  if (pretransfer == 0) return EgressStage::http_send;
  if (starttransfer == 0) return EgressStage::response_headers;
  return EgressStage::response_body;
}

// Sends the success events together once the transfer has ended, so they reach the observer after
// first_body_chunk. curl's timers count from the start of the transfer, so a duration includes the
// earlier stages and the durations do not add up to the total.
void report_success(const Exchange& ex, CURL* handle, bool tls, long status) {
  if (!ex.options.observer) return;
  curl_off_t connect = 0, appconnect = 0, starttransfer = 0, total = 0;
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &total);
  char* ip = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  std::optional<IpAddress> peer;
  boost::system::error_code parse_error;
  if (ip && *ip) {
    const auto parsed = boost::asio::ip::make_address(ip, parse_error);
    if (!parse_error) peer = parsed;
  }
  auto stage = [&](EgressStage which, curl_off_t micros) {
    EgressEvent event;
    event.stage = which;
    event.result = EgressStageResult::succeeded;
    // Microseconds to whole milliseconds, rounded down: 12345 gives 12.
    event.duration_ms = static_cast<std::uint64_t>(micros / 1000);
    event.candidate = peer;
    return event;
  };
  ex.emit(stage(EgressStage::tcp_connect, connect));
  if (tls) ex.emit(stage(EgressStage::tls_handshake, appconnect));
  ex.emit(stage(EgressStage::http_send, starttransfer));
  auto head = stage(EgressStage::response_headers, starttransfer);
  head.http_status = static_cast<std::uint16_t>(status);
  ex.emit(head);
  auto body = stage(EgressStage::response_body, total);
  body.received_bytes = ex.received;
  body.http_status = static_cast<std::uint16_t>(status);
  ex.emit(body);
}

Error timed_out(const Exchange& ex) {
  return io_error(IoErrorKind::timed_out, std::string(ex.input.ordinary ? kClientTimedOut : kDirectHttpTimedOut));
}

int install_trust_store(CURL*, void* ssl_ctx, void* store) {
  // set1 takes a reference of its own, so the TLS context and the TrustStore each release theirs.
  // A call that handed over ownership would let the first context free the client's store.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// "host:port:address" and "host::address:port" entries in curl's forms.
ListPtr resolve_entries(const std::vector<ResolveOverride>& overrides) {
  curl_slist* list = nullptr;
  for (const auto& o : overrides) {
    list = curl_slist_append(list, (o.host + ":" + std::to_string(o.port) + ":" + address_text(o.address)).c_str());
  }
  return ListPtr(list);
}
ListPtr connect_to_entries(const std::vector<ConnectToOverride>& overrides) {
  curl_slist* list = nullptr;
  for (const auto& o : overrides) {
    // The field left blank after the host is the port to match, so the entry holds for any port of
    // that host.
    list = curl_slist_append(list, (o.host + "::" + address_text(o.address) + ":" + std::to_string(o.port)).c_str());
  }
  return ListPtr(list);
}

// Resolves the hop's host through the forwarder while a route is held.
Result<std::optional<std::string>> forwarder_resolve(Exchange& ex, const Hop& hop) {
  // Gives an empty optional when there is nothing to look up here: the host is an address already,
  // or no route is held and curl resolves by itself. Otherwise it gives one CURLOPT_RESOLVE entry,
  // or an error that ends the hop.
  boost::system::error_code parse_error;
  std::string bare = hop.host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  (void)boost::asio::ip::make_address(bare, parse_error);
  if (!parse_error || !ex.route) return std::optional<std::string>();
  // A route without a resolver port has no forwarder to ask. The hop fails and a refresh is
  // requested, instead of leaving the name to curl's own resolver.
  if (ex.route->resolver_port == 0) {
    request_egress_refresh();
    return io_error(IoErrorKind::network_down, "direct egress route is temporarily unavailable");
  }
  EgressEvent begun;
  begun.stage = EgressStage::dns_lookup;
  begun.result = EgressStageResult::begun;
  ex.emit(begun);
  const auto started = Clock::now();
  auto answer = dns_forwarder_query(ex.route->resolver_port, bare,
                                    std::min(ex.deadline, Clock::now() + kForwarderLookupBudget));
  EgressEvent done;
  done.stage = EgressStage::dns_lookup;
  done.duration_ms = ms_since(started);
  if (!answer.ok()) {
    done.result = io_error_kind_of(answer.error()) == IoErrorKind::timed_out ? EgressStageResult::timed_out
                                                                              : EgressStageResult::failed;
    done.error_kind = io_error_kind_of(answer.error());
    ex.emit(done);
    if (Clock::now() >= ex.deadline) return timed_out(ex);
    return std::move(answer).error();
  }
  done.result = EgressStageResult::succeeded;
  done.resolved_count = static_cast<std::uint32_t>(answer->size());
  ex.emit(done);
  if (answer->empty()) return io_error(IoErrorKind::not_found, "could not resolve to any address");
  // The addresses go into one entry, as "host:443:first,second", so curl can move on to the next
  // when one fails to connect.
  std::string entry = bare + ":" + std::to_string(hop.port) + ":";
  for (std::size_t i = 0; i < answer->size(); ++i) {
    if (i) entry += ',';
    entry += address_text((*answer)[i]);
  }
  return std::optional<std::string>(std::move(entry));
}

// The caller's checks between waits: the cancel flag of the awaitable form
// and the abandon check of the options.
enum class Interruption { kNone, kCancelled, kAbandoned };
Interruption interruption(const Exchange& ex) {
  if (ex.cancelled && ex.cancelled->load()) return Interruption::kCancelled;
  if (ex.options.abandon && ex.options.abandon()) return Interruption::kAbandoned;
  return Interruption::kNone;
}

// Drives one transfer of the lease's handle in its multi handle, looking at
// the caller's checks at least every kPollInterval even while nothing arrives.
CURLcode perform(Exchange& ex, EasyLease& lease) {
  // Adds the handle to the multi handle and removes it after the loop whatever the result, so that
  // the pair can be reused or closed. Failures of the multi interface are folded into a CURLcode,
  // which leaves run_hop one kind of result to read.
  CURLM* multi = lease.multi();
  CURL* handle = lease.get();
  if (curl_multi_add_handle(multi, handle) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    // Nothing runs and no end was reported: without this exit the loop would poll for ever.
    if (running == 0) {
      result = CURLE_GOT_NOTHING;
      break;
    }
    // Looked at after the check for completion, so a transfer that has just finished counts as
    // finished and not as interrupted.
    const Interruption stop = interruption(ex);
    if (stop != Interruption::kNone) {
      // Noted here so that run_hop need not call the caller's abandon function again; a cancel can
      // be read again from its flag.
      ex.abandoned = stop == Interruption::kAbandoned;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

std::string first_environment_value(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The proxy the usual environment variables name for a URL scheme, either
// letter case (lower case first); empty for none.
std::string environment_proxy(const std::string& scheme) {
  std::string proxy = scheme == "https" ? first_environment_value({"https_proxy", "HTTPS_PROXY"})
                                        : first_environment_value({"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) proxy = first_environment_value({"all_proxy", "ALL_PROXY"});
  return proxy;
}

struct HopOutcome {
  long status = 0;
  std::optional<std::string> location;
};

// Performs one request without following redirects. The lookup and the early checks can fail
// before a handle is leased; after that the options are set, the per-hop state is cleared and
// perform runs. On success the head stays in ex.response_headers for run_exchange. When perform
// fails, the handle is spoiled, a failure event goes out and the most telling error is returned.
Result<HopOutcome> run_hop(Exchange& ex, const Hop& hop, const Hop& origin, const std::string& method,
                           const std::vector<std::uint8_t>* body, const HttpHeaders& headers) {
  // Rounded up, since 0 means no limit to curl: 0.3 ms left becomes 1, and a result of 0 or below
  // is a time-out before anything is sent.
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(ex.deadline - Clock::now());
  if (remaining.count() <= 0) return timed_out(ex);
  const bool tls = hop.scheme == "https";
  if (!ex.pins.empty() && !tls) {
    // Fail closed: a pin cannot be checked without TLS.
    return io_error(IoErrorKind::invalid_input, "pinned public keys need an https URL");
  }

  // An address the caller gave for the origin is connected to as it is: the
  // origin's name is not looked up.
  const DirectHttpRequest* given = ex.input.direct;
  // The test is on host and port, so a later hop that comes back to the origin uses the given
  // address again, while a redirect elsewhere is looked up.
  const bool origin_address_given =
      given && given->connect_address && hop.host == origin.host && hop.port == origin.port;
  std::optional<std::string> resolve_entry;
  if (!origin_address_given) {
    VX_ASSIGN_OR_RETURN(resolve_entry, forwarder_resolve(ex, hop));
  }

  EasyLease lease(*ex.input.pool, PoolKey{ex.route, ex.input.http_version});
  CURL* handle = lease.get();
  if (!handle) return io_error(IoErrorKind::other, "out of memory");

  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url_text.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // run_exchange follows redirects itself, so that a new host goes through the lookup and the pin
  // check of its own hop.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  if (ex.input.ordinary && ex.input.ordinary->environment_proxy) {
    // Set explicitly: curl alone would skip the upper-case HTTP_PROXY.
    const std::string proxy = environment_proxy(hop.scheme);
    // An empty string is a setting too: it tells curl to use no proxy and not to read the
    // environment itself.
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    const std::string bypass = first_environment_value({"no_proxy", "NO_PROXY"});
    curl_easy_setopt(handle, CURLOPT_NOPROXY, bypass.c_str());
  } else {
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(remaining.count(), LONG_MAX)));
  const auto connect_option = ex.input.ordinary ? ex.input.ordinary->connect_timeout : ex.options.connect_timeout;
  // The connect limit cannot exceed what the exchange has left, and below it is raised to at least
  // 1 because curl reads 0 as its own default of 300 seconds.
  const auto connect_limit = connect_option ? std::min(*connect_option, remaining) : remaining;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect_limit.count(), 1)));

  // Method and body.
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (body && (!body->empty() || method == "POST")) {
    // The size is given because a body may contain NUL bytes. curl does not copy POSTFIELDS, so
    // the body must live until perform returns. An empty POST passes "" since a null pointer would
    // make curl ask a read callback for the data.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->empty() ? "" : reinterpret_cast<const char*>(body->data()));
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Headers: ours, in order; curl's own defaults that we did not ask for are removed.
  curl_slist* list = nullptr;
  bool has_content_type = false;
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    has_content_type = has_content_type || iequals(name, "content-type");
    has_accept = has_accept || iequals(name, "accept");
    // In curl's syntax "Name;" sends a header with an empty value, while "Name:" removes it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  ListPtr header_list(list);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

  // Version.
  long version = CURL_HTTP_VERSION_1_1;
  // Version 2 over TLS is negotiated, and checked in on_prereq_h2; over plain HTTP it is spoken at
  // once, with no upgrade step. Automatic offers HTTP/2 over TLS with a fall back to 1.1, and
  // stays at 1.1 for plain HTTP.
  if (ex.input.http_version == 2) {
    version = tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  } else if (ex.input.http_version == 0 && tls) {
    version = CURL_HTTP_VERSION_2TLS;
  }
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, version);
  PrereqContext prereq{&ex, handle};
  if (ex.input.http_version == 2 && tls) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_prereq_h2);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &prereq);
  }

  // Trust.
  std::string anchors;
  const DirectHttpRequest* direct = ex.input.direct;
  const bool insecure = direct ? direct->insecure : ex.input.ordinary->insecure;
  if (insecure) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (!direct) {
    // The client's own anchors only: no bundle file, no folder, no system store.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, install_trust_store);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, ex.input.trust_store);
  } else if (direct->ca_pem && !direct->ca_pem->empty()) {
    // The blob replaces curl's default bundle, so the system's anchors are put in front of the
    // caller's. The newline separates the two if the bundle does not end in one. curl gets the
    // bytes without a copy, hence `anchors` at function scope.
    anchors = platform_root_certificates() + "\n" + *direct->ca_pem;
    curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!ex.pins.empty()) curl_easy_setopt(handle, CURLOPT_PINNEDPUBLICKEY, ex.pins.c_str());

  // Where to connect.
  ListPtr resolve_list;
  ListPtr connect_to_list;
  if (!direct) {
    resolve_list = resolve_entries(ex.input.ordinary->resolve);
    connect_to_list = connect_to_entries(ex.input.ordinary->connect_to);
    if (resolve_list) curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve_list.get());
    if (connect_to_list) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_list.get());
  } else if (direct->connect_address || direct->connect_port) {
    if (hop.host == origin.host && hop.port == origin.port) {
      std::string target = hop.host;
      if (direct->connect_address) target = address_text(*direct->connect_address);
      // The part the caller left out comes from the URL: connect_port 8443 alone, on an https URL
      // that names no port, gives "host:443:host:8443".
      const std::uint16_t port = direct->connect_port.value_or(hop.port);
      const std::string entry = hop.host + ":" + std::to_string(hop.port) + ":" + target + ":" +
                                std::to_string(port);
      connect_to_list.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to_list.get());
      resolve_entry.reset();
    }
  }
  if (resolve_entry) {
    resolve_list.reset(curl_slist_append(nullptr, resolve_entry->c_str()));
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve_list.get());
    // A pinned answer must not outlive this request in the handle's DNS cache.
    curl_easy_setopt(handle, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }

  // Without this a hop would start with what the last one left: a candidate refused there could be
  // blamed for a connect failure here, and candidate numbers would not start at 0.
  ex.response_headers.clear();
  ex.sink_error.reset();
  ex.socket_error.reset();
  ex.h2_refused = false;
  ex.abandoned = false;
  ex.discard_body = false;
  ex.body_decided = false;
  ex.handle = handle;
  ex.received = 0;
  ex.announced = 0;
  ex.first_chunk_seen = false;
  ex.candidate_index = 0;
  ex.hop_started = Clock::now();
  ex.hop_url = hop.url_text;
  ex.current_status = 0;
  ex.head_complete = false;

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  // Without this curl does not call on_progress at all, and the deadline and cancel checks made
  // there would be lost.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  if (direct) {
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &ex);
  }

  const CURLcode code = perform(ex, lease);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // A failed transfer can leave a connection half read, so the pair is closed rather than
    // returned to the pool.
    lease.spoil();
    long os_errno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    const EgressStage stage = failed_stage(handle, code, tls);
    // Runs from the most specific cause to the least. What our own callbacks and checks recorded
    // comes first, because curl knows it as no more than a write, connect or abort error; then the
    // clock and the flag; then curl's own text.
    Error error = [&]() -> Error {
      if (ex.sink_error) return *ex.sink_error;
      if (ex.abandoned) {
        return io_error(IoErrorKind::interrupted, std::string(direct ? kDirectHttpAbandoned : kClientAbandoned));
      }
      // A refused or unbindable candidate explains the failure only when no
      // candidate connected.
      if (ex.socket_error && code == CURLE_COULDNT_CONNECT) return *ex.socket_error;
      if (ex.h2_refused) return io_error(IoErrorKind::unsupported, "server does not support HTTP/2");
      // A failure within the last 2 ms counts as the exchange's time-out, since curl's timer and
      // this clock need not agree to the millisecond.
      if (Clock::now() >= ex.deadline - std::chrono::milliseconds(2)) return timed_out(ex);
      if (ex.cancelled && ex.cancelled->load()) {
        return io_error(IoErrorKind::interrupted, direct ? "direct egress http cancelled" : "request cancelled");
      }
      if (code == CURLE_OPERATION_TIMEDOUT && stage == EgressStage::tcp_connect) {
        return io_error(IoErrorKind::timed_out, "direct TCP connect timed out");
      }
      std::string text = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return io_error(kind_of_curl(code, os_errno), std::move(text));
    }();
    if (os_errno != 0 && !ex.sink_error) ex.failure_cause = os_io_error(static_cast<int>(os_errno)).message;
    EgressEvent event;
    event.stage = stage;
    event.result = io_error_kind_of(error) == IoErrorKind::timed_out ? EgressStageResult::timed_out
                                                                       : EgressStageResult::failed;
    event.error_kind = io_error_kind_of(error);
    if (os_errno != 0) {
      event.os_error_domain = OsErrorDomain::posix;
      event.os_error_code = static_cast<std::int32_t>(os_errno);
    }
    event.duration_ms = ms_since(ex.hop_started);
    event.received_bytes = ex.received;
    ex.emit(event);
    // A connect failure that points at the route asks for a refresh. The errno is tried too,
    // because the returned error may be of another kind, such as a time-out. A sink error says
    // nothing about the route.
    if (ex.route && stage == EgressStage::tcp_connect && !ex.sink_error &&
        (internal::wants_route_refresh(error) || (os_errno && internal::wants_route_refresh(os_io_error(static_cast<int>(os_errno)))))) {
      request_egress_refresh();
    }
    return error;
  }
  report_success(ex, handle, tls, status);
  HopOutcome outcome;
  outcome.status = status;
  if (is_redirect(status)) outcome.location = header_value(ex.response_headers, "location");
  return outcome;
}

Result<Hop> make_hop(const UrlPtr& holder) {
  Hop hop;
  hop.url_text = url_part(holder.get(), CURLUPART_URL);
  hop.scheme = lower(url_part(holder.get(), CURLUPART_SCHEME));
  hop.host = lower(url_part(holder.get(), CURLUPART_HOST));
  char* port = nullptr;
  // CURLU_DEFAULT_PORT gives 80 or 443 when the URL names no port, so an http URL with ":80" and
  // one without it compare as the same origin.
  if (curl_url_get(holder.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) {
    return io_error(IoErrorKind::invalid_input, "invalid URL: bad port");
  }
  const long value = std::strtol(port, nullptr, 10);
  curl_free(port);
  if (value <= 0 || value > 65535) return io_error(IoErrorKind::invalid_input, "invalid URL: bad port");
  hop.port = static_cast<std::uint16_t>(value);
  return hop;
}

// The loop shared by both modes. Method, headers and version are checked before anything is sent,
// then hops run until a response is not to be followed. The sink sees the final response's bytes
// alone, since on_body drops those of followed redirects.
Result<DirectHttpResponseHead> run_exchange(Exchange& ex) {
  global_init();
  const ExchangeInput& input = ex.input;
  if (!is_http_token(input.method)) return io_error(IoErrorKind::invalid_input, "invalid HTTP method");
  for (const auto& [name, value] : *input.headers) {
    if (!is_http_token(name) || !is_field_value(value)) {
      return io_error(IoErrorKind::invalid_input, "invalid HTTP header: " + name);
    }
  }
  if (input.http_version > 2) return io_error(IoErrorKind::invalid_input, "unsupported HTTP version preference");

  // Set before the URL is parsed, so a failure that comes before the first hop can still name the
  // URL.
  ex.hop_url = std::string(input.url);
  VX_ASSIGN_OR_RETURN(UrlPtr current, parse_url(std::string(input.url), nullptr));
  VX_ASSIGN_OR_RETURN(const Hop origin, make_hop(current));

  std::string method(input.method);
  const std::vector<std::uint8_t>* body = input.body;
  HttpHeaders headers = *input.headers;
  for (;;) {
    VX_ASSIGN_OR_RETURN(Hop hop, make_hop(current));
    VX_ASSIGN_OR_RETURN(HopOutcome outcome, run_hop(ex, hop, origin, method, body, headers));
    const bool redirect = is_redirect(outcome.status) && outcome.location;
    // With a limit of 2, two redirects bring the count to 0 and the third ends here.
    if (redirect && input.ordinary && input.ordinary->follow_redirects && ex.redirects_left == 0) {
      return Error{std::string(kTooManyRedirects),
                   "too many redirects (more than " + std::to_string(input.ordinary->max_redirects) + ")"};
    }
    if (!(redirect && follows(ex))) {
      DirectHttpResponseHead head;
      head.status = static_cast<std::uint16_t>(outcome.status);
      head.final_url = hop.url_text;
      head.headers = std::move(ex.response_headers);
      return head;
    }
    // A relative Location is resolved against the current URL. In direct mode a bad one gives
    // parse_url's error as it is, while an ordinary client gets kBadRedirect.
    auto next = parse_url(*outcome.location, current.get());
    if (!next.ok()) {
      if (!input.ordinary) return std::move(next).error();
      return Error{std::string(kBadRedirect), "redirect to an unusable location: " + next.error().message};
    }
    VX_ASSIGN_OR_RETURN(Hop next_hop, make_hop(*next));
    --ex.redirects_left;
    // A 303 turns the request into a GET, and so does a 301 or 302 after a POST; HEAD stays HEAD.
    // A PUT answered with 302, or a request answered with 307 or 308, goes out again with its
    // method and body.
    if (outcome.status == 303 || ((outcome.status == 301 || outcome.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body = nullptr;
      std::erase_if(headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    }
    if (next_hop.host != hop.host) {
      std::erase_if(headers, [](const auto& h) { return iequals(h.first, "authorization") || iequals(h.first, "cookie"); });
    }
    current = std::move(next).value();
  }
}

Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  // Held at the clock's limit: HttpClient::send passes nanoseconds::max() for no time-out, and a
  // plain sum would overflow.
  return saturating_time_add(Clock::now(), timeout);
}

// Reads the route once, so the hops of this exchange bind to one interface even if the route
// changes meanwhile. Without a route the sockets stay unbound and curl resolves the names.
Result<DirectHttpResponseHead> run_direct_exchange(const DirectHttpRequest& request, const BodySink& sink,
                                                   const DirectHttpOptions& options,
                                                   const std::atomic<bool>* cancelled) {
  ExchangeInput input;
  input.method = request.method;
  input.url = request.url;
  input.headers = &request.headers;
  input.body = &request.body;
  input.timeout = request.timeout;
  input.http_version = request.http_version;
  input.direct = &request;
  input.pool = &handle_pool();
  Exchange ex{input, sink, options, cancelled, deadline_after(request.timeout), direct_egress_route_state().route()};
  ex.redirects_left = request.max_redirects;
  return run_exchange(ex);
}

// Owns the request, sink and options, because the exchange runs on a worker thread and cannot lean
// on the caller's arguments; run_direct_exchange borrows from this object.
struct AsyncExchange {
  DirectHttpRequest request;
  BodySink sink;
  DirectHttpOptions options;
  Result<DirectHttpResponseHead> operator()(const internal::CancelFlag& cancelled) const {
    return run_direct_exchange(request, sink, options, cancelled.get());
  }
};

// OpenSSL's reason for the error it holds last (and clears them all).
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "malformed PEM section";
}

// Parses each DER certificate into the store; the error names the first
// one that cannot serve as an anchor.
Status add_certificates(X509_STORE* store, const std::vector<std::string>& certificates, std::size_t first_index) {
  // first_index counts from 0 and the message from 1: index 2 with i at 0 names "certificate 3".
  // On failure the certificates before the bad one are already in the store, so callers drop that
  // store.
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(certificates[i].data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(certificates[i].size()));
    // d2i_X509 moves `bytes` past what it read, so the comparison refuses a certificate with extra
    // bytes behind it. Freeing null does nothing.
    if (!certificate || bytes != reinterpret_cast<const unsigned char*>(certificates[i].data()) + certificates[i].size()) {
      X509_free(certificate);
      return Error{"invalid_certificate", "certificate " + std::to_string(first_index + i + 1) + " is not valid DER"};
    }
    const int added = X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
    if (added != 1) {
      return Error{"invalid_certificate",
                   "certificate " + std::to_string(first_index + i + 1) + " cannot be added as a trust anchor"};
    }
  }
  return ok_status();
}

}  // namespace

bool is_http_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication so that it cannot wrap. At 1844674407370955161 a last digit
    // 5 passes, as (UINT64_MAX - 5) / 10 is that same number; with 6 the bound is one lower and
    // the value is refused.
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

const std::string& platform_root_certificates() {
  static const std::string pem = [] {
    global_init();
    std::string path;
    if (CURL* probe = curl_easy_init()) {
      char* cainfo = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) path = cainfo;
      curl_easy_cleanup(probe);
    }
    if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
    // A bundle that cannot be read, whatever stands at its path, gives no
    // anchors.
    auto text = read_file(path);
    return text.ok() ? std::move(text).value() : std::string();
  }();
  return pem;
}

Result<DirectHttpResponseHead> direct_http_send(const DirectHttpRequest& request, const BodySink& sink,
                                                const DirectHttpOptions& options) {
  return run_direct_exchange(request, sink, options, nullptr);
}

Result<DirectHttpResponseHead> direct_http_send_with_timeout(const DirectHttpRequest& request,
                                                             std::optional<std::chrono::milliseconds> connect_timeout,
                                                             std::vector<std::uint8_t>& body, ProgressCallback progress,
                                                             EgressObserver observer) {
  DirectHttpOptions options{connect_timeout, std::move(progress), std::move(observer)};
  // Appends to what `body` holds already, and after an error the chunks received so far remain in
  // it.
  const BodySink sink = [&body](std::span<const std::uint8_t> chunk) {
    body.insert(body.end(), chunk.begin(), chunk.end());
    return ok_status();
  };
  return run_direct_exchange(request, sink, options, nullptr);
}

boost::asio::awaitable<Result<DirectHttpResponseHead>> async_direct_http_send(DirectHttpRequest request, BodySink sink,
                                                                              DirectHttpOptions options) {
  return internal::run_on_thread<Result<DirectHttpResponseHead>>(
      AsyncExchange{std::move(request), std::move(sink), std::move(options)});
}

}  // namespace vx::egress

namespace vx::egress {

// ---- the ordinary client ------------------------------------------------

struct TrustStoreAccess {
  static X509_STORE* store(const TrustStore& trust) { return static_cast<X509_STORE*>(trust.store_); }
  static Result<std::shared_ptr<const TrustStore>> make(std::vector<std::string> certificates) {
    std::shared_ptr<TrustStore> trust(new TrustStore());
    X509_STORE* store = X509_STORE_new();
    if (!store) return Error{"invalid_certificate", "out of memory"};
    // Handed over before the certificates go in, so the destructor frees the store when VX_TRY
    // returns early.
    trust->store_ = store;
    VX_TRY(add_certificates(store, certificates, 0));
    trust->certificates_ = std::move(certificates);
    return std::shared_ptr<const TrustStore>(std::move(trust));
  }
};

Result<std::shared_ptr<const TrustStore>> TrustStore::from_der(const std::vector<std::string>& certificates) {
  return TrustStoreAccess::make(certificates);
}

Result<std::shared_ptr<const TrustStore>> TrustStore::with(const std::vector<std::string>& more_der) const {
  std::vector<std::string> all = certificates_;
  all.insert(all.end(), more_der.begin(), more_der.end());
  auto built = TrustStoreAccess::make(std::move(all));
  if (!built.ok()) {
    // Name the offending certificate by its place among the added ones.
    for (std::size_t i = 0; i < more_der.size(); ++i) {
      X509_STORE* probe = X509_STORE_new();
      // With 100 certificates held, a bad first addition is number 101 in the joined list but
      // "certificate 1" here. If none fails by itself, the error of the joined build stands.
      auto status = add_certificates(probe, {more_der[i]}, i);
      X509_STORE_free(probe);
      if (!status.ok()) return std::move(status).error();
    }
  }
  return built;
}

TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

// Returns certificates as DER bytes in order of appearance. Sections of other types, such as keys,
// are skipped, and a text with no certificate gives an empty list rather than an error.
Result<std::vector<std::string>, std::string> read_pem_certificates(std::string_view pem) {
  std::vector<std::string> certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::string("out of memory");
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // PEM_read_bio reports the end of the text as an error too: no further start line. That one
      // means success; another, such as bad base64, fails the whole read.
      const bool at_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
      BIO_free(bio);
      if (at_end || code == 0) {
        ERR_clear_error();
        return certificates;
      }
      return openssl_reason();
    }
    const bool certificate = std::strcmp(name, "CERTIFICATE") == 0 || std::strcmp(name, "X509 CERTIFICATE") == 0;
    if (certificate) certificates.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

Result<std::shared_ptr<const TrustStore>> platform_trust_store() {
  static const Result<std::shared_ptr<const TrustStore>> store = []() -> Result<std::shared_ptr<const TrustStore>> {
    auto certificates = read_pem_certificates(platform_root_certificates());
    if (!certificates.ok()) return Error{"invalid_certificate", "system trust anchors: " + certificates.error()};
    return TrustStore::from_der(*certificates);
  }();
  return store;
}

// One pool per client, so a connection opened under one client's trust anchors and pins is never
// reused by another.
struct HttpClient::Pool {
  HandlePool handles;
};

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpClientConfig config) {
  global_init();
  // run_hop installs the store without testing it, so a verifying client without one is stopped
  // here.
  if (!config.insecure && !config.trust) return Error{"client_build_failed", "no trust anchors"};
  for (const auto& pin : config.pinned_public_keys) {
    // send joins the pins with ';', so one inside a pin would split it in two.
    if (pin.rfind("sha256//", 0) != 0 || pin.find(';') != std::string::npos) {
      return Error{"client_build_failed", "pinned public key not in the sha256// form"};
    }
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(config)));
}

// Maps the client's request onto the shared exchange. The settings are read from config_ by
// pointer, so the client must stay alive until the call returns. No observer or progress callback
// is set, so no stage events go out.
Result<DirectHttpResponseHead, HttpClientFailure> HttpClient::send(const HttpClientRequest& request,
                                                                   const HttpClientCallbacks& callbacks) const {
  ExchangeInput input;
  input.method = request.method;
  input.url = request.url;
  input.headers = &request.headers;
  input.body = &request.body;
  input.timeout = request.timeout.value_or(std::chrono::nanoseconds::max());
  input.http_version = request.http_version;
  input.ordinary = &config_;
  input.trust_store = config_.trust ? TrustStoreAccess::store(*config_.trust) : nullptr;
  input.pool = &pool_->handles;
  input.on_head = &callbacks.on_head;
  DirectHttpOptions options;
  options.abandon = callbacks.abandon;
  Exchange ex{input, callbacks.on_body, options, callbacks.cancelled, deadline_after(input.timeout), std::nullopt};
  ex.redirects_left = config_.follow_redirects ? config_.max_redirects : 0;
  for (const auto& pin : config_.pinned_public_keys) {
    if (!ex.pins.empty()) ex.pins += ';';
    ex.pins += pin;
  }
  auto outcome = run_exchange(ex);
  if (outcome.ok()) return std::move(outcome).value();
  // Gathers what the Exchange knew at the moment of failure: the last URL tried, the system's text
  // for a socket error, and whether the final head had already gone to on_head.
  HttpClientFailure failure;
  failure.error = std::move(outcome).error();
  failure.cause = std::move(ex.failure_cause);
  failure.url = std::move(ex.hop_url);
  failure.after_head = ex.head_delivered;
  return failure;
}

}  // namespace vx::egress
