#include "net/egress/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>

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

// Idle easy handles keep their connections alive between requests. A handle
// belongs to one route (connections tied to an old interface are never
// reused) and to one version preference (a request for HTTP/2 only must not
// land on a kept HTTP/1.1 connection).
struct PoolKey {
  std::optional<DirectEgressRoute> route;
  std::uint8_t http_version = 0;
  bool operator==(const PoolKey&) const = default;
};

class HandlePool {
 public:
  CURL* take(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->first == key) {
        CURL* handle = it->second;
        idle_.erase(it);
        return handle;
      }
    }
    return nullptr;
  }
  void give(const PoolKey& key, CURL* handle) {
    std::vector<CURL*> stale;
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
      idle_.emplace_back(key, handle);
    }
    for (CURL* h : stale) curl_easy_cleanup(h);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<PoolKey, CURL*>> idle_;
};

HandlePool& handle_pool() {
  static auto* pool = new HandlePool();  // outlives every thread that may return a handle
  return *pool;
}

class EasyLease {
 public:
  explicit EasyLease(PoolKey key) : key_(std::move(key)) {
    handle_ = handle_pool().take(key_);
    if (handle_) {
      curl_easy_reset(handle_);
    } else {
      handle_ = curl_easy_init();
    }
  }
  ~EasyLease() {
    if (!handle_) return;
    if (reusable_) {
      handle_pool().give(key_, handle_);
    } else {
      curl_easy_cleanup(handle_);
    }
  }
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
  CURL* get() const { return handle_; }
  void spoil() { reusable_ = false; }

 private:
  PoolKey key_;
  CURL* handle_ = nullptr;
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

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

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
  UrlPtr url(base ? curl_url_dup(base) : curl_url());
  if (!url) return io_error(IoErrorKind::other, "out of memory");
  const CURLUcode status = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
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

struct Exchange {
  const DirectHttpRequest& request;
  const BodySink& sink;
  const DirectHttpOptions& options;
  const std::atomic<bool>* cancelled;
  Clock::time_point deadline;
  std::optional<DirectEgressRoute> route;

  // per hop
  HttpHeaders response_headers;
  bool discard_body = false;
  bool body_decided = false;
  CURL* handle = nullptr;
  std::uint64_t redirects_left = 0;
  std::uint64_t received = 0;
  std::uint64_t announced = 0;
  bool first_chunk_seen = false;
  std::optional<Error> sink_error;
  std::optional<Error> socket_error;
  bool h2_refused = false;
  Clock::time_point hop_started;
  std::uint32_t candidate_index = 0;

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

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (an interim 1xx, or the next response).
    ex.response_headers.clear();
    return length;
  }
  const std::string text = trim(line);
  if (text.empty()) return length;
  const auto colon = text.find(':');
  if (colon == std::string::npos) return length;
  ex.response_headers.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (!ex.body_decided) {
    // The body of a redirect that will be followed is not the caller's.
    ex.body_decided = true;
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    ex.discard_body = ex.redirects_left > 0 && is_redirect(status) &&
                      header_value(ex.response_headers, "location").has_value();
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

int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (total > 0) ex.announced = static_cast<std::uint64_t>(total);
  if (ex.cancelled && ex.cancelled->load()) return 1;
  if (Clock::now() >= ex.deadline) return 1;
  return 0;
}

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
  context.exchange->h2_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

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

Error timed_out() { return io_error(IoErrorKind::timed_out, std::string(kDirectHttpTimedOut)); }

// Resolves the hop's host through the forwarder while a route is held.
Result<std::optional<std::string>> forwarder_resolve(Exchange& ex, const Hop& hop) {
  boost::system::error_code parse_error;
  std::string bare = hop.host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  (void)boost::asio::ip::make_address(bare, parse_error);
  if (!parse_error || !ex.route) return std::optional<std::string>();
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
    if (Clock::now() >= ex.deadline) return timed_out();
    return std::move(answer).error();
  }
  done.result = EgressStageResult::succeeded;
  done.resolved_count = static_cast<std::uint32_t>(answer->size());
  ex.emit(done);
  if (answer->empty()) return io_error(IoErrorKind::not_found, "could not resolve to any address");
  std::string entry = bare + ":" + std::to_string(hop.port) + ":";
  for (std::size_t i = 0; i < answer->size(); ++i) {
    if (i) entry += ',';
    entry += address_text((*answer)[i]);
  }
  return std::optional<std::string>(std::move(entry));
}

