// The first layer: DNS candidates, the deadline and cancellation of a
// request, and the attempts over its candidates.
#include <limits>

#include "api/request/internal/pipeline.h"
#include "common/ip_text.h"
#include "common/saturating_time.h"
#include "common/utf8.h"

namespace vx::api {
namespace {

namespace asio = boost::asio;
using internal::DnsCandidate;

std::string_view strip_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return text;
}

}  // namespace

namespace internal {

std::vector<std::string> normalise_candidates(const std::vector<std::string>& raw, std::size_t limit) {
  std::vector<std::string> out;
  for (const auto& text : raw) {
    if (out.size() >= limit) break;
    const auto address = parse_ip_literal(strip_brackets(trim_unicode_white_space(text)));
    if (!address) continue;
    std::string canonical = ip_address_text(*address);
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(std::move(canonical));
  }
  return out;
}

asio::awaitable<ApiResult<std::vector<DnsCandidate>>> resolve_dns_candidates(
    const FetchOptions& options, CandidateParams params, std::optional<async::CancellationToken> token,
    DiagnosticsScope diagnostics) {
  using Candidates = std::vector<DnsCandidate>;
  const std::size_t limit = std::max<std::size_t>(params.limit, 1);
  if (auto cancelled = check_request_cancelled(token)) co_return *cancelled;
  if ((options.ip_override && !options.ip_override->empty()) || options.dns.skip_dns_resolve) {
    co_return Candidates{options.ip_override};
  }
  // The first layer reports the parser's text alone; the lower layers put
  // their lead before it.
  std::string reason;
  auto url = parse_url(options.url, &reason);
  if (!url) co_return ApiError{codes::kInvalidArgument, std::move(reason)};
  const std::string host(strip_brackets(url->host.value_or("")));
  if (host.empty() || parse_ip_literal(host)) co_return Candidates{std::nullopt};

  std::vector<std::string> raw;
  if (options.dns.dns_candidates) {
    raw = *options.dns.dns_candidates;
  } else {
    const auto cap = std::chrono::steady_clock::now() + params.lookup_cap;
    const bool binding = params.deadline && *params.deadline <= cap;
    if (params.deadline) {
      auto left = remaining_timeout(*params.deadline);
      if (!left.ok()) co_return std::move(left).error();
    }
    const auto end = binding ? *params.deadline : cap;
    auto step = new_request_diagnostics(diagnostics, DiagnosticPhase::dns_lookup, std::nullopt);
    RequestDnsResolver fallback;
    const RequestDnsResolver& resolver = params.resolver ? *params.resolver : fallback;
    std::optional<std::optional<std::vector<std::string>>> looked_up;
    if (!token || !token->is_cancelled()) {
      auto bounded = async::until_deadline(end, resolver.resolve(host));
      if (token) {
        looked_up = co_await async::until_cancelled(*token, std::move(bounded));
      } else {
        looked_up.emplace(co_await std::move(bounded));
      }
    }
    if (!looked_up || (token && token->is_cancelled())) {
      finish_request_diagnostics(diagnostics, step, DiagnosticOutcome::cancelled, {});
      co_return request_cancelled_error();
    }
    if (!*looked_up) {
      finish_request_diagnostics(diagnostics, step, DiagnosticOutcome::timeout, {});
      if (binding) co_return ApiError{codes::kRequestTimeout, std::string(kRequestTimedOutMessage)};
    } else {
      raw = std::move(**looked_up);
      DiagnosticEventFields fields;
      fields.resolved_address_count = static_cast<std::uint32_t>(
          std::min<std::size_t>(raw.size(), std::numeric_limits<std::uint32_t>::max()));
      finish_request_diagnostics(diagnostics, step,
                                 raw.empty() ? DiagnosticOutcome::soft_failed : DiagnosticOutcome::success,
                                 std::move(fields));
    }
  }
  if (params.deadline) {
    auto left = remaining_timeout(*params.deadline);
    if (!left.ok()) co_return std::move(left).error();
  }
  Candidates candidates;
  for (auto& address : normalise_candidates(raw, limit)) candidates.emplace_back(std::move(address));
  if (candidates.empty() || params.fallback) candidates.emplace_back(std::nullopt);
  co_return candidates;
}

asio::awaitable<ApiResult<FetchResult>> request_with_candidates(FetchOptions options, std::vector<std::uint8_t> body,
                                                               std::optional<async::CancellationToken> token,
                                                               SharedProgress progress,
                                                               const RequestDnsResolver& resolver) {
  CandidateParams params;
  params.limit = 3;
  params.fallback = true;
  params.resolver = &resolver;
  auto candidates = co_await resolve_dns_candidates(options, params, token, std::nullopt);
  if (!candidates.ok()) co_return std::move(candidates).error();
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    if (auto cancelled = check_request_cancelled(token)) co_return *cancelled;
    FetchOptions attempt = options;
    attempt.ip_override = (*candidates)[i];
    auto outcome = co_await execute_http_request(std::move(attempt), body, token, progress, std::nullopt);
    if (outcome.ok()) co_return outcome;
    const bool last = i + 1 == candidates->size();
    const auto& code = outcome.error().code;
    if (last || (code != codes::kRequestFailed && code != codes::kRequestTimeout)) co_return outcome;
  }
  co_return request_cancelled_error();  // not reached: the list is never empty
}

}  // namespace internal

