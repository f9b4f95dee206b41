#pragma once
// The engine's direct DNS queries: one server for one domain over UDP (TCP
// on truncation), TLS or HTTPS; batches with retries; the query-IP
// operation; the resolver runtime, the query slots and the client registry.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "net/dns/dns.h"
#include "net/egress/io_error.h"

namespace vx::dns {

using IpAddress = boost::asio::ip::address;

enum class DnsQueryErrorKind : std::uint8_t {
  kStatic,       // a fixed message of the lookup
  kProtocol,     // the DNS message layer (garbage, wrong question, bad framing)
  kResolver,     // the server's answer or the lookup's time-out
  kIo,           // sockets, connections, TLS, HTTP exchange
  kTask,         // a task that ended abnormally
  kQueueClosed,  // the query slots were closed
  kNoAddresses,
  kFiltered,
};

struct DnsQueryError {
  DnsQueryErrorKind kind = DnsQueryErrorKind::kStatic;
  std::string text;                              // the inner text
  std::optional<egress::IoErrorKind> io_kind;    // an I/O cause (wrapped or own)
  std::optional<std::uint8_t> rcode;             // resolver: the response code
  bool no_records = false;                       // resolver: an answer without records

  // The text the query-IP operation and batch results carry.
  std::string message() const;
};

DnsQueryError static_query_error(std::string text);
DnsQueryError io_query_error(const Error& error);

// 0 the name does not exist, 1 the system refused the query, 2 rejected
// (not worth repeating), 3 transient.
int classify_query_error(const DnsQueryError& error);
// "domain_not_found", "system_blocked", or "server_error" for classes 2 and 3.
std::string_view classification_text(int query_class);

enum class DnsTransport : std::uint8_t { kUdp, kTls, kHttps };
struct DnsServerTarget {
  DnsTransport transport = DnsTransport::kUdp;
  std::string host;  // an IP literal (brackets removed) or, for TLS, a name
  std::uint16_t port = 53;
  std::string url;   // HTTPS only
};
// "IP", "IP:port", "[v6]:port", "udp://..." (literal addresses), "tls://host[:853]",
// "https://..." (a URL with a host).
Result<DnsServerTarget, DnsQueryError> parse_dns_server(std::string_view server);

// One answer message, read against its question.
struct DnsAnswer {
  std::uint8_t rcode = 0;
  bool truncated = false;
  std::vector<IpAddress> addresses;
};
// The A answer's addresses, then the AAAA answer's; no addresses is a
// resolver error carrying the A answer's code.
Result<std::vector<IpAddress>, DnsQueryError> combine_answers(const DnsAnswer& a, const DnsAnswer& aaaa,
                                                              std::string_view domain);
// One message of any transport, read against the question it must answer.
// Another id is reported as nothing (a stray to skip).
Result<std::optional<DnsAnswer>, DnsQueryError> read_answer_message(std::span<const std::uint8_t> message,
                                                                    std::uint16_t id, std::string_view domain,
                                                                    std::uint16_t qtype);

inline constexpr auto kUdpLookupBudget = std::chrono::seconds(3);
inline constexpr auto kUdpResendInterval = std::chrono::seconds(1);
inline constexpr auto kStreamLookupBudget = std::chrono::seconds(5);

using QueryResult = Result<std::vector<IpAddress>, DnsQueryError>;

// Waits for a query slot, runs the lookup, frees the slot. On the resolver
// runtime.
boost::asio::awaitable<QueryResult> query_dns_server(std::string server, std::string domain);

struct ServerQueryResult {
  std::string server;
  std::vector<std::string> addresses;
  std::string classification;
  std::optional<std::string> error;
  bool success = false;
  std::optional<std::uint64_t> latency_ms;
};

// Public dotted-quad IPv4 answers, each once, in order.
std::vector<std::string> filter_answers(const std::vector<std::string>& answers);

// Blocking; the results in the order the servers finished.
Result<std::vector<ServerQueryResult>> query_batch(const std::vector<std::string>& servers, std::string_view domain,
                                                   std::uint32_t retries);
// Blocking; one more run after a transient resolver error; no filtering.
Result<std::vector<std::string>> query_ip(std::string_view server, std::string_view domain);

// The query-client registry: one client per server text (its target and
// TLS set-up), at most kMaxQueryClients, the least recently used closed
// first.
inline constexpr std::size_t kMaxQueryClients = 256;
struct QueryClient;
Result<std::shared_ptr<const QueryClient>, DnsQueryError> query_client_for(const std::string& server);
void clear_query_clients();
std::size_t query_client_count();

// The resolver runtime: two "resolver-worker" threads, built once.
Result<boost::asio::io_context*> resolver_runtime();
std::uint64_t resolver_runtime_builds();

// The DNS query slots: 8 permits handed out first come, first served.
class QuerySlots {
 public:
  explicit QuerySlots(int permits) : permits_(permits) {}
  // Resumes the caller once it holds a permit.
  boost::asio::awaitable<void> acquire();
  void release();
  int available() const;
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  int permits_;
  std::deque<std::function<void()>> waiters_;
};
QuerySlots& dns_query_slots();

}  // namespace vx::dns