struct HopOutcome {
  long status = 0;
  std::optional<std::string> location;
};

Result<HopOutcome> run_hop(Exchange& ex, const Hop& hop, const Hop& origin, const std::string& method,
                           const std::vector<std::uint8_t>* body, const HttpHeaders& headers) {
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(ex.deadline - Clock::now());
  if (remaining.count() <= 0) return timed_out();

  VX_ASSIGN_OR_RETURN(auto resolve_entry, forwarder_resolve(ex, hop));

  EasyLease lease(PoolKey{ex.route, ex.request.http_version});
  CURL* handle = lease.get();
  if (!handle) return io_error(IoErrorKind::other, "out of memory");
  const bool tls = hop.scheme == "https";

  char errors[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_URL, hop.url_text.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(remaining.count(), LONG_MAX)));
  const auto connect_limit = ex.options.connect_timeout ? std::min(*ex.options.connect_timeout, remaining) : remaining;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(connect_limit.count(), 1)));

  // Method and body.
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (body && (!body->empty() || method == "POST")) {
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
  if (ex.request.http_version == 2) {
    version = tls ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  } else if (ex.request.http_version == 0 && tls) {
    version = CURL_HTTP_VERSION_2TLS;
  }
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, version);
  PrereqContext prereq{&ex, handle};
  if (ex.request.http_version == 2 && tls) {
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_prereq_h2);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &prereq);
  }

  // Trust.
  std::string anchors;
  if (ex.request.insecure) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (ex.request.ca_pem && !ex.request.ca_pem->empty()) {
    anchors = platform_root_certificates() + "\n" + *ex.request.ca_pem;
    curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
  }

  // Where to connect.
  ListPtr resolve_list;
  ListPtr connect_to_list;
  if (ex.request.connect_address || ex.request.connect_port) {
    if (hop.host == origin.host && hop.port == origin.port) {
      std::string target = hop.host;
      if (ex.request.connect_address) target = address_text(*ex.request.connect_address);
      const std::uint16_t port = ex.request.connect_port.value_or(hop.port);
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

  ex.response_headers.clear();
  ex.sink_error.reset();
  ex.socket_error.reset();
  ex.h2_refused = false;
  ex.discard_body = false;
  ex.body_decided = false;
  ex.handle = handle;
  ex.received = 0;
  ex.announced = 0;
  ex.first_chunk_seen = false;
  ex.candidate_index = 0;
  ex.hop_started = Clock::now();

  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &ex);

  const CURLcode code = curl_easy_perform(handle);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    lease.spoil();
    long os_errno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &os_errno);
    const EgressStage stage = failed_stage(handle, code, tls);
    Error error = [&]() -> Error {
      if (ex.sink_error) return *ex.sink_error;
      // A refused or unbindable candidate explains the failure only when no
      // candidate connected.
      if (ex.socket_error && code == CURLE_COULDNT_CONNECT) return *ex.socket_error;
      if (ex.h2_refused) return io_error(IoErrorKind::unsupported, "server does not support HTTP/2");
      if (Clock::now() >= ex.deadline - std::chrono::milliseconds(2)) return timed_out();
      if (ex.cancelled && ex.cancelled->load()) return io_error(IoErrorKind::interrupted, "direct egress http cancelled");
      if (code == CURLE_OPERATION_TIMEDOUT && stage == EgressStage::tcp_connect) {
        return io_error(IoErrorKind::timed_out, "direct TCP connect timed out");
      }
      std::string text = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(code));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return io_error(kind_of_curl(code, os_errno), std::move(text));
    }();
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
  if (curl_url_get(holder.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK || !port) {
    return io_error(IoErrorKind::invalid_input, "invalid URL: bad port");
  }
  const long value = std::strtol(port, nullptr, 10);
  curl_free(port);
  if (value <= 0 || value > 65535) return io_error(IoErrorKind::invalid_input, "invalid URL: bad port");
  hop.port = static_cast<std::uint16_t>(value);
  return hop;
}

