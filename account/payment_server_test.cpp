// The loopback payment page server as outside clients meet it: curl, a raw
// socket, python3, ss and headless chromium, with the outcome each leaves.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "account/internal/payment_server.h"
#include "account/payment_ffi.h"
#include "common/unique_fd.h"
#include "platform/process.h"
#include "testing/peers/peers.h"
#include "testing/peers/waits.h"

namespace vx::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Page {
  std::uint16_t port = 0;
  std::string path;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Page start(const std::string& html) {
  HtmlServerStartResult result{};
  EXPECT_EQ(payment_start_html_server(html.c_str(), &result), 0) << result.message;
  char path[64] = {};
  EXPECT_EQ(payment_html_server_page_path(result.port, path, sizeof path), 0);
  return Page{result.port, path};
}

// Servers change their outcome on their own threads: wait for it, as long as
// the test may run.
void wait_for_outcome(std::uint16_t port, PageOutcome outcome) {
  vx::testing::wait_until_within_limit(
      [&] { return payment_html_server_outcome(port) == static_cast<std::int32_t>(outcome); },
      "`payment_html_server_outcome(port) == static_cast<std::int32_t>(outcome)`");
}

void wait_for_active(std::size_t at_most) {
  vx::testing::wait_until_within_limit([&] { return active_page_servers() <= at_most; },
                                       "`active_page_servers() <= at_most`");
}

platform::ProcessOutcome run_tool(std::string_view name, std::vector<std::string> arguments,
                                  std::chrono::seconds timeout = 30s) {
  platform::ProcessSpec spec;
  spec.program = vx::testing::find_program(name);
  EXPECT_FALSE(spec.program.empty()) << name << " is not installed";
  spec.arguments = std::move(arguments);
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, timeout);
  EXPECT_TRUE(outcome.ok()) << name << ": " << (outcome.ok() ? "" : outcome.error().message);
  return outcome.ok() ? *outcome : platform::ProcessOutcome{};
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

// Everything until the server closes the connection.
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// A plain GET of the page; the response.
std::string fetch(const Page& page) {
  UniqueFd fd = connect_to(page.port);
  const std::string request = "GET " + page.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) + "\r\n\r\n";
  ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  return read_to_end(fd.get());
}

class PaymentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PageServerTiming timing;
    timing.lifetime = 30s;
    timing.served_grace = 100ms;
    timing.read_deadline = 400ms;
    timing.write_deadline = 5s;
    set_page_server_timing(timing);
  }
  void TearDown() override { set_page_server_timing(PageServerTiming{}); }

  vx::testing::TempDir dir_{"vx-payment-server"};
};

