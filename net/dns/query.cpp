/*
 * Looks up the A and AAAA records of a domain at a chosen DNS server over UDP, TCP, TLS or HTTPS,
 * and turns every failure into one error type whose class decides whether a retry is worthwhile.
 * The blocking entry points run coroutines on a lazily built two-thread runtime and wait for them
 * on a condition variable. Each lookup takes a cached client for its server text, then one of
 * eight process-wide slots, then builds two questions that the transport fills with answers before
 * they are combined. The client registry, the slots and the runtime are shared by all callers,
 * each under its own mutex. The blocking calls must not be made on a runtime thread, since they
 * would hold a worker that their own queries need.
 */
#include "net/dns/internal/query.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <list>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/ip_text.h"
#include "common/url.h"
#include "common/utf8.h"
#include "net/dns/internal/engine.h"
#include "net/dns/internal/text.h"
#include "net/egress/dns_forwarder.h"
#include "net/egress/http.h"
#include "net/egress/route_state.h"
#include "net/egress/sockets.h"

namespace vx::dns {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using egress::IoErrorKind;

namespace {

// Response codes as DNS itself numbers them. Only the ones that change an outcome are named;
// another code, such as 2 for a server failure, falls through to the retryable class in
// classify_query_error.
constexpr std::uint8_t kRcodeNoError = 0;
constexpr std::uint8_t kRcodeFormErr = 1;
constexpr std::uint8_t kRcodeNxDomain = 3;
constexpr std::uint8_t kRcodeNotImp = 4;
constexpr std::uint8_t kRcodeRefused = 5;
// The largest message a two-byte length prefix can announce. It also sizes the UDP receive buffer,
// so no datagram is cut by it, and caps the body gathered over HTTPS.
constexpr std::size_t kMaxMessage = 65535;

// Leaves both the response code and the I/O kind empty, which classify_query_error reads as class
// 3, so such an error is retried unless the caller fills in a code afterwards, as combine_answers
// does.
DnsQueryError resolver_error(std::string text) {
  return DnsQueryError{DnsQueryErrorKind::kResolver, std::move(text), std::nullopt, std::nullopt, false};
}

// A timeout is a resolver error rather than an I/O error, and that matters to query_ip, which
// repeats a lookup only for the resolver kind.
DnsQueryError timed_out_error() { return resolver_error("request timed out"); }

std::uint16_t random_id() {
  std::uint16_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != sizeof id) id ^= static_cast<std::uint16_t>(::getpid());
  return id;
}

// One of the two record types being asked for, with its encoded query kept so that it can be sent
// again unchanged. An empty answer means still waiting; the exchanges loop on that and skip
// questions already answered.
struct Question {
  std::uint16_t qtype = 0;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> wire;
  std::optional<DnsAnswer> answer;
};

// Index 0 is always the A question and index 1 the AAAA question; answers_of relies on that order.
// A domain that cannot be encoded fails here, before a socket is opened.
Result<std::array<Question, 2>, DnsQueryError> make_questions(std::string_view domain, bool zero_ids) {
  std::array<Question, 2> questions{Question{egress::kDnsTypeA, 0, {}, {}},
                                    Question{egress::kDnsTypeAaaa, 0, {}, {}}};
  // Over HTTPS the id stays 0 so answers can be cached (RFC 8484).
  if (!zero_ids) {
    questions[0].id = random_id();
    // Neighbouring ids keep the two replies apart on a shared socket, in whatever order they
    // arrive. The cast lets the sum wrap: 65535 is followed by 0, still a different id.
    questions[1].id = static_cast<std::uint16_t>(questions[0].id + 1);
  }
  for (auto& q : questions) {
    auto wire = egress::build_forwarder_query(q.id, domain, q.qtype);
    if (!wire.ok()) return io_query_error(wire.error());
    q.wire = std::move(wire).value();
  }
  return questions;
}

// Takes a message for whichever unanswered question it answers.
Status take_answer(std::array<Question, 2>& questions, std::span<const std::uint8_t> message,
                   std::string_view domain, DnsQueryError& fault) {
  for (auto& q : questions) {
    // An answered question is passed over, so a late duplicate cannot replace its answer. With ids
    // 700 and 701 and the first one answered, a second reply carrying 700 is compared with 701
    // only and then dropped.
    if (q.answer) continue;
    auto answer = read_answer_message(message, q.id, domain, q.qtype);
    if (!answer.ok()) {
      // Over HTTPS both questions share id 0: the wrong question is the other's.
      if (questions[0].id == questions[1].id && !questions[1].answer && &q == &questions[0]) {
        auto other = read_answer_message(message, questions[1].id, domain, questions[1].qtype);
        if (other.ok() && *other) {
          questions[1].answer = std::move(**other);
          return ok_status();
        }
      }
      // The details leave through the fault parameter; the returned status only says that there is
      // one. A caller must read fault when the status is not ok, and only then.
      fault = std::move(answer).error();
      return make_error("fault", "");
    }
    // An empty value means that the message carries another id, so the next open question is
    // tried.
    if (!*answer) continue;
    q.answer = std::move(**answer);
    return ok_status();
  }
  // A message that matches no open question still counts as ok. The caller sees that nothing was
  // answered and goes on reading, so stray traffic does not end the lookup.
  return ok_status();
}

bool all_answered(const std::array<Question, 2>& questions) {
  return questions[0].answer.has_value() && questions[1].answer.has_value();
}

// Both answers must be present, since they are dereferenced without a check. The exchanges ensure
// this by reporting success only once both questions are filled.
QueryResult answers_of(const std::array<Question, 2>& questions, std::string_view domain) {
  auto combined = combine_answers(*questions[0].answer, *questions[1].answer, domain);
  if (!combined.ok()) return std::move(combined).error();
  return std::move(combined).value();
}

// ---- Clients ----

}  // namespace