Result<DirectHttpResponseHead> run_exchange(const DirectHttpRequest& request, const BodySink& sink,
                                            const DirectHttpOptions& options, const std::atomic<bool>* cancelled) {
  global_init();
  const auto now = Clock::now();
  const auto headroom = Clock::time_point::max() - now;
  const auto deadline = request.timeout >= headroom ? Clock::time_point::max() : now + request.timeout;

  if (!is_token(request.method)) return io_error(IoErrorKind::invalid_input, "invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      return io_error(IoErrorKind::invalid_input, "invalid HTTP header: " + name);
    }
  }
  if (request.http_version > 2) return io_error(IoErrorKind::invalid_input, "unsupported HTTP version preference");

  VX_ASSIGN_OR_RETURN(UrlPtr current, parse_url(request.url, nullptr));
  VX_ASSIGN_OR_RETURN(const Hop origin, make_hop(current));
  UrlPtr origin_url(curl_url_dup(current.get()));

  Exchange ex{request, sink, options, cancelled, deadline, direct_egress_route_state().route()};
  ex.redirects_left = request.max_redirects;

  std::string method = request.method;
  const std::vector<std::uint8_t>* body = &request.body;
  HttpHeaders headers = request.headers;
  for (;;) {
    VX_ASSIGN_OR_RETURN(Hop hop, make_hop(current));
    VX_ASSIGN_OR_RETURN(HopOutcome outcome, run_hop(ex, hop, origin, method, body, headers));
    if (!(is_redirect(outcome.status) && outcome.location && ex.redirects_left > 0)) {
      DirectHttpResponseHead head;
      head.status = static_cast<std::uint16_t>(outcome.status);
      head.final_url = hop.url_text;
      head.headers = std::move(ex.response_headers);
      return head;
    }
    VX_ASSIGN_OR_RETURN(UrlPtr next, parse_url(*outcome.location, current.get()));
    VX_ASSIGN_OR_RETURN(Hop next_hop, make_hop(next));
    --ex.redirects_left;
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
    current = std::move(next);
  }
}

struct AsyncExchange {
  DirectHttpRequest request;
  BodySink sink;
  DirectHttpOptions options;
  Result<DirectHttpResponseHead> operator()(const internal::CancelFlag& cancelled) const {
    return run_exchange(request, sink, options, cancelled.get());
  }
};

}  // namespace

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
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  return pem;
}

Result<DirectHttpResponseHead> direct_http_send(const DirectHttpRequest& request, const BodySink& sink,
                                                const DirectHttpOptions& options) {
  return run_exchange(request, sink, options, nullptr);
}

Result<DirectHttpResponseHead> direct_http_send_with_timeout(const DirectHttpRequest& request,
                                                             std::optional<std::chrono::milliseconds> connect_timeout,
                                                             std::vector<std::uint8_t>& body, ProgressCallback progress,
                                                             EgressObserver observer) {
  DirectHttpOptions options{connect_timeout, std::move(progress), std::move(observer)};
  const BodySink sink = [&body](std::span<const std::uint8_t> chunk) {
    body.insert(body.end(), chunk.begin(), chunk.end());
    return ok_status();
  };
  return run_exchange(request, sink, options, nullptr);
}

boost::asio::awaitable<Result<DirectHttpResponseHead>> async_direct_http_send(DirectHttpRequest request, BodySink sink,
                                                                              DirectHttpOptions options) {
  return internal::run_on_thread<Result<DirectHttpResponseHead>>(
      AsyncExchange{std::move(request), std::move(sink), std::move(options)});
}

}  // namespace vx::egress