TEST_F(PaymentServerTest, CurlFetchesThePageWhileOtherHostsAndPathsFindNothing) {
  const std::string html = "<!DOCTYPE html><title>支付</title><p id=\"m\">pay here</p>\n";
  const Page page = start(html);
  const std::string base = "http://127.0.0.1:" + std::to_string(page.port);
  EXPECT_EQ(payment_html_server_outcome(page.port), 0);

  const struct {
    std::vector<std::string> arguments;
    std::string code;
  } refused[] = {
      {{"-H", "Host: rebound.example:" + std::to_string(page.port), page.url()}, "421"},
      {{"-H", "Host: localhost:" + std::to_string(page.port), page.url()}, "421"},
      {{base + "/"}, "404"},
      {{base + "/favicon.ico"}, "404"},
      {{"-X", "POST", page.url()}, "405"},
  };
  for (const auto& request : refused) {
    std::vector<std::string> arguments = {"-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}"};
    arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());
    EXPECT_EQ(run_tool("curl", arguments).standard_output, request.code) << request.arguments.back();
    EXPECT_EQ(payment_html_server_outcome(page.port), 0) << "a refused request moved the outcome";
  }

  // A HEAD of the page finds a client at it, but delivers nothing.
  EXPECT_EQ(run_tool("curl", {"-s", "-I", "-o", "/dev/null", "-w", "%{http_code}", page.url()}).standard_output, "200");
  EXPECT_EQ(payment_html_server_outcome(page.port), 1);

  const fs::path body = dir_.path() / "body.html";
  const fs::path expected = dir_.path() / "expected.html";
  std::ofstream(expected, std::ios::binary) << html;
  const auto fetched = run_tool("curl", {"-sv", "--http1.1", "-o", body.string(), page.url() + "?from=app"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.standard_error;
  const std::string& trace = fetched.standard_error;
  EXPECT_NE(trace.find("< HTTP/1.1 200 OK"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< Content-Length: " + std::to_string(html.size())), std::string::npos) << trace;
  EXPECT_NE(trace.find("< Content-Type: text/html; charset=utf-8"), std::string::npos) << trace;
  EXPECT_NE(trace.find("< Connection: close"), std::string::npos) << trace;
  EXPECT_EQ(fs::file_size(body), html.size());
  EXPECT_EQ(run_tool("cmp", {body.string(), expected.string()}).exit_code, 0);
  wait_for_outcome(page.port, PageOutcome::kServed);
}

TEST_F(PaymentServerTest, AHeadThatNamesThePageConnectsAndTheWholePageServes) {
  const Page page = start("<p>two steps</p>");
  UniqueFd fd = connect_to(page.port);
  const std::string head = "GET " + page.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) +
                           "\r\nContent-Length: 4\r\n\r\n";
  ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  wait_for_outcome(page.port, PageOutcome::kConnected);
  ASSERT_EQ(::send(fd.get(), "body", 4, MSG_NOSIGNAL), 4);
  const std::string response = read_to_end(fd.get());
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n<p>two steps</p>")) << response;
  wait_for_outcome(page.port, PageOutcome::kServed);
}

TEST_F(PaymentServerTest, AHalfRequestMeetsTheTimeOutAndOddRequestsAreClosed) {
  const Page page = start("<p>slow</p>");
  // python3 sends half a request and reads until the server closes.
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "s.sendall(b'GET '+sys.argv[2].encode()+b' HTTP/1.1\\r\\nHost: 127.0.0.1:'+sys.argv[1].encode()+b'\\r\\n')\n"
      "s.settimeout(10)\n"
      "data=b''\n"
      "while True:\n"
      "    chunk=s.recv(4096)\n"
      "    if not chunk: break\n"
      "    data+=chunk\n"
      "sys.stdout.write(data.decode())\n";
  const auto half = run_tool("python3", {"-c", script, std::to_string(page.port), page.path});
  EXPECT_EQ(half.exit_code, 0) << half.standard_error;
  EXPECT_TRUE(half.standard_output.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << half.standard_output;
  EXPECT_EQ(payment_html_server_outcome(page.port), 0);

  const std::string fill = "GET " + page.path + " HTTP/1.1\r\nX-Fill: " + std::string(20000, 'a') + "\r\n\r\n";
  const std::string odd[][2] = {
      {fill, "HTTP/1.1 431 "},
      {"GET /\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) + "\r\n\r\n", "HTTP/1.1 400 "},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", "HTTP/1.1 400 "},
  };
  for (const auto& [request, status] : odd) {
    UniqueFd fd = connect_to(page.port);
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(read_to_end(fd.get()).starts_with(status)) << status;
  }
  EXPECT_EQ(payment_html_server_outcome(page.port), 0);
}

TEST_F(PaymentServerTest, ListensOnLoopbackOnly) {
  const Page page = start("<p>local</p>");
  const auto listening = run_tool("ss", {"-ltnH", "sport = :" + std::to_string(page.port)});
  ASSERT_EQ(listening.exit_code, 0) << listening.standard_error;
  std::istringstream lines(listening.standard_output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_NE(line.find(" 127.0.0.1:" + std::to_string(page.port) + " "), std::string::npos) << line;
  }
  EXPECT_EQ(count, 1) << listening.standard_output;
}

TEST_F(PaymentServerTest, HeadlessChromiumLoadsThePage) {
  const Page page = start("<!DOCTYPE html><html><body><p id=\"pay\">chromium-was-here 支付</p></body></html>");
  std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--no-first-run",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--user-data-dir=" + (dir_.path() / "profile").string(),
                                        "--dump-dom", page.url()};
  if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
  const auto loaded = run_tool("chromium", arguments, 90s);
  EXPECT_EQ(loaded.exit_code, 0) << loaded.standard_error;
  EXPECT_NE(loaded.standard_output.find("chromium-was-here 支付"), std::string::npos) << loaded.standard_output;
  wait_for_outcome(page.port, PageOutcome::kServed);
}

// The ids of this process's threads named as page threads are (Linux keeps
// 15 bytes of a name).
std::set<std::string> page_threads() {
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "payment-html-se") ids.insert(task.path().filename().string());
  }
  return ids;
}