// Handed out as pointer to const once built, so several lookups can share one client at the same
// time. Its shared ownership lets a lookup finish with it after the registry has dropped it.
struct QueryClient {
  DnsServerTarget target;
  std::shared_ptr<ssl::context> tls;   // TLS only
  std::string extra_anchor_pem;        // HTTPS only
};

namespace {

// Adds each certificate in a run of PEM blocks to the context's store. Empty text adds nothing,
// and reading stops at the first point where no further certificate can be parsed.
void add_pem_anchors(ssl::context& context, std::string_view pem) {
  if (pem.empty()) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    // The store takes its own reference to a certificate it adds, so the one made by the parser is
    // released here.
    X509_free(cert);
  }
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue even at a normal end
  // of data. Left there, it could be mistaken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  BIO_free(bio);
}

Result<std::shared_ptr<const QueryClient>, DnsQueryError> build_query_client(std::string_view server) {
  auto target = parse_dns_server(server);
  if (!target.ok()) return std::move(target).error();
  auto client = std::make_shared<QueryClient>();
  client->target = std::move(target).value();
  // Read once per client, so a cached client goes on using this anchor even if the setting
  // changes, until it is evicted or clear_query_clients is called.
  const std::string anchor = dns_engine_settings().extra_trust_anchor_pem;
  if (client->target.transport == DnsTransport::kTls) {
    // Context set-up reports failure by throwing. It is turned into a static error here, which
    // classify_query_error puts in class 2, so a set-up failure is not retried.
    try {
      client->tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      client->tls->set_default_verify_paths();
      add_pem_anchors(*client->tls, egress::platform_root_certificates());
      add_pem_anchors(*client->tls, anchor);
      client->tls->set_verify_mode(ssl::verify_peer);
    } catch (const std::exception& e) {
      return static_query_error(std::string("TLS setup failed: ") + e.what());
    }
  } else if (client->target.transport == DnsTransport::kHttps) {
    client->extra_anchor_pem = anchor;
  }
  return std::shared_ptr<const QueryClient>(std::move(client));
}

// One client per server text, at most kMaxQueryClients, the least recently
// used closed first: a server override is any text the bundle sends. A
// lookup under way keeps the client it took.
struct QueryClientRegistry {
  std::mutex lock;
  std::list<std::pair<std::string, std::shared_ptr<const QueryClient>>> recent;  // most recent first
  std::unordered_map<std::string, decltype(recent)::iterator> clients;
};
QueryClientRegistry& registry() {
  // Allocated and never destroyed, so worker threads still running while the process exits cannot
  // find it already torn down.
  static QueryClientRegistry* r = new QueryClientRegistry();
  return *r;
}

}  // namespace

// Returns the cached client and marks it as most recently used, or builds and stores one. A server
// text that cannot be parsed is never stored, so each lookup with it parses and fails anew.
Result<std::shared_ptr<const QueryClient>, DnsQueryError> query_client_for(const std::string& server) {
  auto& reg = registry();
  {
    std::lock_guard lock(reg.lock);
    if (auto it = reg.clients.find(server); it != reg.clients.end()) {
      // Splicing moves the node to the front without copying or reallocating it, so the iterator
      // kept in the map stays valid.
      reg.recent.splice(reg.recent.begin(), reg.recent, it->second);
      return it->second->second;
    }
  }
  // Built outside the lock: a TLS set-up reads the trust anchors.
  auto built = build_query_client(server);
  if (!built.ok()) return built;
  // Declared before the lock so that it is destroyed after the lock is released: freeing an
  // evicted client and its TLS context then does not hold up other lookups.
  std::shared_ptr<const QueryClient> closed;
  std::lock_guard lock(reg.lock);
  // Another thread may have stored the same server while this one was building. The stored client
  // wins and the new one is discarded, which keeps one list node per map key.
  if (auto it = reg.clients.find(server); it != reg.clients.end()) {
    reg.recent.splice(reg.recent.begin(), reg.recent, it->second);
    return it->second->second;
  }
  reg.recent.emplace_front(server, *built);
  reg.clients.emplace(server, reg.recent.begin());
  if (reg.recent.size() > kMaxQueryClients) {
    closed = std::move(reg.recent.back().second);
    // The map entry has to go before the node, because its key is looked up through the string
    // held in that node.
    reg.clients.erase(reg.recent.back().first);
    reg.recent.pop_back();
  }
  return *built;
}

namespace {

// ---- Transports ----

asio::awaitable<Result<udp::socket, DnsQueryError>> open_udp_socket(const udp::endpoint& server) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  if (server.address().is_v4()) {
    auto bound = egress::bind_physical_udp_socket();
    if (!bound.ok()) co_return io_query_error(bound.error());
    // release() gives up ownership of the descriptor as assign takes it, so that it is not closed
    // twice.
    socket.assign(udp::v4(), bound->release(), ec);
  } else {
    socket.open(udp::v6(), ec);
    if (!ec) {
      if (auto route = egress::direct_egress_route_state().route()) {
        auto tied = egress::bind_socket_to_interface(socket.native_handle(), route->interface_index);
        if (!tied.ok()) co_return io_query_error(tied.error());
      }
    }
  }
  if (!ec) socket.connect(server, ec);
  if (ec) co_return io_query_error(egress::os_io_error(ec.value()));
  co_return std::move(socket);
}

