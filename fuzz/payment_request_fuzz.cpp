// Requests to the loopback payment page, fed in pieces: one verdict that
// never changes once given, a bounded buffer, and a response whose length
// header matches its body and which never carries the page unless asked.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/internal/payment_http.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const vx::account::PageSite site{8080, "/0123456789abcdef0123456789abcdef"};
  static const std::string html = "<p>page</p>";
  // The first byte picks the piece size, so one input is read split many ways.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  vx::account::PageRequestReader reader(site);
  auto verdict = vx::account::PageVerdict::kNeedMore;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const auto next = reader.feed(bytes.substr(at, piece));
    if (verdict != vx::account::PageVerdict::kNeedMore && next != verdict) std::abort();
    verdict = next;
  }
  if (verdict == vx::account::PageVerdict::kNeedMore) verdict = reader.end_of_input();
  if (verdict == vx::account::PageVerdict::kNeedMore) std::abort();
  const std::string response = vx::account::page_response(verdict, html);
  const auto blank = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 ") || blank == std::string::npos) std::abort();
  const auto length = response.find("Content-Length: ");
  if (length == std::string::npos) std::abort();
  const std::size_t declared = std::strtoul(response.c_str() + length + 16, nullptr, 10);
  const std::size_t body = response.size() - blank - 4;
  const bool page = verdict == vx::account::PageVerdict::kPage;
  if (page != (body == html.size() && body > 0)) std::abort();
  if (verdict != vx::account::PageVerdict::kPageHead && declared != body) std::abort();
  if ((page || verdict == vx::account::PageVerdict::kPageHead) && !reader.page_named()) std::abort();
  return 0;
}
