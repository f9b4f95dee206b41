// One request to the payment page: what each request is answered with, and
// the response's exact shape.

#include <gtest/gtest.h>

#include "account/internal/payment_http.h"

namespace vx::account {
namespace {

const PageSite kSite{8080, "/0123456789abcdef0123456789abcdef"};

std::string head(std::string_view method, std::string_view target, std::string_view headers = "Host: 127.0.0.1:8080\r\n",
                 std::string_view version = "HTTP/1.1") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) + "\r\n" + std::string(headers) +
         "\r\n";
}

PageVerdict verdict_of(const std::string& request) {
  PageRequestReader reader(kSite);
  const PageVerdict verdict = reader.feed(request);
  return verdict == PageVerdict::kNeedMore ? reader.end_of_input() : verdict;
}

TEST(PaymentHttpTest, RequestsAndTheirVerdicts) {
  const std::string page = kSite.path;
  const std::vector<std::pair<std::string, PageVerdict>> cases = {
      {head("GET", page), PageVerdict::kPage},
      {head("GET", page + "?from=app#top"), PageVerdict::kPage},
      {head("GET", page + "#x?y"), PageVerdict::kPage},
      {head("HEAD", page), PageVerdict::kPageHead},
      {head("GET", page, "Host: 127.0.0.1:8080\r\n", "HTTP/1.0"), PageVerdict::kPage},
      {head("POST", page, "Host: 127.0.0.1:8080\r\nContent-Length: 0\r\n"), PageVerdict::kMethodNotAllowed},
      {head("GET", "/"), PageVerdict::kNotFound},
      {head("GET", page + "/"), PageVerdict::kNotFound},
      {head("GET", "/0123456789ABCDEF0123456789ABCDEF"), PageVerdict::kNotFound},
      {head("GET", "http://127.0.0.1:8080" + page), PageVerdict::kNotFound},
      {head("GET", page, "Host: localhost:8080\r\n"), PageVerdict::kMisdirected},
      {head("GET", page, "Host: 127.0.0.1:8081\r\n"), PageVerdict::kMisdirected},
      {head("GET", page, "Host: 127.0.0.1\r\n"), PageVerdict::kMisdirected},
      {head("GET", page, "Host: attacker.example\r\n"), PageVerdict::kMisdirected},
      {head("GET", page, "", "HTTP/1.0"), PageVerdict::kMisdirected},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nHost: 127.0.0.1:8080\r\n"), PageVerdict::kBadRequest},
      {head("GET", page + "\xff"), PageVerdict::kBadRequest},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nX-Name: \xc3\x28\r\n"), PageVerdict::kBadRequest},
      {head("GET", page, "Host: 127.0.0.1:8080\r\n", "HTTP/2.0"), PageVerdict::kBadRequest},
      {"HELLO\r\n\r\n", PageVerdict::kBadRequest},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nContent-Length: 5000\r\n"), PageVerdict::kBodyTooLarge},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nX-Fill: " + std::string(9000, 'a') + "\r\n"),
       PageVerdict::kHeaderTooLarge},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nContent-Length: 3\r\n") + "abc", PageVerdict::kPage},
      {head("GET", page, "Host: 127.0.0.1:8080\r\nContent-Length: 3\r\n") + "ab", PageVerdict::kBadRequest},
      {"GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n", PageVerdict::kBadRequest},
      {"", PageVerdict::kBadRequest},
  };
  for (const auto& [request, verdict] : cases) EXPECT_EQ(verdict_of(request), verdict) << request.substr(0, 200);
}

TEST(PaymentHttpTest, RequestsArriveInPieces) {
  const std::string request = head("GET", kSite.path, "Host: 127.0.0.1:8080\r\nContent-Length: 2\r\n") + "ok";
  PageRequestReader reader(kSite);
  EXPECT_FALSE(reader.started());
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    ASSERT_EQ(reader.feed(request.substr(i, 1)), PageVerdict::kNeedMore) << i;
  }
  EXPECT_TRUE(reader.page_named()) << "the head names the page before the body arrives";
  EXPECT_EQ(reader.feed(request.substr(request.size() - 1)), PageVerdict::kPage);
  EXPECT_EQ(reader.feed("more"), PageVerdict::kPage);

  // A head that never ends is refused once it passes the limit, not held.
  PageRequestReader endless(kSite);
  std::size_t fed = 0;
  PageVerdict verdict = endless.feed("GET " + kSite.path + " HTTP/1.1\r\nX-Fill: ");
  while (verdict == PageVerdict::kNeedMore && fed < 100 * kPageHeaderLimit) {
    verdict = endless.feed(std::string(500, 'a'));
    fed += 500;
  }
  EXPECT_EQ(verdict, PageVerdict::kHeaderTooLarge);
  EXPECT_LE(fed, kPageHeaderLimit + 500);

  PageRequestReader wrong(kSite);
  EXPECT_EQ(wrong.feed(head("GET", "/other", "Host: 127.0.0.1:8080\r\nContent-Length: 900\r\n")), PageVerdict::kNotFound);
  EXPECT_FALSE(wrong.page_named());
}

TEST(PaymentHttpTest, ResponsesAndPaths) {
  EXPECT_EQ(request_path_without_query("/a?b#c"), "/a");
  EXPECT_EQ(request_path_without_query("/a#b?c"), "/a");
  EXPECT_EQ(request_path_without_query("?x"), "");
  EXPECT_EQ(request_path_without_query("/a"), "/a");
  // The status line, the length, the two fixed lines, the extra one when given, the blank line.
  const std::string fixed = "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n";
  EXPECT_EQ(html_response_head("404 Not Found", std::nullopt, ""),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + fixed + "\r\n");
  EXPECT_EQ(page_response(PageVerdict::kPage, "<p>\xc3\xa9</p>"),
            "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n" + fixed + "\r\n<p>\xc3\xa9</p>");
  EXPECT_EQ(page_response(PageVerdict::kPageHead, "<p>x</p>"), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n" + fixed + "\r\n");
  EXPECT_EQ(page_response(PageVerdict::kMethodNotAllowed, "x"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n" + fixed + "Allow: GET, HEAD\r\n\r\n");
  for (PageVerdict verdict : {PageVerdict::kBadRequest, PageVerdict::kRequestTimeout, PageVerdict::kBodyTooLarge,
                              PageVerdict::kMisdirected, PageVerdict::kHeaderTooLarge, PageVerdict::kNotFound}) {
    const std::string response = page_response(verdict, "secret page");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 4")) << response;
    EXPECT_EQ(response.find("secret"), std::string::npos) << response;
  }
}

}  // namespace
}  // namespace vx::account