// Sends both questions at once and repeats the unanswered ones at each resend interval until both
// are answered or the budget is spent. The questions are filled in place, so the caller keeps them
// alive across the await.
asio::awaitable<Result<void, DnsQueryError>> udp_exchange(udp::endpoint server, std::array<Question, 2>& questions,
                                                          std::string domain) {
  auto socket_result = co_await open_udp_socket(server);
  if (!socket_result.ok()) co_return std::move(socket_result).error();
  udp::socket socket = std::move(socket_result).value();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  auto send_unanswered = [&]() -> Result<void, DnsQueryError> {
    for (const auto& q : questions) {
      if (q.answer) continue;
      boost::system::error_code ec;
      socket.send(asio::buffer(q.wire), 0, ec);
      // A send that would block is treated like a lost datagram: the question stays unanswered and
      // the next resend covers it. Other errors end the exchange.
      if (ec && ec != asio::error::would_block) return io_query_error(egress::os_io_error(ec.value()));
    }
    return {};
  };
  if (auto sent = send_unanswered(); !sent.ok()) co_return std::move(sent).error();
  const auto deadline = std::chrono::steady_clock::now() + kUdpLookupBudget;
  auto next_send = std::chrono::steady_clock::now() + kUdpResendInterval;
  std::vector<std::uint8_t> buffer(kMaxMessage);
  while (!all_answered(questions)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return timed_out_error();
    if (now >= next_send) {
      if (auto sent = send_unanswered(); !sent.ok()) co_return std::move(sent).error();
      next_send = now + kUdpResendInterval;
    }
    // The wait ends at whichever comes first, the next resend or the overall deadline, so a long
    // resend interval cannot carry the lookup past its budget.
    timer.expires_at(std::min(deadline, next_send));
    auto outcome = co_await (socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first. Going round again lets the checks at the top of the
    // loop decide between giving up and resending.
    if (outcome.index() == 1) continue;
    auto [ec, got] = std::get<0>(outcome);
    if (ec) co_return io_query_error(egress::os_io_error(ec.value()));
    DnsQueryError fault;
    // A reply with a foreign id changes nothing and the loop goes on, but a matching reply that
    // cannot be read ends the lookup at once rather than waiting for another.
    if (!take_answer(questions, std::span<const std::uint8_t>(buffer.data(), got), domain, fault).ok()) {
      co_return fault;
    }
  }
  co_return Result<void, DnsQueryError>();
}

template <typename Stream>
asio::awaitable<Result<void, DnsQueryError>> stream_exchange(Stream& stream, std::array<Question, 2>& questions,
                                                             std::string domain) {
  // The open questions go out in one write, each behind its length as two bytes, high byte first,
  // as DNS over a stream requires. A 300-byte query is preceded by 1 and 44, since 1 * 256 + 44 =
  // 300. Questions already answered over UDP are left out.
  std::vector<std::uint8_t> out;
  for (const auto& q : questions) {
    if (q.answer) continue;
    out.push_back(static_cast<std::uint8_t>(q.wire.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(q.wire.size() & 0xff));
    out.insert(out.end(), q.wire.begin(), q.wire.end());
  }
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return io_query_error(egress::os_io_error(write_error.value()));
  std::vector<std::uint8_t> message;
  // Replies may come in either order, because take_answer matches them by id. There is no time
  // limit in this loop; run_lookup races the whole exchange against a timer.
  while (!all_answered(questions)) {
    std::array<std::uint8_t, 2> length{};
    auto [length_error, n] = co_await asio::async_read(stream, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
    if (length_error) {
      // A close between messages is given the end-of-file kind. That kind makes
      // classify_query_error treat it as a retryable I/O failure, where a plain protocol fault
      // would be final. TLS reports a peer that closes without a proper shutdown as a truncated
      // stream, so both are handled alike.
      if (length_error == asio::error::eof || length_error == ssl::error::stream_truncated) {
        co_return DnsQueryError{DnsQueryErrorKind::kProtocol, "the DNS server closed the connection before answering",
                                IoErrorKind::unexpected_eof, std::nullopt, false};
      }
      co_return io_query_error(egress::os_io_error(length_error.value()));
    }
    // The same big-endian prefix read back: bytes 1 and 44 give a 300-byte message. Two bytes
    // cannot exceed 65535, so the buffer's size is bounded whatever the server sends.
    message.resize((static_cast<std::size_t>(length[0]) << 8) | length[1]);
    auto [body_error, m] = co_await asio::async_read(stream, asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (body_error) {
      co_return DnsQueryError{DnsQueryErrorKind::kProtocol, "the DNS server's answer was cut short",
                              IoErrorKind::unexpected_eof, std::nullopt, false};
    }
    DnsQueryError fault;
    if (!take_answer(questions, message, domain, fault).ok()) co_return fault;
  }
  co_return Result<void, DnsQueryError>();
}

// Connects outside the tunnel to an address, or to a name resolved by the
// route's forwarder while a route is held and by the system otherwise.
asio::awaitable<Result<tcp::socket, DnsQueryError>> connect_stream(std::string host, std::uint16_t port) {
  boost::system::error_code parse_error;
  const auto literal = vx::make_address_whole(host, parse_error);
  if (!parse_error) {
    auto connected = co_await egress::connect_socket_addr(tcp::endpoint(literal, port));
    if (!connected.ok()) co_return io_query_error(connected.error());
    co_return std::move(connected).value();
  }
  if (auto route = egress::direct_egress_route_state().route()) {
    auto connected = co_await egress::direct_tcp_connect(host, port, *route);
    if (!connected.ok()) co_return io_query_error(connected.error());
    co_return std::move(connected).value();
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return io_query_error(egress::os_io_error(resolve_error.value()));
  // Addresses are tried one after another in the resolver's order. The first that connects is used
  // and earlier failures are forgotten; if none does, the error of the last attempt is reported.
  std::optional<DnsQueryError> last;
  for (const auto& entry : endpoints) {
    auto connected = co_await egress::connect_socket_addr(entry.endpoint());
    if (connected.ok()) co_return std::move(connected).value();
    last = io_query_error(connected.error());
  }
  co_return last ? *last : static_query_error("could not resolve to any addresses");
}

asio::awaitable<Result<void, DnsQueryError>> tcp_exchange(std::string host, std::uint16_t port,
                                                          std::array<Question, 2>& questions, std::string domain) {
  auto socket = co_await connect_stream(host, port);
  if (!socket.ok()) co_return std::move(socket).error();
  co_return co_await stream_exchange(*socket, questions, domain);
}

asio::awaitable<Result<void, DnsQueryError>> tls_exchange(const QueryClient& client,
                                                          std::array<Question, 2>& questions, std::string domain) {
  const auto& target = client.target;
  auto socket = co_await connect_stream(target.host, target.port);
  if (!socket.ok()) co_return std::move(socket).error();
  // The stream takes over the socket but only refers to the context, so the client must outlive
  // it. run_lookup holds the shared pointer for the whole exchange.
  ssl::stream<tcp::socket> stream(std::move(socket).value(), *client.tls);
  boost::system::error_code parse_error;
  vx::make_address_whole(target.host, parse_error);
  // A parse error here means that the host is a name. Server name indication carries names only,
  // so it is left out when the server was given as an address.
  if (parse_error && !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
    co_return static_query_error("TLS setup failed: server name rejected");
  }
  // Peer verification alone only checks the chain; this also requires the certificate to match the
  // host, whether that is a name or an address. It must be set before the handshake, where the
  // check takes place.
  stream.set_verify_callback(ssl::host_name_verification(target.host));
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error) {
    // The invalid-data kind on an I/O error falls in class 3, so a failed handshake is retried,
    // unlike a failure while setting TLS up.
    co_return DnsQueryError{DnsQueryErrorKind::kIo, "TLS handshake with " + target.host + " failed: " +
                                                        handshake_error.message(),
                            IoErrorKind::invalid_data, std::nullopt, false};
  }
  co_return co_await stream_exchange(stream, questions, domain);
}

asio::awaitable<Result<void, DnsQueryError>> https_exchange(const QueryClient& client,
                                                            std::array<Question, 2>& questions, std::string domain) {
  // Sends one question as its own POST. The coroutine reaches its captures through this closure,
  // not through a copy in its frame, so the closure must stay alive until both calls end; the
  // joint await below ensures that.
  auto one = [&](Question& q) -> asio::awaitable<Result<void, DnsQueryError>> {
    egress::DirectHttpRequest request;
    request.method = "POST";
    request.url = client.target.url;
    request.body = q.wire;
    request.timeout = kStreamLookupBudget;
    request.headers = {{"content-type", "application/dns-message"}, {"accept", "application/dns-message"}};
    if (!client.extra_anchor_pem.empty()) request.ca_pem = client.extra_anchor_pem;
    // Shared because the sink is moved into the HTTP call while the bytes are still needed here
    // once it returns.
    auto body = std::make_shared<std::vector<std::uint8_t>>();
    egress::BodySink sink = [body](std::span<const std::uint8_t> chunk) -> Status {
      // Checked before appending, so the body never grows past the limit: with 65000 bytes held, a
      // chunk of 600 would make 65600 and is refused.
      if (body->size() + chunk.size() > kMaxMessage) {
        return egress::io_error(IoErrorKind::invalid_data, "DNS answer over HTTPS is larger than 65535 bytes");
      }
      body->insert(body->end(), chunk.begin(), chunk.end());
      return ok_status();
    };
    auto head = co_await egress::async_direct_http_send(std::move(request), std::move(sink));
    if (!head.ok()) co_return io_query_error(head.error());
    if (head->status != 200) {
      // Carries no response code, so any status other than 200 is treated as a retryable server
      // trouble.
      co_return resolver_error("the DNS server answered HTTP status " + std::to_string(head->status));
    }
    auto answer = read_answer_message(*body, q.id, domain, q.qtype);
    if (!answer.ok()) co_return std::move(answer).error();
    if (!*answer) {
      co_return DnsQueryError{DnsQueryErrorKind::kProtocol, "the DNS server answered with another id", std::nullopt,
                              std::nullopt, false};
    }
    q.answer = std::move(**answer);
    co_return Result<void, DnsQueryError>();
  };
  // The two requests run side by side and both are awaited. A failed Result is an ordinary return
  // value, not an exception, so a failed A request does not cancel the AAAA one. If both fail, the
  // A error is reported.
  auto [a, aaaa] = co_await (one(questions[0]) && one(questions[1]));
  if (!a.ok()) co_return std::move(a).error();
  if (!aaaa.ok()) co_return std::move(aaaa).error();
  co_return Result<void, DnsQueryError>();
}

// Picks the transport and bounds its time. It takes the client and the domain by value, so both
// live in the coroutine's frame while the exchanges refer to them.
asio::awaitable<QueryResult> run_lookup(std::shared_ptr<const QueryClient> client, std::string domain) {
  const auto& target = client->target;
  auto questions_result = make_questions(domain, target.transport == DnsTransport::kHttps);
  if (!questions_result.ok()) co_return std::move(questions_result).error();
  auto questions = std::move(questions_result).value();
  auto executor = co_await asio::this_coro::executor;

  if (target.transport == DnsTransport::kUdp) {
    // make_address throws on text that is not an address. That holds off here because
    // parse_dns_server lets only TLS and HTTPS targets carry a name.
    const udp::endpoint server(asio::ip::make_address(target.host), target.port);
    auto done = co_await udp_exchange(server, questions, domain);
    if (!done.ok()) co_return std::move(done).error();
    const bool truncated = questions[0].answer->truncated || questions[1].answer->truncated;
    if (!truncated) co_return answers_of(questions, domain);
    // Ask the truncated questions again over TCP.
    for (auto& q : questions) {
      // Only truncated answers are cleared. If A was cut and AAAA was whole, the TCP exchange
      // sends the A question alone and the AAAA answer from UDP is kept.
      if (q.answer->truncated) q.answer.reset();
    }
    asio::steady_timer timer(executor, kStreamLookupBudget);
    // The first of the two to finish cancels the other, and the await returns only after the
    // cancelled side has ended. The exchange therefore cannot touch the questions after this
    // function has returned on a timeout.
    auto tcp = co_await (tcp_exchange(target.host, target.port, questions, domain) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (tcp.index() == 1) co_return timed_out_error();
    if (auto& r = std::get<0>(tcp); !r.ok()) co_return std::move(r).error();
    co_return answers_of(questions, domain);
  }

  // One budget covers connecting, the handshake and both answers together, not each step.
  asio::steady_timer timer(executor, kStreamLookupBudget);
  if (target.transport == DnsTransport::kTls) {
    auto tls = co_await (tls_exchange(*client, questions, domain) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (tls.index() == 1) co_return timed_out_error();
    if (auto& r = std::get<0>(tls); !r.ok()) co_return std::move(r).error();
    co_return answers_of(questions, domain);
  }
  // The HTTP exchange keeps its own 5 s limit.
  auto https = co_await https_exchange(*client, questions, domain);
  if (!https.ok()) co_return std::move(https).error();
  co_return answers_of(questions, domain);
}

// Accepts one to five decimal digits with a value up to 65535 and writes port only on success.
// "853" gives 853, while "65536", "+53" and empty text set ok to false and leave port as it was.
std::string latin_port(std::string_view text, std::uint16_t& port, bool& ok) {
  ok = !text.empty() && text.size() <= 5;
  unsigned value = 0;
  for (char c : text) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  ok = ok && value <= 65535;
  if (ok) port = static_cast<std::uint16_t>(value);
  return std::string(text);
}

// host, host:port, [v6], [v6]:port, or a bare IPv6 literal.
bool split_host_port(std::string_view text, std::string& host, std::uint16_t& port) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:853" the bracket closes at index 4, so three characters, "::1", are the host and
    // ":853" remains. "[]" gives an empty host and is refused.
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return !host.empty();
    if (rest.front() != ':') return false;
    bool ok = false;
    latin_port(rest.substr(1), port, ok);
    return ok && !host.empty();
  }
  const auto first = text.find(':');
  // Two or more colons without brackets can only be an IPv6 literal, so no port is looked for:
  // "::1:53" is taken as an address as a whole.
  if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos) {
    host = std::string(text);  // a bare IPv6 literal
    return true;
  }
  if (first == std::string_view::npos) {
    host = std::string(text);
    return true;
  }
  host = std::string(text.substr(0, first));
  bool ok = false;
  latin_port(text.substr(first + 1), port, ok);
  return ok && !host.empty();
}

}  // namespace

// ---- Errors ----

std::string DnsQueryError::message() const {
  switch (kind) {
    case DnsQueryErrorKind::kStatic:
    case DnsQueryErrorKind::kIo:
    case DnsQueryErrorKind::kTask:
      return text;
    case DnsQueryErrorKind::kProtocol:
      // Faults that wrap an I/O error, such as a connection cut mid-answer, get the prefix; faults
      // in the message's own content are shown as they stand.
      return io_kind && *io_kind != IoErrorKind::invalid_data ? "DNS lookup failed: " + text : text;
    case DnsQueryErrorKind::kResolver:
      return "A query failed: " + text;
    case DnsQueryErrorKind::kQueueClosed:
      return "DNS query queue closed";
    case DnsQueryErrorKind::kNoAddresses:
      return "No IP addresses found";
    case DnsQueryErrorKind::kFiltered:
      return "DNS results filtered as suspicious";
  }
  return text;
}

DnsQueryError static_query_error(std::string text) {
  return DnsQueryError{DnsQueryErrorKind::kStatic, std::move(text), std::nullopt, std::nullopt, false};
}

// Keeps the I/O kind beside the text, because the classification works from the kind and never
// reads the message.
DnsQueryError io_query_error(const Error& error) {
  return DnsQueryError{DnsQueryErrorKind::kIo, error.message, egress::io_error_kind_of(error), std::nullopt, false};
}

// Class 0 means the domain does not exist or has no records, 1 that the system refused access, 2 a
// failure that a repeat would not mend, and 3 one worth repeating. Callers retry on 3 alone, so
// moving a case between 2 and 3 changes behaviour although both are reported with the same text.
int classify_query_error(const DnsQueryError& error) {
  // An empty kind equals neither constant and therefore counts as 3.
  auto by_io_kind = [](std::optional<IoErrorKind> kind) {
    if (kind == IoErrorKind::permission_denied) return 1;
    if (kind == IoErrorKind::invalid_input) return 2;
    return 3;
  };
  switch (error.kind) {
    case DnsQueryErrorKind::kStatic:
    case DnsQueryErrorKind::kTask:
    case DnsQueryErrorKind::kQueueClosed:
      return 2;
    case DnsQueryErrorKind::kProtocol:
      // A wrapped I/O error (a connection cut mid-answer) counts by its kind;
      // the message layer's own faults (invalid data) are not worth repeating.
      return error.io_kind && *error.io_kind != IoErrorKind::invalid_data ? by_io_kind(error.io_kind) : 2;
    case DnsQueryErrorKind::kResolver:
      if (error.io_kind) return by_io_kind(error.io_kind);
      // Checked before the bare code, since a success code with no addresses is set apart from
      // other failures only by this flag.
      if (error.no_records) {
        return error.rcode == kRcodeNoError || error.rcode == kRcodeNxDomain ? 0 : 3;
      }
      if (error.rcode) {
        // Code 3 settles the matter, as the name does not exist. Codes 1, 4 and 5 mean that the
        // server will not handle this query, so asking again is pointless; a code such as 2 falls
        // through to a retry.
        if (*error.rcode == kRcodeNxDomain) return 0;
        if (*error.rcode == kRcodeFormErr || *error.rcode == kRcodeNotImp || *error.rcode == kRcodeRefused) return 2;
      }
      return 3;
    case DnsQueryErrorKind::kIo:
      return by_io_kind(error.io_kind);
    case DnsQueryErrorKind::kNoAddresses:
    case DnsQueryErrorKind::kFiltered:
      return 3;
  }
  return 3;
}

std::string_view classification_text(int query_class) {
  switch (query_class) {
    case 0: return "domain_not_found";
    case 1: return "system_blocked";
    default: return "server_error";
  }
}

Result<DnsServerTarget, DnsQueryError> parse_dns_server(std::string_view server) {
  auto unsupported = [&] { return static_query_error("unsupported DNS server address: " + std::string(server)); };
  DnsServerTarget target;
  if (server.starts_with("https://")) {
    auto url = parse_url(server);
    if (!url || url->scheme != "https" || !url->host || url->host->empty()) return unsupported();
    target.transport = DnsTransport::kHttps;
    target.url = std::string(server);
    target.host = *url->host;
    target.port = url->port.value_or(443);
    return target;
  }
  std::string_view rest = server;
  if (rest.starts_with("tls://")) {
    target.transport = DnsTransport::kTls;
    // Set before the host is split, so that a port in the text overrides it.
    target.port = 853;
    rest.remove_prefix(6);
  } else if (rest.starts_with("udp://")) {
    rest.remove_prefix(6);
  }
  if (!split_host_port(rest, target.host, target.port)) return unsupported();
  boost::system::error_code ec;
  const auto address = vx::make_address_whole(target.host, ec);
  if (ec) {
    // Only TLS servers may be named: their certificate vouches for the name.
    if (target.transport != DnsTransport::kTls) return unsupported();
    for (char c : target.host) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.';
      if (!allowed) return unsupported();
    }
  } else if (address.is_v6() && address.to_v6().scope_id() != 0) {
    // An IPv6 address with a scope is refused, as is IPv4 text that the general parser takes but
    // the stricter literal parser does not.
    return unsupported();
  } else if (address.is_v4() && !parse_ipv4_literal(target.host)) {
    return unsupported();
  }
  return target;
}

// Has three outcomes: an answer, an empty value when the message belongs to another id, and an
// error when it cannot be used. Callers must check both levels, since an empty value is not a
// failure by itself.
Result<std::optional<DnsAnswer>, DnsQueryError> read_answer_message(std::span<const std::uint8_t> message,
                                                                    std::uint16_t id, std::string_view domain,
                                                                    std::uint16_t qtype) {
  auto read = egress::read_dns_answer(message, id, domain, qtype);
  if (!read.ok()) {
    if (read.error().code == "other_id") return std::optional<DnsAnswer>();
    return DnsQueryError{DnsQueryErrorKind::kProtocol, read.error().message, egress::io_error_kind_of(read.error()),
                         std::nullopt, false};
  }
  return std::optional<DnsAnswer>(DnsAnswer{read->rcode, read->truncated, std::move(read->addresses)});
}

// Addresses from either answer are enough for success, A records first, and a failure of the other
// type is then hidden. With no address at all, the A answer's code alone decides the error: a
// success code becomes "no records", and another code is passed on for classification.
Result<std::vector<IpAddress>, DnsQueryError> combine_answers(const DnsAnswer& a, const DnsAnswer& aaaa,
                                                              std::string_view domain) {
  std::vector<IpAddress> addresses;
  if (a.rcode == kRcodeNoError) addresses.insert(addresses.end(), a.addresses.begin(), a.addresses.end());
  if (aaaa.rcode == kRcodeNoError) addresses.insert(addresses.end(), aaaa.addresses.begin(), aaaa.addresses.end());
  if (!addresses.empty()) return addresses;
  if (a.rcode == kRcodeNoError) {
    DnsQueryError error = resolver_error("no A or AAAA records found for " + std::string(domain));
    error.no_records = true;
    error.rcode = a.rcode;
    return error;
  }
  DnsQueryError error =
      resolver_error("the server answered " + egress::dns_rcode_name(a.rcode) + " for " + std::string(domain));
  error.rcode = a.rcode;
  return error;
}

// ---- Slots ----

asio::awaitable<void> QuerySlots::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        // The handler can only be moved, while the waiter queue stores std::function, which
        // requires copyable callables; sharing it bridges the two.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lock(mutex_);
        // Newcomers may not overtake: a permit is taken directly only when nobody is queued.
        // Together with release, this means that free permits and waiters never exist at the same
        // time.
        if (permits_ > 0 && waiters_.empty()) {
          --permits_;
          lock.unlock();
          // Posted rather than called, so the coroutine resumes on its own executor and not inside
          // the call that started the wait.
          asio::post(executor, [shared]() mutable { (*shared)(); });
          return;
        }
        waiters_.push_back([shared, executor]() mutable { asio::post(executor, [shared]() mutable { (*shared)(); }); });
      },
      asio::use_awaitable);
}

