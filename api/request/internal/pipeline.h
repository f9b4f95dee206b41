#pragma once
// The request layer's own pieces shared between its files, its tests, its
// fuzzers and its benchmarks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "api/request/request.h"
#include "common/url.h"
#include "net/egress/client.h"
#include "net/egress/io_error.h"

namespace vx::api::internal {

using IpAddress = boost::asio::ip::address;

// ---- Option texts ----------------------------------------------------------

// The failure of a malformed option: "invalid_argument" with a fixed lead,
// ": " and the detail.
ApiError invalid_option(std::string_view lead, std::string_view detail);
// A parsed URL, or the option failure "invalid url: <the parser's reason>".
ApiResult<Url> invalid_option_error(std::string_view url_text);
ApiResult<std::string> text_option_or_error(std::optional<std::string> value);
ApiResult<std::uint16_t> number_option_or_error(std::optional<std::uint16_t> value);
ApiResult<IpAddress> pair_option_or_error(std::optional<IpAddress> value);

std::optional<std::string> trimmed(const std::optional<std::string>& text);
bool has_client_overrides(const FetchOptions& options);
// A pin entry that is not blank.
bool has_pins(const FetchOptions& options);
// The non-blank pins in "sha256//" + base64 (32 bytes) form, trimmed; an
// entry of another form is an option failure.
ApiResult<std::vector<std::string>> checked_pins(const FetchOptions& options);

// One "connectTo" entry, "host:target:port": the host as the URL names it
// (an IPv6 host in brackets), the target (an address, brackets removed, or a
// host name) and its port (1 to 65535).
struct ConnectToEntry {
  std::string host;
  std::string target;
  std::uint16_t port = 0;
  bool operator==(const ConnectToEntry&) const = default;
};
// The entry, or the message of the option failure.
Result<ConnectToEntry, std::string> parse_connect_to_entry(std::string_view entry);

bool is_method_token(std::string_view method);
bool is_header_name(std::string_view name);
// No byte below 32 but TAB, no DEL.
bool is_header_value(std::string_view value);
// Adds "accept-encoding" with the value to the headers of a request under
// construction; false (nothing added) for a value the request cannot carry,
// which then fails when it is sent.
[[nodiscard]] bool append_accept_encoding(std::vector<Header>& headers, std::string_view value);
// The header checks of the executor, on both routes: the failure names the
// header, and shows no value of a credential header.
std::optional<ApiError> check_request_headers(const std::vector<Header>& headers);
std::string shown_header_value(std::string_view name, std::string_view value);
// A caller's "content-length" must be the length of the body sent.
std::optional<ApiError> check_content_length(const std::vector<Header>& headers, std::size_t body_size);

// ---- Responses -------------------------------------------------------------

using egress::parse_content_length;
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// Visible ASCII and TAB as they are; any other byte empties the value.
std::string header_value_to_text(std::string_view value);
// Names in lower case, in the order of first appearance, all values of a
// name together.
std::vector<Header> response_headers(const egress::HttpHeaders& raw);

// Buffer reservation trusted from an announced length, and the body ceiling.
inline constexpr std::uint64_t kReserveCeiling = 1 << 20;
inline constexpr std::uint64_t kBodyCeiling = 64ull << 20;

// The URL without userinfo, query and fragment (for messages and logs).
std::string redact_url(std::string_view url);
// "detail=...; root=...; url=...; status=..." from the parts that apply.
std::string compose_client_error_message(std::string_view detail, const std::optional<std::string>& root,
                                         const std::optional<std::string>& url,
                                         const std::optional<std::uint16_t>& status);
// The text of the failure's deepest cause (its own text when it has no
// cause), or nothing when that is blank: an outer error never stands in
// for a blank cause. A message's "root=" part, when there is a cause.
std::optional<std::string> innermost_error_text(const egress::HttpClientFailure& failure);
ApiError map_client_send_error(const egress::HttpClientFailure& failure);
// The direct egress client's failure: "request_failed" with its display
// text; `timed_out` is raised exactly when its kind is "timed out" and left
// alone otherwise.
ApiError map_egress_io_error(const Error& error, bool& timed_out);
// The "errorKind" word of a direct egress connection event: the kinds the
// diagnostics schema names, "other" for the rest.
std::string_view egress_error_kind_word(egress::IoErrorKind kind);
ApiError map_body_read_error(const egress::HttpClientFailure& failure);

// ---- Clients ---------------------------------------------------------------

// The anchors compiled in from the build machine's public root store.
std::shared_ptr<const egress::TrustStore> built_in_trust_anchors();
// Tests that talk to a loopback peer of their own authority put its store in
// place of the compiled-in anchors (null: the compiled-in ones again).
void set_trust_anchors_for_testing(std::shared_ptr<const egress::TrustStore> anchors);
using egress::read_pem_certificates;

// The TLS settings of a client: the built-in anchors plus the PEM's
// certificates, or no checks at all with `allow_insecure`.
ApiResult<egress::HttpClientConfig> build_http_client(std::optional<std::string> ca_cert_pem, bool allow_insecure);
ApiResult<std::shared_ptr<egress::HttpClient>> shared_http_client();
// The builder behind shared_http_client (tests replace it to see a failed
// build retried).
// The builder gives the library's own failure; the request that triggered
// the build fails with it as any client that cannot be built does.
using SharedClientBuilder = Result<std::shared_ptr<egress::HttpClient>> (*)();
Result<std::shared_ptr<egress::HttpClient>> build_shared_http_client();
// "client_build_failed" with the lead every client's build failure has.
ApiError client_build_failure(std::string_view library_text);
void set_shared_client_builder(SharedClientBuilder builder);
// "ipOverride" as the resolve override of the URL's host and port (the
// scheme's default port when the URL names none).
ApiResult<egress::ResolveOverride> ip_override_entry(std::string_view url, const std::string& ip_override);
// A client for one request with its overrides and the checked pins (the
// caller refuses malformed pins itself, after the method).
boost::asio::awaitable<ApiResult<std::shared_ptr<egress::HttpClient>>> build_dedicated_client(
    const FetchOptions& options, std::vector<std::string> pins);

// ---- Candidates ------------------------------------------------------------

using DnsCandidate = std::optional<std::string>;
struct CandidateParams {
  std::size_t limit = 1;
  bool fallback = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const RequestDnsResolver* resolver = nullptr;
  std::chrono::milliseconds lookup_cap{2000};
};
boost::asio::awaitable<ApiResult<std::vector<DnsCandidate>>> resolve_dns_candidates(
    const FetchOptions& options, CandidateParams params, std::optional<async::CancellationToken> token,
    DiagnosticsScope diagnostics);
// Trimmed, brackets removed, addresses only, canonical, no repeats, at most
// `limit`.
std::vector<std::string> normalise_candidates(const std::vector<std::string>& raw, std::size_t limit);
// request_with_dns_deadline with its resolver given.
boost::asio::awaitable<ApiResult<FetchResult>> request_with_candidates(FetchOptions options,
                                                                      std::vector<std::uint8_t> body,
                                                                      std::optional<async::CancellationToken> token,
                                                                      SharedProgress progress,
                                                                      const RequestDnsResolver& resolver);

SharedProgress find_progress_sink(const std::optional<std::string>& request_id);

// Logs each request that turns certificate checks off.
void warn_insecure(const FetchOptions& options, std::string_view route);

}  // namespace vx::api::internal
