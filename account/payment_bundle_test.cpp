// "PaymentServerCxx" as the application's bundle meets it: registered by its
// package, served by the module host to a bundle in Node.js, its pages fetched
// from outside with curl and headless chromium while the bundle follows them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account/internal/payment_server.h"
#include "account/payment_server_module.h"
#include "common/unique_fd.h"
#include "platform/process.h"
#include "testing/peers/bundle.h"
#include "testing/peers/peers.h"

namespace vx::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modules::Arguments;
using modules::Json;
using modules::Method;

const fs::path kSource(VANTORIX_SOURCE_DIR);

struct PageAddress {
  std::uint16_t port = 0;
  std::string path;
};

PageAddress address_of(const std::string& url) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  return PageAddress{static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))), rest.substr(slash)};
}

platform::ProcessOutcome run_tool(std::string_view name, std::vector<std::string> arguments) {
  platform::ProcessSpec spec;
  spec.program = vx::testing::find_program(name);
  spec.arguments = std::move(arguments);
  spec.capture_output = true;
  auto outcome = platform::run_process(spec, 90s);
  return outcome.ok() ? *outcome : platform::ProcessOutcome{};
}

// The outside world the bundle asks for: curl, a held request, chromium.
modules::PackageProvider fetch_package(const fs::path& folder, std::vector<UniqueFd>& held) {
  std::vector<Method> methods;
  methods.push_back(Method::sync("curl", 3, [&folder](const Arguments& a) -> Result<Json> {
    const std::string url = a.string(0).value();
    const std::string how = a.string(1).value();
    const PageAddress page = address_of(url);
    std::vector<std::string> arguments = {"-s", "--http1.1", "-w", "%{http_code}"};
    const fs::path body = folder / "body.html";
    const fs::path expected = folder / "expected.html";
    if (how == "wrongHost") {
      arguments.insert(arguments.end(), {"-o", "/dev/null", "-H", "Host: rebound.example:" + std::to_string(page.port), url});
    } else if (how == "wrongPath") {
      arguments.insert(arguments.end(), {"-o", "/dev/null", "http://127.0.0.1:" + std::to_string(page.port) + "/"});
    } else {
      std::ofstream(expected, std::ios::binary) << a.string(2).value();
      arguments.insert(arguments.end(), {"-o", body.string(), url});
    }
    Json result{{"status", run_tool("curl", arguments).standard_output}};
    if (how == "page") result["cmp"] = run_tool("cmp", {body.string(), expected.string()}).exit_code;
    return result;
  }));
  methods.push_back(Method::sync("hold", 1, [&held](const Arguments& a) -> Result<Json> {
    const PageAddress page = address_of(a.string(0).value());
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(page.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Json(false);
    const std::string head = "GET " + page.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(page.port) +
                             "\r\nContent-Length: 4\r\n\r\n";
    ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
    held.push_back(std::move(fd));
    return Json(true);
  }));
  methods.push_back(Method::sync("chromium", 1, [&folder](const Arguments& a) -> Result<Json> {
    std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--no-first-run",
                                          "--disable-background-networking", "--disable-component-update",
                                          "--disable-sync", "--user-data-dir=" + (folder / "profile").string(),
                                          "--dump-dom", a.string(0).value()};
    if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
    const auto loaded = run_tool("chromium", arguments);
    return Json(loaded.standard_output.find("chromium bundle page") != std::string::npos);
  }));
  methods.push_back(Method::sync("shortLife", 0, [](const Arguments&) -> Result<Json> {
    PageServerTiming timing = page_server_timing();
    timing.lifetime = 200ms;
    set_page_server_timing(timing);
    return Json(nullptr);
  }));
  return vx::testing::module_package("Fetch", std::move(methods));
}

TEST(PaymentBundleTest, PagesFetchedFromOutsideAndRecoveryCommandsFromABundle) {
  vx::testing::TempDir dir("vx-payment-bundle");
  PageServerTiming timing;
  timing.served_grace = 200ms;
  set_page_server_timing(timing);
  std::vector<UniqueFd> held;
  auto run = vx::testing::run_bundle({payment_package_provider(), fetch_package(dir.path(), held)},
                                     kSource / "account/testdata/payment_bundle.js", {},
                                     vx::testing::kBundleGiveUp);
  const Result<int>& exit_code = run.exit_code;
  const std::vector<Json>& reports = run.reports;
  set_page_server_timing(PageServerTiming{});

  ASSERT_TRUE(exit_code.ok()) << exit_code.error().message;
  EXPECT_EQ(*exit_code, 0);
  ASSERT_EQ(reports.size(), 1u);
  const Json& out = reports[0];
  ASSERT_FALSE(out.contains("failure")) << out["failure"];

  EXPECT_THAT(out["url"].get<std::string>(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{32}"));
  EXPECT_EQ(out["first"], "waiting");
  EXPECT_EQ(out["wrongHost"]["status"], "421");
  EXPECT_EQ(out["wrongPath"]["status"], "404");
  EXPECT_EQ(out["afterRefused"], "waiting");
  EXPECT_EQ(out["held"].back(), "connected") << out["held"];
  EXPECT_EQ(out["curl"], Json::parse(R"({"status":"200","cmp":0})"));
  EXPECT_EQ(out["served"].back(), "served") << out["served"];
  EXPECT_EQ(out["chromium"], true);
  EXPECT_EQ(out["chromiumOutcomes"].back(), "served") << out["chromiumOutcomes"];
  EXPECT_EQ(out["expired"], Json::parse(R"(["waiting","expired"])"));

  const Json port_refusal = Json::parse(R"({"code":"E_PAYMENT_SERVER_PORT","message":"Invalid payment server port"})");
  for (const char* name : {"zero", "high", "fraction", "nan", "infinity"}) EXPECT_EQ(out["ports"][name], port_refusal) << name;
  EXPECT_EQ(out["ports"]["text"]["code"], modules::kArgumentType);
  EXPECT_EQ(out["neverStarted"], "unknown");

  EXPECT_EQ(out["poll"]["started"]["active"], true);
  EXPECT_EQ(out["poll"]["done"], Json::parse(R"({"active":false,"closed":true,)"
                                             R"("completion":{"source":"poll","action":"confirm"},"report":true})"));
  EXPECT_EQ(out["refusedCommand"]["error"]["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(out["thrown"], modules::kArgumentType);
}

}  // namespace
}  // namespace vx::account