void QuerySlots::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      // The count rises only when nobody waits. With a waiter queued it stays at 0, so a newcomer
      // cannot take the permit before that waiter has resumed.
      ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the permit passes straight to the next in line
}

int QuerySlots::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

std::size_t QuerySlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

QuerySlots& dns_query_slots() {
  // Eight lookups at most run at once across the process, whatever the number of batches. Like the
  // registry, the object is never destroyed.
  static QuerySlots* slots = new QuerySlots(8);
  return *slots;
}

// ---- Queries ----

asio::awaitable<QueryResult> query_dns_server(std::string server, std::string domain) {
  // The client comes first, so a malformed server address fails at once without queueing for a
  // slot.
  auto client = query_client_for(server);
  if (!client.ok()) co_return std::move(client).error();
  auto& slots = dns_query_slots();
  co_await slots.acquire();
  // Gives the slot back on every way out, including an exception. It is built only after acquire
  // has finished, so a permit that was never taken is not released.
  struct Permit {
    QuerySlots& slots;
    ~Permit() { slots.release(); }
  } permit{slots};
  co_return co_await run_lookup(std::move(client).value(), std::move(domain));
}

// Keeps distinct IPv4 addresses in the order they first appear and drops the rest, IPv6 included.
// An empty result is what query_server_with_retries reports as filtered.
std::vector<std::string> filter_answers(const std::vector<std::string>& answers) {
  std::vector<std::string> kept;
  for (const auto& text : answers) {
    if (text.size() > 15) continue;
    const auto address = parse_ipv4_literal(text);
    if (!address) continue;
    const auto b = address->to_bytes();
    if (b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 240) continue;
    // Drops link-local 169.254.x.x and the private ranges. The mask covers second bytes 16 to 31:
    // 172.20 gives 20 & 0xf0 = 16 and is dropped, while 172.32 gives 32 and is kept.
    if ((b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) continue;
    if (std::find(kept.begin(), kept.end(), text) != kept.end()) continue;
    kept.push_back(text);
  }
  return kept;
}

namespace {

std::vector<std::string> address_texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(ip_address_text(a));
  return out;
}

// Makes up to retries + 1 attempts and always returns a result, with failures described in its
// fields. No slot is held during the pause between attempts, because query_dns_server gives it
// back before returning.
asio::awaitable<ServerQueryResult> query_server_with_retries(std::string server, std::string domain,
                                                             std::uint32_t retries) {
  auto executor = co_await asio::this_coro::executor;
  ServerQueryResult result;
  result.server = server;
  for (std::uint32_t n = 0;; ++n) {
    // Restarted for each attempt, so the latency leaves out earlier failures and pauses, but
    // includes any wait for a free slot.
    const auto start = std::chrono::steady_clock::now();
    auto answer = co_await query_dns_server(server, domain);
    std::optional<DnsQueryError> failure;
    if (answer.ok()) {
      auto kept = filter_answers(address_texts(*answer));
      if (!kept.empty()) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        result.addresses = std::move(kept);
        result.classification = "success";
        result.success = true;
        result.latency_ms = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
        co_return result;
      }
      // A server that answered with nothing usable counts as class 3, so it is asked again like
      // one that failed to answer.
      failure = DnsQueryError{DnsQueryErrorKind::kFiltered, {}, std::nullopt, std::nullopt, false};
    } else {
      failure = std::move(answer).error();
    }
    const int query_class = classify_query_error(*failure);
    if (query_class == 3 && n != retries) {
      // The pause doubles from 120 ms: 120, 240, 480, 960, then 1920 for each later attempt.
      // Capping the shift at 4 also keeps a large retry count from shifting the value out of
      // range.
      asio::steady_timer wait(executor, std::chrono::milliseconds(std::min<std::uint64_t>(120ull << std::min(n, 4u), 1920)));
      co_await wait.async_wait(asio::use_awaitable);
      continue;
    }
    result.classification = std::string(classification_text(query_class));
    result.error = failure->message();
    co_return result;
  }
}