asio::awaitable<ApiResult<FetchResult>> request_with_dns_deadline(FetchOptions options, std::vector<std::uint8_t> body,
                                                                  std::optional<async::CancellationToken> token,
                                                                  SharedProgress progress) {
  const RequestDnsResolver resolver;
  co_return co_await internal::request_with_candidates(std::move(options), std::move(body), std::move(token),
                                                       std::move(progress), resolver);
}

asio::awaitable<ApiResult<FetchResult>> send_with_request_dns(RequestDiagnosticsContext diagnostics,
                                                              FetchOptions options, std::vector<std::uint8_t> body,
                                                              std::string endpoint_url,
                                                              std::optional<async::CancellationToken> token) {
  const auto deadline =
      saturating_time_add(std::chrono::steady_clock::now(), saturating_milliseconds(options.timeout_ms.value_or(10'000)));
  internal::CandidateParams params;
  params.limit = 1;
  params.deadline = deadline;
  const DiagnosticsScope scope = diagnostics;
  auto candidates = co_await internal::resolve_dns_candidates(options, params, token, scope);
  if (!candidates.ok()) co_return std::move(candidates).error();
  options.ip_override = candidates->front();

  std::optional<boost::asio::ip::address> connect_address;
  if (options.ip_override) connect_address = parse_ip_literal(*options.ip_override);
  if (!connect_address) {
    if (const auto endpoint = parse_url(endpoint_url); endpoint && endpoint->host) {
      connect_address = parse_ip_literal(strip_brackets(*endpoint->host));
    }
  }
  if (connect_address) {
    DiagnosticEventFields fields;
    fields.candidate_address = *connect_address;
    fields.ip_family = connect_address->is_v4() ? IpFamily::ipv4 : IpFamily::ipv6;
    fields.candidate_index = 1;
    fields.candidate_count = static_cast<std::uint32_t>(candidates->size());
    record_request_event(scope, DiagnosticPhase::candidate_select, DiagnosticOutcome::success, std::move(fields));
  }

  auto left = remaining_timeout(deadline);
  if (!left.ok()) co_return std::move(left).error();
  options.timeout_ms = *left;
  if (options.connect_timeout_ms && *options.connect_timeout_ms > *left) options.connect_timeout_ms = *left;

  RequestDiagnosticsContext attempt{diagnostics.trace, diagnostics.attempt, {}};
  attempt.defaults.domain = dns::parse_http_endpoint(options.url);
  attempt.defaults.timeout_ms = *left;
  attempt.defaults.connect_timeout_ms = options.connect_timeout_ms;
  co_return co_await execute_http_request(std::move(options), std::move(body), std::move(token), nullptr,
                                          std::move(attempt));
}

}  // namespace vx::api
