// The purchase flow's hot paths: payment page fetches from our loopback server
// against nginx serving the same file to the same client (peer), and
// "iap_save" into a list of 1,000 records against nlohmann parse plus dump of
// that list (floor).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "account/internal/payment_server.h"
#include "account/internal/purchase_command.h"
#include "account/payment_ffi.h"
#include "common/json_writer.h"
#include "testing/peers/peers.h"

namespace {

using Json = nlohmann::ordered_json;

// Compares page fetches from two local HTTP servers, and a save command on a long record list with
// a plain parse and dump of that list. Both servers deliver the same generated page, and one
// client function checks the status and the body size of each reply, so a wrong page stops the run
// instead of giving a fast time. The list is built once and shared: the save command carries it as
// a string inside its own JSON, while the floor parses it directly. Set-up comes before the timed
// loops.
std::string payment_html() {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>支付</title></head><body>"
                     "<form id=\"pay\" method=\"post\" action=\"https://pay.example/gateway\">";
  for (int i = 0; i < 40; ++i) {
    html += "<input type=\"hidden\" name=\"field" + std::to_string(i) + "\" value=\"" + std::string(60, 'v') + "\">";
  }
  html += "</form><script>document.getElementById('pay').submit();</script></body></html>";
  return html;
}

// One GET over a fresh connection, read to the server's close: the same
// client for both servers.
bool fetch(std::uint16_t port, const std::string& request, std::size_t expected_body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The request is sent only if the connection was made, and a failure of either skips the read
  // loop and ends in a false result.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string response;
  char buffer[16384];
  // recv() returns 0 at the server's close and -1 on an error, and both end the loop. A body cut
  // short is caught by the size check below.
  ssize_t n;
  while (ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The blank line's four bytes end the headers. With it found at 100 in a response of 3,604
  // bytes, the body is 3604 - 100 - 4 = 3,500 bytes.
  const auto blank = response.find("\r\n\r\n");
  return ok && response.starts_with("HTTP/1.1 200") && blank != std::string::npos &&
         response.size() - blank - 4 == expected_body;
}

std::string request_for(std::uint16_t port, const std::string& path) {
  // "Connection: close" matters because the client reads until the server closes; on a connection
  // kept open it would sit waiting after the body.
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: vx-bench\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
}

void BM_PaymentPageFetch(benchmark::State& state) {
  vx::account::PageServerTiming timing;
  // Set before the server starts, since one server instance has to answer all the fetches of the
  // run.
  timing.served_grace = std::chrono::minutes(10);
  vx::account::set_page_server_timing(timing);
  const std::string html = payment_html();
  HtmlServerStartResult result{};
  char path[64] = {};
  // The path is asked for only after a successful start, because it needs the port that the start
  // filled in. Both calls report success as 0.
  if (payment_start_html_server(html.c_str(), &result) != 0 ||
      payment_html_server_page_path(result.port, path, sizeof path) != 0) {
    return state.SkipWithError("the page server did not start");
  }
  const std::string request = request_for(result.port, path);
  for (auto _ : state) {
    if (!fetch(result.port, request, html.size())) return state.SkipWithError("fetch failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// A fixed count skips the library's search for one, which would call the function, and so start
// the server, several times.
BENCHMARK(BM_PaymentPageFetch)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NginxPageFetch(benchmark::State& state) {
  // Being static, the server is started once and lives until the program exits, even if this
  // function is called again.
  static auto nginx = vx::testing::NginxPeer::start({"location /pay/ { }"});
  if (!nginx.ok()) return state.SkipWithError("nginx did not start");
  const std::string html = payment_html();
  std::filesystem::create_directories((*nginx)->docroot() / "pay");
  (void)vx::testing::write_text_file((*nginx)->docroot() / "pay" / "index.html", html);
  const std::uint16_t port = (*nginx)->http_port();
  const std::string request = request_for(port, "/pay/index.html");
  for (auto _ : state) {
    if (!fetch(port, request, html.size())) return state.SkipWithError("fetch failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NginxPageFetch)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Records differ by i alone: record(500) has order "ORD-2024-100500" and transaction
// "200000000500". The base number does not fit in 32 bits, so the literal takes a wider type and
// the sum cannot wrap.
Json record(int i) {
  Json info = {{"orderNo", "ORD-2024-" + std::to_string(100000 + i)},
               {"plan", "annual"},
               {"amount", 99.99},
               {"iapPurchase",
                {{"receipt", std::string(240, 'R')},
                 {"productId", "com.example.vpn.annual"},
                 {"transactionId", std::to_string(200000000000 + i)},
                 {"originalTransactionId", std::to_string(200000000000 + i)},
                 {"purchasedAt", 1700000000000.0 + i}}}};
  Json out = {{"orderInfo", info},
              {"purchase",
               {{"receipt", std::string(240, 'R')},
                {"productId", "com.example.vpn.annual"},
                {"transactionId", std::to_string(200000000000 + i)}}},
              {"reason", "verify_pending"},
              {"createdAt", 1700000000000.0 + i},
              {"updatedAt", 1700000000000.0 + i}};
  return out;
}

const std::string& list_text() {
  static const std::string text = [] {
    Json list = Json::array();
    for (int i = 0; i < 1000; ++i) list.push_back(record(i));
    return vx::json::script_json(list);
  }();
  return text;
}

void BM_IapSaveInto1000(benchmark::State& state) {
  // The saved record is identical to the one already at index 500 of the list, and "now" is later
  // than every timestamp in it. As a string value the list has its quotes escaped again, so the
  // command is longer than the list.
  Json command = {{"command", "iap_save"}, {"raw", list_text()}, {"record", record(500)}, {"now", 1800000000000.0}};
  const std::string text = vx::json::script_json(command);
  for (auto _ : state) {
    // The answer is not fed back into the command, so the list stays at its starting size and each
    // iteration does the same work.
    auto answer = vx::account::run_recovery_command(text);
    if (!answer.ok()) return state.SkipWithError("iap_save failed");
    benchmark::DoNotOptimize(answer.value().size());
  }
  // This counts the whole command, while the floor counts only the list, so compare the two by
  // time rather than by byte rate.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IapSaveInto1000)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseDump1000(benchmark::State& state) {
  const std::string& text = list_text();
  for (auto _ : state) {
    // Json is the ordered variant here, so the keys come out in the order they were read.
    std::string out = Json::parse(text).dump();
    benchmark::DoNotOptimize(out.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseDump1000)->Unit(benchmark::kMicrosecond);

}  // namespace