template <typename T>
struct BlockingOutcome {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  std::exception_ptr fault;
  bool finished = false;
};

// Runs a coroutine on the runtime and blocks the calling thread until it ends, returning its value
// or rethrowing its exception.
template <typename T>
T run_on_resolver_runtime(asio::io_context& context, asio::awaitable<T> task) {
  // Shared with the completion handler, which may still be unlocking the mutex when the woken
  // waiter returns; on the waiter's stack it could be gone by then.
  auto outcome = std::make_shared<BlockingOutcome<T>>();
  asio::co_spawn(
      context,
      [outcome, task = std::move(task)]() mutable -> asio::awaitable<void> {
        T value = co_await std::move(task);
        std::lock_guard lock(outcome->mutex);
        outcome->value.emplace(std::move(value));
      },
      [outcome](std::exception_ptr fault) {
        std::lock_guard lock(outcome->mutex);
        outcome->fault = fault;
        // Set in the completion handler, which also runs when the task throws, so the waiter wakes
        // either way. On success the value was stored before this point.
        outcome->finished = true;
        outcome->done.notify_all();
      });
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait(lock, [&] { return outcome->finished; });
  if (outcome->fault) std::rethrow_exception(outcome->fault);
  return std::move(*outcome->value);
}

struct ResolverRuntime {
  // The 2 tells Asio how many threads will run the context, matching the two workers started in
  // build_resolver_runtime.
  asio::io_context context{2};
  // Keeps run() from returning while no query is pending; without it, the workers would end as
  // soon as they were idle.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;
};