TEST_F(PaymentServerTest, AnUnservedPageExpiresAndItsThreadEnds) {
  const std::size_t before = active_page_servers();
  const std::set<std::string> threads_before = page_threads();
  PageServerTiming timing = page_server_timing();
  timing.lifetime = 150ms;
  set_page_server_timing(timing);
  const Page first = start("<p>one</p>");
  const Page second = start("<p>two</p>");
  EXPECT_NE(first.port, second.port);
  // Each page runs on a thread of its own, which names itself when it starts;
  // pages of earlier tests may still answer reloads on theirs.
  auto new_threads = [&] {
    std::set<std::string> ids;
    for (const auto& id : page_threads()) {
      if (!threads_before.contains(id)) ids.insert(id);
    }
    return ids;
  };
  auto threads_reach = [&](std::size_t count, bool at_least) {
    for (;;) {
      const std::size_t now_count = new_threads().size();
      if (at_least ? now_count >= count : now_count <= count) return;
      std::this_thread::sleep_for(5ms);
    }
  };
  threads_reach(2, true);
  UniqueFd idle = connect_to(first.port);  // a connection that never asks holds nothing up
  wait_for_outcome(first.port, PageOutcome::kExpired);
  wait_for_outcome(second.port, PageOutcome::kExpired);
  wait_for_active(before);
  threads_reach(0, false);
  // The outcome stays readable after the thread ended; the port is closed.
  EXPECT_EQ(payment_html_server_outcome(first.port), 3);
  UniqueFd late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(first.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

TEST_F(PaymentServerTest, ConnectionsBeyondTheLimitAreClosedAndThePageStillServes) {
  const Page page = start("<p>busy</p>");
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kPageConnectionLimit; ++i) idle.push_back(connect_to(page.port));
  UniqueFd extra = connect_to(page.port);
  EXPECT_EQ(read_to_end(extra.get()), "");
  idle.clear();
  // The idle ones are answered 408 at their deadline; then there is room.
  const auto until = std::chrono::steady_clock::now() + 120s;
  std::string response;
  while (std::chrono::steady_clock::now() < until) {
    response = fetch(page);
    if (!response.empty()) break;
  }
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response;
}

TEST_F(PaymentServerTest, StartFailuresAndTheActiveLimit) {
  const std::size_t before = active_page_servers();
  HtmlServerStartResult result{};
  EXPECT_EQ(payment_start_html_server("<p>\xff</p>", &result), -3);
  EXPECT_STREQ(result.message, "html_content is not valid UTF-8");
  EXPECT_EQ(result.port, 0);
  EXPECT_EQ(payment_start_html_server(nullptr, &result), -2);
  EXPECT_EQ(payment_start_html_server("<p></p>", nullptr), -1);
  EXPECT_EQ(active_page_servers(), before);

  std::vector<Page> pages;
  while (active_page_servers() < kActivePageServerLimit) pages.push_back(start("<p>filler</p>"));
  HtmlServerStartResult refused{};
  EXPECT_EQ(payment_start_html_server("<p>one too many</p>", &refused), -4);
  EXPECT_STREQ(refused.message, "Too many active html servers, please retry");
  EXPECT_EQ(active_page_servers(), kActivePageServerLimit);
  // A served page's server ends after its grace time and gives its slot back.
  EXPECT_TRUE(fetch(pages.back()).starts_with("HTTP/1.1 200 OK"));
  wait_for_active(kActivePageServerLimit - 1);
  pages.back() = start("<p>room again</p>");
  for (const Page& page : pages) fetch(page);
  wait_for_active(before);
}

TEST_F(PaymentServerTest, OutcomesByPortAndTheirRetention) {
  EXPECT_EQ(payment_html_server_outcome(0), -1);
  EXPECT_EQ(payment_html_server_outcome(70000), -1);
  EXPECT_EQ(payment_html_server_outcome(-5), -1);
  char path[8];
  EXPECT_EQ(payment_html_server_page_path(0, path, sizeof path), -1);

  const Page page = start("<p>kept</p>");
  char short_buffer[16];
  EXPECT_EQ(payment_html_server_page_path(page.port, short_buffer, sizeof short_buffer), -1);
  EXPECT_EQ(page.path.size(), 33u);
  EXPECT_EQ(page.path.find_first_not_of("0123456789abcdef", 1), std::string::npos) << page.path;
  const auto created = page_server_created_at(page.port);
  ASSERT_TRUE(created.has_value());
  payment_prune_html_servers(*created + kPageOutcomeRetention);
  EXPECT_EQ(payment_html_server_outcome(page.port), 0);
  payment_prune_html_servers(*created + kPageOutcomeRetention + std::chrono::nanoseconds(1));
  EXPECT_EQ(payment_html_server_outcome(page.port), -1);
}

TEST(PaymentServerTextTest, EveryStartCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (std::int32_t code = -9; code <= 0; ++code) texts.insert(payment_server_error_text(code));
  EXPECT_EQ(texts.size(), 10u);
  EXPECT_STREQ(payment_server_error_text(-10), payment_server_error_text(1));
  EXPECT_EQ(texts.count(payment_server_error_text(7)), 0u);
}

}  // namespace
}  // namespace vx::account
