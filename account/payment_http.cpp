#include "account/internal/payment_http.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/utf8.h"

namespace vx::account {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kProtocol = "HTTP/1.1";
// The two fixed header lines: the page's type and, since every answer closes
// its connection, the close. (Browsers send a cross-origin referrer without
// its path by default, so the secret path does not travel to the payment site.)
constexpr std::string_view kFixedHeaders =
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n";
constexpr std::string_view kExtraHeaderPrefix = "Allow: ";
constexpr std::string_view kAllowedMethods = "GET, HEAD";

std::string response_head(std::string_view status, std::optional<std::string_view> extra, std::size_t length) {
  std::string out;
  out.reserve(160);
  out += kProtocol;
  out += ' ';
  out += status;
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\n";
  out += kFixedHeaders;
  if (extra) {
    out += kExtraHeaderPrefix;
    out += *extra;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

std::string_view request_path_without_query(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

std::string html_response_head(std::string_view status, std::optional<std::string_view> extra, std::string_view body) {
  std::string out = response_head(status, extra, body.size());
  out += body;
  return out;
}

std::string page_response(PageVerdict verdict, std::string_view html) {
  switch (verdict) {
    case PageVerdict::kPage: return html_response_head("200 OK", std::nullopt, html);
    case PageVerdict::kPageHead: return response_head("200 OK", std::nullopt, html.size());
    case PageVerdict::kNotFound: return html_response_head("404 Not Found", std::nullopt, {});
    case PageVerdict::kMethodNotAllowed: return html_response_head("405 Method Not Allowed", kAllowedMethods, {});
    case PageVerdict::kRequestTimeout: return html_response_head("408 Request Timeout", std::nullopt, {});
    case PageVerdict::kBodyTooLarge: return html_response_head("413 Content Too Large", std::nullopt, {});
    case PageVerdict::kMisdirected: return html_response_head("421 Misdirected Request", std::nullopt, {});
    case PageVerdict::kHeaderTooLarge: return html_response_head("431 Request Header Fields Too Large", std::nullopt, {});
    case PageVerdict::kBadRequest:
    case PageVerdict::kNeedMore: break;
  }
  return html_response_head("400 Bad Request", std::nullopt, {});
}

PageRequestReader::PageRequestReader(const PageSite& site) : site_(site) {
  parser_.header_limit(static_cast<std::uint32_t>(kPageHeaderLimit));
  parser_.body_limit(kPageBodyLimit);
  parser_.eager(true);
}

PageVerdict PageRequestReader::settle(PageVerdict verdict) {
  verdict_ = verdict;
  pending_.clear();
  return verdict;
}

PageVerdict PageRequestReader::check_head() {
  const auto& request = parser_.get();
  if (request.version() != 10 && request.version() != 11) return PageVerdict::kBadRequest;
  const std::string_view target(request.target().data(), request.target().size());
  if (!is_valid_utf8(target)) return PageVerdict::kBadRequest;
  std::size_t hosts = 0;
  bool right_host = false;
  for (const auto& field : request) {
    const std::string_view value(field.value().data(), field.value().size());
    if (!is_valid_utf8(value)) return PageVerdict::kBadRequest;
    if (field.name() == http::field::host) {
      ++hosts;
      right_host = value == "127.0.0.1:" + std::to_string(site_.port);
    }
  }
  if (hosts > 1) return PageVerdict::kBadRequest;
  if (!right_host) return PageVerdict::kMisdirected;
  if (request_path_without_query(target) != site_.path) return PageVerdict::kNotFound;
  const auto method = request.method();
  if (method != http::verb::get && method != http::verb::head) return PageVerdict::kMethodNotAllowed;
  page_named_ = true;
  return method == http::verb::get ? PageVerdict::kPage : PageVerdict::kPageHead;
}

PageVerdict PageRequestReader::feed(std::string_view bytes) {
  if (verdict_ != PageVerdict::kNeedMore) return verdict_;
  if (!bytes.empty()) started_ = true;
  pending_.append(bytes);
  while (!pending_.empty()) {
    boost::system::error_code error;
    const std::size_t used = parser_.put(boost::asio::buffer(pending_.data(), pending_.size()), error);
    pending_.erase(0, used);
    if (error == http::error::need_more) break;
    if (error == http::error::header_limit) return settle(PageVerdict::kHeaderTooLarge);
    if (error == http::error::body_limit) return settle(PageVerdict::kBodyTooLarge);
    if (error) return settle(PageVerdict::kBadRequest);
    if (parser_.is_header_done() && !head_verdict_) {
      head_verdict_ = check_head();
      const bool page = *head_verdict_ == PageVerdict::kPage || *head_verdict_ == PageVerdict::kPageHead;
      // A refusal answers at once; it does not wait for a body it ignores.
      if (!page) return settle(*head_verdict_);
    }
    if (parser_.is_done()) return settle(*head_verdict_);
    if (used == 0) break;
  }
  // The parser holds a head that has not ended within the limit in pending_.
  if (!parser_.is_header_done() && pending_.size() > kPageHeaderLimit) return settle(PageVerdict::kHeaderTooLarge);
  return verdict_;
}

PageVerdict PageRequestReader::end_of_input() {
  if (verdict_ != PageVerdict::kNeedMore) return verdict_;
  return settle(PageVerdict::kBadRequest);
}

}  // namespace vx::account