std::mutex runtime_mutex;
ResolverRuntime* runtime = nullptr;
std::atomic<std::uint64_t> runtime_builds{0};

Error runtime_not_started(const std::exception& e) {
  return make_error("runtime_init_failed", std::string("resolver runtime could not start: ") + e.what());
}

// The runtime is handed out whole or not at all: its reactor and both
// workers, so that a system that refuses one of them fails the query that
// asked for the runtime, and the next query builds it again.
Result<ResolverRuntime*> build_resolver_runtime() {
  std::unique_ptr<ResolverRuntime> built;
  try {
    built = std::make_unique<ResolverRuntime>();
    // A timer's service makes the reactor (its epoll instance, its timer and
    // wake-up descriptors) now; Asio would make it at the first socket of a
    // query, on a worker, where its failure is no query's answer.
    asio::steady_timer made(built->context);
  } catch (const std::exception& e) {
    return runtime_not_started(e);
  }
  try {
    for (int i = 0; i < 2; ++i) {
      built->threads.emplace_back([context = &built->context] {
        mark_resolver_runtime_thread();
        for (;;) {
          try {
            // run() returns normally only once the context is stopped. After an exception it may
            // be entered again without a restart, which the surrounding loop relies on.
            context->run();
            return;
          } catch (...) {
            // A handler's exception must not end the worker; queries report
            // their own faults through their completion.
          }
        }
      });
    }
  } catch (const std::exception& e) {
    // A worker that started is stopped and waited for before the runtime
    // goes: a joinable thread left in it would end the process.
    built->work.reset();
    built->context.stop();
    for (auto& thread : built->threads) thread.join();
    return runtime_not_started(e);
  }
  // The runtime lives until the process ends and nobody joins its threads, so they are detached
  // before ownership is released to the plain pointer.
  for (auto& thread : built->threads) thread.detach();
  ++runtime_builds;
  return built.release();
}

}  // namespace

