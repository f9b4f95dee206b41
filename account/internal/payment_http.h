#pragma once
// One request to the loopback payment page and its answer. The request is
// read with Boost.Beast's parser under header and body limits; the page is
// served only at its secret path and only to the Host "127.0.0.1:<port>", so
// other local programs and pages that rebind a name to 127.0.0.1 cannot read
// it or move its outcome.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace vx::account {

inline constexpr std::size_t kPageHeaderLimit = 8 * 1024;
inline constexpr std::size_t kPageBodyLimit = 1024;

// Where a page is served: its port and its path ("/" and 32 hex digits).
struct PageSite {
  std::uint16_t port = 0;
  std::string path;
};

enum class PageVerdict : std::uint8_t {
  kNeedMore,          // nothing to answer yet
  kPage,              // GET of the page: 200 with the page
  kPageHead,          // HEAD of the page: 200, head only
  kBadRequest,        // 400: malformed, not HTTP/1.x, not UTF-8, cut short
  kNotFound,          // 404: any other path
  kMethodNotAllowed,  // 405: the page with another method
  kRequestTimeout,    // 408: the request did not arrive in time
  kBodyTooLarge,      // 413
  kMisdirected,       // 421: a Host other than 127.0.0.1:<port>
  kHeaderTooLarge,    // 431
};

// Reads one request from the bytes as they arrive.
class PageRequestReader {
 public:
  explicit PageRequestReader(const PageSite& site);
  // kNeedMore until the request is read whole or refused; then the verdict.
  PageVerdict feed(std::string_view bytes);
  // The peer closed its side: a request cut short is refused.
  PageVerdict end_of_input();
  // The head asked for the page with the right Host (a browser is there).
  bool page_named() const { return page_named_; }
  // Bytes arrived since the reader was made.
  bool started() const { return started_; }

 private:
  PageVerdict check_head();
  PageVerdict settle(PageVerdict verdict);

  const PageSite& site_;
  boost::beast::http::request_parser<boost::beast::http::string_body> parser_;
  std::string pending_;  // bytes the parser has not taken yet
  std::optional<PageVerdict> head_verdict_;
  PageVerdict verdict_ = PageVerdict::kNeedMore;
  bool page_named_ = false;
  bool started_ = false;
};

// The request target cut before its first "?" or "#".
std::string_view request_path_without_query(std::string_view target);

// One whole response: status line, Content-Length of `body`, the fixed
// headers, the extra "Allow" header when given, a blank line and the body.
std::string html_response_head(std::string_view status, std::optional<std::string_view> extra, std::string_view body);

// The response to a verdict (not kNeedMore); the page's HTML for kPage and
// its length for kPageHead.
std::string page_response(PageVerdict verdict, std::string_view html);

}  // namespace vx::account
