#pragma once
// The direct egress HTTP client: HTTP/1.1 and HTTP/2 requests on sockets
// tied to the physical interface while a direct egress route is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "net/egress/events.h"

namespace vx::egress {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct DirectHttpRequest {
  std::uint64_t max_redirects = 0;      // 0 follows none
  std::optional<std::string> ca_pem;    // trust anchors on top of the system's
  std::vector<std::uint8_t> body;
  std::string method = "GET";
  std::string url;                       // http or https
  std::chrono::nanoseconds timeout{std::chrono::seconds(60)};  // the whole exchange
  std::uint8_t http_version = 0;         // 0 automatic, 1 HTTP/1.1 only, 2 HTTP/2 only
  HttpHeaders headers;                   // sent in order
  std::optional<IpAddress> connect_address;  // instead of resolving the URL's host
  std::optional<std::uint16_t> connect_port; // instead of the URL's port
  bool insecure = false;                 // accept any server certificate
};

struct DirectHttpResponseHead {
  std::uint16_t status = 0;
  std::string final_url;
  HttpHeaders headers;
};

// Receives the final response's body chunk by chunk; an error ends the
// exchange with that error.
using BodySink = std::function<Status(std::span<const std::uint8_t>)>;
// (bytes received so far, announced total or 0)
using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

struct DirectHttpOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;
  ProgressCallback progress;
  EgressObserver observer;
  // Looked at between reads and at least every 25 ms while the exchange
  // waits; true ends it with kDirectHttpAbandoned (kind interrupted).
  std::function<bool()> abandon;
};

inline constexpr std::string_view kDirectHttpTimedOut = "direct egress http timed out";
inline constexpr std::string_view kDirectHttpAbandoned = "direct egress http abandoned";

// Runs the exchange on the calling thread until the request's time-out has
// passed ("direct egress http timed out", kind timed_out).
Result<DirectHttpResponseHead> direct_http_send(const DirectHttpRequest& request, const BodySink& sink,
                                                const DirectHttpOptions& options = {});

// direct_http_send with the body collected into `body`.
Result<DirectHttpResponseHead> direct_http_send_with_timeout(
    const DirectHttpRequest& request, std::optional<std::chrono::milliseconds> connect_timeout,
    std::vector<std::uint8_t>& body, ProgressCallback progress = {}, EgressObserver observer = {});

// The same exchange for callers on an event loop: it runs on a worker thread
// (the sink and callbacks are called there) and resumes the caller on its
// executor. Cancelling the await ends the exchange early.
boost::asio::awaitable<Result<DirectHttpResponseHead>> async_direct_http_send(DirectHttpRequest request,
                                                                              BodySink sink,
                                                                              DirectHttpOptions options = {});

// A Content-Length value as a byte count: one leading "+" is skipped, the rest
// must be decimal digits within 64 bits; anything else (empty, a lone sign,
// "-", spaces, overflow) gives none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// An HTTP token (a method or a header name): one or more of the ASCII
// letters, digits and "!#$%&'*+-.^_`|~". Any other byte, NUL included, makes
// it no token: the client hands these texts on as C strings, where a NUL
// would cut them short.
bool is_http_token(std::string_view text);

// The system's trust anchors in PEM form, read once.
const std::string& platform_root_certificates();

}  // namespace vx::egress