Result<asio::io_context*> resolver_runtime() {
  // Held while building, so callers arriving together share one runtime. After a failure the
  // pointer stays null and the error goes to this caller only.
  std::lock_guard lock(runtime_mutex);
  if (!runtime) {
    auto built = build_resolver_runtime();
    if (!built.ok()) return std::move(built).error();
    runtime = *built;
  }
  return &runtime->context;
}

std::uint64_t resolver_runtime_builds() { return runtime_builds.load(); }

namespace {

// A task that ended abnormally.
ServerQueryResult join_error_result(const std::exception_ptr& fault) {
  std::string what = "unknown failure";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return ServerQueryResult{"unknown", {}, "server_error", "Task join error: " + what, false, std::nullopt};
}

}  // namespace

// Queries all servers side by side and blocks until each has a result. Results stand in order of
// completion, not in the order of servers, so callers must match them by their server field. One
// server's failure is an entry in the list, not an error of the batch.
Result<std::vector<ServerQueryResult>> query_batch(const std::vector<std::string>& servers, std::string_view domain,
                                                   std::uint32_t retries) {
  refuse_on_resolver_runtime();
  auto context = resolver_runtime();
  if (!context.ok()) return make_error("runtime_unavailable", context.error().message);
  if (servers.empty()) return make_error("invalid_argument", "dnsServers is required");
  const std::string trimmed(trim_unicode_white_space(domain));
  if (trimmed.empty()) return make_error("invalid_argument", "domain is required");
  const std::size_t count = servers.size();
  const auto out_of_memory = [count] {
    return make_error("out_of_memory", "DNS batch of " + std::to_string(count) + " servers ran out of memory");
  };

  struct Collected {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<ServerQueryResult> results;
    std::size_t finished = 0;
    std::size_t expected = 0;
    bool unstored = false;  // a result that could not be made
  };
  // The results' room is taken before the first query: a worker that stores
  // a result must not need memory, or a failed allocation there would leave
  // the batch waiting for that result for good.
  std::shared_ptr<Collected> collected;
  try {
    collected = std::make_shared<Collected>();
    collected->results.reserve(count);
  } catch (const std::exception&) {  // bad_alloc, or a count past what a vector holds
    return out_of_memory();
  }
  collected->expected = count;
  std::size_t started = 0;
  bool all_started = true;
  try {
    for (; started < count; ++started) {
      asio::co_spawn(**context, query_server_with_retries(servers[started], trimmed, retries),
                     [collected](std::exception_ptr fault, ServerQueryResult result) {
                       std::lock_guard lock(collected->mutex);
                       try {
                         if (fault) result = join_error_result(fault);
                         collected->results.push_back(std::move(result));  // within the room: no allocation
                       } catch (...) {
                         collected->unstored = true;
                       }
                       // The waiter wants the whole batch: waking it per answer
                       // makes a large batch a storm of wake-ups.
                       if (++collected->finished >= collected->expected) collected->done.notify_all();
                     });
    }
  } catch (const std::exception&) {
    // The queries that did start are waited for, so none outlives its batch.
    all_started = false;
  }
  std::unique_lock lock(collected->mutex);
  // If the third of five starts throws, started is 2 and the batch waits for two results. Both may
  // have finished while expected was still 5, without a notification; the predicate is tested
  // before sleeping, so the wait ends at once.
  collected->expected = started;
  collected->done.wait(lock, [&] { return collected->finished >= collected->expected; });
  if (!all_started || collected->unstored) return out_of_memory();
  return std::move(collected->results);
}

// Returns the addresses as the server gave them, IPv6 and private ranges included, since
// filter_answers is not applied here.
Result<std::vector<std::string>> query_ip(std::string_view server, std::string_view domain) {
  refuse_on_resolver_runtime();
  auto context = resolver_runtime();
  if (!context.ok()) return make_error("runtime_unavailable", context.error().message);
  // A coroutine can be awaited only once, so each attempt has to create a new one.
  auto once = [&] { return run_on_resolver_runtime(**context, query_dns_server(std::string(server), std::string(domain))); };
  QueryResult result = once();
  // A single repeat, without a pause, and only for resolver errors in class 3, such as a timeout
  // or a server failure code. Connection errors are of the I/O kind and are returned straight
  // away.
  if (!result.ok() && result.error().kind == DnsQueryErrorKind::kResolver && classify_query_error(result.error()) == 3) {
    result = once();
  }
  if (!result.ok()) return make_error("query_failed", result.error().message());
  return address_texts(*result);
}

void clear_query_clients() {
  auto& reg = registry();
  // Takes over the clients and, being declared before the lock, frees them after it is released.
  // Lookups under way hold their own references and are not disturbed.
  decltype(reg.recent) closed;
  std::lock_guard lock(reg.lock);
  reg.clients.clear();
  closed.swap(reg.recent);
}

std::size_t query_client_count() {
  auto& reg = registry();
  std::lock_guard lock(reg.lock);
  return reg.clients.size();
}

}  // namespace vx::dns
